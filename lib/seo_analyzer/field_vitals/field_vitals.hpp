#pragma once
// Real-user Core Web Vitals of one page URL or one origin (the 75th percentiles the
// Chrome UX Report holds): the record, its rating against fixed thresholds, the issues
// raised for a page and for the whole origin, the report object the HTML page report
// shows, and the stored row form (analyzer output "field_vitals"). Nothing here keeps
// state or fails, except reading a stored row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/page_sections.hpp"
#include "seo_analyzer/record_json.hpp"

namespace corvane::seo_analyzer::field_vitals {

using seo_analyzer::FormFactor;
using seo_analyzer::Scope;

struct FieldVitals {
  std::string key;  // the page URL or origin the record describes, as the API names it
  Scope scope = Scope::url;
  FormFactor form_factor = FormFactor::all;
  std::optional<double> lcp_ms;
  std::optional<double> inp_ms;
  std::optional<double> cls;
  std::optional<double> fcp_ms;   // stored, never rated
  std::optional<double> ttfb_ms;  // stored, never rated
  std::optional<std::string> period_first;  // YYYY-MM-DD
  std::optional<std::string> period_last;
  bool operator==(const FieldVitals&) const = default;
};

// The three rated metrics, always handled in this order.
enum class CoreMetric : std::uint8_t { lcp, inp, cls };
inline constexpr CoreMetric kCoreMetrics[] = {CoreMetric::lcp, CoreMetric::inp, CoreMetric::cls};

enum class Rating : std::uint8_t { good, needs_improvement, poor };

// "lcp", "inp", "cls".
std::string_view short_name(CoreMetric m);
// Good when the value is at most this bound (2500 ms, 200 ms, 0.1).
double good_bound(CoreMetric m);
// The record's field of the metric.
std::optional<double> metric_value(const FieldVitals& row, CoreMetric m);
// Whether the record holds the metric and it is rated good.
bool metric_is_good(const FieldVitals& row, CoreMetric m);

Rating rate_metric(CoreMetric m, double value);
// Milliseconds as seconds with two decimals and "s" (2630 -> "2.63s"); layout shift with
// three decimals (0.27 -> "0.270").
std::string format_metric_value(CoreMetric m, double value);

// Issues of a page URL's record: one per present metric that is not good, in metric order.
std::vector<WarningOutput> rate_field_vitals(const FieldVitals& row);
// The present metrics that are not good, poor ones first, metric order within a rating.
std::vector<CoreMetric> failing_core_metrics(const FieldVitals& row);
// "LCP 4.20s"; none when the metric is absent.
std::optional<std::string> metric_summary(const FieldVitals& row, CoreMetric m);
// At most one "field_vitals.origin_failing" issue for the origin's record.
std::vector<WarningOutput> origin_field_vitals_issue(const FieldVitals& row);

// {"name","value","rating"} of a present metric.
std::optional<nlohmann::json> report_metric_row(const FieldVitals& row, CoreMetric m);
// {"scope","metrics","passes","period_first","period_last"} for the page template.
nlohmann::json field_vitals_rows_for_report(const FieldVitals& row);

// The stored object (ten members; written from a JSON value, so in name order).
nlohmann::json serialize_field_vitals_row(const FieldVitals& row);
// Members in any order; key, scope and form_factor required; absent or null metrics and
// periods read as absent; unknown members ignored; a member given twice is an error.
tl::expected<FieldVitals, RecordReadError> read_field_vitals_row(std::string_view text);
tl::expected<FieldVitals, RecordReadError> read_field_vitals_value(const nlohmann::json& value);

}  // namespace corvane::seo_analyzer::field_vitals
