/*
 * Checks the JSON forms of the page's sections and of SERP issues, both as they are written and as
 * they are read back. Reading tests go through tables of short texts, each with the record it must
 * give or the exact error message. Writing tests turn records into compact text with the shared
 * compact helper and compare it letter by letter, which fixes member order and number forms as
 * well. One reading test uses the stored golden file of the full sample page, so it also depends
 * on that page's content.
 */
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "records_helpers.hpp"
#include "seo_analyzer/page_sections.hpp"

namespace corvane::seo_analyzer {
namespace {

using testing::compact;

// A link can be read from an object, with members in any order, or from an array of four values in
// record order.
TEST(LinkInfoRead, ObjectAndArrayFormsWithTheirErrors) {
  // A case with a link must be read without error; one without must fail with exactly the text in
  // error.
  struct Case {
    const char* name;
    const char* text;
    std::optional<LinkInfo> link;
    const char* error;
  };
  // Array elements are checked one by one before the length: ["u",5] fails on the 5, not on being
  // two elements long. For an object, the first member missing in record order is named, so
  // {"is_file":true} reports url although anchor_text and is_internal are missing too.
  const Case cases[] = {
      {"extra_member_ignored", R"({"url":"u","anchor_text":"a","is_internal":true,"is_file":false,"rel":"x"})",
       LinkInfo{"u", "a", true, false}, nullptr},
      {"any_order", R"({"is_file":true,"is_internal":false,"anchor_text":"","url":"u"})",
       LinkInfo{"u", "", false, true}, nullptr},
      {"array_form", R"(["u","a",false,true])", LinkInfo{"u", "a", false, true}, nullptr},
      {"array_too_short", R"(["u","a",false])", std::nullopt,
       "invalid length 3, expected struct LinkInfo with 4 elements"},
      {"array_too_long", R"(["u","a",false,true,1])", std::nullopt,
       "invalid length 5, expected fewer elements in array"},
      {"array_wrong_type_before_length", R"(["u",5])", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {"missing_is_file", R"({"url":"u","anchor_text":"a","is_internal":true})", std::nullopt,
       "missing field `is_file`"},
      {"first_missing_in_record_order", R"({"is_file":true})", std::nullopt, "missing field `url`"},
      {"url_twice", R"({"url":"u","url":"v","anchor_text":"a","is_internal":true,"is_file":false})",
       std::nullopt, "duplicate field `url`"},
      {"is_internal_as_string",
       R"({"url":"u","anchor_text":"a","is_internal":"true","is_file":false})", std::nullopt,
       "invalid type: string \"true\", expected a boolean"},
      {"number", "7", std::nullopt, "invalid type: integer `7`, expected struct LinkInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is wrapped in a string_view because the reader also takes a parsed nlohmann::json,
    // and a plain const char* could convert to either.
    auto got = read_link_info(std::string_view(c.text));
    if (c.link) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got->url, c.link->url);
      EXPECT_EQ(got->anchor_text, c.link->anchor_text);
      EXPECT_EQ(got->is_internal, c.link->is_internal);
      EXPECT_EQ(got->is_file, c.link->is_file);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
  const LinkInfo link{"https://e.x/", "Home \"page\"", true, false};
  EXPECT_EQ(compact(link), R"({"url":"https://e.x/","anchor_text":"Home \"page\"","is_internal":true,"is_file":false})");
  // Goes the whole way round through the parsed form: the quotes escaped in the text above must
  // come back plain.
  EXPECT_EQ(read_link_info(nlohmann::json::parse(compact(link)))->anchor_text, "Home \"page\"");
}

TEST(InternalLinksRead, KeepsOnlyInternalLinksOfAStoredPage) {
  // This golden file is rewritten by the page output tests. The links expected below are the
  // internal_links set in full_page_output, so changing them there means changing them here.
  const std::string stored = testing::read_fixture("records/page_full.stored.json");
  auto view = read_page_output_internal_links(std::string_view(stored));
  ASSERT_TRUE(view.has_value()) << view.error().display();
  EXPECT_EQ(view->internal_links, (std::vector<std::string>{"https://example.com/a", "https://example.com/b"}));

  struct Case { const char* name; const char* text; const char* error; };
  // The record has a single member, so its array form is a list inside a list: [["x"]] is valid,
  // [] has length 0 and [["a"],2] has length 2.
  const Case cases[] = {
      {"missing", R"({"url":"u"})", "missing field `internal_links`"},
      {"not_strings", R"({"internal_links":[1]})", "invalid type: integer `1`, expected a string"},
      {"empty_array", "[]", "invalid length 0, expected struct PageOutputInternalLinks with 1 element"},
      {"array_too_long", R"([["a"],2])", "invalid length 2, expected fewer elements in array"},
      {"twice", R"({"internal_links":[],"internal_links":[]})", "duplicate field `internal_links`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_page_output_internal_links(std::string_view(c.text));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.error);
  }
  // The already parsed form accepts the array shape as well; the outer array is the record and the
  // inner one its links.
  EXPECT_EQ(read_page_output_internal_links(nlohmann::json::parse(R"([["x"]])"))->internal_links.at(0), "x");
  // Text that is not complete JSON is a syntax error, not a missing field.
  EXPECT_EQ(read_page_output_internal_links(std::string_view("{")).error().kind, RecordReadError::Kind::syntax);
}

TEST(SectionJson, RecordsWriteEveryMemberInOrder) {
  const WarningOutput issue{"m", "css.x", std::nullopt, Severity::low};
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  // The text is an owned std::string because compact returns a temporary; a pointer into it would
  // dangle once the table is built.
  struct Case { const char* name; std::string text; const char* want; };
  // The expected texts share a few rules: unset optionals and NaN become null, empty lists become
  // [], and whole floating-point values keep their point, as in 100.0 and 2500.0. Free-form
  // property values come out with sorted keys, so "@type" stands before "price" although the input
  // has them the other way round.
  const Case cases[] = {
      {"violation_nulls",
       compact(AccessibilityViolation{"acc.missing_alt_text", "WCAG 1.1.1", std::nullopt, "<img>", std::nullopt,
                                      "Image missing alt text"}),
       R"({"key":"acc.missing_alt_text","guideline":"WCAG 1.1.1","link":null,"element":"<img>","location":null,)"
       R"("message":"Image missing alt text"})"},
      {"violation_location",
       compact(AccessibilityViolation{"k", "g", std::nullopt, "", ElementLocation{3, 14, "/html/body"}, "m"}),
       R"({"key":"k","guideline":"g","link":null,"element":"","location":{"line":3,"column":14,"xpath":"/html/body"},"message":"m"})"},
      {"accessibility", compact(AccessibilityAnalysis{{}, 100.0}), R"({"violations":[],"score":100.0})"},
      {"metric_nan_value", compact(WebVitalsMetric{"Cumulative Layout Shift", kNan, MetricRating::poor, {issue}}),
       R"({"name":"Cumulative Layout Shift","value":null,"rating":"Poor","issues":[{"message":"m","key":"css.x",)"
       R"("link":null,"severity":"low"}]})"},
      {"metric_whole_value", compact(WebVitalsMetric{"LCP", 2500.0, MetricRating::needs_improvement, {}}),
       R"({"name":"LCP","value":2500.0,"rating":"NeedsImprovement","issues":[]})"},
      {"css_empty", compact(CssAnalysis{}),
       R"({"stylesheets":[],"inline_styles_count":0,"unique_colors":[],"used_units":[],"vendor_prefixes":[],)"
       R"("media_queries":[],"important_declarations":[],"potential_duplicates":[],"accessibility_issues":[],)"
       R"("performance_issues":[]})"},
      {"stylesheet_inline", compact(StylesheetInfo{std::nullopt, std::nullopt, true, std::nullopt, {}}),
       R"({"url":null,"media_query":null,"inline":true,"size":null,"issues":[]})"},
      {"script", compact(ScriptInfo{"https://c/a.js", true, false, std::nullopt, "anonymous"}),
       R"({"url":"https://c/a.js","is_async":true,"is_defer":false,"integrity_hash":null,"crossorigin":"anonymous"})"},
      {"javascript_empty", compact(JavaScriptAnalysis{}), R"({"scripts":[],"third_party_domains":[]})"},
      {"json_ld_nested_values",
       compact(JsonLdItem{"Product",
                          {{"offers", nlohmann::json::parse(R"({"price":9.5,"@type":"Offer"})")},
                           {"tags", nlohmann::json::parse(R"([1,"b"])")}},
                          {}}),
       R"({"schema_type":"Product","properties":{"offers":{"@type":"Offer","price":9.5},"tags":[1,"b"]},"issues":[]})"},
      {"microdata_nested",
       compact(MicrodataItem{{{"name", "Outer"}}, {MicrodataItem{{{"name", "Inner"}}, {}, {}}}, {}}),
       R"({"properties":{"name":"Outer"},"nested_items":[{"properties":{"name":"Inner"},"nested_items":[],"issues":[]}],"issues":[]})"},
      {"structured_empty", compact(StructuredDataAnalysis{}),
       R"({"json_ld_items":[],"microdata_items":[],"rdfa_items":[]})"},
      {"llm", compact(LlmAnalysis{{"a"}, "raw"}), R"({"recommendations":["a"],"raw_response":"raw"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.want);
  }
  // These names are compared letter for letter. Ratings, form factors and scopes start with a
  // capital, unlike the severity, which is written as "low" above.
  EXPECT_EQ(form_factor_name(FormFactor::tablet), "Tablet");
  EXPECT_EQ(form_factor_name(FormFactor::all), "All");
  EXPECT_EQ(scope_name(Scope::origin), "Origin");
  EXPECT_EQ(metric_rating_name(MetricRating::good), "Good");
}

TEST(SerpIssues, StoredListsAndKindReading) {
  // No issues gives an empty JSON list, not empty text, and read_serp_issues accepts that list
  // back further down.
  EXPECT_EQ(serialize_serp_issues({}), "[]");
  EXPECT_EQ(serialize_serp_issues({SerpIssue::title_missing, SerpIssue::og_tags_missing}),
            R"(["TitleMissing","OgTagsMissing"])");
  // A single kind is written as the bare name, while read_serp_issue_kind below is given its name
  // as a JSON string in quotes.
  EXPECT_EQ(serialize_serp_issue_kind(SerpIssue::twitter_card_missing), "TwitterCardMissing");

  auto two = read_serp_issues(R"(["TitleMissing","OgTagsMissing"])");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, (std::vector<SerpIssue>{SerpIssue::title_missing, SerpIssue::og_tags_missing}));
  // An issue may also come as an object with its name as the key and null as the value; it reads
  // the same as the plain string.
  auto unit = read_serp_issues(R"([{"TitleMissing":null}])");
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(*unit, std::vector<SerpIssue>{SerpIssue::title_missing});
  EXPECT_TRUE(read_serp_issues("[]")->empty());

  // White space in front of the string is skipped.
  EXPECT_EQ(read_serp_issue_kind("  \"DescriptionTruncated\"").value(), SerpIssue::description_truncated);
  // One unknown name fails the whole list, even though the first entry is valid. The message lists
  // the known names in order, so adding a kind changes this text.
  auto bad = read_serp_issues(R"(["TitleMissing","TitleMising"])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "unknown variant `TitleMising`, expected one of `TitleMissing`, `TitleTooShort`, `TitleTruncated`, "
            "`DescriptionMissing`, `DescriptionTooShort`, `DescriptionTruncated`, `OgTagsMissing`, "
            "`TwitterCardMissing`");
  // In the object form only null was accepted above; a 1 in its place is a wrong type, not an
  // unknown name.
  EXPECT_EQ(read_serp_issue_kind(R"({"TitleMissing":1})").error().kind, RecordReadError::Kind::invalid_type);
  // Names are case-sensitive, so the lower-case spelling counts as unknown.
  EXPECT_EQ(read_serp_issue_kind("\"titlemissing\"").error().kind, RecordReadError::Kind::unknown_variant);
}

}  // namespace
}  // namespace corvane::seo_analyzer
