/*
 * Tests the storage of crawl sessions: their ids, their rows, the delete with what it takes along,
 * the vacuum, and the calls that open and close the storage of a crawl. The database tests run on
 * the DbTest fixture, so each one starts with a new file of its own. Library calls go through
 * db(), while exec and the scalar helpers use a second connection to the same file and so see only
 * what was committed. fill_session gives the delete and vacuum tests a session with rows in the
 * related tables.
 */
#include "seo_analyzer/storage/sessions.hpp"

#include <gtest/gtest.h>

#include "platform/time.hpp"
#include "seo_analyzer/storage/jobs.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/storage_helpers.hpp"
#include "seo_analyzer/storage/vectors.hpp"

namespace corvane::seo_analyzer::storage::testing {
namespace {

using SessionTest = DbTest;

TEST(SessionId, SecondsHyphenAndSixHexDigits) {
  // The clock is read on both sides of the two calls, so the seconds in each id can be bounded
  // without knowing the exact moment it was made.
  const auto before = platform::unix_seconds_now();
  const std::string a = new_session_id();
  const std::string b = new_session_id();
  const auto after = platform::unix_seconds_now();
  for (const auto& id : {a, b}) {
    SCOPED_TRACE(id);
    const auto dash = id.find('-');
    // Fatal, since with npos the first substr would take the whole id as the seconds and dash + 1
    // would wrap to 0.
    ASSERT_NE(dash, std::string::npos);
    const auto secs = std::stoll(id.substr(0, dash));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    EXPECT_EQ(id.substr(0, dash), std::to_string(secs));  // no leading zeros
    const std::string tail = id.substr(dash + 1);
    ASSERT_EQ(tail.size(), 6u);
    EXPECT_EQ(tail.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Ten digits of seconds, the hyphen and six hex digits make 17; this holds for Unix times from
  // 1000000000 to 9999999999.
  EXPECT_EQ(a.size(), 17u);
  EXPECT_NE(a, b);  // one chance in 16.7 million of a false failure
}

TEST_F(SessionTest, InsertLoadFinishAndList) {
  auto row = new_crawl_session_row("100-aaaaaa", "https://a.test/", "26.11.18", R"({"max_pages":null})");
  EXPECT_FALSE(row.id);
  EXPECT_FALSE(row.end_time);
  EXPECT_EQ(row.total_pages, 0);
  EXPECT_TRUE(platform::parse_rfc3339(row.start_time));
  // RFC 3339 also allows Z for UTC, so parsing alone would not pin the written offset.
  EXPECT_NE(row.start_time.find("+00:00"), std::string::npos);

  auto id = insert_crawl_session(db(), row);
  ASSERT_TRUE(id) << id.error().display();
  auto loaded = load_crawl_session(db(), "100-aaaaaa");
  // Two layers are checked: the outer result tells whether the query worked, the inner optional
  // whether a row was found.
  ASSERT_TRUE(loaded && *loaded);
  // The id is known only after the insert, so it is copied into the local row before the two rows
  // are compared as a whole.
  row.id = *id;
  EXPECT_EQ(**loaded, row);

  ASSERT_TRUE(finish_crawl_session(db(), "100-aaaaaa", "2026-01-01T00:00:09+00:00", 42));
  ASSERT_TRUE(finish_crawl_session(db(), "no-such-session", "2026-01-01T00:00:09+00:00", 1));  // changes nothing
  loaded = load_crawl_session(db(), "100-aaaaaa");
  EXPECT_EQ((*loaded)->end_time, std::optional<std::string>("2026-01-01T00:00:09+00:00"));
  EXPECT_EQ((*loaded)->total_pages, 42);

  // An unknown session is a successful load with an empty optional, not an error.
  auto missing = load_crawl_session(db(), "no-such-session");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // The row still names a session that is already stored, so this insert has to break a constraint
  // and be told apart from other errors.
  auto dup = insert_crawl_session(db(), row);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is_constraint());
}

TEST_F(SessionTest, ListIsLatestStartFirst) {
  EXPECT_TRUE(list_crawl_sessions(db())->empty());
  // The times are chosen so that neither the insertion order s0, s1, s2 nor its reverse gives the
  // expected s1, s0, s2.
  const char* starts[] = {"2026-01-02T00:00:00+00:00", "2026-01-03T00:00:00+00:00", "2026-01-01T00:00:00+00:00"};
  for (int i = 0; i < 3; ++i) {
    auto row = new_crawl_session_row("s" + std::to_string(i), "https://a.test/", "26.11.18", "{}");
    row.start_time = starts[i];
    ASSERT_TRUE(insert_crawl_session(db(), row));
  }
  auto list = list_crawl_sessions(db());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].crawl_session_id, "s1");
  EXPECT_EQ((*list)[1].crawl_session_id, "s0");
  EXPECT_EQ((*list)[2].crawl_session_id, "s2");
}

TEST_F(SessionTest, RowThatDoesNotFitFailsTheList) {
  ASSERT_TRUE(insert_crawl_session(db(), new_crawl_session_row("s", "https://a.test/", "26.11.18", "{}")));
  // 4294967296 is one more than the largest unsigned 32-bit value, but SQLite stores it, as its
  // integers have 64 bits. The load must report the column instead of wrapping the count to 0.
  exec("UPDATE crawl_metadata SET total_pages = 4294967296");
  auto list = list_crawl_sessions(db());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, DbError::Kind::conversion);
  EXPECT_EQ(list.error().column, 5);
}

TEST(CrawlSettingsJson, SummaryKeysInByteOrder) {
  struct Case {
    const char* name;
    CrawlStorageSettings settings;
    const char* json;
  };
  // max_pages stays unset here and must be written as null, not left out.
  CrawlStorageSettings unlimited;
  unlimited.concurrent_requests = 5;
  unlimited.rate_limit = std::chrono::milliseconds(1500);
  CrawlStorageSettings single_page;
  single_page.max_pages = 1;
  single_page.disable_external_links = true;
  single_page.concurrent_requests = 1;
  // One nanosecond short of 3 ms: cutting off gives 2, where rounding would give 3.
  single_page.rate_limit = std::chrono::nanoseconds(2'999'999);  // remainder dropped
  const Case cases[] = {
      {"no_limit", unlimited,
       R"({"concurrent_requests":5,"disable_external_links":false,"max_pages":null,"rate_limit_ms":1500})"},
      {"single_page", single_page,
       R"({"concurrent_requests":1,"disable_external_links":true,"max_pages":1,"rate_limit_ms":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crawl_settings_json(c.settings), c.json);
  }
}

// One session with a page, two outputs, a vector, a segment, a snippet row and a job,
// beside an `other` session with a page of its own.
void fill_session(const CrawlDatabase& db, const std::string& session) {
  // A failed ASSERT in this function ends only the function, not the calling test, which would go
  // on with a partly filled session.
  ASSERT_TRUE(insert_crawl_session(db, new_crawl_session_row(session, "https://a.test/", "26.11.18", "{}")));
  auto page_id = insert_page(db, build_page_row("https://a.test/" + session, "<html>", {}, {}, 200, "{}", "26.11.18",
                                                {}, "[]", {}),
                             session);
  ASSERT_TRUE(page_id);
  ASSERT_TRUE(insert_analyzer_output(db, new_analyzer_output(*page_id, "warnings", nlohmann::json::array())));
  ASSERT_TRUE(insert_analyzer_output(db, new_analyzer_output(*page_id, "complete_analysis", {{"url", "x"}})));
  // The session name is part of the URL because a later vector for the same URL replaces the
  // earlier one. With a shared URL, filling "other" would remove the vector row of "gone" that the
  // delete test counts.
  ASSERT_TRUE(insert_page_vector(db, new_page_vector("https://a.test/" + session, "T", {0.5f}, 3, {}, {}, session)));
  ASSERT_TRUE(insert_segment(db, "blog", "/blog/", session));
  SerpAnalysisResult serp;
  serp.url = "https://a.test/";
  serp.timestamp = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(insert_serp_analysis(db, session, serp, "google"));
  ASSERT_TRUE(insert_job(db, "job-" + session, "https://a.test/"));
  // The job is created without a session and linked afterwards; the count by session_id relies on
  // this link.
  ASSERT_TRUE(set_job_session(db, "job-" + session, session));
}

// Both sessions are filled alike, so a delete that lost its session condition would show as
// missing rows of the other one.
TEST_F(SessionTest, DeleteRemovesOutputsPagesAndRowOnly) {
  fill_session(db(), "gone");
  fill_session(db(), "other");
  ASSERT_TRUE(delete_crawl_session(db(), "gone"));
  EXPECT_FALSE(*load_crawl_session(db(), "gone"));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM pages WHERE crawl_session_id = 'gone'"), 0);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM analyzer_outputs"), 2);  // the other session's two
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM analyzer_outputs o JOIN pages p ON p.id = o.page_id "
                       "WHERE p.crawl_session_id = 'other'"),
            2);
  // Vectors, segments, snippet rows and jobs are kept by design.
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM page_vectors WHERE crawl_session_id = 'gone'"), 1);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM segments WHERE crawl_session_id = 'gone'"), 1);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM serp_analysis WHERE session_id = 'gone'"), 1);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM jobs WHERE session_id = 'gone'"), 1);
  EXPECT_TRUE(*load_crawl_session(db(), "other"));
  EXPECT_EQ(load_session_pages(db(), "other")->size(), 1u);
  // Deleting a session that does not exist succeeds, as removing no rows is not an error.
  EXPECT_TRUE(delete_crawl_session(db(), "no-such-session"));
}

TEST_F(SessionTest, FailedDeleteLeavesTheSessionWhole) {
  fill_session(db(), "s");
  // The last of the three deletes fails; the first two must not stay done.
  exec("CREATE TRIGGER keep_sessions BEFORE DELETE ON crawl_metadata BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // RAISE(ABORT) undoes only the statement that failed. The page and its outputs are still there
  // afterwards only if all the deletes share one transaction that is rolled back.
  auto r = delete_crawl_session(db(), "s");
  ASSERT_FALSE(r);
  // Finding the trigger's own text shows that the delete failed for the intended reason.
  EXPECT_NE(r.error().display().find("kept"), std::string::npos) << r.error().display();
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM pages WHERE crawl_session_id = 's'"), 1);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM analyzer_outputs"), 2);
  EXPECT_TRUE(*load_crawl_session(db(), "s"));
  // The handle is usable afterwards (no transaction left open).
  exec("DROP TRIGGER keep_sessions");
  EXPECT_TRUE(delete_crawl_session(db(), "s"));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM pages"), 0);
}

TEST_F(SessionTest, VacuumReturnsFreedPages) {
  fill_session(db(), "s");
  // Large page bodies make sure that the delete leaves whole database pages unused.
  const std::string big(200'000, 'x');
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(insert_page(db(), build_page_row("https://a.test/big" + std::to_string(i), big, {}, {}, 200, "{}",
                                                 "26.11.18", {}, {}, {}),
                            std::string("s")));
  }
  ASSERT_TRUE(delete_crawl_session(db(), "s"));
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // Proves that there is something to reclaim; without it the 0 after the vacuum would show
  // nothing.
  EXPECT_GT(scalar_int("PRAGMA freelist_count"), 0);
  ASSERT_TRUE(vacuum_database(db()));
  EXPECT_EQ(scalar_int("PRAGMA freelist_count"), 0);
}

TEST_F(SessionTest, InitFillsSlotsStoresSegmentsAndFinalizeRecordsTheEnd) {
  CrawlStorageSettings settings;
  settings.concurrent_requests = 4;
  settings.max_pages = 10;
  settings.segment_rules = {{"blog", "/blog/"}, {"docs", "/docs/"}};
  DatabaseSlot db_slot;
  SessionSlot session_slot;
  // The slots get their own handle on the fixture's file, so db() can read back what init wrote
  // through the other one.
  ASSERT_TRUE(init_crawl_storage(settings, "https://start.test/", db_path(), db_slot, session_slot));
  ASSERT_TRUE(db_slot.value);
  ASSERT_TRUE(session_slot.value);
  const std::string session = *session_slot.value;
  auto row = load_crawl_session(db(), session);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->start_url, "https://start.test/");
  EXPECT_EQ((*row)->app_version, "26.11.18");
  EXPECT_EQ((*row)->crawl_config, crawl_settings_json(settings));
  EXPECT_FALSE((*row)->end_time);
  // The inner query sorts by id, so group_concat joins the rules in the order they were stored,
  // which must be the order in the settings.
  EXPECT_EQ(scalar_text("SELECT group_concat(name || '=' || rule, ',') FROM (SELECT * FROM segments WHERE "
                        "crawl_session_id = '" + session + "' ORDER BY id)"),
            std::optional<std::string>("blog=/blog/,docs=/docs/"));

  // The page count comes from a callback, so the 7 must travel from here into total_pages.
  ASSERT_TRUE(finalize_crawl_storage(db_slot, session_slot, [] { return std::size_t{7}; }));
  row = load_crawl_session(db(), session);
  EXPECT_EQ((*row)->total_pages, 7);
  ASSERT_TRUE((*row)->end_time);
  EXPECT_TRUE(platform::parse_rfc3339(*(*row)->end_time));
}

TEST_F(SessionTest, FailedInitLeavesSlotsEmptyAndFinalizeWithoutDatabaseSucceeds) {
  DatabaseSlot db_slot;
  SessionSlot session_slot;
  // SQLite creates a missing file but not a missing directory, so this path cannot be opened.
  auto r = init_crawl_storage({}, "https://start.test/", dir_.path() / "missing" / "x.db", db_slot, session_slot);
  ASSERT_FALSE(r);
  EXPECT_FALSE(db_slot.value);
  EXPECT_FALSE(session_slot.value);
  // With no database in the slot there is nowhere to store a count, so finalize must succeed
  // without calling the callback.
  bool counted = false;
  EXPECT_TRUE(finalize_crawl_storage(db_slot, session_slot, [&] {
    counted = true;
    return std::size_t{1};
  }));
  EXPECT_FALSE(counted);
}

}  // namespace
}  // namespace corvane::seo_analyzer::storage::testing
