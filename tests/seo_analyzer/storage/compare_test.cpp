/*
 * Checks how two sets of issues are compared: which are new, which are fixed and how many persist.
 * An issue is matched by its normalised URL together with its key; severity and message play no
 * part in the match. compute_issue_diff is tested on hand-made lists first and then serves as the
 * reference for diff_sessions, which obtains the lines of a session through a collector callback.
 * Several collectors here record the sessions they are asked for, because the order and number of
 * reads is part of what is tested, both with and without a commit in between.
 */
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
  // Reads l.key and not key, which has just been moved from and no longer holds a dependable
  // value.
  l.category = issue_category(l.key);
  l.severity = severity;
  l.message = std::move(message);
  return l;
}

// Gives URLs as the lines hold them, not normalised, so a test also sees which spelling the report
// kept.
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
  // The slash comes off the path, not off the end of the string: "/a/?q=1#f" becomes "/a?q=1#f".
  // One slash goes, so "/a//" leaves "/a/", and the root keeps its own. Text that is not an
  // absolute URL comes back unchanged, its slash included.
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
  // Bare lists carry no session names, which is why the later tests fill in both names before
  // comparing with a diff_sessions report.
  EXPECT_EQ(r.base_session, "");
  // Most severe first: the two critical lines, then the two medium ones. y stands before z
  // although it was given after it, so ties do not keep the input order.
  EXPECT_EQ(urls_and_keys(r.new_issues),
            (std::vector<std::string>{"https://a.test/y a.key", "https://a.test/z a.key", "https://a.test/dup b.key",
                                      "https://a.test/scheme x.y"}));
  // Index 2 is the dup pair. Its spellings with and without the slash make one entry, which holds
  // the message of the first line.
  EXPECT_EQ(r.new_issues[2].message, "first");
  EXPECT_EQ(urls_and_keys(r.fixed_issues),
            (std::vector<std::string>{"http://a.test/scheme x.y", "https://a.test/old content.too_short"}));
  // /page matches despite host case and slash, and /sev although its severity went from low to
  // critical.
  EXPECT_EQ(r.persisting, 2u);
}

TEST(ComputeIssueDiff, SelfAndEmpty) {
  // Three lines but two pairs: the repeated k.one counts once, so persisting is 2.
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
      // Output that cannot be read fails the test through the EXPECT above but counts as an empty
      // list here, so the loop goes on.
      for (const auto& w : warnings.value_or(std::vector<WarningOutput>{})) {
        out.push_back(issue_line_from_warning(w, page.url));
      }
    }
  }
  return out;
}

using DiffSessionsTest = DbTest;

TEST_F(DiffSessionsTest, TwoStoredSessions) {
  // An ASSERT inside this lambda ends that call, not the whole test; the failure is still
  // recorded.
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
  // The URL is reported as stored, with its capital A; the normalised form serves the matching.
  EXPECT_EQ(urls_and_keys(r->new_issues), (std::vector<std::string>{"https://A.test/ meta.missing_description"}));
  EXPECT_EQ(urls_and_keys(r->fixed_issues), (std::vector<std::string>{"https://a.test/ content.too_short",
                                                                      "https://a.test/gone link.broken_internal"}));
  EXPECT_EQ(r->persisting, 1u);
}

TEST_F(DiffSessionsTest, FirstCollectionErrorIsReturned) {
  std::vector<std::string> asked;
  auto failing = [&](const CrawlDatabase&, std::string_view session) -> DbResult<std::vector<IssueLine>> {
    // Records the name before failing, so the list also shows the session whose read failed.
    asked.emplace_back(session);
    return tl::make_unexpected(DbError{DbError::Kind::sqlite, 1, -1, "no such table: pages"});
  };
  auto r = diff_sessions(db(), "base", "later", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no such table: pages");
  EXPECT_EQ(asked, (std::vector<std::string>{"base"}));  // the compare session is not read
}

// Everything of a report, each line in full.
std::string report_text(const DiffReport& r) {
  std::string out = r.base_session + " -> " + r.compare_session + ", persisting " + std::to_string(r.persisting);
  // New and fixed lines go into separate "--" sections, so a line that lands in the wrong list
  // changes the text even if its content is right.
  for (const auto* lines : {&r.new_issues, &r.fixed_issues}) {
    out += "\n--";
    for (const auto& l : *lines) {
      out += "\n" + std::string(severity_name(l.severity)) + " " + l.key + " " + l.category + " " + l.url + " " +
             l.message + " " + l.fix_hint.value_or("-") + " " + l.docs_url.value_or("-");
    }
  }
  return out;
}

// The stored sessions' comparison reads one session's lines at a time (the base session
// twice); it must answer as the comparison of both lists held at once.
TEST_F(DiffSessionsTest, ReadingOneSessionAtATimeAnswersAsBothListsAtOnce) {
  const auto docs = [](IssueLine l, std::string link) {
    l.docs_url = std::move(link);
    return l;
  };
  using Lines = std::vector<IssueLine>;
  // The last two lines are one pair with different messages, so this list compared with itself
  // gives 3 persisting from 4 lines.
  const Lines some{line("https://a.test/", "meta.missing_title", Severity::high),
                   line("https://a.test/b", "content.too_short", Severity::low),
                   line("https://a.test/c", "link.broken_internal", Severity::critical, "to /x"),
                   line("https://a.test/c", "link.broken_internal", Severity::critical, "to /y")};
  struct Case {
    const char* name;
    Lines base, compare;
  };
  // In "overlapping" pages and keys partly recur, but /x with k.one is the one pair on both sides:
  // 1 persists, 2 are new, 2 are fixed. In "urls_that_normalise_together" /p and /q persist, while
  // "not a url/" and "not a url" stay apart because text that is no URL keeps its slash.
  const Case cases[] = {
      {"identical", some, some},
      {"both_empty", {}, {}},
      {"base_empty", {}, some},
      {"compare_empty", some, {}},
      {"disjoint",
       {line("https://a.test/1", "k.one"), line("https://a.test/2", "k.two", Severity::critical)},
       {line("https://b.test/1", "k.one"), line("https://a.test/2", "k.three", Severity::low)}},
      {"overlapping",
       {line("https://a.test/", "k.one"), line("https://a.test/x", "k.one"), line("https://a.test/x", "k.two")},
       {line("https://a.test/x", "k.one", Severity::critical), line("https://a.test/y", "k.two"),
        line("https://a.test/", "k.three")}},
      {"duplicates_of_a_pair",
       {line("https://a.test/d", "k.dup", Severity::low, "first"), line("https://a.test/d", "k.dup", Severity::high, "second"),
        line("https://a.test/e", "k.dup", Severity::medium, "e1"), line("https://a.test/e", "k.dup", Severity::medium, "e2")},
       {line("https://a.test/f", "k.dup", Severity::medium, "f1"), line("https://a.test/f", "k.dup", Severity::critical, "f2"),
        line("https://a.test/d", "k.dup")}},
      {"urls_that_normalise_together",
       {line("https://A.test/p/", "k.one", Severity::medium, "upper"), line("https://a.test/p", "k.one", Severity::low, "lower"),
        line("https://a.test:443/q", "k.two"), line("not a url/", "k.three")},
       {line("https://a.test/p", "k.one"), line("https://a.TEST/q/", "k.two"), line("https://a.test/r/", "k.one"),
        line("https://a.test/r", "k.one", Severity::high, "second"), line("not a url", "k.three")}},
      {"keys_of_one_side_only",
       {line("https://a.test/", "only.base"), line("https://a.test/", "shared.key")},
       {line("https://a.test/", "only.compare"), line("https://a.test/", "shared.key"), line("https://a.test/", "uncategorized")}},
      {"fix_hints_and_links",
       {docs(line("https://a.test/", "meta.missing_title"), "https://docs.test/t"), line("https://a.test/", "content.missing_h1")},
       {docs(line("https://a.test/n", "meta.missing_title"), "https://docs.test/n"), line("https://a.test/", "content.missing_h1")}},
  };
  // Many pages, many keys, and a key held by a few of them (bit rows and number lists).
  Case large{"large", {}, {}};
  // The remainders leave out different keys on each side. Page 0 has k.1 to k.4 in base and k.1,
  // k.2, k.3 and k.5 in compare, so three persist, k.4 is fixed and k.5 is new.
  for (int p = 0; p < 3000; ++p) {
    const std::string url = "https://big.test/p/" + std::to_string(p) + (p % 7 == 0 ? "/" : "");
    for (int k = 0; k < 6; ++k) {
      if ((p + k) % 5 != 0) large.base.push_back(line(url, "k." + std::to_string(k)));
      if ((p * 3 + k) % 4 != 0) large.compare.push_back(line(url, "k." + std::to_string(k), Severity::high));
    }
    // Base holds the rare key on 6 pages (0, 500 to 2500) and compare on 5 (0, 700 to 2800). Page
    // 0 is the one they share, giving 1 persisting, 5 fixed and 4 new.
    if (p % 500 == 0) large.base.push_back(line(url, "rare.key"));
    if (p % 700 == 0) large.compare.push_back(line(url, "rare.key"));
  }
  std::vector<const Case*> all;
  // Pointers avoid copying the cases; the array and large both outlive the loop that reads them.
  for (const auto& c : cases) all.push_back(&c);
  all.push_back(&large);
  for (const Case* c : all) {
    SCOPED_TRACE(c->name);
    std::vector<std::string> asked;
    auto collect = [&](const CrawlDatabase&, std::string_view session) -> DbResult<Lines> {
      asked.emplace_back(session);
      return session == "base" ? c->base : c->compare;
    };
    auto r = diff_sessions(db(), "base", "later", collect);
    ASSERT_TRUE(r) << r.error().display();
    // The list form works on the same data without any reads, so it gives the expected answer for
    // the session form.
    DiffReport expected = compute_issue_diff(c->base, c->compare);
    expected.base_session = "base";
    expected.compare_session = "later";
    EXPECT_EQ(report_text(*r), report_text(expected));
    // Three reads with base repeated: the answer must not come from a shortcut that skips a read,
    // even when both lists are empty.
    EXPECT_EQ(asked, (std::vector<std::string>{"base", "later", "base"}));
  }
}

// A commit to the file while the sessions are read may make the base session's two reads
// disagree: the comparison is then made again from both lists held at once.
TEST_F(DiffSessionsTest, ACommitBetweenTheReadsMakesTheComparisonAgain) {
  using Lines = std::vector<IssueLine>;
  // The two states of the base session give different reports against compare. Before the commit
  // k.one persists and k.three is new; after it k.three persists and k.one is new. A report built
  // from the outdated state would show.
  const Lines before{line("https://a.test/", "k.one"), line("https://a.test/", "k.two")};
  const Lines after{line("https://a.test/", "k.three"), line("https://a.test/z", "k.two")};
  const Lines compare{line("https://a.test/", "k.one"), line("https://a.test/", "k.three")};
  struct Case {
    const char* name;
    std::size_t commit_at;  // the read before which another connection commits; 0: none
    std::vector<std::string> asked;
    bool own_connection = false;  // the commit is made on the comparison's own connection
  };
  // A commit ahead of read 2 or 3 must lead to five reads: the three of the first attempt, then
  // base and later once more. The last case expects the same when the commit comes from the
  // comparison's own connection.
  const Case cases[] = {
      {"no_commit", 0, {"base", "later", "base"}},
      {"before_the_compare_read", 2, {"base", "later", "base", "base", "later"}},
      {"before_the_second_base_read", 3, {"base", "later", "base", "base", "later"}},
      {"on_the_same_connection", 3, {"base", "later", "base", "base", "later"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    auto collect = [&](const CrawlDatabase&, std::string_view session) -> DbResult<Lines> {
      asked.emplace_back(session);
      // The name has already been added, so the size is the number of the current read, counted
      // from 1. It equals commit_at once per case, which leaves the repeated comparison
      // undisturbed.
      if (asked.size() == c.commit_at) {
        // The database is shared by the cases of this test, so the case name keeps the table names
        // distinct; a second CREATE TABLE of the same name would fail.
        const std::string table = std::string("elsewhere_") + c.name;
        if (c.own_connection) {
          db().with_connection([&](platform::SqliteConnection& conn) {
            ASSERT_TRUE(conn.execute("CREATE TABLE " + table + " (n INTEGER)"));
            ASSERT_TRUE(conn.execute("INSERT INTO " + table + " VALUES (1)"));
          });
        } else {
          exec("CREATE TABLE " + table + " (n INTEGER)");
        }
      }
      if (session != "base") return compare;
      // What a base session changed by that commit reads.
      return c.commit_at != 0 && asked.size() >= c.commit_at ? after : before;
    };
    auto r = diff_sessions(db(), "base", "later", collect);
    ASSERT_TRUE(r) << r.error().display();
    // After a commit the expected report rests on the new base lines alone, so nothing of the
    // first base read may remain in the answer.
    DiffReport expected = compute_issue_diff(c.commit_at == 0 ? before : after, compare);
    expected.base_session = "base";
    expected.compare_session = "later";
    EXPECT_EQ(report_text(*r), report_text(expected));
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::storage::testing
