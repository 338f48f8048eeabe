/*
 * Writes page rows and broken-link rows as CSV, pulling the few values a row needs out of the
 * stored analyzer records. For page reports one pass over the source turns each page into a row,
 * either by merging several records into a summary or by just counting warnings. The broken-links
 * report takes two passes, first collecting a status per URL and then looking up each link in that
 * table. Both writers name the outputs they want before a pass, so a record type read by the row
 * code must also be in that list.
 */
#include "seo_analyzer/output/generators/csv.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "seo_analyzer/page_sections.hpp"
#include "seo_analyzer/utils/csv_field.hpp"
#include "seo_analyzer/utils/url_path.hpp"

namespace corvane::seo_analyzer::output {

namespace {

using utils::escape_csv_field;

// What no record supplies stays at its default: counts print as 0, texts and an unset score as
// empty fields.
struct PageSummary {
  std::string title;
  std::string description;
  std::uint64_t word_count = 0;
  std::uint64_t h1_count = 0;
  std::uint64_t internal_links = 0;
  std::uint64_t external_links = 0;
  std::uint64_t images = 0;
  std::optional<double> web_vitals_score;
  std::uint64_t issues = 0;
};

// Unsigned is tested first because the signed test also accepts unsigned values, and one above the
// signed maximum would turn negative in the cast. Negative numbers, fractions such as 3.5 and
// non-numbers give nothing.
std::optional<std::uint64_t> non_negative_integer(const std::optional<nlohmann::json>& v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Leaves the target as it was unless the member is a JSON string. Looking at the first character
// avoids parsing an object, array or null just to reject it.
void take_string(const std::optional<std::string_view>& member, std::string& into) {
  if (!member || member->empty() || member->front() != '"') return;
  if (auto v = parse_member(member); v && v->is_string()) into = v->get<std::string>();
}

// Leaves the target alone when no array length can be had, so an earlier value survives.
void take_array_size(const std::optional<std::string_view>& member, std::uint64_t& into) {
  if (auto n = member_array_length(member)) into = *n;
}

// The records are many kilobytes of which a row needs a few members: only those are read.
PageSummary summarize(const PageWithOutputs& page) {
  // The order here fixes the indexes read from m below: inserting a name in the middle shifts each
  // later one.
  static constexpr std::string_view kAnalysis[] = {"title",    "description",    "total_word_count",
                                                   "web_vitals_score", "headings", "internal_links",
                                                   "external_links",   "images",   "warnings"};
  static constexpr std::string_view kHeadings[] = {"h1"};
  static constexpr std::string_view kContent[] = {"word_count"};
  static constexpr std::string_view kMetadata[] = {"title", "description"};
  PageSummary s;
  for (const auto& output : page.outputs) {
    const auto& name = output.analyzer_name;
    if (name == "complete_analysis") {
      const auto m = stored_members(output.output_data, kAnalysis);
      if (!m) continue;
      take_string((*m)[0], s.title);
      take_string((*m)[1], s.description);
      if (auto n = non_negative_integer(parse_member((*m)[2]))) s.word_count = *n;
      if (auto score = parse_member((*m)[3]); score && score->is_number()) s.web_vitals_score = score->get<double>();
      if (const auto& headings = (*m)[4]; headings && headings->front() == '{') {
        if (const auto h = stored_members(*headings, kHeadings)) take_array_size((*h)[0], s.h1_count);
      }
      take_array_size((*m)[5], s.internal_links);
      take_array_size((*m)[6], s.external_links);
      take_array_size((*m)[7], s.images);
      // A nonzero count from a separate warnings record is kept, whichever of the two records
      // comes first.
      if (s.issues == 0) take_array_size((*m)[8], s.issues);
    } else if (name == "warnings") {
      // Replaces a count taken from the complete analysis; for example 7 embedded warnings become
      // 5 when this record holds 5.
      if (auto n = stored_array_length(output.output_data)) s.issues = *n;
    } else if (name == "content") {
      // Only a fallback: a nonzero count already found is kept, and the record is then not read at
      // all.
      if (s.word_count == 0) {
        if (const auto m = stored_members(output.output_data, kContent)) {
          if (auto n = non_negative_integer(parse_member((*m)[0]))) s.word_count = *n;
        }
      }
    } else if (name == "metadata") {
      // Fills gaps only. A title from the complete analysis stands, and one set here is
      // overwritten if such a record follows with a string title.
      const auto m = stored_members(output.output_data, kMetadata);
      if (!m) continue;
      if (s.title.empty()) take_string((*m)[0], s.title);
      if (s.description.empty()) take_string((*m)[1], s.description);
    }
  }
  return s;
}

// Adds up all warnings records of the page, where the summary keeps the last one's length: records
// of 2 and 3 warnings give 5 here.
std::uint64_t flat_issue_count(const PageWithOutputs& page) {
  std::uint64_t count = 0;
  for (const auto& output : page.outputs) {
    if (output.analyzer_name != "warnings") continue;
    if (auto n = stored_array_length(output.output_data)) count += *n;
  }
  return count;
}

// Shortest text that reads back to the same double, positional, no fraction when whole.
std::string score_text(double v) {
  // Fixed notation can need over 300 characters for very large or very small doubles, which this
  // buffer holds. 87.0 becomes "87" and 92.5 stays "92.5".
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return {};
  return std::string(buf, r.ptr);
}

// The order of arguments must match the 13-column header in write_csv_pages. Numbers go in
// unescaped, as they hold no comma, quote or line feed.
std::string csv_row(const PageWithOutputs& entry) {
  const auto& page = entry.page;
  const PageSummary s = summarize(entry);
  return fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{}\n", escape_csv_field(page.url), page.status_code,
                     escape_csv_field(page.redirected_to.value_or("")), escape_csv_field(page.crawl_timestamp),
                     escape_csv_field(s.title), escape_csv_field(s.description), s.word_count, s.h1_count,
                     s.internal_links, s.external_links, s.images,
                     s.web_vitals_score ? score_text(*s.web_vitals_score) : std::string(), s.issues);
}

// Matches the five-column header; it skips the summary because only the warnings count is needed.
std::string flat_row(const PageWithOutputs& entry) {
  const auto& page = entry.page;
  return fmt::format("{},{},{},{},{}\n", escape_csv_field(page.url), page.status_code,
                     escape_csv_field(page.redirected_to.value_or("")), escape_csv_field(page.crawl_timestamp),
                     flat_issue_count(entry));
}

// Pages are crawled and stored without fragments, so "page#a" is judged by "page".
std::optional<std::int32_t> crawled_status(const std::unordered_map<std::string, std::int32_t>& table,
                                           std::string_view url) {
  const auto it = table.find(std::string(utils::without_fragment(url)));
  // A stored status of 0 or below counts as unknown, so the caller goes on to try the other form
  // of the URL.
  if (it != table.end() && it->second > 0) return it->second;
  return std::nullopt;
}

}  // namespace

ReportResult write_csv_pages(const PageSource& pages, const std::string& path, bool five_column) {
  auto file = ReportFile::create(path);
  if (!file) return tl::make_unexpected(file.error());
  const char* header = five_column ? "URL,Status Code,Redirect To,Crawl Timestamp,Warnings Count\n"
                                   : "URL,Status Code,Redirect To,Crawl Timestamp,Title,Description,Word Count,"
                                     "H1 Count,Internal Links,External Links,Images,Web Vitals,Warnings\n";
  if (auto w = file->write(header); !w) return w;
  storage::PageReadParts parts;
  parts.html = false;
  // Only these records are requested: the flat layout counts warnings, while the full one merges
  // all four.
  parts.output_names = five_column ? std::vector<std::string>{"warnings"}
                                   : std::vector<std::string>{"complete_analysis", "content", "metadata", "warnings"};
  auto written = pages.each(parts, [&](const PageWithOutputs& page) {
    return file->write(five_column ? flat_row(page) : csv_row(page));
  });
  if (!written) return written;
  return file->close();
}

ReportResult write_broken_links_csv(const PageSource& pages, const std::string& path) {
  auto file = ReportFile::create(path);
  if (!file) return tl::make_unexpected(file.error());
  // First pass: the status of every stored URL; second: each page's links against it.
  std::unordered_map<std::string, std::int32_t> status_by_url;
  // The table needs just each page's URL and status, so HTML and analyzer outputs are left out of
  // this pass.
  storage::PageReadParts rows_only;
  rows_only.html = false;
  rows_only.outputs = false;
  auto statuses = pages.each(rows_only, [&](const PageWithOutputs& entry) -> ReportResult {
    // Keyed without fragment to match the lookup; if two pages share a key, the later one's status
    // stands.
    status_by_url[std::string(utils::without_fragment(entry.page.url))] = entry.page.status_code;
    return {};
  });
  // The table has to be complete before any link is judged, since a page may link to one that is
  // read after it.
  if (!statuses) return statuses;
  if (auto w = file->write("Page URL,Broken Link URL,Anchor Text,Status Code,Issue\n"); !w) return w;
  storage::PageReadParts analyses;
  analyses.html = false;
  analyses.output_names = {"complete_analysis"};
  static constexpr std::string_view kLinks[] = {"link_analysis"};
  auto written = pages.each(analyses, [&](const PageWithOutputs& entry) -> ReportResult {
    for (const auto& output : entry.outputs) {
      if (output.analyzer_name != "complete_analysis") continue;
      const auto members = stored_members(output.output_data, kLinks);
      if (!members || !(*members)[0] || (*members)[0]->front() != '[') continue;
      const auto links = parse_member((*members)[0]);
      if (!links || !links->is_array()) continue;
      for (const auto& element : *links) {
        const auto link = read_link_info(element);
        if (!link) continue;
        auto status = crawled_status(status_by_url, link->url);
        // The other slash form is tried only when the exact URL has no usable status, so an exact
        // match with 200 is never overruled by a 404 on the alternate.
        if (!status) {
          std::string alternate(utils::without_fragment(link->url));
          // The fragment is already gone, so the slash test sees the end of the path: "/blog/#top"
          // becomes "/blog", "/blog//" also becomes "/blog", and "/blog" becomes "/blog/".
          if (!alternate.empty() && alternate.back() == '/') {
            while (!alternate.empty() && alternate.back() == '/') alternate.pop_back();
          } else {
            alternate += '/';
          }
          status = crawled_status(status_by_url, alternate);
        }
        // Links to uncrawled targets are skipped along with working ones: no status, 200 and 301
        // give no row, 404 does.
        if (!status || *status < 400) continue;
        const std::string row =
            fmt::format("{},{},{},{},{}\n", escape_csv_field(entry.page.url), escape_csv_field(link->url),
                        escape_csv_field(link->anchor_text), *status,
                        escape_csv_field(fmt::format("HTTP Error {}", *status)));
        if (auto w = file->write(row); !w) return w;
      }
    }
    return {};
  });
  if (!written) return written;
  return file->close();
}

}  // namespace corvane::seo_analyzer::output
