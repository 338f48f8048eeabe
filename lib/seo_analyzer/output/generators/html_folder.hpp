#pragma once
// The html-folder report: <folder>/pages/<stem>.html per page and <folder>/index.html
// with the session's issue figures, the pages with the most issues, every site page by
// path depth and the site keyword table.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "seo_analyzer/output/generators/html_page.hpp"
#include "seo_analyzer/output/generators/report_common.hpp"
#include "seo_analyzer/output/templates_store.hpp"

namespace corvane::seo_analyzer::output {

struct PageSummary {
  std::string url;
  std::string filename;  // page_file_stem(url), without ".html"
  std::uint64_t issues = 0;
  bool operator==(const PageSummary&) const = default;
};

// Writes the report; `site_host` is the start URL's host (no port), absent when unknown;
// `templates_dir` replaces built-in templates file by file. Files written before a
// failure stay.
ReportResult write_html_report(const PageSource& pages, const std::string& output_folder, const std::optional<std::string>& site_host,
                               const std::optional<std::filesystem::path>& templates_dir);

// Whether the page lies on the site host or one of its subdomains, "www." ignored on both.
bool is_site_page(const std::optional<std::string>& site_host, std::string_view page_url);
// The number of stored warnings: array lengths of the parsing "warnings" outputs.
std::uint64_t count_page_issues(std::span<const storage::AnalyzerOutputRow> outputs);
// Summaries of the site pages, in page order; the site steps' rows are no pages.
std::vector<PageSummary> build_page_summaries(std::span<const PageWithOutputs> pages,
                                              const std::optional<std::string>& site_host);
// Every n-gram of the session scored by spread and weight, highest first.
std::vector<KeywordScore> score_site_keywords(std::span<const PageWithOutputs> pages);

// The figures of the site keyword table, gathered page by page: per n-gram its total,
// the pages it is on, its largest count on one page, its heading count and its largest
// early-position weight. One entry per distinct term, its name kept once.
class SiteKeywordTally {
 public:
  // One page's parsed "complete_analysis" outputs (values that are no objects add
  // nothing, but the page counts).
  void add_page(std::span<const nlohmann::json> analyses);
  // The `limit` highest-scored n-grams, highest first; equal scores in first-met order.
  std::vector<KeywordScore> scores(std::size_t limit = static_cast<std::size_t>(-1)) const;

 private:
  struct Term {
    std::string_view name;
    std::uint32_t total = 0, df = 0, largest = 0, headings = 0;
    std::uint32_t last_page = 0;  // the page that last counted towards df
    double early = 0.0;
    bool has_early = false;
    bool ordered = false;  // met in an n-gram map (heading and weight maps alone do not list a term)
  };
  Term& term(const std::string& name);

  std::uint32_t pages_ = 0;
  std::deque<std::string> blocks_;
  std::vector<Term> terms_;
  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::vector<std::uint32_t> order_;
};

}  // namespace corvane::seo_analyzer::output
