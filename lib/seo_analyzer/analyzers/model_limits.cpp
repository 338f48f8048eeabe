/*
 * Turns two CSV tables of model names and output-token limits into hash maps and answers lookups
 * by name. A small reader cuts the text into records, a table walker pairs cells with header
 * columns, and a callback per table checks a row and stores it. Row errors travel back as text and
 * end as warnings. Table keys and looked-up names must be normalized the same way, or a listed
 * model gets the fallback limit.
 */
#include "seo_analyzer/analyzers/model_limits.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <tl/expected.hpp>
#include <vector>

#include "data/embedded.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using Record = std::vector<std::string>;

// One CSV record per line (CRLF or LF); fields split at commas, a field in double quotes
// may hold commas and doubled quotes. Errors name the line.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // A line break at the very end leaves nothing behind it, so it adds no empty record.
  bool done() const { return pos_ >= text_.size(); }
  std::size_t line() const { return line_; }

  // The quote state decides whether a comma or line break is data or a separator. A blank line
  // yields one empty field, and so would a call at the end of the text, so check done() first.
  tl::expected<Record, std::string> next() {
    Record record;
    std::string field;
    bool quoted = false;
    // Line breaks inside quotes advance line_ further, so the record's first line is kept for the
    // unclosed-quote error.
    const std::size_t start_line = ++line_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (quoted) {
        if (c != '"') {
          if (c == '\n') ++line_;
          field += c;
        } else if (pos_ < text_.size() && text_[pos_] == '"') {
          field += '"';
          ++pos_;
        } else {
          quoted = false;
        }
      } else if (c == '"' && field.empty()) {
        // A quote opens a quoted field only at its start; in ab"c it is kept as an ordinary
        // character.
        quoted = true;
      } else if (c == ',') {
        record.push_back(std::move(field));
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        field.clear();
      } else if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') {
        // Drops the CR and lets the LF end the record on the next pass; a lone CR stays in the
        // field.
        continue;
      } else if (c == '\n') {
        record.push_back(std::move(field));
        return record;
      } else {
        field += c;
      }
    }
    if (quoted) return tl::unexpected(fmt::format("line {}: a quoted field is not closed", start_line));
    record.push_back(std::move(field));
    return record;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 0;
};

// Reads the rows of `csv` as (column name -> cell) lookups and hands each to `row`; a row
// that cannot be read is reported to `bad` with its error text.
template <class Row, class Bad>
void read_table(std::string_view csv, Row&& row, Bad&& bad) {
  CsvReader reader(csv);
  // An empty text reports nothing here; the callers find their map empty and warn.
  if (reader.done()) return;
  auto header = reader.next();
  if (!header) {
    bad(header.error());
    return;
  }
  while (!reader.done()) {
    auto record = reader.next();
    if (!record) {
      bad(record.error());
      return;  // the rest of the text belongs to the unclosed field
    }
    if (record->size() != header->size()) {
      bad(fmt::format("line {}: found a record with {} fields, but the header has {} fields", reader.line(),
                      record->size(), header->size()));
      continue;
    }
    // The returned view points into this record, so a row callback must copy what it keeps. Column
    // names match exactly, case included.
    auto cell = [&](std::string_view column) -> std::optional<std::string_view> {
      for (std::size_t i = 0; i < header->size(); ++i)
        if ((*header)[i] == column) return std::string_view((*record)[i]);
      return std::nullopt;
    };
    // line() is now the record's last line, not its first, when a quoted field spans several.
    if (auto error = row(cell)) bad(fmt::format("line {}: {}", reader.line(), *error));
  }
}

// Decimal text as an unsigned 32-bit number, with an optional leading "+".
tl::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  // from_chars would stop at a non-digit without an error, so digits are checked first and only
  // overflow can fail below: 4294967295 passes, 4294967296 does not.
  for (char c : text)
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return tl::unexpected(std::string("number too large to fit in target type"));
  return value;
}

std::string missing_column(std::string_view column) { return fmt::format("missing field `{}`", column); }

bool is_word_true(std::string_view text) {
  const std::string_view t = platform::trim_white_space(text);
  if (t.size() != 4) return false;
  // Setting bit 0x20 lower-cases an ASCII letter: 'T' (0x54) becomes 't' (0x74).
  for (std::size_t i = 0; i < 4; ++i)
    if ((t[i] | 0x20) != "true"[i]) return false;
  return true;
}

}  // namespace

std::string normalize_model_name(std::string_view name) {
  if (const auto paren = name.find('('); paren != std::string_view::npos) name = name.substr(0, paren);
  const std::string lower = platform::to_lower(platform::trim_white_space(name));
  std::string out;
  for (std::string_view piece : platform::split_white_space(lower)) {
    if (!out.empty()) out += '-';
    out += piece;
  }
  return out;
}

OpenAiModelLimits parse_openai_model_limits(std::string_view csv) {
  OpenAiModelLimits map;
  read_table(
      csv,
      [&](const auto& cell) -> std::optional<std::string> {
        const auto name = cell("Model Name");
        const auto max_output = cell("Max Output");
        const auto use_completion = cell("Use Max Completion");
        if (!name) return missing_column("Model Name");
        if (!max_output) return missing_column("Max Output");
        if (!use_completion) return missing_column("Use Max Completion");
        std::string digits;
        // Thousands separators are dropped, so a quoted cell "16,384" reads as 16384.
        for (char c : *max_output)
          if (c != ',') digits += c;
        const auto tokens = parse_u32(platform::trim_white_space(digits));
        // An unreadable number keeps the row, with the fallback limit and its own completion flag.
        // Names that normalize alike share a key, and the later row wins.
        map.insert_or_assign(normalize_model_name(*name),
                             OpenAiModelLimit{tokens.value_or(kFallbackOutputTokens), is_word_true(*use_completion)});
        return std::nullopt;
      },
      [](const std::string& error) {
        log_warn_with("openai.model_limits_row_error", {{"error", error}});
      });
  if (map.empty()) log_warn("openai.model_limits_empty");
  return map;
}

AnthropicModelLimits parse_anthropic_model_limits(std::string_view csv) {
  AnthropicModelLimits map;
  read_table(
      csv,
      [&](const auto& cell) -> std::optional<std::string> {
        const auto model = cell("model");
        const auto max_tokens = cell("max_tokens");
        if (!model) return missing_column("model");
        if (!max_tokens) return missing_column("max_tokens");
        const auto tokens = parse_u32(*max_tokens);
        // Unlike in the OpenAI table, a bad number rejects the row, and commas or surrounding
        // spaces make it bad.
        if (!tokens) return fmt::format("field `max_tokens`: {}", tokens.error());
        map.insert_or_assign(platform::to_lower(*model), *tokens);
        return std::nullopt;
      },
      [](const std::string& error) {
        log_warn_with("anthropic.model_limits_row_error", {{"error", error}});
      });
  if (map.empty()) log_warn("anthropic.model_limits_empty");
  return map;
}

const OpenAiModelLimits& load_openai_model_limits() {
  // Row warnings of the built-in table therefore appear once, at the first call, not at each
  // lookup.
  static const OpenAiModelLimits map = parse_openai_model_limits(data::model_limits_openai_csv);
  return map;
}

const AnthropicModelLimits& load_anthropic_model_limits() {
  static const AnthropicModelLimits map = parse_anthropic_model_limits(data::model_limits_anthropic_csv);
  return map;
}

OpenAiModelLimit lookup_openai_model_limit(std::string_view model) {
  const std::string key = normalize_model_name(model);
  const OpenAiModelLimits& map = load_openai_model_limits();
  if (auto it = map.find(key); it != map.end()) return it->second;
  log_warn_with("openai.model_limit_unknown", {{"model", std::string(model)}});
  return OpenAiModelLimit{kFallbackOutputTokens, true};
}

std::uint32_t lookup_anthropic_model_limit(std::string_view model) {
  const AnthropicModelLimits& map = load_anthropic_model_limits();
  // No trimming or "(" cut happens here, so a name with extra spaces or a suffix misses unless the
  // table spells it so.
  if (auto it = map.find(platform::to_lower(model)); it != map.end()) return it->second;
  log_warn_with("anthropic.model_limit_unknown", {{"model", std::string(model)}});
  return kFallbackOutputTokens;
}

}  // namespace corvane::seo_analyzer::analyzers
