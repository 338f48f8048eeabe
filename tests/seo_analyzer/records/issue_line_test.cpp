/*
 * Checks how a warning and its page URL become an issue line, and how issue lines and summaries
 * are written as JSON. The key drives the conversion: it yields the category and selects the fix
 * hint. Each result has two JSON forms, one with members in declaration order and one, through
 * to_json_value, with members sorted by name. The expected texts are exact, so a renamed, moved or
 * added member shows up here.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "records_helpers.hpp"
#include "seo_analyzer/issue_line.hpp"

namespace corvane::seo_analyzer {
namespace {

using testing::compact;

// The category is the part of the key before its first dot: "a.b.c" gives "a", ".x" gives an empty
// category, and "security", having no dot, is its own category. Without a key, both key and
// category become "uncategorized" and there is no hint.
TEST(IssueLine, KeyCategoryHintAndLinkFromTheRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> link;
    std::string want_key, want_category;
    std::optional<std::string> want_hint;
  };
  // The last two rows differ only in "meta" against "metadata", and each has its own hint wording.
  // Folding one prefix into the other would change the text that is shown.
  const Case cases[] = {
      {"keyless", std::nullopt, std::nullopt, "uncategorized", "uncategorized", std::nullopt},
      {"hinted", "meta.title_too_long", "https://docs/t", "meta.title_too_long", "meta",
       "Shorten the title to about 60 characters, keeping the words that matter most at the start."},
      {"no_hint_row", "meta.robots_conflicting_index", std::nullopt, "meta.robots_conflicting_index", "meta",
       std::nullopt},
      {"dotless", "security", std::nullopt, "security", "security", std::nullopt},
      {"several_dots", "a.b.c", std::nullopt, "a.b.c", "a", std::nullopt},
      {"leading_dot", ".x", std::nullopt, ".x", "", std::nullopt},
      {"meta_not_metadata", "meta.missing_title", std::nullopt, "meta.missing_title", "meta",
       "Add a unique <title> that names the page and what it offers in about 50-60 characters."},
      {"metadata_form", "metadata.missing_title", std::nullopt, "metadata.missing_title", "metadata",
       "Add a unique <title> that describes the page in about 50-60 characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces fill the record by position: message, key, link, severity. Reordering those
    // members would mix up key and link without a compile error, since both are optional strings.
    const WarningOutput w{"the message", c.key, c.link, Severity::high};
    const IssueLine line = issue_line_from_warning(w, "https://example.com/p?q=1");
    EXPECT_EQ(line.schema, "pelto.issue/v1");
    EXPECT_EQ(line.key, c.want_key);
    EXPECT_EQ(line.category, c.want_category);
    EXPECT_EQ(line.fix_hint, c.want_hint);
    EXPECT_EQ(line.docs_url, c.link);
    EXPECT_EQ(line.url, "https://example.com/p?q=1");
    EXPECT_EQ(line.message, "the message");
    EXPECT_EQ(line.severity, Severity::high);
  }
}

TEST(FixHints, VerbatimExactAndCaseSensitive) {
  struct Case { const char* name; const char* key; std::optional<std::string> hint; };
  // A key finds its hint only when the whole of it matches in the same case. "link.broken_link"
  // has a hint while "link.broken" has none, and the bare category "meta" finds nothing although
  // longer keys that start with it do.
  const Case cases[] = {
      {"quoted_attribute", "metadata.missing_meta_description",
       "Add a unique <meta name=\"description\"> of roughly 70-155 characters."},
      {"canonical", "meta.missing_canonical",
       "Add <link rel=\"canonical\"> pointing at the preferred URL for this page."},
      {"empty_alt", "acc.missing_alt_text",
       "Add alt text describing the image, or alt=\"\" if it is purely decorative."},
      {"apostrophe", "content.multiple_h1", "Keep one h1 for the page's main subject and make the others h2."},
      {"robots", "crawl.blocked_by_robots_txt",
       "If this page should be indexed, allow it in robots.txt for the crawling user agent."},
      {"last_link_row", "link.to_redirect",
       "Link to the final URL directly so visitors and crawlers skip the redirect."},
      {"old_link_form", "link.broken_link", "Fix or remove the link, or redirect the target URL."},
      {"no_aliasing", "link.broken", std::nullopt},
      {"case_sensitive", "Meta.title_too_long", std::nullopt},
      {"whole_key_only", "meta", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fix_hint_for_key(c.key), c.hint);
  }
}

TEST(IssueLineJson, DeclarationOrderTextAndSortedValueLeaveOutAbsentMembers) {
  // This key has no hint and the warning has no link, so fix_hint and docs_url must be missing
  // from both forms, not written as null.
  const IssueLine bare = issue_line_from_warning(
      {"msg", "meta.robots_conflicting_index", std::nullopt, Severity::medium}, "https://e.x/");
  EXPECT_EQ(compact(bare),
            R"({"schema":"pelto.issue/v1","key":"meta.robots_conflicting_index","category":"meta",)"
            R"("severity":"medium","url":"https://e.x/","message":"msg"})");
  EXPECT_EQ(to_json_value(bare).dump(),
            R"({"category":"meta","key":"meta.robots_conflicting_index","message":"msg",)"
            R"("schema":"pelto.issue/v1","severity":"medium","url":"https://e.x/"})");

  // With a hinted key and a link, all eight members appear, the two optional ones last in
  // declaration order.
  const IssueLine full =
      issue_line_from_warning({"msg", "link.to_redirect", "https://docs/r", Severity::low}, "https://e.x/");
  EXPECT_EQ(compact(full),
            R"({"schema":"pelto.issue/v1","key":"link.to_redirect","category":"link","severity":"low",)"
            R"("url":"https://e.x/","message":"msg","fix_hint":"Link to the final URL directly so visitors )"
            R"(and crawlers skip the redirect.","docs_url":"https://docs/r"})");
  EXPECT_EQ(to_json_value(full).dump(),
            R"({"category":"link","docs_url":"https://docs/r","fix_hint":"Link to the final URL directly so )"
            R"(visitors and crawlers skip the redirect.","key":"link.to_redirect","message":"msg",)"
            R"("schema":"pelto.issue/v1","severity":"low","url":"https://e.x/"})");
}

TEST(IssueSummaryJson, BothFormsOfCountsAndSummaries) {
  // A summary with nothing in it still writes every member: a zero total, empty objects and an
  // empty array.
  const IssueSummary empty;
  EXPECT_EQ(compact(empty), R"({"schema":"pelto.issue/v1","total":0,"by_severity":{},"by_category":{},"by_key":[]})");
  EXPECT_EQ(to_json_value(empty).dump(),
            R"({"by_category":{},"by_key":[],"by_severity":{},"schema":"pelto.issue/v1","total":0})");

  IssueSummary summary;
  summary.total = 3;
  // Severities and categories are given here out of order and must be written alphabetically, high
  // before medium and link before meta.
  summary.by_severity = {{"medium", 1}, {"high", 2}};
  summary.by_category = {{"meta", 2}, {"link", 1}};
  // by_key is a list, so its entries keep the order given, even though "link.y" would sort before
  // "meta.x". The repeated example URL also stays, as writing removes no duplicates.
  summary.by_key = {{"meta.x", "meta", Severity::high, 2, {"https://a/", "https://a/"}},
                    {"link.y", "link", Severity::medium, 1, {"https://b/"}}};
  EXPECT_EQ(compact(summary),
            R"({"schema":"pelto.issue/v1","total":3,"by_severity":{"high":2,"medium":1},)"
            R"("by_category":{"link":1,"meta":2},"by_key":[)"
            R"({"key":"meta.x","category":"meta","severity":"high","count":2,"example_urls":["https://a/","https://a/"]},)"
            R"({"key":"link.y","category":"link","severity":"medium","count":1,"example_urls":["https://b/"]}]})");
  EXPECT_EQ(to_json_value(summary.by_key[1]).dump(),
            R"({"category":"link","count":1,"example_urls":["https://b/"],"key":"link.y","severity":"medium"})");
  // The first 44 characters end just after "by_key":, enough to show that the top level is sorted
  // as well. The number has to change along with any text before that point.
  EXPECT_EQ(to_json_value(summary).dump().substr(0, 44), R"({"by_category":{"link":1,"meta":2},"by_key":)");
}

}  // namespace
}  // namespace corvane::seo_analyzer
