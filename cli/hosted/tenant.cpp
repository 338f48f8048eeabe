#include "cli/hosted/tenant.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"

namespace corvane::cli::hosted {

namespace fs = std::filesystem;

tl::expected<fs::path, std::string> account_crawl_db_path(const fs::path& data_dir, std::int64_t account_id) {
  if (account_id <= 0) return tl::unexpected("account id " + std::to_string(account_id) + " is not valid");
  const fs::path dir = data_dir / std::to_string(account_id);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // Two requests of one account may race here: an existing directory is no failure.
    fs::create_directories(dir, ec);
    if (ec && !fs::is_directory(dir))
      return tl::unexpected("could not create the account's data directory: " + ec.message());
  }
  return dir / "crawl.db";
}

namespace {

enum class Mode { plain, escaped };

// The character before byte `pos` may open a mention.
bool opens_mention(std::string_view text, std::size_t pos) {
  if (pos == 0) return true;
  const char c = text[pos - 1];
  if (c == '"' || c == '\'' || c == '(' || c == ':' || c == '=') return true;
  return platform::ends_with_white_space(text.substr(0, pos));
}

// A letter, digit, '-', '.' or '_' at byte `pos` continues a name, so the mention would
// be part of a longer one ("/data2", "/data/421").
bool continues_name(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const char c = text[pos];
  if (c == '-' || c == '.' || c == '_') return true;
  std::size_t i = pos;
  return platform::is_alphanumeric(platform::next_code_point(text, i));
}

bool ends_path(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (c == '"' || c == '\'' || c == ')' || c == ',' || c == ':') return true;
  std::size_t i = pos;
  return platform::is_white_space(platform::next_code_point(text, i));
}

// The end of a mention of `needle` at `pos`, or npos when the occurrence is none.
std::size_t mention_end(std::string_view text, std::size_t pos, std::string_view needle, Mode mode,
                        std::optional<std::int64_t> account_id) {
  if (!opens_mention(text, pos)) return std::string_view::npos;
  std::size_t end = pos + needle.size();
  if (!account_id) return continues_name(text, end) ? std::string_view::npos : end;
  if (end < text.size() && text[end] == '/')
    end += 1;
  else if (mode == Mode::plain && end < text.size() && text[end] == '\\')
    end += 1;
  else if (mode == Mode::escaped && text.substr(end, 2) == "\\\\")
    end += 2;
  else
    return std::string_view::npos;
  const std::string id = std::to_string(*account_id);
  if (text.substr(end, id.size()) != id) return std::string_view::npos;
  end += id.size();
  return continues_name(text, end) ? std::string_view::npos : end;
}

// Past the rest of a path that starts at `pos`.
std::size_t skip_path(std::string_view text, std::size_t pos, Mode mode) {
  while (pos < text.size() && !ends_path(text, pos)) {
    if (text[pos] == '\\') {
      const bool next_backslash = pos + 1 < text.size() && text[pos + 1] == '\\';
      const bool next_quote = pos + 1 < text.size() && text[pos + 1] == '"';
      if (mode == Mode::escaped) {
        if (!next_backslash) break;  // \" or \n: a JSON escape ends the path
        pos += 2;
        continue;
      }
      if (next_quote) break;  // the closing quote of an escaped string
    }
    ++pos;
  }
  return pos;
}

std::string replace_pass(std::string_view text, std::string_view needle, Mode mode,
                         std::optional<std::int64_t> account_id) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t pos = text.find(needle, i);
    if (pos == std::string_view::npos) break;
    const std::size_t end = mention_end(text, pos, needle, mode, account_id);
    if (end == std::string_view::npos) {
      out.append(text.substr(i, pos + 1 - i));
      i = pos + 1;
      continue;
    }
    out.append(text.substr(i, pos - i));
    out += "[database]";
    i = skip_path(text, end, mode);
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

}  // namespace

std::string redact_data_paths(std::string_view text, const fs::path& data_dir, std::optional<std::int64_t> account_id) {
  std::string needle = data_dir.string();
  while (!needle.empty() && (needle.back() == '/' || needle.back() == '\\')) needle.pop_back();
  if (needle.empty()) return std::string(text);
  std::string out = replace_pass(text, needle, Mode::plain, account_id);
  const std::string quoted = nlohmann::json(needle).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string_view encoded = std::string_view(quoted).substr(1, quoted.size() - 2);
  if (encoded != needle) out = replace_pass(out, encoded, Mode::escaped, account_id);
  return out;
}

}  // namespace corvane::cli::hosted
