// The hosted schema, pool and job records against a real PostgreSQL (one cluster for this
// program, a schema per test).
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/hosted/db.hpp"
#include "cli/hosted/observe.hpp"
#include "seo_analyzer/log.hpp"
#include "support/pg_cluster.hpp"

namespace corvane::cli::hosted {
namespace {

using namespace std::chrono_literals;
using platform::PgParam;
using platform::PgPool;

// Runs the hosted database layer against a live PostgreSQL, from schema migration through job rows
// and read marks to background event records. Fixture tests connect a pool to a freshly named
// schema, and those that need tables call migrate() before touching them. Expected times come from
// utc(), so stored timestamps can be compared down to the microsecond. Constraints are checked by
// provoking the server's own errors, and background writes are joined before their rows or log
// lines are read. Two tests do without the fixture: one computes tags in memory, the other points
// at a port where no database is expected.
SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// SetUp connects but does not migrate, so a test can first lay down an older table or work with no
// tables at all.
class HostedDb : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_POSTGRES();
    schema_ = test::unique_schema_name();
    auto pool = connect_database(test::shared_postgres().url, schema_);
    ASSERT_TRUE(pool) << pool.error();
    pool_ = std::move(*pool);
  }

  // A failed ASSERT here leaves only this helper, not the calling test; the test goes on with its
  // next statement.
  void migrate() {
    auto r = migrate_schema(*pool_, kHostedSchema);
    ASSERT_TRUE(r) << r.error();
  }

  // Callers mostly use the returned connection as a temporary that ends with the statement, yet
  // read the result afterwards. That works only while a PgResult does not depend on the connection
  // that produced it.
  platform::PgConnection conn() {
    auto c = pool_->get();
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }

  // Hands the database error back instead of asserting, because several callers expect the insert
  // to fail and look at the constraint name or SQLSTATE.
  tl::expected<platform::PgResult, platform::PgError> insert_job(const char* id, std::int64_t account,
                                                               const char* state) {
    return conn().execute(
        "INSERT INTO jobs (job_id, account_id, client_id, start_url, max_pages, state) VALUES ($1, $2, 'c', "
        "'http://127.0.0.1/', 10, $3)",
        {PgParam::text(id), PgParam::bigint(account), PgParam::text(state)});
  }

  std::string schema_;
  std::optional<PgPool> pool_;
};

TEST_F(HostedDb, MigrationRunsTwiceAndUpgradesAnOlderJobsTable) {
  // A jobs table from before the usage columns, with a row in it.
  ASSERT_TRUE(conn().execute_script(
      "CREATE TABLE jobs (job_id text PRIMARY KEY, account_id bigint NOT NULL, client_id text NOT NULL, "
      "start_url text NOT NULL, max_pages integer NOT NULL, audit_profile text NOT NULL DEFAULT 'full', "
      "state text NOT NULL CHECK (state IN ('queued','running','finished','failed')), session_id text, error text, "
      "pages integer, attempts integer NOT NULL DEFAULT 0, usage_reported boolean NOT NULL DEFAULT false, "
      "created_at timestamptz NOT NULL DEFAULT now(), started_at timestamptz, heartbeat_at timestamptz, "
      "finished_at timestamptz);"
      "INSERT INTO jobs (job_id, account_id, client_id, start_url, max_pages, state) "
      "VALUES ('job-old', 1, 'c', 'http://127.0.0.1/', 5, 'finished')"));
  migrate();
  // The second run meets tables, columns and indexes that already exist and must still succeed, as
  // on any later start against the same database.
  migrate();

  // The old row was inserted without these columns, so the upgrade itself has to supply 0 attempts
  // and a null next attempt time.
  auto r = conn().execute("SELECT usage_attempts, usage_next_attempt_at IS NULL FROM jobs WHERE job_id = 'job-old'");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->row(0).int32(0), 0);
  EXPECT_TRUE(r->row(0).boolean(1));

  // tablename has PostgreSQL's type name, so the aggregate is cast to text[] before text_array
  // reads it. Filtering on the schema keeps the tables of other tests out.
  r = conn().execute("SELECT array_agg(tablename ORDER BY tablename)::text[] FROM pg_tables WHERE schemaname = $1",
                     {PgParam::text(schema_)});
  EXPECT_EQ(r->row(0).text_array(0),
            (std::vector<std::string>{"blocked_targets", "events", "forward_state", "jobs", "session_reads"}));
  r = conn().execute(
      "SELECT array_agg(indexname ORDER BY indexname)::text[] FROM pg_indexes WHERE schemaname = $1 AND "
      "indexname NOT LIKE '%_pkey'",
      {PgParam::text(schema_)});
  EXPECT_EQ(r->row(0).text_array(0), (std::vector<std::string>{"events_at", "events_kind_at", "jobs_one_active_per_account",
                                                                "jobs_queued_by_age", "jobs_running"}));

  // A failing batch leaves nothing behind.
  auto bad = migrate_schema(*pool_, "CREATE TABLE half_done (x integer); SELECT no_such_function()");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("no_such_function"), std::string::npos) << bad.error();
  // to_regclass gives NULL for an unknown table instead of raising an error, so absence can be
  // checked as a plain boolean. The CREATE TABLE itself was valid; it is gone because the later
  // statement failed.
  EXPECT_TRUE(conn().execute("SELECT to_regclass('half_done') IS NULL")->row(0).boolean(0));
}

TEST_F(HostedDb, ConcurrentMigrationsTakeTurnsUnderTheLock) {
  // Another start-up holds the lock: every migration waits for it, then all succeed.
  auto holder_pool = PgPool::create(test::shared_postgres().url);
  auto holder = holder_pool->get();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->begin());
  // A transaction-level advisory lock has no explicit unlock: it is held until this transaction
  // ends, which is the commit further down.
  ASSERT_TRUE(holder->execute("SELECT pg_advisory_xact_lock($1)", {PgParam::bigint(kMigrationLockKey)}));

  constexpr int kProcesses = 4;
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates under them. The initial text would show up in the final comparison if a thread
  // stored nothing.
  std::vector<std::string> results(kProcesses, "not done");
  std::vector<std::thread> starts;
  // The index is captured by value because the loop variable changes while the threads run. Errors
  // are stored as text and compared on the main thread after the joins.
  for (int i = 0; i < kProcesses; ++i)
    starts.emplace_back([&, i] {
      // Each its own pool and session, as separate processes would be.
      auto pool = connect_database(test::shared_postgres().url, schema_);
      if (!pool) {
        results[i] = pool.error();
        return;
      }
      auto r = migrate_schema(*pool, kHostedSchema);
      results[i] = r ? "ok" : r.error();
    });

  // Wait until all of them queue on the advisory lock (generous: a loaded machine).
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::int64_t waiting = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // pg_locks covers the whole cluster, so this counts waiters on any advisory lock, not just
    // this key. It relies on nothing else in the cluster queuing on one at the same time.
    waiting = holder_pool->get()
                  ->execute("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted")
                  ->row(0)
                  .int64(0);
    if (waiting >= kProcesses) break;
    std::this_thread::sleep_for(20ms);
  }
  // EXPECT rather than ASSERT: leaving the test here would destroy threads that are still
  // joinable, which terminates the program.
  EXPECT_GE(waiting, kProcesses);
  EXPECT_TRUE(holder->execute("SELECT to_regclass('jobs') IS NULL")->row(0).boolean(0));  // nobody got through
  // Ends the holder's transaction and with it the lock, letting the queued migrations proceed.
  // Joining before this point would wait forever.
  ASSERT_TRUE(holder->commit());
  for (auto& t : starts) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "ok");
  EXPECT_FALSE(conn().execute("SELECT to_regclass('jobs') IS NULL")->row(0).boolean(0));
}

TEST_F(HostedDb, OneActiveJobPerAccount) {
  migrate();
  ASSERT_TRUE(insert_job("job-a1", 1, "running"));
  // Both active states have to collide with the running job-a1. The error must name the index,
  // since a clash on the primary key would also be a unique violation.
  for (const char* state : {"queued", "running"}) {
    SCOPED_TRACE(state);
    auto second = insert_job("job-a2", 1, state);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is_unique_violation());
    EXPECT_EQ(second.error().constraint, "jobs_one_active_per_account");
  }
  EXPECT_TRUE(insert_job("job-b1", 2, "queued"));     // another account
  EXPECT_TRUE(insert_job("job-a0", 1, "finished"));   // inactive rows are not limited
  // Moving job-a1 to failed takes it out of the active set and frees the account's slot. The id
  // job-a2 is still unused because both earlier inserts were rejected.
  ASSERT_TRUE(conn().execute("UPDATE jobs SET state = 'failed' WHERE job_id = 'job-a1'"));
  EXPECT_TRUE(insert_job("job-a2", 1, "queued"));

  auto bad_state = insert_job("job-c1", 3, "paused");
  ASSERT_FALSE(bad_state);
  EXPECT_EQ(bad_state.error().sqlstate, "23514");  // check_violation
  EXPECT_EQ(bad_state.error().constraint, "jobs_state_check");

  // Account 1 now has job-a1 failed, job-a0 finished and job-a2 queued, so just one row qualifies.
  auto active = find_active_job(*pool_, 1);
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, "job-a2");
  ASSERT_TRUE(conn().execute("UPDATE jobs SET state = 'finished' WHERE account_id = 1"));
  // The outer dereference is for the query having worked, the inner nullopt for no active job. An
  // account with no rows at all gets the same answer as one whose jobs have ended.
  EXPECT_EQ(*find_active_job(*pool_, 1), std::nullopt);
  EXPECT_EQ(*find_active_job(*pool_, 99), std::nullopt);
}

TEST_F(HostedDb, JobRowsReadBackWithUtcTimes) {
  migrate();
  ASSERT_TRUE(conn().execute(
      "INSERT INTO jobs (job_id, account_id, client_id, start_url, max_pages, audit_profile, state, session_id, "
      "pages, attempts, started_at, heartbeat_at) VALUES ('job-0123456789ab', 9007199254740993, 'client-1', "
      "'http://127.0.0.1:8080/', 2000, 'quick', 'running', '1767225600-abcdef', 17, 2, $1, $2)",
      {PgParam::timestamptz(utc(2026, 1, 1, 0, 0, 0, 123)), PgParam::timestamptz(utc(2026, 1, 1, 0, 0, 30))}));
  auto r = conn().execute("SELECT " + std::string(kJobColumns) + ", created_at::text AS created_text FROM jobs");
  ASSERT_TRUE(r) << r.error().message;
  const HostedJob job = job_from_row(r->row(0));
  EXPECT_EQ(job.job_id, "job-0123456789ab");
  // This is 2^53 + 1, which a double cannot represent, so a detour through floating point would
  // change the id.
  EXPECT_EQ(job.account_id, 9007199254740993);
  EXPECT_EQ(job.client_id, "client-1");
  EXPECT_EQ(job.max_pages, 2000);
  EXPECT_EQ(job.audit_profile, "quick");
  EXPECT_EQ(job.state, "running");
  EXPECT_EQ(job.session_id, "1767225600-abcdef");
  EXPECT_EQ(job.error, std::nullopt);
  EXPECT_EQ(job.pages, 17);
  EXPECT_EQ(job.attempts, 2);
  EXPECT_FALSE(job.usage_reported);
  EXPECT_EQ(job.started_at, utc(2026, 1, 1, 0, 0, 0, 123));
  EXPECT_EQ(job.heartbeat_at, utc(2026, 1, 1, 0, 0, 30));
  EXPECT_EQ(job.finished_at, std::nullopt);
  // created_at was filled by the server's now(). The wide margin tolerates clock differences but
  // still catches a time read several hours off.
  EXPECT_LT(std::chrono::abs(job.created_at - std::chrono::system_clock::now()), 1h);
  const std::string created_text = r->row(0).text(r->row(0).column("created_text"));
  // timestamptz is rendered in the session's time zone, so the +00 suffix shows that the pool's
  // sessions run in UTC.
  EXPECT_EQ(created_text.substr(created_text.size() - 3), "+00") << created_text;
  // The tag joins the job id, the attempt number and the start time in microseconds since the
  // epoch: 1767225600 s plus 123 us gives 1767225600000123.
  EXPECT_EQ(attempt_tag(job), "job-0123456789ab-a2-1767225600000123");

  // Columns found by name, in any order, extra ones ignored; a missing one is a bug.
  r = conn().execute("SELECT finished_at, heartbeat_at, started_at, created_at, usage_reported, attempts, pages, "
                     "error, session_id, state, audit_profile, max_pages, start_url, client_id, account_id, job_id, "
                     "usage_attempts FROM jobs");
  EXPECT_EQ(job_from_row(r->row(0)), job);
  r = conn().execute("SELECT job_id, account_id FROM jobs");
  EXPECT_THROW(job_from_row(r->row(0)), platform::PgTypeError);
}

TEST(AttemptTag, WithoutStartTime) {
  HostedJob job;
  job.job_id = "job-0123456789ab";
  job.attempts = 2;
  // With no start time the last part becomes 0, so the tag keeps its three-part shape.
  EXPECT_EQ(attempt_tag(job), "job-0123456789ab-a2-0");
  job.started_at = utc(1970, 1, 1, 0, 0, 1, 5);
  // One second and 5 us after the epoch is 1000000 + 5 = 1000005.
  EXPECT_EQ(attempt_tag(job), "job-0123456789ab-a2-1000005");
}

TEST_F(HostedDb, ReadMarksKeepTheLastRowPerSession) {
  auto r = conn().execute(
      "SELECT * FROM (VALUES ('s1', $1::timestamptz), ('s2', $2::timestamptz), ('s1', $2::timestamptz)) AS v",
      {PgParam::timestamptz(utc(2026, 5, 1, 8, 0, 0)), PgParam::timestamptz(utc(2026, 6, 1, 8, 0, 0, 1))});
  ASSERT_TRUE(r) << r.error().message;
  // s1 is first marked with the May time, then the third row replaces it with the June time. The
  // last row is also the latest here, so both sessions end on the same mark.
  const auto marks = collect_read_marks(*r);
  EXPECT_EQ(marks, (std::map<std::string, SystemTime>{{"s1", utc(2026, 6, 1, 8, 0, 0, 1)},
                                                      {"s2", utc(2026, 6, 1, 8, 0, 0, 1)}}));
}

TEST_F(HostedDb, ConnectRefusesUnsafeSchemaNamesAndBadUrls) {
  struct Case {
    const char* url;
    std::optional<std::string_view> schema;
    const char* error_start;
  };
  // Must outlive the cases, which keep pointers into it. The key=value check below cuts the port
  // from between the last colon and the last slash, so the URL has to end in port/database.
  const std::string url = test::shared_postgres().url;
  // The first three rows pair a working URL with a refused schema name, the last two a bad URL
  // with no schema, so each prefix points to one kind of failure.
  const Case cases[] = {
      {url.c_str(), "Tenant", "'Tenant' is not a safe schema name"},
      {url.c_str(), "a;DROP SCHEMA public", "'a;DROP SCHEMA public' is not a safe schema name"},
      {url.c_str(), "", "'' is not a safe schema name"},
      {"postgresql://127.0.0.1:5432/db?no_such_setting=1", std::nullopt, "DATABASE_URL: "},
      {"host=127.0.0.1 port", std::nullopt, "DATABASE_URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = connect_database(c.url, c.schema);
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the message is left open.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
  }
  // The key=value form works as well as the URL form.
  auto kv = connect_database(fmt::format("host=127.0.0.1 port={} user=postgres dbname=postgres",
                                         url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1)));
  ASSERT_TRUE(kv) << kv.error();
  // A pool can be created without opening a connection, so taking one is what shows that the
  // settings really work.
  EXPECT_TRUE(kv->get());
}

TEST_F(HostedDb, EventsAreRecordedInTheBackground) {
  migrate();
  auto rt = platform::Runtime::create();
  ASSERT_TRUE(rt);
  // Kept in a named variable so that the runtime stays entered while the record calls below start
  // their tasks.
  const auto entered = (*rt)->enter();
  ASSERT_TRUE(insert_event(*pool_, 42, "client-1", "tool_call", tool_call_detail("check_page", 12, std::nullopt, "bad")));
  auto t1 = record_event(*pool_, 42, "client-1", "crawl_started", crawl_started_detail("job-1", "http://127.0.0.1/", 5));
  auto t2 = record_auth_rejected_event(*pool_, "expired");
  ASSERT_TRUE(t1.valid() && t2.valid());
  // Both tasks are joined before the SELECT, otherwise their rows might not be there yet.
  EXPECT_TRUE(t1.join());
  EXPECT_TRUE(t2.join());
  ASSERT_TRUE(insert_event(*pool_, 42, "client-1", "crawl_finished", crawl_finished_detail("job-1", 5, std::nullopt)));

  // The two background inserts may finish in either order, so ids are not predictable. The four
  // kinds are distinct and sort as auth_rejected, crawl_finished, crawl_started, tool_call.
  auto r = conn().execute("SELECT id, at, account_id, client_id, kind, detail FROM events ORDER BY kind");
  ASSERT_TRUE(r);
  const auto events = events_from_rows(*r);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, "auth_rejected");
  EXPECT_EQ(events[0].account_id, std::nullopt);
  EXPECT_EQ(events[0].client_id, std::nullopt);
  EXPECT_EQ(events[0].detail, (nlohmann::json{{"reason", "expired"}}));
  // The missing error is left out of this detail altogether, whereas the tool_call detail below
  // keeps its missing pages as an explicit null.
  EXPECT_EQ(events[1].detail, (nlohmann::json{{"job_id", "job-1"}, {"pages", 5}}));
  EXPECT_EQ(events[2].detail, (nlohmann::json{{"job_id", "job-1"}, {"url", "http://127.0.0.1/"}, {"max_pages", 5}}));
  EXPECT_EQ(events[3].account_id, 42);
  EXPECT_EQ(events[3].client_id, "client-1");
  EXPECT_EQ(events[3].detail,
            (nlohmann::json{{"tool", "check_page"}, {"duration_ms", 12}, {"pages", nullptr}, {"error", "bad"}}));
  for (const auto& e : events) EXPECT_LT(std::chrono::abs(e.at - std::chrono::system_clock::now()), 1h);
}

TEST(EventLog, AnUnreachableDatabaseCostsOneWarnLine) {
  // Has to exist before the events are recorded, since the captured log is the only place where
  // their failure shows.
  seo_analyzer::LogCapture logs(seo_analyzer::LogLevel::info);
  platform::PgPoolOptions fast;
  fast.connect_timeout = 2s;
  auto pool = connect_database("postgresql://postgres@127.0.0.1:1/postgres", std::nullopt, fast);
  ASSERT_TRUE(pool);  // opening nothing yet
  auto rt = platform::Runtime::create();
  const auto entered = (*rt)->enter();
  auto t1 = record_event(*pool, 1, "c", "tool_call", nlohmann::json::object());
  auto t2 = record_auth_rejected_event(*pool, "invalid_token");
  EXPECT_TRUE(t1.join());  // the task itself never fails
  EXPECT_TRUE(t2.join());
  // The two calls log under different targets, so each target is checked for exactly one line.
  const auto server = logs.entries_for("corvane::hosted::server");
  ASSERT_EQ(server.size(), 1u);
  EXPECT_EQ(server[0].level, seo_analyzer::LogLevel::warn);
  // Only the fixed beginning is compared, because what follows is the connection error's own text.
  EXPECT_EQ(server[0].message.rfind("event tool_call not recorded: ", 0), 0u) << server[0].message;
  const auto auth = logs.entries_for("corvane::hosted::auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].message.rfind("could not record an auth_rejected event: ", 0), 0u) << auth[0].message;
}

}  // namespace
}  // namespace corvane::cli::hosted
