/*
 * Exercises the job rows that track running crawls: admission under a limit, heartbeats, failing
 * of stale jobs and the final state change. The tests write through the storage functions on the
 * fixture's database handle and read rows back to see what changed. Staleness drives most of them:
 * a running job counts as live only while its heartbeat is at most 30 seconds old, so tests
 * backdate heartbeats instead of waiting.
 */
#include "seo_analyzer/storage/jobs.hpp"

#include <gtest/gtest.h>

#include "platform/time.hpp"
#include "seo_analyzer/storage/storage_helpers.hpp"

namespace corvane::seo_analyzer::storage::testing {
namespace {

std::string seconds_ago(int seconds) {
  return platform::format_rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(seconds));
}

class JobTest : public DbTest {
 protected:
  // A running job with heartbeat `age_seconds` old, started in id order.
  void running(const std::string& id, int age_seconds, int start_offset = 0) {
    // The insert stamps a current heartbeat, so the backdating has to come after it.
    ASSERT_TRUE(insert_job(db(), id, "https://a.test/"));
    ASSERT_TRUE(touch_job(db(), id, seconds_ago(age_seconds)));
    if (start_offset != 0) {
      exec("UPDATE jobs SET started_at = '" + seconds_ago(start_offset) + "' WHERE job_id = '" + id + "'");
    }
  }
  // Reports a load error or an absent row as a test failure, then returns an empty row so the
  // calling test carries on without dereferencing nothing.
  JobRow job(const std::string& id) {
    auto row = load_job(db(), id);
    EXPECT_TRUE(row && *row) << id;
    return row && *row ? **row : JobRow{};
  }
};

// SQLite divides integers as integers: 30 / 86400 would be 0 and make any past heartbeat stale,
// while 86400.0 gives about 0.00035 days. The NULL branch catches text julianday cannot parse,
// since comparing with NULL is never true.
TEST(StaleCondition, DividesByARealNumberOfSecondsPerDay) {
  EXPECT_EQ(stale_condition(),
            "(julianday(heartbeat_at) IS NULL OR julianday('now') - julianday(heartbeat_at) > 30 / 86400.0)");
}

TEST_F(JobTest, InsertAndLoad) {
  ASSERT_TRUE(insert_job(db(), "j1", "https://a.test/"));
  const JobRow row = job("j1");
  EXPECT_EQ(row.start_url, "https://a.test/");
  EXPECT_EQ(row.state, "running");
  EXPECT_EQ(row.started_at, row.heartbeat_at);
  EXPECT_TRUE(platform::parse_rfc3339(row.started_at));
  EXPECT_FALSE(row.session_id || row.error || row.finished_at);
  auto dup = insert_job(db(), "j1", "https://b.test/");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is_constraint());
  EXPECT_FALSE(*load_job(db(), "nope"));
  EXPECT_TRUE(touch_job(db(), "nope", seconds_ago(0)));  // no row, no error
}

TEST_F(JobTest, AdmissionCountsOnlyLiveJobs) {
  // Heartbeat ages (2, 3, 1) are ordered differently from start ages (30, 20, 10), so the expected
  // a, b, c can only come from the start time.
  running("a", 2, 30);
  running("b", 3, 20);
  running("c", 1, 10);
  auto full = start_job_if_capacity(db(), "d", "https://a.test/", 3);
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(*full, (JobStartOutcome{JobAtCapacity{{"a", "b", "c"}}}));  // oldest start first
  EXPECT_FALSE(*load_job(db(), "d"));
  EXPECT_EQ(*count_running_jobs(db()), 3);

  // At 31 seconds b is just past the limit: the live count drops from 3 to 2 and d fits, though
  // nothing has finished b.
  ASSERT_TRUE(touch_job(db(), "b", seconds_ago(31)));
  EXPECT_EQ(*count_running_jobs(db()), 2);
  auto admitted = start_job_if_capacity(db(), "d", "https://a.test/", 3);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(*admitted, JobStartOutcome{JobStarted{}});
  EXPECT_EQ(job("d").state, "running");
}

TEST_F(JobTest, DuplicateIdFailsWhileASlotIsFreeAndIsAtCapacityOtherwise) {
  running("a", 0);
  // With one live job, a limit of 2 lets the insert run and hit the duplicate id; a limit of 1
  // reports capacity before the id matters.
  auto dup = start_job_if_capacity(db(), "a", "https://a.test/", 2);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is_constraint());
  auto full = start_job_if_capacity(db(), "a", "https://a.test/", 1);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, JobStartOutcome{JobAtCapacity{{"a"}}});
}

TEST_F(JobTest, UnreadableHeartbeatIsStale) {
  running("a", 0);
  ASSERT_TRUE(touch_job(db(), "a", "not a time"));
  EXPECT_EQ(*count_running_jobs(db()), 0);
  EXPECT_TRUE(*fail_stale_job(db(), "a", "stale"));
  const JobRow row = job("a");
  EXPECT_EQ(row.state, "failed");
  EXPECT_EQ(row.error, std::optional<std::string>("stale"));
  EXPECT_TRUE(row.finished_at);
  EXPECT_EQ(row.heartbeat_at, "not a time");  // failing leaves the heartbeat alone
}

TEST_F(JobTest, FailStaleOnlyTouchesStaleRunningJobs) {
  running("fresh", 10);
  EXPECT_FALSE(*fail_stale_job(db(), "fresh", "stale"));
  EXPECT_EQ(job("fresh").state, "running");
  EXPECT_EQ(*fail_stale_jobs(db(), "stale"), 0);
  running("old1", 40);
  running("old2", 3600);
  EXPECT_EQ(*fail_stale_jobs(db(), std::string(kRestartedJobError)), 2);
  EXPECT_EQ(job("old1").state, "failed");
  EXPECT_EQ(job("fresh").state, "running");
  EXPECT_EQ(*fail_stale_jobs(db(), "again"), 0);  // failed rows are not running any more
}

TEST_F(JobTest, FinishTakesRunningAndRestartFailedRowsOnly) {
  running("run", 0);
  ASSERT_TRUE(set_job_session(db(), "run", "sess-1"));
  ASSERT_TRUE(finish_job(db(), "run", "finished", std::nullopt, std::nullopt));
  JobRow row = job("run");
  EXPECT_EQ(row.state, "finished");
  EXPECT_EQ(row.session_id, std::optional<std::string>("sess-1"));  // kept without a new one
  EXPECT_EQ(row.finished_at, std::optional<std::string>(row.heartbeat_at));

  // The error text decides whether a failed row may still be finished: one carrying
  // kRestartedJobError accepts the real outcome, and its error is cleared.
  running("restarted", 100);
  ASSERT_TRUE(*fail_stale_job(db(), "restarted", std::string(kRestartedJobError)));
  ASSERT_TRUE(finish_job(db(), "restarted", "finished", std::string("sess-2"), std::nullopt));
  row = job("restarted");
  EXPECT_EQ(row.state, "finished");
  EXPECT_EQ(row.session_id, std::optional<std::string>("sess-2"));
  EXPECT_EQ(row.error, std::nullopt);

  // Any other error makes the failure final; the finish call still succeeds but leaves the whole
  // row unchanged.
  running("other", 100);
  ASSERT_TRUE(*fail_stale_job(db(), "other", "crawl exploded"));
  const JobRow before = job("other");
  ASSERT_TRUE(finish_job(db(), "other", "finished", std::string("sess-3"), std::nullopt));
  EXPECT_EQ(job("other"), before);
  ASSERT_TRUE(finish_job(db(), "run", "failed", std::nullopt, std::string("late")));  // finished stays
  EXPECT_EQ(job("run").state, "finished");

  running("bad-state", 0);
  auto bad = finish_job(db(), "bad-state", "exploded", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_constraint());
  EXPECT_TRUE(finish_job(db(), "nope", "failed", std::nullopt, std::string("x")));
}

TEST_F(JobTest, HeartbeatRevivesAStaleJob) {
  running("a", 100);
  EXPECT_EQ(*count_running_jobs(db()), 0);
  // Staleness is worked out from the heartbeat at query time, so a fresh one is enough to make a
  // job live again while its state is still running.
  ASSERT_TRUE(touch_job_now(db(), "a"));
  EXPECT_EQ(*count_running_jobs(db()), 1);
  const JobRow row = job("a");
  EXPECT_NE(row.heartbeat_at.find("+00:00"), std::string::npos);
}

}  // namespace
}  // namespace corvane::seo_analyzer::storage::testing
