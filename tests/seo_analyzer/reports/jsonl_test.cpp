// The JSON Lines filters: minimum severity, the site-level aggregate and the n-gram maps.
#include <gtest/gtest.h>

#include "platform/json_writer.hpp"
#include "seo_analyzer/output/generators/jsonl.hpp"
#include "seo_analyzer/reports/reports_helpers.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane::seo_analyzer::output;
using corvane::seo_analyzer::Severity;
using nlohmann::json;

// Outputs are kept in the order given and their texts are stored unparsed, so a test can pass
// repeated names or broken JSON such as "{x" and see how the generators treat them.
PageWithOutputs page(std::string url, std::vector<std::pair<std::string, std::string>> outputs) {
  PageWithOutputs p;
  p.page.url = std::move(url);
  p.page.status_code = 200;
  p.page.crawl_timestamp = "2026-01-01T00:00:00+00:00";
  for (auto& [name, text] : outputs) {
    corvane::seo_analyzer::storage::AnalyzerOutputRow row;
    row.analyzer_name = name;
    row.output_data = text;
    p.outputs.push_back(row);
  }
  return p;
}

// Six warnings. Three share the key a.x and differ only in the severity word, one of them
// capitalised. security.tls and the empty key have no severity at all, and the null key is marked
// low. The counts in the tests below rest on this mix.
constexpr const char* kWarnings =
    R"({"warnings":[{"key":"a.x","severity":"high"},{"key":"a.x","severity":"critical"},)"
    R"({"key":"a.x","severity":"High"},{"key":"security.tls"},{"key":null,"severity":"low"},{"key":""}]})";

// Turns each remaining warning into "key/severity" in array order, with "-" where the severity is
// missing. A key that is not a string becomes plain "null" without its severity, so the null-key
// warning shows up as "null" and not as "null/low".
std::vector<std::string> kept_keys(const json& object) {
  std::vector<std::string> keys;
  for (const auto& w : object["complete_analysis"]["warnings"]) {
    keys.push_back(w["key"].is_string() ? w["key"].get<std::string>() + "/" + w.value("severity", "-") : "null");
  }
  return keys;
}

// At high, "High" is dropped because the word must match exactly, while security.tls stays
// although it has no severity, since its key decides. At medium both "High" and the empty key come
// back, so an unknown word or key ranks as medium. The null key is marked low and survives only
// when no minimum is set.
TEST(JsonlFilters, MinimumSeverityComparesWordsExactlyAndFallsBackToTheKey) {
  const struct {
    const char* name;
    std::optional<Severity> min;
    std::vector<std::string> kept;
  } cases[] = {
      {"none", std::nullopt, {"a.x/high", "a.x/critical", "a.x/High", "security.tls/-", "null", "/-"}},
      {"high", Severity::high, {"a.x/high", "a.x/critical", "security.tls/-"}},
      {"critical", Severity::critical, {"a.x/critical", "security.tls/-"}},
      {"medium", Severity::medium, {"a.x/high", "a.x/critical", "a.x/High", "security.tls/-", "/-"}},
  };
  const auto p = page("https://a.test/", {{"complete_analysis", kWarnings}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonlOptions options;
    options.min_severity = c.min;
    EXPECT_EQ(kept_keys(build_page_json(p, options)), c.kept);
  }
}

// Page 1 gives six warnings and page 2 one, which makes 7. The unreadable "broken" output adds
// nothing and does not fail the call, and page 3 has no outputs but still counts among the three
// pages.
TEST(JsonlFilters, AggregateCountsPerKeyWithDistinctUrlsAndAppliesTheFilter) {
  const std::vector<PageWithOutputs> pages = {
      page("https://a.test/1", {{"complete_analysis", kWarnings}, {"broken", "{x"}}),
      page("https://a.test/2", {{"complete_analysis", R"({"warnings":[{"key":"a.x","severity":"high"}]})"},
                                {"warnings", R"([{"key":"a.x","severity":"high"}])"}}),
      page("https://a.test/3", {}),
  };
  JsonlOptions options;
  const json all = aggregate_warnings(pages, options);
  EXPECT_EQ(all["_record_type"], "site_summary");
  EXPECT_EQ(all["total_pages"], 3u);
  EXPECT_EQ(all["total_warnings"], 7u);  // the bare "warnings" array has no top-level member
  // a.x is expected in first place with 3 warnings from page 1 and 1 from page 2. Its URL list
  // names page 1 once, although three of the warnings come from there.
  const json& first = all["aggregated_warnings"][0];
  EXPECT_EQ(first["key"], "a.x");
  EXPECT_EQ(first["count"], 4u);
  EXPECT_EQ(first["affected_urls"], json::array({"https://a.test/1", "https://a.test/2"}));
  // The position of this entry is not pinned, so the loop searches for it. Without the flag a
  // missing entry would pass unnoticed, because the severity check would simply not run.
  bool saw_unknown = false;
  for (const auto& e : all["aggregated_warnings"]) {
    if (e["key"] == "unknown") {
      saw_unknown = true;
      EXPECT_EQ(e["severity"], "medium");
    }
  }
  EXPECT_TRUE(saw_unknown);

  // The filter applies before counting: the single warning counted for page 2 is high, so at
  // critical that page adds nothing to the total.
  options.min_severity = Severity::critical;
  const json high = aggregate_warnings(pages, options);
  EXPECT_EQ(high["total_warnings"], 2u);  // "critical" and security.tls by its key
}

// Just ngrams_1 to ngrams_3 directly inside an output's object are left out. ngrams_4 stays, and
// so does an ngrams_1 nested under "deep" or held by an object inside an array.
TEST(JsonlFilters, NgramMapsGoOnlyFromTheTopLevelUnlessAskedFor) {
  const auto p = page("https://a.test/", {{"complete_analysis",
                                           R"({"ngrams_1":{"a":1},"ngrams_2":{},"ngrams_3":{},"ngrams_4":1,)"
                                           R"("deep":{"ngrams_1":{"b":2}}})"},
                                          {"other", R"([{"ngrams_1":1}])"}});
  JsonlOptions options;
  const json without = build_page_json(p, options);
  EXPECT_EQ(without["complete_analysis"], json::parse(R"({"ngrams_4":1,"deep":{"ngrams_1":{"b":2}}})"));
  EXPECT_EQ(without["other"], json::parse(R"([{"ngrams_1":1}])"));
  options.include_ngrams = true;
  EXPECT_TRUE(build_page_json(p, options)["complete_analysis"].contains("ngrams_1"));
}

// The search goes through the outputs in name order and descends into objects. The ttfb_millis of
// 1 in a_first sits inside an array and is passed over, so the 7 from b_second is found.
TEST(JsonlFilters, SummaryFindsNestedValuesButNeverInsideArrays) {
  const auto p = page("https://a.test/", {{"a_first", R"({"list":[{"ttfb_millis":1}],"x":{"web_vitals_score":null}})"},
                                          {"b_second", R"({"ttfb_millis":7,"web_vitals_score":50})"}});
  const json summary = build_summary_json(build_page_json(p, {}), p);
  EXPECT_EQ(summary["ttfb_millis"], 7);
  EXPECT_TRUE(summary["web_vitals_score"].is_null());  // the first-sorted member's null wins
  EXPECT_TRUE(summary["redirected_to"].is_null());
  EXPECT_EQ(summary["warning_count"], 0u);
}

}  // namespace

namespace {

// "1 2" holds two values and gives no member. Blanks and line breaks around a value are allowed,
// and the text null counts as a value of its own.
TEST(JsonlFilters, OnlyTextsHoldingExactlyOneValueAreRead) {
  const auto p = page("https://a.test/", {{"two", "1 2"}, {"spaced", " [1]\r\n\t"}, {"null", "null"}, {"text", "\"s\""}});
  const json line = build_page_json(p, {});
  EXPECT_FALSE(line.contains("two"));
  EXPECT_EQ(line["spaced"], json::array({1}));
  EXPECT_TRUE(line["null"].is_null());
  EXPECT_EQ(line["text"], "s");
}

}  // namespace

namespace {

// The summary lines as the parsed page objects give them.
std::string summary_lines_from_trees(const std::vector<PageWithOutputs>& pages, const JsonlOptions& options) {
  // The reference for the test below. The options reach the summary only through build_page_json,
  // so warnings and n-grams are filtered before the summary searches the object. Each line, the
  // last included, ends with a newline.
  std::string out;
  for (const auto& p : pages) out += corvane::platform::write_json(build_summary_json(build_page_json(p, options), p)) + "\n";
  return out;
}

TEST(JsonlSummary, LinesReadFromTheTextsAreThoseOfTheParsedPageObjects) {
  std::vector<PageWithOutputs> pages = {
      page("https://a.test/", {{"a_first", R"({"list":[{"ttfb_millis":1}],"x":{"web_vitals_score":null}})"},
                               {"b_second", R"({"ttfb_millis":7,"web_vitals_score":50.50})"}}),
      page("https://a.test/w", {{"complete_analysis", kWarnings}, {"other", R"({"warnings":[{"key":"b.y"}]})"},
                                {"arr", R"([{"warnings":[{"key":"c"}]}])"}, {"bad", "{"}}),
      page("https://a.test/n", {{"complete_analysis", R"({"ngrams_1":{"ttfb_millis":3},"z":{"deep":{"ttfb_millis":-0}}})"},
                                {"ttfb", R"({"a":1})"}, {"web_vitals_score", R"({"ngrams_2":{"a b":1},"v":1e-5})"}}),
      page("https://a.test/u", {{"url", R"({"ttfb_millis":4,"warnings":[{"key":"u"}]})"},
                                {"unsorted", R"({"b":{"web_vitals_score":2},"a":{"web_vitals_score":1}})"}}),
      page("https://a.test/e", {{"esc\u00e9", R"({"\u0077arnings":[{"key":"e","severity":"low"}],"\u0074tfb_millis":2.0})"}}),
  };
  pages[0].page.redirected_to = "https://a.test/r";
  JsonlOptions high;
  high.min_severity = Severity::high;
  JsonlOptions ngrams_low;
  ngrams_low.include_ngrams = true;
  ngrams_low.min_severity = Severity::low;
  corvane::test::TempDir dir;
  // The same path is written three times, so each call has to replace the file. Lines left from an
  // earlier round would fail the comparison.
  for (const auto& options : {JsonlOptions{}, high, ngrams_low}) {
    const auto path = dir.file("summary.jsonl");
    ASSERT_TRUE(write_jsonl_summary(pages, path.string(), options));
    EXPECT_EQ(corvane::test::read_file(path), summary_lines_from_trees(pages, options));
  }
}

}  // namespace
