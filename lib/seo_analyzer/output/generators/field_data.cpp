/*
 * Picks which crawled pages to query for field data and stores each answer beside the page's lab
 * results. is_field_data_candidate filters the pages, and collect_page_result_refs ranks URLs by
 * url_path_depth so that those nearest the root come first. An answer for a page that already has
 * a row goes straight to write_page_analysis; one for a whole origin goes through
 * save_page_with_analysis, which first creates a row to attach it to. The functions keep no state
 * between calls: what they share is the database, and a failed write is logged while the caller
 * carries on.
 */
#include "seo_analyzer/output/generators/field_data.hpp"

#include <algorithm>
#include <limits>

#include "platform/url.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::seo_analyzer::output {

namespace {

using field_vitals::CoreMetric;

// The lab issue keys that a good field metric makes less pressing.
std::optional<CoreMetric> metric_of(std::string_view key) {
  // Keys are compared whole, and a key in none of the three lists gives nullopt, so that warning
  // keeps its stored severity whatever the field data says.
  static constexpr std::string_view kLcp[] = {
      "web_vitals.no_critical_css",          "web_vitals.lcp_missing_preload",
      "web_vitals.critical_resource_late",   "web_vitals.found_blocking_scripts",
      "web_vitals.lcp_image_missing_srcset", "web_vitals.found_blocking_resources",
      "web_vitals.lcp_image_missing_loading", "web_vitals.lcp_video_missing_preload",
      "web_vitals.lcp_text_missing_font_display"};
  static constexpr std::string_view kInp[] = {"web_vitals.potential_long_task", "web_vitals.heavy_computation",
                                              "web_vitals.found_inline_handlers",
                                              "web_vitals.document_write_blocks_parsing"};
  static constexpr std::string_view kCls[] = {"web_vitals.image_missing_dimensions", "web_vitals.font_missing_display",
                                              "web_vitals.dynamic_content_missing_dimensions"};
  const auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), key) != std::end(list); };
  if (in(kLcp)) return CoreMetric::lcp;
  if (in(kInp)) return CoreMetric::inp;
  if (in(kCls)) return CoreMetric::cls;
  return std::nullopt;
}

void log_db_error(const std::string& url, const storage::DbError& e) {
  log_error_with("log.database_error", {{"url", url}, {"error", e.display()}});
}

}  // namespace

bool is_field_data_candidate(const storage::StoredPage& page) {
  if (page.status_code != 200) return false;
  const auto url = platform::Url::parse(page.url);
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

std::uint64_t url_path_depth(std::string_view url) {
  const auto parsed = platform::Url::parse(url);
  if (!parsed) return std::numeric_limits<std::uint64_t>::max();
  const auto segments = parsed->path_segments();
  return static_cast<std::uint64_t>(std::count_if(segments.begin(), segments.end(), [](auto s) { return !s.empty(); }));
}

std::vector<std::string> collect_page_result_refs(const std::vector<std::string>& urls, std::size_t n) {
  // Depth is computed once per URL rather than in each comparison. The pointers refer into urls,
  // which must stay unchanged until the copies are made below.
  std::vector<std::pair<std::uint64_t, const std::string*>> order;
  order.reserve(urls.size());
  for (const auto& u : urls) order.emplace_back(url_path_depth(u), &u);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second->size() != b.second->size()) return a.second->size() < b.second->size();
    // With the byte comparison last, only identical texts tie, so the result does not depend on
    // the input order.
    return *a.second < *b.second;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < order.size() && i < n; ++i) out.push_back(*order[i].second);
  return out;
}

Severity lower_severity(Severity s) {
  switch (s) {
    case Severity::critical: return Severity::high;
    case Severity::high: return Severity::medium;
    default: return Severity::low;
  }
}

// The field_vitals output is stored first, and a failure there does not stop the warnings from
// being merged. Severity is lowered from whatever is stored now, so each further call for a page
// lowers a matching warning again and appends the new ones again.
void write_page_analysis(const storage::CrawlDatabase& db, std::int64_t page_id, const field_vitals::FieldVitals& record,
                         const std::vector<WarningOutput>& warnings) {
  if (auto stored = storage::insert_analyzer_output(
          db, storage::new_analyzer_output(page_id, "field_vitals", field_vitals::serialize_field_vitals_row(record)));
      !stored) {
    log_db_error(record.key, stored.error());
  }
  auto outputs = storage::load_analyzer_outputs(db, page_id);
  // Points into outputs, which must therefore outlive the update at the end. Only the first
  // "warnings" output is used.
  const storage::AnalyzerOutputRow* existing = nullptr;
  if (outputs) {
    for (const auto& o : *outputs) {
      if (o.analyzer_name == "warnings") {
        existing = &o;
        break;
      }
    }
  }
  if (existing == nullptr) {
    if (warnings.empty()) return;
    // A first output is built as a JSON value, so its members come sorted by name (key,
    // link, message, severity); a rewrite below keeps the record's declaration order.
    const auto row = storage::new_analyzer_output(page_id, "warnings", to_json_value(warnings));
    if (auto stored = storage::insert_analyzer_output(db, row); !stored) log_db_error(record.key, stored.error());
    return;
  }
  // A stored text that is not a warning list counts as empty and is replaced.
  std::vector<WarningOutput> merged = read_warning_outputs(existing->output_data).value_or(std::vector<WarningOutput>{});
  // Runs before the new warnings are appended, so they keep the severity they came with. With a
  // good LCP, a stored "web_vitals.lcp_missing_preload" at high becomes medium.
  for (auto& w : merged) {
    if (!w.key) continue;
    if (const auto metric = metric_of(*w.key); metric && field_vitals::metric_is_good(record, *metric)) {
      w.severity = lower_severity(w.severity);
    }
  }
  merged.insert(merged.end(), warnings.begin(), warnings.end());
  if (!existing->id) return;
  if (auto updated = storage::update_analyzer_output(db, *existing->id, serialize_warning_output(merged)); !updated) {
    log_db_error(record.key, updated.error());
  }
}

void save_page_with_analysis(const storage::CrawlDatabase& db, const std::string& session_id,
                             std::string_view origin, const field_vitals::FieldVitals& record,
                             const std::vector<WarningOutput>& warnings, const std::string& crawl_config) {
  std::string url(origin);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += '/';
  // Status 0 keeps this row from passing is_field_data_candidate. The HTML report recognises
  // origin rows by their crawl_config, so the value the caller passes decides how the row is
  // treated there.
  const auto row = storage::build_page_row(url, "", {}, {}, 0, crawl_config, std::string(storage::kAppVersion),
                                           std::nullopt, std::nullopt, std::nullopt);
  auto id = storage::insert_page(db, row, session_id);
  // The outputs are keyed by the new row's id, so without one nothing further can be stored.
  if (!id) {
    log_db_error(url, id.error());
    return;
  }
  write_page_analysis(db, *id, record, warnings);
}

}  // namespace corvane::seo_analyzer::output
