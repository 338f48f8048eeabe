#include "seo_analyzer/output/generators/html_folder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "seo_analyzer/utils/url_path.hpp"
#include "platform/url.hpp"

namespace corvane::seo_analyzer::output {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 3> kTemplateNames = {"page.html", "page_file.html", "index_file.html"};
constexpr std::size_t kTopPages = 10;

std::optional<json> parse_output(const storage::AnalyzerOutputRow& row) { return read_stored_json(row.output_data); }

bool is_non_negative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  const auto n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

json summary_json(const PageSummary& s) { return json{{"url", s.url}, {"filename", s.filename}, {"issues", s.issues}}; }

std::size_t slash_count(std::string_view url) { return static_cast<std::size_t>(std::count(url.begin(), url.end(), '/')); }

}  // namespace

bool is_site_page(const std::optional<std::string>& site_host, std::string_view page_url) {
  if (!site_host) return true;
  const auto base = utils::without_www(*site_host);
  const auto parsed = platform::Url::parse(page_url);
  if (!parsed) return false;
  const auto host = parsed->host();
  if (!host) return false;
  const auto page_host = utils::without_www(*host);
  if (page_host == base) return true;
  return page_host.size() > base.size() && page_host.ends_with(base) &&
         page_host[page_host.size() - base.size() - 1] == '.';
}

std::uint64_t count_page_issues(std::span<const storage::AnalyzerOutputRow> outputs) {
  std::uint64_t n = 0;
  for (const auto& row : outputs) {
    if (row.analyzer_name != "warnings") continue;
    const auto v = parse_output(row);
    if (v && v->is_array()) n += v->size();
  }
  return n;
}

std::vector<PageSummary> build_page_summaries(std::span<const PageWithOutputs> pages,
                                              const std::optional<std::string>& site_host) {
  std::vector<PageSummary> out;
  for (const auto& p : pages) {
    if (!is_site_page(site_host, p.page.url)) continue;
    out.push_back({p.page.url, page_file_stem(p.page.url), count_page_issues(p.outputs)});
  }
  return out;
}

std::vector<KeywordScore> score_site_keywords(std::span<const PageWithOutputs> pages) {
  std::unordered_map<std::string, std::uint32_t> total, df, largest, headings;
  std::unordered_map<std::string, double> early;
  std::vector<std::string> order;  // first-tally order, so equal scores come out the same every run
  for (const auto& p : pages) {
    std::unordered_set<std::string> on_page;
    for (const auto& row : p.outputs) {
      if (row.analyzer_name != "complete_analysis") continue;
      const auto v = parse_output(row);
      if (!v || !v->is_object()) continue;
      for (const char* member : {"ngrams_1", "ngrams_2", "ngrams_3"}) {
        const auto it = v->find(member);
        if (it == v->end() || !it->is_object()) continue;
        for (const auto& [term, count] : it->items()) {
          if (!is_non_negative_integer(count)) continue;
          const auto c = static_cast<std::uint32_t>(count.get<std::uint64_t>());
          const auto [slot, fresh] = total.try_emplace(term, 0);
          if (fresh) order.push_back(term);
          slot->second += c;
          auto& big = largest[term];
          big = std::max(big, c);
          on_page.insert(term);
        }
      }
      if (const auto it = v->find("heading_counts"); it != v->end() && it->is_object()) {
        for (const auto& [term, count] : it->items()) {
          if (is_non_negative_integer(count)) headings[term] += static_cast<std::uint32_t>(count.get<std::uint64_t>());
        }
      }
      if (const auto it = v->find("early_position_weight"); it != v->end() && it->is_object()) {
        for (const auto& [term, weight] : it->items()) {
          if (!weight.is_number()) continue;
          const double w = weight.get<double>();
          const auto [slot, fresh] = early.try_emplace(term, w);
          if (!fresh) slot->second = std::max(slot->second, w);
        }
      }
    }
    for (const auto& term : on_page) ++df[term];
  }

  const double n = static_cast<double>(pages.size());
  std::vector<KeywordScore> out;
  out.reserve(order.size());
  for (const auto& term : order) {
    const double d = df[term];
    const double t = total[term];
    const double l = largest[term];
    const auto h_it = headings.find(term);
    const double h = h_it == headings.end() ? 0.0 : h_it->second;
    const auto e_it = early.find(term);
    const double e = e_it == early.end() ? 0.0 : e_it->second;
    const double idf = std::log(n / d);
    const double base = d / n > 0.5 ? idf * t * 0.3 + t * 0.7 : idf * t + l * 0.1;
    out.push_back({term, base + h * 0.2 * base + e * 0.15 * base});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  return out;
}

ReportResult write_html_report(const std::vector<PageWithOutputs>& pages,
                               const std::string& output_folder, const std::optional<std::string>& site_host,
                               const std::optional<std::filesystem::path>& templates_dir) {
  auto templates = load_template_set(templates_dir, kTemplateNames);
  if (!templates) return tl::unexpected(templates.error());

  const std::filesystem::path folder(output_folder);
  const auto pages_dir = folder / "pages";
  for (const auto& dir : {folder, pages_dir}) {
    if (auto made = create_folder(dir.string()); !made) return made;
  }

  for (const auto& p : pages) {
    auto written = render_page_context(*templates, pages_dir, p);
    if (!written) return written;
  }

  const auto keywords = score_site_keywords(pages);
  auto summaries = build_page_summaries(pages, site_host);
  std::stable_sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) { return a.issues > b.issues; });
  auto by_depth = summaries;
  std::stable_sort(by_depth.begin(), by_depth.end(), [](const auto& a, const auto& b) {
    const auto sa = slash_count(a.url), sb = slash_count(b.url);
    return sa != sb ? sa < sb : a.url < b.url;
  });

  std::uint64_t total_issues = 0;
  for (const auto& s : summaries) total_issues += s.issues;

  json ctx = json::object();
  ctx["date"] = local_time_text();
  ctx["total_pages"] = static_cast<std::uint64_t>(pages.size());
  ctx["total_issues"] = total_issues;
  ctx["avg_issues"] = pages.empty() ? 0.0 : static_cast<double>(total_issues) / static_cast<double>(pages.size());
  json top = json::array();
  for (std::size_t i = 0; i < summaries.size() && i < kTopPages; ++i) top.push_back(summary_json(summaries[i]));
  ctx["top_pages"] = std::move(top);
  json sorted = json::array();
  for (const auto& s : by_depth) sorted.push_back(summary_json(s));
  ctx["sorted_pages"] = std::move(sorted);
  json kw = json::array();
  for (const auto& k : keywords) kw.push_back(keyword_score_json(k));
  ctx["keyword_analysis"] = std::move(kw);

  auto index = templates->render("index_file.html", ctx);
  if (!index) return tl::unexpected(ReportError{index.error().display()});
  return write_whole_file((folder / "index.html").string(), *index);
}

}  // namespace corvane::seo_analyzer::output
