/*
 * Rates the LCP, INP and CLS values of a record against one table of bounds and turns the result
 * into page issues, a single origin issue or the page report's object. These paths share
 * metric_value to pick the field, rate_metric to judge it and format_metric_value to print it, so
 * a changed bound reaches them together. A metric the record lacks is skipped, neither good nor
 * bad. The rest converts a record to its stored JSON row and back, where the first unreadable
 * member ends the read with an error.
 */
#include "seo_analyzer/field_vitals/field_vitals.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace corvane::seo_analyzer::field_vitals {

namespace {

using nlohmann::json;

struct MetricInfo {
  std::string_view short_name;
  std::string_view upper_name;
  double good;  // good when the value is at most this
  double poor;  // poor when the value is above this
  // Chooses the printed form: true divides by 1000 and prints seconds, false prints the plain
  // number.
  bool milliseconds;
};

// Indexed by the numeric value of CoreMetric, without a range check. The rows must stay in the
// enum's order, or a metric would silently be rated with another one's bounds.
constexpr std::array<MetricInfo, 3> kMetricInfo = {{
    {"lcp", "LCP", 2500.0, 4000.0, true},
    {"inp", "INP", 200.0, 500.0, true},
    {"cls", "CLS", 0.1, 0.25, false},
}};

const MetricInfo& info(CoreMetric m) { return kMetricInfo[static_cast<std::size_t>(m)]; }

// Anything but poor yields "needs_improvement", good included, so callers must drop good ratings
// first, as rate_field_vitals does.
std::string_view rating_key_part(Rating r) { return r == Rating::poor ? "poor" : "needs_improvement"; }

// The report spells the middle rating with a hyphen, while the issue keys use an underscore; the
// two are not interchangeable.
std::string_view rating_report_name(Rating r) {
  switch (r) {
    case Rating::good: return "good";
    case Rating::needs_improvement: return "needs-improvement";
    case Rating::poor: return "poor";
  }
  return "good";
}

json optional_number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Both name tables are used in two directions: the writer indexes them by enum value, and the
// reader casts the found position back to the enum. Their order must therefore match the
// enumerators, and a changed spelling makes rows already stored unreadable.
constexpr std::string_view kScopeNames[] = {"Url", "Origin"};
constexpr std::string_view kFormFactorNames[] = {"All", "Phone", "Desktop", "Tablet"};

std::string joined_names(const auto& names) {
  std::string out;
  for (const auto n : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", n);
  }
  return out;
}

// The index of `name` in `names`, or unknown_variant.
tl::expected<std::size_t, RecordReadError> variant_index(const json& v, const auto& names) {
  if (!v.is_string()) return tl::make_unexpected(invalid_type(v, "a string"));
  const auto& text = v.get_ref<const std::string&>();
  // The comparison is exact, so "url" does not match "Url" and ends in the error below, which
  // lists the accepted names as `Url`, `Origin`.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (names[i] == text) return i;
  }
  return tl::make_unexpected(
      RecordReadError{RecordReadError::Kind::unknown_variant, text, fmt::format("one of {}", joined_names(names))});
}

}  // namespace

std::string_view short_name(CoreMetric m) { return info(m).short_name; }
double good_bound(CoreMetric m) { return info(m).good; }

std::optional<double> metric_value(const FieldVitals& row, CoreMetric m) {
  switch (m) {
    case CoreMetric::lcp: return row.lcp_ms;
    case CoreMetric::inp: return row.inp_ms;
    case CoreMetric::cls: return row.cls;
  }
  return std::nullopt;
}

bool metric_is_good(const FieldVitals& row, CoreMetric m) {
  const auto v = metric_value(row, m);
  return v && rate_metric(m, *v) == Rating::good;
}

// Both bounds belong to the milder rating: an LCP of 2500 is good, 2501 and 4000 need improvement,
// and 4001 is poor.
Rating rate_metric(CoreMetric m, double value) {
  if (value <= info(m).good) return Rating::good;
  if (value > info(m).poor) return Rating::poor;
  return Rating::needs_improvement;
}

// Rounding affects only the text, since ratings use the raw value. An LCP of 2501 ms prints as
// "2.50s", the same as its threshold, yet is not good.
std::string format_metric_value(CoreMetric m, double value) {
  if (info(m).milliseconds) return fmt::format("{:.2f}s", value / 1000.0);
  return fmt::format("{:.3f}", value);
}

std::vector<WarningOutput> rate_field_vitals(const FieldVitals& row) {
  std::vector<WarningOutput> out;
  for (const auto m : kCoreMetrics) {
    const auto v = metric_value(row, m);
    if (!v) continue;
    const Rating r = rate_metric(m, *v);
    if (r == Rating::good) continue;
    // An LCP of 4200 gives the key "field_vitals.lcp_poor" with value "4.20s" and threshold
    // "2.50s": the threshold shown is the good bound even when the rating is poor.
    out.push_back(new_issue_with_params(fmt::format("field_vitals.{}_{}", short_name(m), rating_key_part(r)),
                                        {{"value", format_metric_value(m, *v)},
                                         {"threshold", format_metric_value(m, good_bound(m))},
                                         {"period", row.period_last.value_or("")}}));
  }
  return out;
}

std::vector<CoreMetric> failing_core_metrics(const FieldVitals& row) {
  std::vector<std::pair<CoreMetric, Rating>> failing;
  for (const auto m : kCoreMetrics) {
    const auto v = metric_value(row, m);
    if (!v) continue;
    if (const Rating r = rate_metric(m, *v); r != Rating::good) failing.emplace_back(m, r);
  }
  // Stability keeps the metric order within a rating. LCP 3000, INP 600 and CLS 0.3 come out as
  // INP, CLS, LCP, because only the LCP is not poor.
  std::stable_sort(failing.begin(), failing.end(), [](const auto& a, const auto& b) {
    return (a.second == Rating::poor) && (b.second != Rating::poor);
  });
  std::vector<CoreMetric> out;
  for (const auto& [m, r] : failing) out.push_back(m);
  return out;
}

std::optional<std::string> metric_summary(const FieldVitals& row, CoreMetric m) {
  const auto v = metric_value(row, m);
  if (!v) return std::nullopt;
  return fmt::format("{} {}", info(m).upper_name, format_metric_value(m, *v));
}

std::vector<WarningOutput> origin_field_vitals_issue(const FieldVitals& row) {
  const auto failing = failing_core_metrics(row);
  if (failing.empty()) return {};
  std::string metrics;
  for (const auto m : failing) {
    if (!metrics.empty()) metrics += ", ";
    // The fallback is never used, as failing_core_metrics returns only metrics the record holds.
    // LCP 4200 with CLS 0.2 gives "LCP 4.20s, CLS 0.200".
    metrics += metric_summary(row, m).value_or("");
  }
  return {new_issue_with_params("field_vitals.origin_failing",
                                {{"metrics", metrics}, {"period", row.period_last.value_or("")}})};
}

std::optional<json> report_metric_row(const FieldVitals& row, CoreMetric m) {
  const auto v = metric_value(row, m);
  if (!v) return std::nullopt;
  json out = json::object();
  out["name"] = info(m).upper_name;
  out["value"] = format_metric_value(m, *v);
  out["rating"] = rating_report_name(rate_metric(m, *v));
  return out;
}

json field_vitals_rows_for_report(const FieldVitals& row) {
  json metrics = json::array();
  // Stays empty until a metric is present, so a record without any reports null instead of a pass
  // or a failure. After that, one metric that is not good keeps it false.
  std::optional<bool> passes;
  for (const auto m : kCoreMetrics) {
    auto r = report_metric_row(row, m);
    if (!r) continue;
    passes = passes.value_or(true) && metric_is_good(row, m);
    metrics.push_back(std::move(*r));
  }
  json out = json::object();
  out["scope"] = row.scope == Scope::origin ? "site" : "page";
  out["metrics"] = std::move(metrics);
  out["passes"] = passes ? json(*passes) : json(nullptr);
  out["period_first"] = optional_text(row.period_first);
  out["period_last"] = optional_text(row.period_last);
  return out;
}

// Absent values are written as null, not left out; the reader takes both forms as absent.
json serialize_field_vitals_row(const FieldVitals& row) {
  json out = json::object();
  out["key"] = row.key;
  out["scope"] = kScopeNames[static_cast<std::size_t>(row.scope)];
  out["form_factor"] = kFormFactorNames[static_cast<std::size_t>(row.form_factor)];
  out["lcp_ms"] = optional_number(row.lcp_ms);
  out["inp_ms"] = optional_number(row.inp_ms);
  out["cls"] = optional_number(row.cls);
  out["fcp_ms"] = optional_number(row.fcp_ms);
  out["ttfb_ms"] = optional_number(row.ttfb_ms);
  out["period_first"] = optional_text(row.period_first);
  out["period_last"] = optional_text(row.period_last);
  return out;
}

tl::expected<FieldVitals, RecordReadError> read_field_vitals_row(std::string_view text) {
  // These are the same ten names serialize_field_vitals_row writes; keep the two in step.
  auto value = parse_record_json(text, 0,
                                 {"key", "scope", "form_factor", "lcp_ms", "inp_ms", "cls", "fcp_ms", "ttfb_ms",
                                  "period_first", "period_last"});
  if (!value) return tl::make_unexpected(value.error());
  return read_field_vitals_value(*value);
}

tl::expected<FieldVitals, RecordReadError> read_field_vitals_value(const json& value) {
  if (!value.is_object()) return tl::make_unexpected(invalid_type(value, "struct FieldVitals"));
  // The returned pointer refers into `value`, so it must not outlive it.
  const auto required = [&](const char* name) -> tl::expected<const json*, RecordReadError> {
    const auto it = value.find(name);
    if (it == value.end()) return tl::make_unexpected(RecordReadError{RecordReadError::Kind::missing_field, name, {}});
    return &*it;
  };
  FieldVitals row;
  const auto key = required("key");
  if (!key) return tl::make_unexpected(key.error());
  if (!(*key)->is_string()) return tl::make_unexpected(invalid_type(**key, "a string"));
  row.key = (*key)->get<std::string>();
  const auto scope = required("scope");
  if (!scope) return tl::make_unexpected(scope.error());
  const auto scope_index = variant_index(**scope, kScopeNames);
  if (!scope_index) return tl::make_unexpected(scope_index.error());
  row.scope = static_cast<Scope>(*scope_index);
  const auto form = required("form_factor");
  if (!form) return tl::make_unexpected(form.error());
  const auto form_index = variant_index(**form, kFormFactorNames);
  if (!form_index) return tl::make_unexpected(form_index.error());
  row.form_factor = static_cast<FormFactor>(*form_index);

  // An absent or null member leaves `out` untouched, which is empty in the fresh row. Integers
  // pass too: 2500 reads as 2500.0.
  const auto number = [&](const char* name, std::optional<double>& out) -> tl::expected<void, RecordReadError> {
    const auto it = value.find(name);
    if (it == value.end() || it->is_null()) return {};
    if (!it->is_number()) return tl::make_unexpected(invalid_type(*it, "f64"));
    out = it->get<double>();
    return {};
  };
  const auto text = [&](const char* name, std::optional<std::string>& out) -> tl::expected<void, RecordReadError> {
    const auto it = value.find(name);
    if (it == value.end() || it->is_null()) return {};
    if (!it->is_string()) return tl::make_unexpected(invalid_type(*it, "a string"));
    out = it->get<std::string>();
    return {};
  };
  // Building the list runs all seven reads, left to right, before the first check. The loop then
  // returns the earliest error, and the partly filled row is dropped. Both lambdas must keep the
  // same return type for the list to compile.
  for (auto step : {number("lcp_ms", row.lcp_ms), number("inp_ms", row.inp_ms), number("cls", row.cls),
                    number("fcp_ms", row.fcp_ms), number("ttfb_ms", row.ttfb_ms),
                    text("period_first", row.period_first), text("period_last", row.period_last)}) {
    if (!step) return tl::make_unexpected(step.error());
  }
  return row;
}

}  // namespace corvane::seo_analyzer::field_vitals
