#pragma once
// The jsonl report (one compact object per page with every readable stored output) and
// the jsonl-summary report (url, status, warnings and four more members per page).
// With aggregate_warnings both start with one site-summary line; min_severity drops
// lower warnings everywhere; without include_ngrams the outputs' top-level ngrams_1..3
// go. Members print sorted by name; every line ends with one line feed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "seo_analyzer/output/generators/report_common.hpp"

namespace corvane::seo_analyzer::output {

ReportResult write_jsonl(const PageSource& pages, const std::string& path,
                         const JsonlOptions& options);
ReportResult write_jsonl_summary(const PageSource& pages, const std::string& path,
                                 const JsonlOptions& options);

// {"_record_type": "site_summary", aggregated_warnings (per key, largest count first),
// total_pages, total_warnings}.
nlohmann::json aggregate_warnings(const PageSource& pages, const JsonlOptions& options);

nlohmann::json build_page_json(const PageWithOutputs& page, const JsonlOptions& options);
nlohmann::json build_summary_json(const nlohmann::json& page_object, const PageWithOutputs& page);

// A string "severity" member read exactly ("low", "high", "critical", anything else
// medium); otherwise the severity rule applied to a string "key", else medium.
Severity warning_severity(const nlohmann::json& warning);

// The first value stored under `name`: the object's own member, else depth first in
// member order through nested objects (never into arrays).
const nlohmann::json* find_json_key(const nlohmann::json& value, std::string_view name);

}  // namespace corvane::seo_analyzer::output
