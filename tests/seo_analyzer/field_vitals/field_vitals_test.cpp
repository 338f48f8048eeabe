// Field records: ratings at and around every threshold, the issues of a page and of the
// origin with their parameters, the report object, and the stored row read back.
#include "seo_analyzer/field_vitals/field_vitals.hpp"

#include <gtest/gtest.h>

#include "seo_analyzer/i18n.hpp"

namespace corvane::seo_analyzer::field_vitals {
namespace {

using nlohmann::json;

// Follows a FieldVitals row through its uses: single metrics are rated and formatted, the ratings
// become a list of issues for a page or one combined issue for an origin, and the row is turned
// into report JSON and into stored text that is read back. The tests share page_row as a base and
// then change single fields, such as the scope or a period date. The two tests that build issues
// load the English messages first. Optional fields matter throughout, because an absent metric is
// neither good nor poor.
TEST(FieldVitals, RatingsAtEveryThreshold) {
  struct Case {
    CoreMetric metric;
    double value;
    Rating rating;
    const char* text;
  };
  // Both bounds belong to the better rating: 2500 is still good and 4000 still needs improvement.
  // The rating uses the raw value and not the rounded text, so 2500.5 needs improvement although
  // it prints as "2.50s", just like 2500. LCP and INP come in milliseconds and print in seconds;
  // CLS has no unit and prints three decimals.
  const Case kCases[] = {
      {CoreMetric::lcp, 0, Rating::good, "0.00s"},
      {CoreMetric::lcp, 2500, Rating::good, "2.50s"},
      {CoreMetric::lcp, 2500.5, Rating::needs_improvement, "2.50s"},
      {CoreMetric::lcp, 4000, Rating::needs_improvement, "4.00s"},
      {CoreMetric::lcp, 4000.5, Rating::poor, "4.00s"},
      {CoreMetric::lcp, 4001, Rating::poor, "4.00s"},
      {CoreMetric::lcp, 2630, Rating::needs_improvement, "2.63s"},
      {CoreMetric::inp, 200, Rating::good, "0.20s"},
      {CoreMetric::inp, 201, Rating::needs_improvement, "0.20s"},
      {CoreMetric::inp, 350, Rating::needs_improvement, "0.35s"},
      {CoreMetric::inp, 500, Rating::needs_improvement, "0.50s"},
      {CoreMetric::inp, 501, Rating::poor, "0.50s"},
      {CoreMetric::cls, 0.1, Rating::good, "0.100"},
      {CoreMetric::cls, 0.1001, Rating::needs_improvement, "0.100"},
      {CoreMetric::cls, 0.25, Rating::needs_improvement, "0.250"},
      {CoreMetric::cls, 0.26, Rating::poor, "0.260"},
      {CoreMetric::cls, 0.27, Rating::poor, "0.270"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(short_name(c.metric)) + " " + std::to_string(c.value));
    EXPECT_EQ(rate_metric(c.metric, c.value), c.rating);
    EXPECT_EQ(format_metric_value(c.metric, c.value), c.text);
  }
}

// Leaves the scope and the form factor at their defaults; the report test below relies on the
// default scope being the page one. FCP and TTFB are left unset as well.
FieldVitals page_row(std::optional<double> lcp, std::optional<double> inp, std::optional<double> cls) {
  FieldVitals r;
  r.key = "https://site.test/a";
  r.lcp_ms = lcp;
  r.inp_ms = inp;
  r.cls = cls;
  r.period_first = "2026-11-01";
  r.period_last = "2026-11-28";
  return r;
}

TEST(FieldVitals, PageIssuesInMetricOrderWithTheirParameters) {
  // Message texts are compared below, so there is no point in going on if the language fails to
  // load.
  ASSERT_TRUE(init_i18n("en"));
  struct Case {
    const char* name;
    FieldVitals row;
    std::vector<WarningOutput> want;
  };
  // The threshold is the upper bound of the good range even for a poor value: an LCP of 4001 is
  // reported against "2.50s", not against the 4.00s bound it crossed.
  const auto issue = [](const char* key, const char* value, const char* threshold, const char* period) {
    return new_issue_with_params(key, {{"value", value}, {"threshold", threshold}, {"period", period}});
  };
  // INP is missing between two poor metrics, so this row also shows that a gap adds no issue.
  FieldVitals no_period = page_row(4001, std::nullopt, 0.26);
  no_period.period_last.reset();
  // Values far too high for any page, with the three core metrics absent, so an issue here could
  // come from FCP or TTFB alone.
  FieldVitals lab_only = page_row(std::nullopt, std::nullopt, std::nullopt);
  lab_only.fcp_ms = 90000;
  lab_only.ttfb_ms = 90000;
  // The rows are copied into the table, so the changes to no_period and lab_only have to be made
  // before this point.
  const Case kCases[] = {
      {"all_good_at_the_bounds", page_row(2500, 200, 0.1), {}},
      {"lcp_needs_improvement",
       page_row(4000, std::nullopt, std::nullopt),
       {issue("field_vitals.lcp_needs_improvement", "4.00s", "2.50s", "2026-11-28")}},
      {"lcp_poor", page_row(4001, std::nullopt, std::nullopt), {issue("field_vitals.lcp_poor", "4.00s", "2.50s", "2026-11-28")}},
      {"inp_needs_improvement",
       page_row(std::nullopt, 350, std::nullopt),
       {issue("field_vitals.inp_needs_improvement", "0.35s", "0.20s", "2026-11-28")}},
      {"cls_poor", page_row(std::nullopt, std::nullopt, 0.26), {issue("field_vitals.cls_poor", "0.260", "0.100", "2026-11-28")}},
      {"three_in_metric_order",
       page_row(3000, 600, 0.2),
       {issue("field_vitals.lcp_needs_improvement", "3.00s", "2.50s", "2026-11-28"),
        issue("field_vitals.inp_poor", "0.60s", "0.20s", "2026-11-28"),
        issue("field_vitals.cls_needs_improvement", "0.200", "0.100", "2026-11-28")}},
      {"no_period_is_empty",
       no_period,
       {issue("field_vitals.lcp_poor", "4.00s", "2.50s", ""), issue("field_vitals.cls_poor", "0.260", "0.100", "")}},
      {"fcp_and_ttfb_never_rated", lab_only, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rate_field_vitals(c.row), c.want);
  }
  // Severities: the needs-improvement keys are medium, the rest high.
  EXPECT_EQ(issue_severity("field_vitals.lcp_needs_improvement"), Severity::medium);
  EXPECT_EQ(issue_severity("field_vitals.cls_poor"), Severity::high);
  EXPECT_EQ(issue_severity("field_vitals.origin_failing"), Severity::high);
  const auto lcp = rate_field_vitals(page_row(4001, std::nullopt, std::nullopt));
  // Indexing an empty vector is undefined behaviour, so the size is asserted before lcp[0] is
  // read.
  ASSERT_EQ(lcp.size(), 1u);
  EXPECT_EQ(lcp[0].message,
            "Real users wait 4.00s for the main content to appear — Google's threshold is 2.50s. This page fails the "
            "Largest Contentful Paint assessment. Measured from Chrome field data for the 28 days to 2026-11-28.");
}

TEST(FieldVitals, OriginIssueOrdersPoorFirst) {
  ASSERT_TRUE(init_i18n("en"));
  struct Case {
    const char* name;
    FieldVitals row;
    std::vector<CoreMetric> failing;
    std::optional<std::string> metrics;  // the issue's parameter; none: no issue
  };
  // In the first row, INP 600 and CLS 0.3 are poor and LCP 3000 needs improvement, so LCP moves
  // behind both. Within one rating the order stays LCP, INP, CLS.
  const Case kCases[] = {
      {"poor_before_needs_improvement", page_row(3000, 600, 0.3), {CoreMetric::inp, CoreMetric::cls, CoreMetric::lcp},
       "INP 0.60s, CLS 0.300, LCP 3.00s"},
      {"metric_order_within_a_rating", page_row(4200, 300, std::nullopt), {CoreMetric::lcp, CoreMetric::inp},
       "LCP 4.20s, INP 0.30s"},
      {"all_good", page_row(1000, 100, 0.01), {}, std::nullopt},
      {"none_present", page_row(std::nullopt, std::nullopt, std::nullopt), {}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the scope is set on a copy.
    FieldVitals row = c.row;
    row.scope = Scope::origin;
    EXPECT_EQ(failing_core_metrics(row), c.failing);
    const auto issues = origin_field_vitals_issue(row);
    // A row without expected metrics must give no issue at all. The continue also keeps the
    // dereference of c.metrics below away from an empty optional.
    if (!c.metrics) {
      EXPECT_TRUE(issues.empty());
      continue;
    }
    ASSERT_EQ(issues.size(), 1u);
    // Unlike the page issues, a single issue carries all failing metrics in one text and has no
    // threshold parameter.
    EXPECT_EQ(issues[0], new_issue_with_params("field_vitals.origin_failing",
                                               {{"metrics", *c.metrics}, {"period", "2026-11-28"}}));
  }
}

TEST(FieldVitals, ReportObject) {
  FieldVitals good = page_row(2500, 200, 0.1);
  // Parsing the expectation makes this a comparison of JSON values, so member order and spacing do
  // not count. The metrics sit exactly on their good bounds, and the row still passes.
  EXPECT_EQ(field_vitals_rows_for_report(good), json::parse(R"({
    "scope": "page",
    "metrics": [{"name": "LCP", "value": "2.50s", "rating": "good"},
                {"name": "INP", "value": "0.20s", "rating": "good"},
                {"name": "CLS", "value": "0.100", "rating": "good"}],
    "passes": true, "period_first": "2026-11-01", "period_last": "2026-11-28"})"));

  // One metric that needs improvement is enough for passes to be false; it does not have to be
  // poor. The FCP value must not show up in the list, and the cleared first date appears as null
  // instead of being left out.
  FieldVitals cls_only = page_row(std::nullopt, std::nullopt, 0.2);
  cls_only.scope = Scope::origin;
  cls_only.fcp_ms = 99999;
  cls_only.period_first.reset();
  EXPECT_EQ(field_vitals_rows_for_report(cls_only), json::parse(R"({
    "scope": "site",
    "metrics": [{"name": "CLS", "value": "0.200", "rating": "needs-improvement"}],
    "passes": false, "period_first": null, "period_last": "2026-11-28"})"));

  // With nothing to judge, passes is null, so a reader of the report can tell missing data from a
  // failure. The metrics member stays an empty array.
  const auto empty = field_vitals_rows_for_report(page_row(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(empty["metrics"], json::array());
  EXPECT_TRUE(empty["passes"].is_null());
}

TEST(FieldVitals, StoredRowRoundTripAndReadErrors) {
  FieldVitals row = page_row(2630.5, std::nullopt, 0.05);
  row.form_factor = FormFactor::tablet;
  row.ttfb_ms = 812;
  // Pins the exact stored text, which rows already saved would depend on. Absent metrics are
  // written as null, 812 is written as the floating-point 812.0, and the scope is stored as "Url"
  // where the report says "page".
  const std::string text = serialize_field_vitals_row(row).dump();
  EXPECT_EQ(text,
            R"({"cls":0.05,"fcp_ms":null,"form_factor":"Tablet","inp_ms":null,"key":"https://site.test/a",)"
            R"("lcp_ms":2630.5,"period_first":"2026-11-01","period_last":"2026-11-28","scope":"Url","ttfb_ms":812.0})");
  const auto back = read_field_vitals_row(text);
  ASSERT_TRUE(back) << back.error().display();
  // Compares the whole row, so the metrics written as null must come back as absent and not as
  // zero.
  EXPECT_EQ(*back, row);

  // Members in any order, absent metrics and periods, unknown members.
  const auto sparse = read_field_vitals_row(R"({"scope":"Origin","extra":[1],"key":"https://o.test","form_factor":"All","lcp_ms":null})");
  // A metric given as null and one left out altogether both read as absent; key, scope and
  // form_factor are the members that must be present.
  ASSERT_TRUE(sparse) << sparse.error().display();
  EXPECT_EQ(sparse->scope, Scope::origin);
  EXPECT_FALSE(sparse->lcp_ms);
  EXPECT_FALSE(sparse->period_last);

  struct Bad {
    const char* name;
    const char* text;
    const char* error;
  };
  // A null error means that just the failure is checked and its wording is left open. Names match
  // by exact case, so "url" is refused where "Url" is stored. A metric given as text is an error
  // here, although the API answer may carry its p75 that way. A repeated member is refused instead
  // of letting the last value win.
  const Bad kBad[] = {
      {"not_json", "{", nullptr},
      {"no_key", R"({"scope":"Url","form_factor":"All"})", "missing field `key`"},
      {"no_scope", R"({"key":"k","form_factor":"All"})", "missing field `scope`"},
      {"no_form_factor", R"({"key":"k","scope":"Url"})", "missing field `form_factor`"},
      {"scope_case", R"({"key":"k","scope":"url","form_factor":"All"})", nullptr},
      {"form_factor_unknown", R"({"key":"k","scope":"Url","form_factor":"Mobile"})", nullptr},
      {"metric_as_text", R"({"key":"k","scope":"Url","form_factor":"All","cls":"0.1"})", nullptr},
      {"twice", R"({"key":"k","scope":"Url","form_factor":"All","key":"j"})", "duplicate field `key`"},
      {"not_an_object", "[]", nullptr},
  };
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.name);
    const auto r = read_field_vitals_row(b.text);
    // Ends the test if the read succeeds, because error() below is meant for a failed result.
    ASSERT_FALSE(r);
    if (b.error) {
      EXPECT_EQ(r.error().display(), b.error);
    }
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::field_vitals
