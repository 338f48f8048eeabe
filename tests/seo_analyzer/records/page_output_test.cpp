/*
 * Checks the JSON text of a whole page record against golden files, fixed member orders and short
 * fragments. Two sample pages, one full and one bare, go through page_output_pretty_text, and that
 * text is then handed to to_stored_json, which gives the stored form with members in name order.
 * Other tests drive serialize_page_output with a JsonWriter of their own, to look at single values
 * and at sorting during the write. The last test feeds to_stored_json hand-written text to pin its
 * nesting limit and the errors it returns.
 */
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "records_helpers.hpp"
#include "seo_analyzer/page_output.hpp"

namespace corvane::seo_analyzer {
namespace {

using testing::bare_page_output;
using testing::full_page_output;
using testing::read_fixture;

// Golden files end with one line break that the record text does not carry. Run with
// CORVANE_UPDATE_GOLDEN=1 to rewrite them after a deliberate change, then review the diff.
void expect_golden(const std::string& text, const std::string& file) {
  // Relative to the fixtures directory, because read_fixture puts that directory in front itself;
  // only the write below has to add it.
  const std::string path = "records/" + file;
  // Being set is what counts: an empty value or 0 also rewrites the files.
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before read_fixture opens it below. In this mode the comparison therefore reads back what
    // was just written.
    std::ofstream(std::string(CORVANE_FIXTURES_DIR) + "/" + path, std::ios::binary) << text << "\n";
  }
  // A file that cannot be opened reads as empty text, so a missing golden file shows up as a
  // mismatch here.
  EXPECT_EQ(text + "\n", read_fixture(path)) << "golden file " << path;
}

TEST(PageOutputJson, GoldenPrettyAndStoredForms) {
  struct Case { const char* name; PageOutput page; };
  const Case cases[] = {{"page_full", full_page_output()}, {"page_bare", bare_page_output()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pretty = page_output_pretty_text(c.page);
    expect_golden(pretty, std::string(c.name) + ".pretty.json");
    // The stored form is made from the pretty text, not from the page, so a change in the pretty
    // form can alter both golden files.
    auto stored = to_stored_json(pretty);
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    expect_golden(*stored, std::string(c.name) + ".stored.json");
  }
}

// Parses with ordered_json because it keeps members as they stand in the text; plain
// nlohmann::json sorts its keys and would hide a wrong order.
std::vector<std::string> top_level_names(const std::string& text) {
  std::vector<std::string> names;
  const auto parsed = nlohmann::ordered_json::parse(text);
  for (const auto& [name, value] : parsed.items()) names.push_back(name);
  return names;
}

TEST(PageOutputJson, MemberOrderOfPrettyAndStoredText) {
  const std::vector<std::string> declared = {
      "url", "base_domain", "encoding", "title", "description", "author", "hostname", "sitename", "date",
      "og_title", "og_description", "og_image", "twitter_title", "twitter_description", "twitter_image",
      "warnings", "internal_links", "external_links", "total_word_count", "content_hash", "headings",
      "additional_info", "ttfb_millis", "total_load_time_millis", "stylesheets", "scripts", "images",
      "web_vitals_metrics", "web_vitals_score", "web_vitals_recommendations", "css_analysis",
      "structured_data_analysis", "javascript_analysis", "anthropic_analysis", "deepseek_analysis",
      "openai_analysis", "gemini_analysis", "accessibility_analysis", "link_analysis", "ssl_expiration_date",
      "ssl_issuer_name", "ngrams_1", "ngrams_2", "ngrams_3", "redirected_to"};
  // The same names as above in byte order, so total_load_time_millis comes before total_word_count
  // ('l' before 'w'). A new page member has to be added to both lists.
  const std::vector<std::string> stored_order = {
      "accessibility_analysis", "additional_info", "anthropic_analysis", "author", "base_domain",
      "content_hash", "css_analysis", "date", "deepseek_analysis", "description", "encoding", "external_links",
      "gemini_analysis", "headings", "hostname", "images", "internal_links", "javascript_analysis",
      "link_analysis", "ngrams_1", "ngrams_2", "ngrams_3", "og_description", "og_image", "og_title",
      "openai_analysis", "redirected_to", "scripts", "sitename", "ssl_expiration_date", "ssl_issuer_name",
      "structured_data_analysis", "stylesheets", "title", "total_load_time_millis", "total_word_count",
      "ttfb_millis", "twitter_description", "twitter_image", "twitter_title", "url", "warnings",
      "web_vitals_metrics", "web_vitals_recommendations", "web_vitals_score"};
  // The bare page must give the same names as the full one: a member without a value is still
  // written, not left out.
  for (const auto& page : {full_page_output(), bare_page_output()}) {
    const std::string pretty = page_output_pretty_text(page);
    EXPECT_EQ(top_level_names(pretty), declared);
    EXPECT_EQ(top_level_names(to_stored_json(pretty).value()), stored_order);
  }
}

// A writer that sorts members is given the record's members, and those of its warnings,
// links and metrics, in name order: the text is the re-sort of the declared text, and
// written so it is the same with the writer's own sorting only checking.
TEST(PageOutputJson, SortingWriterGetsTheSortedText) {
  struct Case {
    const char* name;
    PageOutput page;
  };
  const Case cases[] = {{"page_full", full_page_output()}, {"page_bare", bare_page_output()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::JsonWriter declared(platform::JsonLayout::compact), sorting(platform::JsonLayout::compact);
    // Only this writer sorts while writing. The other keeps declared order and, once re-sorted
    // below, serves as the expected text.
    sorting.set_sorted_members();
    serialize_page_output(c.page, declared);
    serialize_page_output(c.page, sorting);
    const auto resorted = platform::to_sorted_compact(declared.text());
    ASSERT_TRUE(resorted.has_value());
    EXPECT_EQ(sorting.text(), *resorted);
    // Even while sorting, the writer must report the byte length that the text has in declared
    // order.
    EXPECT_EQ(sorting.declared_size(), declared.text().size());
  }
}

TEST(PageOutputJson, ValueFormsOfMembers) {
  PageOutput page = bare_page_output();
  // The same 85 goes into a floating-point score and an integer count, and the cases expect 85.0
  // for the first and 85 for the second.
  page.web_vitals_score = 85;
  page.total_word_count = 85;
  page.ttfb_millis = 0;
  page.headings = TextListMap{{"h2", {"Only"}}};
  page.title = "q\"\n\x01标题";
  page.gemini_analysis = LlmAnalysis{{}, "raw"};
  platform::JsonWriter out(platform::JsonLayout::compact);
  serialize_page_output(page, out);
  const std::string& text = out.text();
  struct Case { const char* name; const char* fragment; };
  // Each fragment runs up to the following comma or closing brace, so the whole value is matched:
  // "total_word_count":85, would not be found in a text holding 850 or 85.0.
  const Case cases[] = {
      {"float_score_has_point", R"("web_vitals_score":85.0,)"},
      {"integer_count", R"("total_word_count":85,)"},
      {"zero_ttfb_is_zero", R"("ttfb_millis":0,)"},
      {"missing_load_time_is_null", R"("total_load_time_millis":null,)"},
      {"single_heading_level", R"("headings":{"h2":["Only"]},)"},
      {"empty_present_map", R"("additional_info":{},)"},
      {"title_escapes_utf8_kept", R"("title":"q\"\n\u0001标题",)"},
      {"metadata_null", R"("description":null,"author":null,"hostname":null,)"},
      {"empty_lists", R"("warnings":[],"internal_links":[],"external_links":[],)"},
      {"empty_metrics", R"("web_vitals_metrics":{},)"},
      {"provider_off_is_null", R"("openai_analysis":null,)"},
      {"answer_without_recommendations", R"("gemini_analysis":{"recommendations":[],"raw_response":"raw"},)"},
      {"link_analysis_absent", R"("link_analysis":null,)"},
      {"last_member", R"("redirected_to":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
  }
  // The second round turns three values around: headings go from a map to unset (null), the score
  // to infinity, which JSON cannot hold (null), and link_analysis from unset to an empty list ([]
  // rather than null).
  page.headings.reset();
  page.web_vitals_score = std::numeric_limits<double>::infinity();
  page.link_analysis = std::vector<LinkInfo>{};
  const std::string again = [&] {
    // No layout is given, so the fragments below, which have no space after the colon, also rely
    // on the writer's default.
    platform::JsonWriter w;
    serialize_page_output(page, w);
    return w.take();
  }();
  EXPECT_NE(again.find(R"("headings":null,)"), std::string::npos);
  EXPECT_NE(again.find(R"("web_vitals_score":null,)"), std::string::npos);
  EXPECT_NE(again.find(R"("link_analysis":[],)"), std::string::npos);
}

TEST(StoredJson, NestingLimitAndTrailingText) {
  // Builds balanced brackets: nested(2) is [[]], two levels deep.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // 128 levels is the deepest text accepted; one more gives too_deep, a kind of its own apart from
  // syntax.
  EXPECT_TRUE(to_stored_json(nested(128)).has_value());
  auto deep = to_stored_json(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, RecordReadError::Kind::too_deep);
  // Brackets inside strings do not count.
  EXPECT_TRUE(to_stored_json("[\"" + std::string(200, '[') + "\"]").has_value());
  EXPECT_EQ(to_stored_json("{\"a\":1} x").error().kind, RecordReadError::Kind::syntax);
  // White space around the value is dropped and members are sorted, but numbers keep their
  // spelling: 0.00001 does not turn into 1e-05.
  EXPECT_EQ(to_stored_json(" {\"b\":1.5e-7,\"a\":0.00001} \n").value(), R"({"a":0.00001,"b":1.5e-7})");
}

}  // namespace
}  // namespace corvane::seo_analyzer
