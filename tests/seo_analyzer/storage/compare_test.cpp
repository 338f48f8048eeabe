#include "seo_analyzer/storage/compare.hpp"

#include <gtest/gtest.h>

#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "seo_analyzer/storage/storage_helpers.hpp"

namespace corvane::seo_analyzer::storage::testing {
namespace {

IssueLine line(std::string url, std::string key, Severity severity = Severity::medium, std::string message = "m") {
  IssueLine l;
  l.url = std::move(url);
  l.key = std::move(key);
  l.category = issue_category(l.key);
  l.severity = severity;
  l.message = std::move(message);
  return l;
}

std::vector<std::string> urls_and_keys(const std::vector<IssueLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.url + " " + l.key);
  return out;
}

TEST(NormalizeUrlForCompare, SamePageOrNot) {
  struct Case {
    const char* name;
    const char* url;
    const char* normalized;
  };
  const Case cases[] = {
      {"host_case", "https://EXAMPLE.com/a", "https://example.com/a"},
      {"one_trailing_slash", "https://example.com/a/", "https://example.com/a"},
      {"root_stays", "https://example.com/", "https://example.com/"},
      {"double_slash_loses_one", "https://example.com/a//", "https://example.com/a/"},
      {"default_port", "https://example.com:443/a", "https://example.com/a"},
      {"query_kept", "https://example.com/a/?q=1#f", "https://example.com/a?q=1#f"},
      {"path_case_kept", "https://example.com/A", "https://example.com/A"},
      {"dot_segments", "https://example.com/a/./b/../c", "https://example.com/a/c"},
      {"opaque_host_lowered", "foo://HoSt/x/", "foo://host/x"},
      {"not_a_url", "not a url/", "not a url/"},
      {"relative", "/a/", "/a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_url_for_compare(c.url), c.normalized);
  }
}

TEST(ComputeIssueDiff, NewFixedAndPersisting) {
  const std::vector<IssueLine> base{
      line("https://A.test/page/", "meta.missing_title", Severity::high),  // persists (host case, slash)
      line("https://a.test/old", "content.too_short", Severity::low),      // fixed
      line("https://a.test/sev", "link.broken", Severity::low),            // persists, severity changed
      line("http://a.test/scheme", "x.y"),                                 // fixed: scheme differs
  };
  const std::vector<IssueLine> compare{
      line("https://a.test/page", "meta.missing_title", Severity::high),
      line("https://a.test/sev", "link.broken", Severity::critical),
      line("https://a.test/scheme", "x.y"),                                           // new
      line("https://a.test/dup", "b.key", Severity::medium, "first"),                 // new, first of its pair
      line("https://a.test/dup/", "b.key", Severity::medium, "second"),               // same pair
      line("https://a.test/z", "a.key", Severity::critical),                          // new
      line("https://a.test/y", "a.key", Severity::critical),                          // new
  };
  const DiffReport r = compute_issue_diff(base, compare);
  EXPECT_EQ(r.schema, "pelto.issue/v1");
  EXPECT_EQ(r.base_session, "");
  EXPECT_EQ(urls_and_keys(r.new_issues),
            (std::vector<std::string>{"https://a.test/y a.key", "https://a.test/z a.key", "https://a.test/dup b.key",
                                      "https://a.test/scheme x.y"}));
  EXPECT_EQ(r.new_issues[2].message, "first");
  EXPECT_EQ(urls_and_keys(r.fixed_issues),
            (std::vector<std::string>{"http://a.test/scheme x.y", "https://a.test/old content.too_short"}));
  EXPECT_EQ(r.persisting, 2u);
}

TEST(ComputeIssueDiff, SelfAndEmpty) {
  const std::vector<IssueLine> lines{line("https://a.test/", "k.one"), line("https://a.test/", "k.one"),
                                     line("https://a.test/", "k.two")};
  const DiffReport self = compute_issue_diff(lines, lines);
  EXPECT_TRUE(self.new_issues.empty());
  EXPECT_TRUE(self.fixed_issues.empty());
  EXPECT_EQ(self.persisting, 2u);
  EXPECT_EQ(compute_issue_diff({}, {}).persisting, 0u);
}

// Stand-in for the session issue collection: every "warnings" output of every page.
DbResult<std::vector<IssueLine>> collect_warnings(const CrawlDatabase& db, std::string_view session) {
  auto pages = load_session_pages(db, session);
  if (!pages) return tl::make_unexpected(pages.error());
  std::vector<IssueLine> out;
  for (const auto& page : *pages) {
    auto outputs = load_analyzer_outputs(db, *page.id);
    if (!outputs) return tl::make_unexpected(outputs.error());
    for (const auto& o : *outputs) {
      if (o.analyzer_name != "warnings") continue;
      auto warnings = read_warning_outputs(o.output_data);
      EXPECT_TRUE(warnings) << o.output_data;
      for (const auto& w : warnings.value_or(std::vector<WarningOutput>{})) {
        out.push_back(issue_line_from_warning(w, page.url));
      }
    }
  }
  return out;
}

using DiffSessionsTest = DbTest;

TEST_F(DiffSessionsTest, TwoStoredSessions) {
  auto store = [&](const std::string& session, const std::string& url, const std::vector<std::string>& keys) {
    auto page_id = insert_page(db(), build_page_row(url, "<html>", {}, {}, 200, "{}", "26.11.18", {}, "[]", {}),
                               session);
    ASSERT_TRUE(page_id);
    std::vector<WarningOutput> list;
    for (const auto& k : keys) list.push_back(WarningOutput{k, k, std::nullopt, Severity::high});
    ASSERT_TRUE(insert_analyzer_output(db(), new_analyzer_output(*page_id, "warnings", to_json_value(list))));
  };
  for (const char* s : {"base", "later"}) {
    ASSERT_TRUE(insert_crawl_session(db(), new_crawl_session_row(s, "https://a.test/", "26.11.18", "{}")));
  }
  store("base", "https://a.test/", {"meta.missing_title", "content.too_short"});
  store("base", "https://a.test/gone", {"link.broken_internal"});
  store("later", "https://A.test/", {"meta.missing_title", "meta.missing_description"});

  auto r = diff_sessions(db(), "base", "later", collect_warnings);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->base_session, "base");
  EXPECT_EQ(r->compare_session, "later");
  EXPECT_EQ(urls_and_keys(r->new_issues), (std::vector<std::string>{"https://A.test/ meta.missing_description"}));
  EXPECT_EQ(urls_and_keys(r->fixed_issues), (std::vector<std::string>{"https://a.test/ content.too_short",
                                                                      "https://a.test/gone link.broken_internal"}));
  EXPECT_EQ(r->persisting, 1u);
}

TEST_F(DiffSessionsTest, FirstCollectionErrorIsReturned) {
  std::vector<std::string> asked;
  auto failing = [&](const CrawlDatabase&, std::string_view session) -> DbResult<std::vector<IssueLine>> {
    asked.emplace_back(session);
    return tl::make_unexpected(DbError{DbError::Kind::sqlite, 1, -1, "no such table: pages"});
  };
  auto r = diff_sessions(db(), "base", "later", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no such table: pages");
  EXPECT_EQ(asked, (std::vector<std::string>{"base"}));  // the compare session is not read
}

}  // namespace
}  // namespace corvane::seo_analyzer::storage::testing
