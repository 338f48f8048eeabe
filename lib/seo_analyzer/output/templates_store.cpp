/*
 * Resolves report template names to text and keeps the process-wide directory whose files may
 * replace the built-in texts. A name is looked up in one fixed table; the loader then takes a
 * regular file of that name from the given directory, or else the embedded text. Loading a set
 * repeats this for each name and registers the results in one engine instance. The directory
 * setting is shared state behind a reader-writer lock: it is validated before it is stored, and
 * readers work on their own copy. Failures come back as ReportError values.
 */
#include "seo_analyzer/output/templates_store.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "data/embedded.hpp"
#include "platform/unicode.hpp"

namespace corvane::seo_analyzer::output {
namespace {

// One row ties an enum value to its file name and embedded text. The text is held by address,
// which is a constant expression for a static object, so the table can be constexpr; the view is
// read only on lookup.
struct Entry {
  HtmlTemplateName name;
  std::string_view file_name;
  const std::string_view* builtin;
};

constexpr std::array<Entry, 5> kEntries = {{
    {HtmlTemplateName::page, "page.html", &data::templates_page_html},
    {HtmlTemplateName::page_file, "page_file.html", &data::templates_page_file_html},
    {HtmlTemplateName::index_file, "index_file.html", &data::templates_index_file_html},
    {HtmlTemplateName::sitemap_graph, "sitemap_graph.html", &data::templates_sitemap_graph_html},
    {HtmlTemplateName::topic_cluster_graph, "topic_cluster_graph.html", &data::templates_topic_cluster_graph_html},
}};

// The order in which the directory check looks for a file; it is also the order the
// holds-none message lists the names in.
constexpr std::array<std::string_view, 5> kValidationOrder = {
    "index_file.html", "page_file.html", "page.html", "sitemap_graph.html", "topic_cluster_graph.html"};

// std::shared_mutex cannot be poisoned: a thread that fails while holding it releases
// it on unwinding, so the poisoned-lock cases never arise here.
std::shared_mutex g_dir_mutex;
// Guarded by g_dir_mutex: shared to read, exclusive to write. Empty means built-in texts only.
std::optional<std::filesystem::path> g_dir;

// Strict check, one sequence at a time; empty input is valid. For E2 82 AC the lead byte gives len
// 3 and cp 0x2, the next bytes make it 0x82 and then 0x20AC, which is at least kMin[3] = 0x800 and
// so accepted.
bool utf8_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the continuation loop: a sequence cut off at the end of the text would
    // otherwise be read past its bounds.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by sequence length, so C0 80 (cp 0, below 0x80) fails as overlong. Lead
    // bytes F5 to F7 pass the mask above and are stopped by the upper limit: F5 already gives at
    // least 0x140000.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// A file name as text; bytes that are not UTF-8 become U+FFFD one by one.
std::string lossy_name(const std::string& bytes) {
  if (utf8_valid(bytes)) return bytes;
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = 1;
    // A valid window of 2 to 4 bytes is copied whole, even if it holds several characters. For
    // "a", FF, "b" no window is valid, so "a" is copied alone, FF is replaced and "b" is copied.
    for (std::size_t n = 4; n >= 2; --n) {
      if (i + n <= bytes.size() && utf8_valid(std::string_view(bytes).substr(i, n))) {
        len = n;
        break;
      }
    }
    if (len == 1 && static_cast<unsigned char>(bytes[i]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes, i, len);
    }
    i += len;
  }
  return out;
}

// The error_code overload does not throw: a missing path or a failed query counts as "no file",
// which sends load_html_template to the built-in text.
bool is_template_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);  // follows symbolic links
}

TemplateResult<std::string> read_file(const std::filesystem::path& path) {
  // Binary mode keeps line ends as they are in the file, with no translation on any platform.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::error_code ec(errno, std::generic_category());
    return tl::unexpected(ReportError{fmt::format("Could not read HTML template {}: {}", path.string(), ec.message())});
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    const std::error_code ec(errno, std::generic_category());
    return tl::unexpected(ReportError{fmt::format("Could not read HTML template {}: {}", path.string(), ec.message())});
  }
  if (!utf8_valid(text)) {
    return tl::unexpected(
        ReportError{fmt::format("Could not read HTML template {}: the file is not valid UTF-8", path.string())});
  }
  return text;
}

}  // namespace

std::string_view html_template_file_name(HtmlTemplateName name) {
  for (const auto& e : kEntries) {
    if (e.name == name) return e.file_name;
  }
  // Reached only for a value outside the table, such as a cast integer.
  return {};
}

std::optional<HtmlTemplateName> parse_html_template_name(std::string_view text) {
  for (const auto& e : kEntries) {
    if (e.file_name == text) return e.name;
  }
  return std::nullopt;
}

std::string_view builtin_html_template(HtmlTemplateName name) {
  for (const auto& e : kEntries) {
    if (e.name == name) return *e.builtin;
  }
  return {};
}

TemplateResult<TemplateText> load_html_template(const std::optional<std::filesystem::path>& directory,
                                                std::string_view name) {
  const auto known = parse_html_template_name(name);
  // Checking the name first also means that only one of the five bare file names is ever joined to
  // the directory.
  if (!known) return tl::unexpected(ReportError{fmt::format("{} is not a recognized HTML template", name)});
  if (directory) {
    const auto path = *directory / std::string(name);
    if (is_template_file(path)) {
      auto text = read_file(path);
      // A file that exists but cannot be read, or is not UTF-8, is an error; the built-in text
      // does not stand in for it.
      if (!text) return tl::unexpected(text.error());
      return TemplateText(std::move(*text));
    }
  }
  return TemplateText(builtin_html_template(*known));
}

TemplateResult<TemplateText> load_configured_template(std::string_view name) {
  // The directory arrives as a copy, so the lock is already released while the file is read.
  return load_html_template(html_templates_dir(), name);
}

TemplateResult<platform::TemplateSet> load_template_set(const std::optional<std::filesystem::path>& directory,
                                                        std::span<const std::string_view> names) {
  platform::TemplateSet set;
  for (const auto name : names) {
    auto text = load_html_template(directory, name);
    // The first failure ends the whole load, and the partly filled set is dropped.
    if (!text) return tl::unexpected(text.error());
    auto added = set.add(std::string(name), text->view());
    if (!added) {
      std::string source;
      // The same test that load_html_template used to choose between file and built-in text,
      // repeated here to name the source.
      if (directory && is_template_file(*directory / std::string(name))) {
        source = (*directory / std::string(name)).string();
      } else {
        source = fmt::format("built-in {}", name);
      }
      return tl::unexpected(
          ReportError{fmt::format("Could not parse HTML template {}: {}", source, added.error().display())});
    }
  }
  return set;
}

std::optional<std::filesystem::path> html_templates_dir() {
  // The returned copy is made before the lock is released, since locals are destroyed after the
  // return value is built.
  std::shared_lock lock(g_dir_mutex);
  return g_dir;
}

TemplateResult<void> validate_html_templates_dir(const std::filesystem::path& directory) {
  std::error_code ec;
  const auto status = std::filesystem::status(directory, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    return tl::unexpected(ReportError{fmt::format("HTML template directory {} does not exist", directory.string())});
  }
  if (status.type() != std::filesystem::file_type::directory) {
    return tl::unexpected(ReportError{fmt::format("HTML template path {} is not a directory", directory.string())});
  }
  for (const auto name : kValidationOrder) {
    // One recognized file is enough; names without a file fall back to their built-in texts on
    // loading.
    if (is_template_file(directory / std::string(name))) return {};
  }
  // From here on the check has failed; the listing only serves the error message.
  std::vector<std::string> entries;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) {
    return tl::unexpected(ReportError{
        fmt::format("Could not read HTML template directory {}: {}", directory.string(), ec.message())});
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read is skipped; the listing ends there
    entries.push_back(lossy_name(it->path().filename().string()));
  }
  // Directory iteration order is unspecified, so sorting keeps the message the same from run to
  // run.
  std::sort(entries.begin(), entries.end());
  const std::string description =
      entries.empty() ? std::string("it is empty") : fmt::format("it contains: {}", fmt::join(entries, ", "));
  return tl::unexpected(ReportError{
      fmt::format("HTML template directory {} holds none of the recognized templates ({}); {}", directory.string(),
                  fmt::join(kValidationOrder, ", "), description)});
}

TemplateResult<void> set_html_templates_dir(const std::optional<std::string>& value) {
  std::optional<std::filesystem::path> directory;
  if (value) {
    const auto trimmed = platform::trim_white_space(*value);
    if (!trimmed.empty()) directory = std::filesystem::path(std::string(trimmed));
  }
  if (directory) {
    // Runs before the lock is taken, so file system access does not hold up readers, and a failure
    // returns with the previous setting untouched.
    auto valid = validate_html_templates_dir(*directory);
    if (!valid) return valid;
  }
  std::unique_lock lock(g_dir_mutex);
  g_dir = std::move(directory);
  return {};
}

}  // namespace corvane::seo_analyzer::output
