/*
 * Runs the issue listing and the crawl comparison against a database file in a temporary
 * directory. The fixture stores two sessions of the same two pages, the later one with other URL
 * spellings and another set of issues, so one data set serves the ordering, filter and
 * new/fixed/persisting checks. The build functions return text and an exit code, which the tests
 * compare directly; run_diff_command prints, so its tests capture the standard streams. A missing
 * session is an error value from the issue listing but exit code 2 with a message on stderr from
 * the diff.
 */
#include <string>

#include <gtest/gtest.h>

#include "cli/diff.hpp"
#include "cli/issues.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "stored_session_helpers.hpp"
#include "support/temp_dir.hpp"

namespace corvane::cli {
namespace {

using test::store_session;

// Keys with known severities: meta.missing_title high, content.missing_h1 medium,
// meta.description_too_short medium, css.important_usage low.
class StoredCrawls : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest builds a new fixture object for each test, so a session that one test adds is not
    // seen by the others.
    db_ = dir_.file("crawl.db").string();
    store_session(db_, "100-aaaaaa", "2026-01-01T00:00:00+00:00",
                  {{"https://site.test/", {"meta.missing_title", "css.important_usage"}},
                   {"https://site.test/about", {"meta.description_too_short"}}});
    // Against the first session the host changes case, the about page gains a slash,
    // css.important_usage goes away and content.missing_h1 appears. The expected counts in the
    // tests below all follow from these differences, so a change here has to be carried through to
    // them.
    store_session(db_, "200-bbbbbb", "2026-02-01T00:00:00+00:00",
                  {{"https://SITE.test/", {"meta.missing_title"}},
                   {"https://site.test/about/", {"content.missing_h1", "meta.description_too_short"}}});
  }
  corvane::test::TempDir dir_;
  std::string db_;
};

// Leaves session and filters at their defaults; with no session id the newest session is read, and
// a test then sets just the fields it is about.
IssuesArgs issues_args(const std::string& db) {
  IssuesArgs a;
  a.db_path = db;
  return a;
}

TEST_F(StoredCrawls, IssuesOfTheLatestSessionAsLinesJsonAndSummary) {
  auto plain = build_issues_output(issues_args(db_));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->exit_code, 0);
  // Critical first, then key, then URL; the newest session is read.
  EXPECT_EQ(plain->text, std::string("high     meta.missing_title                               https://SITE.test/\n") +
                             "medium   content.missing_h1                               https://site.test/about/\n" +
                             "medium   meta.description_too_short                       https://site.test/about/");

  IssuesArgs json = issues_args(db_);
  json.json = true;
  // Naming the older session shows that the id overrides the default of the newest one:
  // css.important_usage exists in this session and not in 200-bbbbbb.
  json.session_id = "100-aaaaaa";
  auto j = build_issues_output(json);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->text.substr(0, 4), "[\n  ");
  EXPECT_NE(j->text.find("\"schema\": \"pelto.issue/v1\""), std::string::npos);
  EXPECT_NE(j->text.find("css.important_usage"), std::string::npos);

  IssuesArgs summary = issues_args(db_);
  summary.summary = true;
  auto s = build_issues_output(summary);
  ASSERT_TRUE(s.has_value());
  // The heading counts issues, not pages: one on the home page plus two on the about page gives 3.
  EXPECT_EQ(s->text.substr(0, s->text.find('\n')), "3 issues in session 200-bbbbbb");
  EXPECT_NE(s->text.find("\n  medium   content.missing_h1                               1"), std::string::npos);
}

TEST_F(StoredCrawls, IssueFiltersCombine) {
  // An empty optional leaves that filter off. The number in lines is how many of the newest
  // session's three issues should remain.
  struct Case {
    const char* name;
    std::optional<std::string> min, key, category, prefix;
    std::size_t lines;
  };
  const Case cases[] = {
      {"min_high_with_blanks", " HIGH ", {}, {}, {}, 1},
      {"exact_key", {}, "meta.missing_title", {}, {}, 1},
      {"key_is_case_sensitive", {}, "META.MISSING_TITLE", {}, {}, 0},
      {"category_meta", {}, {}, "meta", {}, 2},
      {"category_is_no_prefix", {}, {}, "met", {}, 0},
      {"url_prefix_case_sensitive", {}, {}, {}, "https://site.test/", 2},
      {"all_together", "medium", {}, "meta", "https://site.test/", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IssuesArgs a = issues_args(db_);
    a.min_severity = c.min;
    a.key = c.key;
    a.category = c.category;
    a.url_prefix = c.prefix;
    auto r = build_issues_output(a);
    ASSERT_TRUE(r.has_value());
    // The text has no final newline, so there is one more line than there are newlines. Empty text
    // needs its own branch, or a filter that matches nothing would count as 1.
    const std::size_t lines = r->text.empty() ? 0 : 1 + std::count(r->text.begin(), r->text.end(), '\n');
    EXPECT_EQ(lines, c.lines) << r->text;
  }
}

TEST_F(StoredCrawls, IssuesRejectsBadInputWithExitTwo) {
  IssuesArgs bad = issues_args(db_);
  bad.min_severity = "hi";
  // Capturing has to begin before the call, since the message is written to stderr while the
  // output is built and is not part of the returned text.
  testing::internal::CaptureStderr();
  auto r = build_issues_output(bad);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown severity 'hi'. Use low, medium, high, or critical.\n");
  // A bad severity word is still a returned value; the failure shows in exit code 2 and the empty
  // text.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 2);
  EXPECT_EQ(r->text, "");

}

TEST_F(StoredCrawls, AnUnknownSessionIdIsAnErrorAndAnEmptySessionAnswersEmpty) {
  // was: "0 issues in session nope", exit 0, as if the session were clean
  IssuesArgs unknown = issues_args(db_);
  unknown.session_id = "nope";
  // Summary mode is the telling one here, because it has a valid answer for zero issues that an
  // unknown id must not produce.
  unknown.summary = true;
  auto u = build_issues_output(unknown);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error(), "No crawl session 'nope' in " + db_);

  // A session stored without pages does exist, so it gets the zero count and exit code 0 instead
  // of the error above.
  store_session(db_, "300-cccccc", "2026-03-01T00:00:00+00:00", {});
  IssuesArgs empty = issues_args(db_);
  empty.session_id = "300-cccccc";
  empty.summary = true;
  auto e = build_issues_output(empty);
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->exit_code, 0);
  EXPECT_EQ(e->text, "0 issues in session 300-cccccc");
}

// Stays outside the fixture because it needs a database that holds no session.
TEST(IssuesCommand, EmptyDatabaseReportsNoSessionsBeforeTheSeverityWord) {
  corvane::test::TempDir dir;
  // Opening creates the database without adding a session, which gives the case of a file that
  // exists but has nothing to list.
  ASSERT_TRUE(seo_analyzer::storage::open_crawl_database(dir.file("empty.db")));
  IssuesArgs a = issues_args(dir.file("empty.db").string());
  // Two things are wrong at once, no session and a bad word; the message expected below shows
  // which check comes first.
  a.min_severity = "bogus";
  testing::internal::CaptureStderr();
  auto r = build_issues_output(a);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No crawl sessions found in " + a.db_path + "\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 2);
}

DiffArgs diff_args(const std::string& db, std::string base, std::string compare) {
  DiffArgs a;
  a.db_path = db;
  a.base = std::move(base);
  a.compare = std::move(compare);
  return a;
}

TEST_F(StoredCrawls, DiffShowsNewFixedAndPersisting) {
  namespace storage = corvane::seo_analyzer::storage;
  auto db = storage::open_crawl_database(db_);
  ASSERT_TRUE(db.has_value());
  // The report comes straight from storage and is handed to build_diff_output, so this test covers
  // comparison and formatting without going through run_diff_command.
  auto report = storage::diff_sessions(*db, "100-aaaaaa", "200-bbbbbb");
  ASSERT_TRUE(report.has_value());
  report->base_session = "100-aaaaaa";
  report->compare_session = "200-bbbbbb";

  // Fixed issues never count for --fail-on. Host case and one trailing slash do not make a new page: missing_title and
  // description_too_short persist, missing_h1 is new, important_usage is fixed.
  auto text = build_diff_output(diff_args(db_, "100-aaaaaa", "200-bbbbbb"), *report);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->exit_code, 0);
  // Persisting issues are counted in the heading but not listed. A new issue shows its URL as
  // spelled in the compare session, a fixed one as spelled in the base session.
  EXPECT_EQ(text->text,
            "1 new, 1 fixed, 2 still present (100-aaaaaa -> 200-bbbbbb)\n\nNew:\n"
            "  medium   content.missing_h1                               https://site.test/about/\n\nFixed:\n"
            "  low      css.important_usage                              https://site.test/");

  struct Case {
    const char* name;
    std::optional<std::string> fail_on;
    int code;
  };
  // The one new issue is medium, so thresholds of medium and low are reached and give 4, while
  // high gives 0. "High" and " low " also show that case and surrounding blanks are ignored; an
  // unknown word gives 2.
  const Case cases[] = {{"no_threshold", {}, 0}, {"medium_reached", "medium", 4}, {"high_not_reached", "High", 0},
                        {"low_reached", " low ", 4}, {"unknown_word", "hi", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiffArgs a = diff_args(db_, "100-aaaaaa", "200-bbbbbb");
    a.fail_on = c.fail_on;
    // Captured and dropped to keep any message out of the test log; this loop checks exit codes
    // alone.
    testing::internal::CaptureStderr();
    auto r = build_diff_output(a, *report);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, c.code);
  }

  DiffArgs json = diff_args(db_, "100-aaaaaa", "200-bbbbbb");
  json.json = true;
  auto j = build_diff_output(json, *report);
  ASSERT_TRUE(j.has_value());
  // The 60 characters end one letter short of the full base id, so the length and the literal have
  // to be changed together.
  EXPECT_EQ(j->text.substr(0, 60), "{\n  \"schema\": \"pelto.issue/v1\",\n  \"base_session\": \"100-aaaaa");
  // The closing brace in the pattern pins persisting as the last member, holding a plain count and
  // not a list.
  EXPECT_NE(j->text.find("\"persisting\": 2\n}"), std::string::npos);
}

TEST_F(StoredCrawls, DiffOfASessionWithItselfHasNothingNew) {
  testing::internal::CaptureStdout();
  DiffArgs a = diff_args(db_, "200-bbbbbb", "200-bbbbbb");
  // With low as the threshold a single new issue would give exit code 4, so 0 proves that the
  // three persisting issues do not count.
  a.fail_on = "low";
  auto code = run_diff_command(a);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // The printed form ends in a newline, and the New and Fixed sections are left out when they are
  // empty.
  EXPECT_EQ(out, "0 new, 0 fixed, 3 still present (200-bbbbbb -> 200-bbbbbb)\n");
}

TEST_F(StoredCrawls, DiffNamesTheFirstMissingSession) {
  testing::internal::CaptureStderr();
  // Both ids are missing, and the message names the base session, so that one is looked up first.
  auto code = run_diff_command(diff_args(db_, "missing-1", "missing-2"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No crawl session 'missing-1' in " + db_ + "\n");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 2);
  testing::internal::CaptureStderr();
  // The base session exists this time, so the lookup gets as far as the compare session.
  code = run_diff_command(diff_args(db_, "100-aaaaaa", "missing-2"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No crawl session 'missing-2' in " + db_ + "\n");
  EXPECT_EQ(*code, 2);
}

}  // namespace
}  // namespace corvane::cli
