#include "seo_analyzer/output/generators/json.hpp"

#include <filesystem>

#include "platform/json_writer.hpp"
#include "platform/unicode.hpp"

namespace corvane::seo_analyzer::output {

namespace {

constexpr std::size_t kStemMaxChars = 200;
// File systems cap a name at 255 bytes; the stem leaves room for ".json" / ".html".
constexpr std::size_t kStemMaxBytes = 250;

std::string pretty_page_text(const PageWithOutputs& page) {
  platform::JsonWriter out(platform::JsonLayout::pretty, 2);
  write_page_object(out, page);
  std::string text = out.take();
  text += '\n';
  return text;
}

}  // namespace

nlohmann::json build_page_object(const PageWithOutputs& page) {
  nlohmann::json object = nlohmann::json::object();
  object["url"] = page.page.url;
  object["status_code"] = page.page.status_code;
  object["crawl_timestamp"] = page.page.crawl_timestamp;
  for (const auto& output : page.outputs) {
    auto value = read_stored_json(output.output_data);
    if (value) object[output.analyzer_name] = std::move(*value);
  }
  return object;
}

ReportResult write_json_report(const PageSource& pages, const std::string& path) {
  auto file = ReportFile::create(path);
  if (!file) return tl::make_unexpected(file.error());
  if (pages.size() == 0) {
    if (auto w = file->write("{\n  \"pages\": []\n}\n"); !w) return w;
    return file->close();
  }
  // The document is written page by page: each page object printed on its own and
  // indented to its place in the "pages" array, the same bytes as printing the whole.
  if (auto w = file->write("{\n  \"pages\": [\n"); !w) return w;
  bool first = true;
  std::string text;
  auto written = pages.each([&](const PageWithOutputs& page) -> ReportResult {
    text.clear();
    if (!first) text += ",\n";
    first = false;
    const std::string object = pretty_page_text(page);
    std::size_t from = 0;
    // Strings hold no raw line feed, so every line feed ends a line of the layout.
    while (from < object.size() - 1) {
      const std::size_t end = object.find('\n', from);
      text += "    ";
      text.append(object, from, end - from);
      if (end + 1 < object.size()) text += '\n';
      from = end + 1;
    }
    return file->write(text);
  });
  if (!written) return written;
  if (auto w = file->write("\n  ]\n}\n"); !w) return w;
  return file->close();
}

ReportResult write_json_files(const PageSource& pages, const std::string& path) {
  if (auto made = create_folder(path); !made) return made;
  const auto folder = std::filesystem::path(path);
  return pages.each([&](const PageWithOutputs& page) -> ReportResult {
    const auto file_path = (folder / std::filesystem::path(page_file_stem(page.page.url) + ".json")).string();
    return write_whole_file(file_path, pretty_page_text(page));
  });
}

std::string page_file_stem(std::string_view url) {
  std::string stem;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < url.size() && chars < kStemMaxChars;) {
    const std::size_t start = i;
    const char32_t c = platform::next_code_point(url, i);
    const bool keep = c == U'-' || (c != 0xFFFD && platform::is_alphanumeric(c));
    const std::size_t width = keep ? i - start : 1;
    if (stem.size() + width > kStemMaxBytes) break;
    if (keep) {
      stem.append(url.substr(start, i - start));
    } else {
      stem += '_';
    }
    ++chars;
  }
  return stem;
}

}  // namespace corvane::seo_analyzer::output
