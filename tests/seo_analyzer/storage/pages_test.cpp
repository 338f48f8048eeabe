/*
 * Stores crawled pages and their analyzer outputs in a test database, reads them back and compares
 * whole rows, counts and errors. A page row is built first and inserted under a session. The id
 * that comes back then links the outputs to the page and completes the local copy for comparison.
 * Refusals are provoked through foreign keys, SQL triggers or a value edited in by plain SQL, and
 * the tables are counted afterwards to show what stayed. The last test does the same from several
 * threads at once and reads their results only once they have finished.
 */
#include "seo_analyzer/storage/pages.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/time.hpp"
#include "seo_analyzer/storage/jobs.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "seo_analyzer/storage/storage_helpers.hpp"

namespace corvane::seo_analyzer::storage::testing {
namespace {

// Fixture with two sessions, "s1" and "s2", in place before the test body runs. A page naming a
// session that has no row is refused by the foreign key, so the tests can use these two names
// freely and any other name to provoke that refusal.
class PageTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The base set-up has to come first, since the database is used here. A failed insert is fatal
    // in SetUp, so the test body is then skipped rather than run without its sessions.
    for (const char* s : {"s1", "s2"}) {
      ASSERT_TRUE(insert_crawl_session(db(), new_crawl_session_row(s, "https://a.test/", "26.11.18", "{}")));
    }
  }
  // By default the page counts as analyzed: a status other than 0 and a link list that is present,
  // even if empty. Pass status 0 or std::nullopt for the links to get one that does not count.
  static StoredPage page(const std::string& url, std::int32_t status = 200,
                         std::optional<std::string> links = std::string("[]")) {
    return build_page_row(url, "<html></html>", {}, {{"content-type", "text/html"}}, status,
                          R"({"concurrent_requests":2,"disable_external_links":false})", "26.11.18", {}, links, {});
  }
};

TEST(BuildPageRow, HeadersAsCompactJsonAndTimestampNow) {
  auto p = build_page_row("https://a.test/", "body", {}, {{"b", "2"}, {"a", "1\"q"}}, 301, "{}", "26.11.18",
                          "https://a.test/next", "[\"x\"]", "blog");
  EXPECT_FALSE(p.id);
  EXPECT_EQ(p.request_headers, "{}");
  // Names come out sorted, so "a" precedes "b" although "b" was given first, and the quote inside
  // the value is escaped.
  EXPECT_EQ(p.response_headers, R"({"a":"1\"q","b":"2"})");
  EXPECT_TRUE(platform::parse_rfc3339(p.crawl_timestamp));
  EXPECT_EQ(p.status_code, 301);
  EXPECT_EQ(p.redirected_to, std::optional<std::string>("https://a.test/next"));
  // The text is what the parsed value dumps to, escapes and non-ASCII included.
  const std::map<std::string, std::string> odd{{"set-cookie", "a=\"1\"; b\\c\t\x01\x7f"}, {"x-name", "caf\xC3\xA9 / \xE2\x82\xAC"}, {"", ""}};
  // The expected text comes from the JSON library itself. The sample covers quotes, a backslash, a
  // tab, control bytes, two- and three-byte UTF-8 and an empty header name.
  nlohmann::json expected = nlohmann::json::object();
  for (const auto& [name, value] : odd) expected[name] = value;
  EXPECT_EQ(build_page_row("https://a.test/", "", odd, {}, 200, "{}", "26.11.18", {}, {}, {}).request_headers,
            expected.dump());
  // A header value that is not UTF-8 cannot be written as JSON: empty text, no failure.
  auto bad = build_page_row("https://a.test/", "", {{"x", "\xff"}}, {}, 200, "{}", "26.11.18", {}, {}, {});
  EXPECT_EQ(bad.request_headers, "");
}

TEST_F(PageTest, RoundTripBySessionAndByUrl) {
  auto first = page("https://a.test/one");
  // The page inserted first gets the later timestamp (second 2 against second 1), so a load in
  // insertion or id order would fail the comparison below.
  first.crawl_timestamp = "2026-01-01T00:00:02+00:00";
  first.redirected_to = "https://a.test/two";
  first.segment_name = "blog";
  auto second = page("https://a.test/two");
  second.crawl_timestamp = "2026-01-01T00:00:01+00:00";
  auto id1 = insert_page(db(), first, std::string("s1"));
  auto id2 = insert_page(db(), second, std::string("s1"));
  ASSERT_TRUE(id1 && id2);
  // The same URL under another session, and then a page with no session at all: neither may show
  // up in the pages of "s1".
  ASSERT_TRUE(insert_page(db(), page("https://a.test/one"), std::string("s2")));
  ASSERT_TRUE(insert_page(db(), page("https://a.test/none"), std::nullopt));

  auto pages = load_session_pages(db(), "s1");
  ASSERT_TRUE(pages) << pages.error().display();
  ASSERT_EQ(pages->size(), 2u);
  // The local rows were built without ids, and equality covers the id, so the returned ones are
  // filled in before comparing.
  second.id = *id2;
  first.id = *id1;
  EXPECT_EQ((*pages)[0], second);  // oldest crawl_timestamp first
  EXPECT_EQ((*pages)[1], first);

  auto by_url = load_page_by_url(db(), "https://a.test/one", "s1");
  // Two layers are checked here: the outer result says whether the query worked, the inner
  // optional whether a page was found.
  ASSERT_TRUE(by_url && *by_url);
  EXPECT_EQ(**by_url, first);
  struct Miss {
    const char* name;
    const char* url;
    const char* session;
  };
  // URLs match byte for byte and only within the given session. A miss is a successful query with
  // an empty optional, not an error.
  const Miss misses[] = {{"trailing_slash", "https://a.test/one/", "s1"},
                         {"letter_case", "https://a.test/ONE", "s1"},
                         {"other_session", "https://a.test/two", "s2"},
                         {"no_session", "https://a.test/none", "s1"}};
  for (const auto& m : misses) {
    SCOPED_TRACE(m.name);
    auto r = load_page_by_url(db(), m.url, m.session);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM pages WHERE crawl_session_id IS NULL"), 1);
  EXPECT_TRUE(load_session_pages(db(), "no-such-session")->empty());
}

TEST_F(PageTest, UnknownSessionFailsWithForeignKeyError) {
  // Depends on foreign keys being enforced on this connection, which SQLite by default leaves off
  // until asked.
  auto r = insert_page(db(), page("https://a.test/"), std::string("nope"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_constraint());
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM pages"), 0);
}

TEST_F(PageTest, UnreadableStoredRowFailsTheWholeLoad) {
  ASSERT_TRUE(insert_page(db(), page("https://a.test/a"), std::string("s1")));
  ASSERT_TRUE(insert_page(db(), page("https://a.test/b"), std::string("s1")));
  // 4294967296 is 2^32, one more than 32 bits can hold. SQLite stores it without complaint, so the
  // failure appears only when the row is read into the 32-bit status field.
  exec("UPDATE pages SET status_code = 4294967296 WHERE url = 'https://a.test/b'");
  auto pages = load_session_pages(db(), "s1");
  // The good row for /a is not returned alone; callers get all the session's pages or an error.
  // Column 5 is status_code, counting from id as 0.
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().kind, DbError::Kind::conversion);
  EXPECT_EQ(pages.error().column, 5);
}

TEST_F(PageTest, AnalyzedPagesNeedStatusAndLinks) {
  // One page lacks a status and the other lacks links, so both must be present to count. The page
  // added afterwards has "[]" as its links and does count: an empty list differs from none.
  ASSERT_TRUE(insert_page(db(), page("https://a.test/robots-blocked", 0), std::string("s1")));
  ASSERT_TRUE(insert_page(db(), page("https://a.test/no-links", 200, std::nullopt), std::string("s1")));
  EXPECT_EQ(*count_analyzed_pages(db(), "s1"), 0);
  ASSERT_TRUE(insert_page(db(), page("https://a.test/ok"), std::string("s1")));
  EXPECT_EQ(*count_analyzed_pages(db(), "s1"), 1);
  EXPECT_EQ(*count_analyzed_pages(db(), "s2"), 0);
}

TEST_F(PageTest, OutputsRoundTripInNameOrderAndUpdateInPlace) {
  auto page_id = insert_page(db(), page("https://a.test/"), std::string("s1"));
  ASSERT_TRUE(page_id);
  // Object members come out in key order, compact.
  auto warnings = new_analyzer_output(*page_id, "warnings", nlohmann::json::array({{{"z", 1}, {"a", "b"}}}));
  EXPECT_EQ(warnings.output_data, R"([{"a":"b","z":1}])");
  EXPECT_TRUE(platform::parse_rfc3339(warnings.created_at));
  auto complete = new_analyzer_output(*page_id, "complete_analysis", {{"url", "https://a.test/"}});
  // Inserted with "warnings" first, so its id is the lower one. The load below still puts
  // "complete_analysis" first, because rows are ordered by analyzer name.
  auto wid = insert_analyzer_output(db(), warnings);
  auto cid = insert_analyzer_output(db(), complete);
  ASSERT_TRUE(wid && cid);
  warnings.id = *wid;
  complete.id = *cid;

  auto rows = load_analyzer_outputs(db(), *page_id);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<AnalyzerOutputRow>{complete, warnings}));

  // The result is the number of rows changed. An id that matches nothing gives 0 and is no error.
  EXPECT_EQ(*update_analyzer_output(db(), *wid, "[]"), 1);
  EXPECT_EQ(*update_analyzer_output(db(), 9999, "[]"), 0);
  rows = load_analyzer_outputs(db(), *page_id);
  warnings.output_data = "[]";
  EXPECT_EQ((*rows)[1], warnings);  // name and created_at unchanged

  // Adding an output to a page that does not exist breaks the foreign key, while loading the
  // outputs of such a page simply gives an empty list.
  auto orphan = insert_analyzer_output(db(), new_analyzer_output(9999, "warnings", nlohmann::json::array()));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().is_constraint());
  EXPECT_TRUE(load_analyzer_outputs(db(), 9999)->empty());
}

TEST_F(PageTest, OutputsGoWithTheirPage) {
  auto page_id = insert_page(db(), page("https://a.test/"), std::string("s1"));
  ASSERT_TRUE(insert_analyzer_output(db(), new_analyzer_output(*page_id, "warnings", nlohmann::json::array())));
  // Only the page is deleted here, so the outputs can go only through the foreign key's cascade.
  ASSERT_TRUE(db().with_connection([&](platform::SqliteConnection& c) {
    auto st = c.prepare("DELETE FROM pages WHERE id = ?1");
    return st && st->bind_int64(1, *page_id) && st->run();
  }));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM analyzer_outputs"), 0);  // ON DELETE CASCADE
}

TEST_F(PageTest, JobStatusCountsTheJobsSession) {
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(insert_page(db(), page("https://a.test/" + std::to_string(i)), std::string("s1")));
  }
  // This thirteenth page has status 0 and is left out, which is why the expected count is 12.
  ASSERT_TRUE(insert_page(db(), page("https://a.test/robots", 0), std::string("s1")));
  ASSERT_TRUE(insert_job(db(), "with-session", "https://a.test/"));
  ASSERT_TRUE(set_job_session(db(), "with-session", "s1"));
  ASSERT_TRUE(insert_job(db(), "without-session", "https://a.test/"));
  struct Case {
    const char* name;
    const char* job;
    JobStatus expected;
  };
  // A job that does not exist reads the same as one that has no session yet, so callers cannot
  // tell the two apart from this status.
  const Case cases[] = {
      {"session_with_pages", "with-session", {std::string("s1"), 12}},
      {"no_session_yet", "without-session", {std::nullopt, 0}},
      {"unknown_job", "nope", {std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_job_status_blocking(db(), c.job), c.expected);
  }
}

// A page and its outputs go in with one commit; an output SQLite refuses is reported
// and the page and the other outputs stay; a page SQLite refuses stores nothing.
TEST_F(PageTest, PageWithOutputsInOneTransaction) {
  // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction open,
  // which lets the page and the remaining outputs still be committed.
  exec("CREATE TRIGGER refuse_warnings BEFORE INSERT ON analyzer_outputs WHEN NEW.analyzer_name = 'warnings' "
       "BEGIN SELECT RAISE(ABORT, 'warnings refused'); END");
  // The page id is 0 because the page has none before it is stored; the call puts the real one
  // into the stored rows.
  std::vector<AnalyzerOutputRow> outputs{new_analyzer_output(0, "complete_analysis", {{"title", "T"}}),
                                         new_analyzer_output(0, "warnings", nlohmann::json::array()),
                                         new_analyzer_output(0, "field_vitals", {{"lcp", 1.5}})};
  auto stored = insert_page_with_outputs(db(), page("https://a.test/one"), std::string("s1"), outputs);
  ASSERT_TRUE(stored) << stored.error().display();
  // There is one slot for each output, in the order given, and it is empty when that output was
  // stored. Here only slot 1, the warnings, holds an error.
  ASSERT_EQ(stored->output_errors.size(), 3u);
  EXPECT_FALSE(stored->output_errors[0]);
  ASSERT_TRUE(stored->output_errors[1]);
  EXPECT_NE(stored->output_errors[1]->display().find("warnings refused"), std::string::npos);
  EXPECT_FALSE(stored->output_errors[2]);
  auto rows = load_analyzer_outputs(db(), stored->page_id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].analyzer_name, "complete_analysis");
  EXPECT_EQ((*rows)[0].output_data, R"({"title":"T"})");
  // The ids of stored outputs are written back into the caller's rows.
  EXPECT_EQ((*rows)[0].id, outputs[0].id);
  EXPECT_EQ((*rows)[1].analyzer_name, "field_vitals");
  EXPECT_EQ((*rows)[1].page_id, stored->page_id);

  // A session without a session row: the page is refused, and none of its outputs stay.
  auto refused = insert_page_with_outputs(db(), page("https://a.test/two"), std::string("no-such-session"), outputs);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_constraint());
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM pages"), 1);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM analyzer_outputs"), 2);
  // A transaction left open after the refusal would take in whatever is run next on this
  // connection.
  EXPECT_FALSE(db().with_connection([](platform::SqliteConnection& c) { return c.in_transaction(); }));
}

// Stores from many threads at once share commits; each caller still gets its own page's
// outcome: a refused page (no session row) costs only itself, a refused output only that
// row, and every other page goes in with its outputs under its own id.
TEST_F(PageTest, ConcurrentStoresShareCommitsAndKeepTheirOwnOutcomes) {
  // The trigger compares JSON text, so the quotes belong to the value: the string refuse is stored
  // as "refuse" with its quotes.
  exec("CREATE TRIGGER refuse_marked BEFORE INSERT ON analyzer_outputs WHEN NEW.output_data = '\"refuse\"' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  constexpr int kThreads = 8;
  constexpr int kPagesPerThread = 30;
  struct Outcome {
    bool stored = false;
    bool foreign_key_error = false;
    bool output_refused = false;
    std::int64_t page_id = 0;
  };
  // Sized in full before any thread starts. A thread writes only to its own row, so no lock is
  // needed and nothing is reallocated under another thread.
  std::vector<std::vector<Outcome>> outcomes(kThreads, std::vector<Outcome>(kPagesPerThread));
  {
    // The enclosing block matters: std::jthread joins when destroyed, so all stores are over at
    // the closing brace, before the outcomes are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, because the loop goes on changing it while the
      // thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPagesPerThread; ++i) {
          // True for i = 3, 10, 17 and 24, so 4 of a thread's 30 pages are refused and 26 are
          // stored, 208 over the 8 threads.
          const bool bad_session = i % 7 == 3;
          const bool bad_output = i % 5 == 1;
          std::vector<AnalyzerOutputRow> outputs{
              new_analyzer_output(0, "complete_analysis", std::to_string(t) + "/" + std::to_string(i)),
              new_analyzer_output(0, "warnings", bad_output ? nlohmann::json("refuse") : nlohmann::json::array())};
          auto stored = insert_page_with_outputs(
              db(), page("https://a.test/" + std::to_string(t) + "/" + std::to_string(i)),
              std::string(bad_session ? "missing" : "s1"), outputs);
          Outcome& o = outcomes[t][i];
          if (!stored) {
            o.foreign_key_error = stored.error().is_constraint();
            continue;
          }
          o.stored = true;
          o.page_id = stored->page_id;
          // Slot 1 is the warnings output, the second in the list above.
          o.output_refused = stored->output_errors.at(1).has_value();
        }
      });
    }
  }
  int stored = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPagesPerThread; ++i) {
      SCOPED_TRACE(std::to_string(t) + "/" + std::to_string(i));
      const Outcome& o = outcomes[t][i];
      const bool bad_session = i % 7 == 3;
      EXPECT_EQ(o.stored, !bad_session);
      EXPECT_EQ(o.foreign_key_error, bad_session);
      if (!o.stored) continue;
      ++stored;
      EXPECT_EQ(o.output_refused, i % 5 == 1);
      // The page under this id is this caller's page, with this caller's analysis.
      EXPECT_EQ(scalar_text("SELECT url FROM pages WHERE id = " + std::to_string(o.page_id)),
                std::optional<std::string>("https://a.test/" + std::to_string(t) + "/" + std::to_string(i)));
      // The analysis was a plain JSON string, so the stored text has quotes around it, such as
      // "0/4" for thread 0 and page 4.
      EXPECT_EQ(scalar_text("SELECT output_data FROM analyzer_outputs WHERE analyzer_name = 'complete_analysis' AND "
                            "page_id = " + std::to_string(o.page_id)),
                std::optional<std::string>("\"" + std::to_string(t) + "/" + std::to_string(i) + "\""));
    }
  }
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM pages"), stored);
  // Subtracting 6 for each thread is right only while no refused output falls on a refused page.
  // The first i to meet both conditions is 31, past the last page at 29, so 208 - 48 = 160
  // warnings remain. Raising kPagesPerThread changes this sum.
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM analyzer_outputs WHERE analyzer_name = 'warnings'"),
            scalar_int("SELECT COUNT(*) FROM pages") - kThreads * 6);  // refused at i = 1, 6, 11, 16, 21, 26
}

}  // namespace
}  // namespace corvane::seo_analyzer::storage::testing
