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

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

void take_string(const nlohmann::json& object, const char* name, std::string& into) {
  if (const auto* v = member(object, name); v != nullptr && v->is_string()) into = v->get<std::string>();
}

void take_array_size(const nlohmann::json& object, const char* name, std::uint64_t& into) {
  if (const auto* v = member(object, name); v != nullptr && v->is_array()) into = v->size();
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

PageSummary summarize(const PageWithOutputs& page) {
  PageSummary s;
  for (const auto& output : page.outputs) {
    const auto value = read_stored_json(output.output_data);
    if (!value) continue;
    const auto& v = *value;
    const auto& name = output.analyzer_name;
    if (name == "complete_analysis") {
      if (!v.is_object()) continue;
      take_string(v, "title", s.title);
      take_string(v, "description", s.description);
      if (auto n = non_negative_integer(member(v, "total_word_count"))) s.word_count = *n;
      if (const auto* score = member(v, "web_vitals_score"); score != nullptr && score->is_number()) {
        s.web_vitals_score = score->get<double>();
      }
      if (const auto* headings = member(v, "headings"); headings != nullptr && headings->is_object()) {
        take_array_size(*headings, "h1", s.h1_count);
      }
      take_array_size(v, "internal_links", s.internal_links);
      take_array_size(v, "external_links", s.external_links);
      take_array_size(v, "images", s.images);
      if (s.issues == 0) take_array_size(v, "warnings", s.issues);
    } else if (name == "warnings") {
      if (v.is_array()) s.issues = v.size();
    } else if (name == "content") {
      if (s.word_count == 0 && v.is_object()) {
        if (auto n = non_negative_integer(member(v, "word_count"))) s.word_count = *n;
      }
    } else if (name == "metadata") {
      if (!v.is_object()) continue;
      if (s.title.empty()) take_string(v, "title", s.title);
      if (s.description.empty()) take_string(v, "description", s.description);
    }
  }
  return s;
}

std::uint64_t flat_issue_count(const PageWithOutputs& page) {
  std::uint64_t count = 0;
  for (const auto& output : page.outputs) {
    if (output.analyzer_name != "warnings") continue;
    const auto value = read_stored_json(output.output_data);
    if (value && value->is_array()) count += value->size();
  }
  return count;
}

// Shortest text that reads back to the same double, positional, no fraction when whole.
std::string score_text(double v) {
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return {};
  return std::string(buf, r.ptr);
}

std::string csv_row(const PageWithOutputs& entry) {
  const auto& page = entry.page;
  const PageSummary s = summarize(entry);
  return fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{}\n", escape_csv_field(page.url), page.status_code,
                     escape_csv_field(page.redirected_to.value_or("")), escape_csv_field(page.crawl_timestamp),
                     escape_csv_field(s.title), escape_csv_field(s.description), s.word_count, s.h1_count,
                     s.internal_links, s.external_links, s.images,
                     s.web_vitals_score ? score_text(*s.web_vitals_score) : std::string(), s.issues);
}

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
  if (it != table.end() && it->second > 0) return it->second;
  return std::nullopt;
}

}  // namespace

ReportResult write_csv_pages(const std::vector<PageWithOutputs>& pages, const std::string& path, bool five_column) {
  auto file = ReportFile::create(path);
  if (!file) return tl::make_unexpected(file.error());
  const char* header = five_column ? "URL,Status Code,Redirect To,Crawl Timestamp,Warnings Count\n"
                                   : "URL,Status Code,Redirect To,Crawl Timestamp,Title,Description,Word Count,"
                                     "H1 Count,Internal Links,External Links,Images,Web Vitals,Warnings\n";
  if (auto w = file->write(header); !w) return w;
  for (const auto& page : pages) {
    if (auto w = file->write(five_column ? flat_row(page) : csv_row(page)); !w) return w;
  }
  return file->close();
}

ReportResult write_broken_links_csv(const std::vector<PageWithOutputs>& pages, const std::string& path) {
  auto file = ReportFile::create(path);
  if (!file) return tl::make_unexpected(file.error());
  std::unordered_map<std::string, std::int32_t> status_by_url;
  for (const auto& entry : pages)
    status_by_url[std::string(utils::without_fragment(entry.page.url))] = entry.page.status_code;
  if (auto w = file->write("Page URL,Broken Link URL,Anchor Text,Status Code,Issue\n"); !w) return w;
  for (const auto& entry : pages) {
    for (const auto& output : entry.outputs) {
      if (output.analyzer_name != "complete_analysis") continue;
      const auto value = read_stored_json(output.output_data);
      if (!value || !value->is_object()) continue;
      const auto links = value->find("link_analysis");
      if (links == value->end() || !links->is_array()) continue;
      for (const auto& element : *links) {
        const auto link = read_link_info(element);
        if (!link) continue;
        auto status = crawled_status(status_by_url, link->url);
        if (!status) {
          std::string alternate(utils::without_fragment(link->url));
          if (!alternate.empty() && alternate.back() == '/') {
            while (!alternate.empty() && alternate.back() == '/') alternate.pop_back();
          } else {
            alternate += '/';
          }
          status = crawled_status(status_by_url, alternate);
        }
        if (!status || *status < 400) continue;
        const std::string row =
            fmt::format("{},{},{},{},{}\n", escape_csv_field(entry.page.url), escape_csv_field(link->url),
                        escape_csv_field(link->anchor_text), *status,
                        escape_csv_field(fmt::format("HTTP Error {}", *status)));
        if (auto w = file->write(row); !w) return w;
      }
    }
  }
  return file->close();
}

}  // namespace corvane::seo_analyzer::output
