// Workers as child processes: the program itself for start-up and shutdown, and the
// worker harness (the same command with test durations and a crawl resolver for the
// local site) for real crawls, kill -9, Ctrl-C and an account service that is down.
// Every child is killed and reaped in tear-down, whatever the test did.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/hosted/worker.hpp"
#include "hosted_worker_helpers.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "support/hosted_peers.hpp"

namespace corvane::cli::hosted {
namespace {

using namespace std::chrono_literals;
using platform::PgParam;
using testing::ChildProcess;
using testing::HostedPgTest;
using testing::wait_until;

class WorkerProcess : public HostedPgTest {
 protected:
  void TearDown() override {
    site_.release();
    workers_.clear();  // kills and reaps whatever still runs
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    auto e = testing::hosted_env(database_url(), service_.base(), (dir_.path() / "data").string());
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // Test durations: heartbeat 100 ms, idle pause 50 ms. A job is lost after a minute
  // without a heartbeat: on a loaded machine a worker can miss a few seconds of beats, and
  // a shorter limit would take its running jobs away. The tests of lost jobs shorten it.
  std::map<std::string, std::string> fast(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e = {{"CORVANE_HARNESS_HEARTBEAT_MS", "100"},
                                            {"CORVANE_HARNESS_IDLE_MS", "50"},
                                            {"CORVANE_HARNESS_ERROR_MS", "100"},
                                            {"CORVANE_HARNESS_LOST_AFTER_MS", "60000"}};
    for (auto& [k, v] : extra) e[k] = v;
    return env(e);
  }

  ChildProcess& start(const std::string& program, std::vector<std::string> args,
                      std::map<std::string, std::string> environment) {
    const std::string out = (dir_.path() / fmt::format("out-{}.txt", workers_.size())).string();
    workers_.push_back(std::make_unique<ChildProcess>(program, args, environment, out));
    return *workers_.back();
  }
  ChildProcess& harness(std::vector<std::string> args = {"worker"}, std::map<std::string, std::string> extra = {}) {
    ChildProcess& w = start(CORVANE_WORKER_HARNESS, std::move(args), fast(std::move(extra)));
    EXPECT_TRUE(w.wait_for_output("pelto worker: up to ")) << w.output();
    return w;
  }

  std::string state_of(const std::string& id) { return job(id).state; }

  test::TestSite site_;
  test::AccountServiceModel service_;
  std::vector<std::unique_ptr<ChildProcess>> workers_;
};

TEST_F(WorkerProcess, StartUpAndAnIdleShutdown) {
  // A missing setting: its sentence, exit 2, no data directory made.
  auto without_key = env();
  without_key["PELTO_ACCOUNT_API_KEY"] = "";
  ChildProcess& refused = start(CORVANE_PROGRAM, {"worker"}, without_key);
  EXPECT_EQ(refused.wait_exit(20s), 2);
  EXPECT_EQ(refused.output(), "PELTO_ACCOUNT_API_KEY is not set; the hosted connector needs it\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data"));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string concurrency_env;
    std::string banner;
  };
  const Case kCases[] = {
      {"zero_is_one", {"worker", "--concurrency", "0"}, "", "up to 1 crawl(s) at once"},
      {"default_two", {"worker"}, "", "up to 2 crawl(s) at once"},
      {"from_environment", {"worker"}, "5", "up to 5 crawl(s) at once"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto e = env();
    e["PELTO_WORKER_CONCURRENCY"] = c.concurrency_env;
    ChildProcess& w = start(CORVANE_PROGRAM, c.args, e);
    ASSERT_TRUE(w.wait_for_output("pelto worker: ")) << w.output();
    EXPECT_NE(w.output().find("pelto worker: " + c.banner + ", data in " + (dir_.path() / "data").string() + "\n"),
              std::string::npos)
        << w.output();
    w.signal(SIGINT);
    EXPECT_EQ(w.wait_exit(20s), 0);
    EXPECT_NE(w.output().find("shutting down; no crawl was left unfinished\n"), std::string::npos) << w.output();
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "data"));
}

// 4 workers of 2 slots, 8 accounts with 5 jobs each. An account has at most one queued or
// running job, so the next job of an account is queued when its previous one has ended.
TEST_F(WorkerProcess, FourWorkersShareTheQueue) {
  constexpr int kAccounts = 8, kJobsEach = 5;
  for (int w = 0; w < 4; ++w) harness({"worker", "--concurrency", "2"});
  std::map<int, int> queued;  // account -> jobs queued so far
  for (int a = 1; a <= kAccounts; ++a) {
    insert_job(fmt::format("a{}-j0", a), a, site_.url("/"), "queued", 1);
    queued[a] = 1;
  }
  ASSERT_TRUE(wait_until(
      [&] {
        for (int a = 1; a <= kAccounts; ++a) {
          if (queued[a] == kJobsEach) continue;
          const auto active = scalar("SELECT count(*) FROM jobs WHERE account_id = $1 AND state IN ('queued','running')",
                                     {PgParam::bigint(a)});
          if (active == 0) insert_job(fmt::format("a{}-j{}", a, queued[a]++), a, site_.url("/"), "queued", 1);
        }
        return scalar("SELECT count(*) FROM jobs WHERE state IN ('finished','failed') AND usage_reported") ==
               kAccounts * kJobsEach;
      },
      180s))
      << workers_[0]->output();

  // Every job claimed once and finished (a page task already under way at the limit may
  // add its page to the one).
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE state = 'finished' AND attempts = 1 AND pages >= 1"),
            kAccounts * kJobsEach);
  EXPECT_EQ(scalar("SELECT count(*) FROM events WHERE kind = 'crawl_finished'"), kAccounts * kJobsEach);
  // Usage: the runner and a pass may both report a job (the listing takes no lock); the
  // service counts it once and answers the repeat "already counted".
  const auto counts = service_.usage_counts();
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kAccounts * kJobsEach));
  EXPECT_EQ(service_.recorded_jobs(), kAccounts * kJobsEach);
  for (const auto& call : service_.usage_calls())
    EXPECT_EQ(call.pages, scalar("SELECT pages FROM jobs WHERE job_id = $1", {PgParam::text(call.job_id)}));
  for (int a = 1; a <= kAccounts; ++a) {
    auto db = seo_analyzer::storage::open_crawl_database(dir_.path() / "data" / std::to_string(a) / "crawl.db");
    ASSERT_TRUE(db);
    auto sessions = seo_analyzer::storage::list_crawl_sessions(*db);
    ASSERT_TRUE(sessions);
    std::set<std::string> stored;
    for (const auto& s : *sessions) stored.insert(s.crawl_session_id);
    const auto rows = exec("SELECT session_id FROM jobs WHERE account_id = $1", {PgParam::bigint(a)});
    ASSERT_EQ(rows.rows(), static_cast<std::size_t>(kJobsEach));
    for (std::size_t i = 0; i < rows.rows(); ++i) EXPECT_EQ(stored.count(rows.row(i).text(0)), 1u) << a;
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(kJobsEach)) << a;
  }
  // Workers that ran many jobs still stop at once when idle.
  for (auto& w : workers_) w->signal(SIGINT);
  for (auto& w : workers_) {
    EXPECT_EQ(w->wait_exit(20s), 0);
    EXPECT_NE(w->output().find("shutting down; no crawl was left unfinished"), std::string::npos) << w->output();
  }
}

// kill -9 in the middle of a crawl: after the (shortened) loss limit another worker's pass
// queues the job again and a worker finishes it; a job lost in both of its runs fails
// with "worker_lost". The killed runner's statements can no longer change the row.
TEST_F(WorkerProcess, KilledWorkersJobsAreRecovered) {
  // Lost after 3 s, thirty missed beats: short enough to find a killed worker's job soon,
  // with room for a live worker slowed down by a loaded machine.
  const auto harness = [this]() -> ChildProcess& {
    return this->harness({"worker"}, {{"CORVANE_HARNESS_LOST_AFTER_MS", "3000"}});
  };
  site_.hold();
  insert_job("j1", 1, site_.url("/hold/1"), "queued", 3);
  ChildProcess& first = harness();
  ASSERT_TRUE(wait_until([&] { return site_.requests("/hold/") > 0 && job("j1").session_id.has_value(); }))
      << first.output();
  const HostedJob killed_claim = job("j1");
  first.signal(SIGKILL);
  ASSERT_EQ(first.wait_exit(10s), 128 + SIGKILL);

  site_.release();
  ChildProcess& second = harness();
  ASSERT_TRUE(wait_until([&] { return state_of("j1") == "finished" && job("j1").usage_reported; }, 60s))
      << second.output();
  const HostedJob done = job("j1");
  EXPECT_EQ(done.attempts, 2);
  EXPECT_NE(done.session_id, killed_claim.session_id);  // the second run has a session of its own
  // The row changes before the worker writes its line.
  EXPECT_TRUE(second.wait_for_output("lost worker: 1 job(s) re-queued, 0 failed")) << second.output();

  // Everything the killed runner could still send names its own attempt: none changes a row.
  struct Statement {
    const char* name;
    std::string_view sql;
    std::vector<PgParam> params;
  };
  const PgParam id = PgParam::text("j1"), attempt = PgParam::integer(killed_claim.attempts);
  const Statement kLate[] = {
      {"heartbeat", kHeartbeatSql, {id, attempt, PgParam::text("late-session"), PgParam::integer(1)}},
      {"finish", kFinishSql, {id, attempt, PgParam::text("late-session"), PgParam::integer(1), PgParam::text("late note")}},
      {"fail", kFailSql, {id, attempt, PgParam::text("late error"), PgParam::integer(1), PgParam::text("late-session")}},
      {"hand_back", kHandBackSql, {id, attempt}},
  };
  for (const auto& s : kLate) {
    SCOPED_TRACE(s.name);
    auto conn = pool_->get();
    ASSERT_TRUE(conn);
    auto r = conn->execute(s.sql, s.params);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->affected(), 0u);
  }
  EXPECT_EQ(job("j1"), done);

  // Lost twice: the second worker dies on j2 too, a third one re-queues and claims it and
  // dies as well, and a fourth one's pass fails it.
  site_.hold();
  insert_job("j2", 2, site_.url("/hold/1"), "queued", 3);
  ASSERT_TRUE(wait_until([&] { return state_of("j2") == "running" && job("j2").session_id.has_value(); }));
  second.signal(SIGKILL);
  ASSERT_EQ(second.wait_exit(10s), 128 + SIGKILL);
  ChildProcess& third = harness();
  ASSERT_TRUE(wait_until([&] { return job("j2").attempts == 2 && job("j2").session_id.has_value(); }, 30s))
      << third.output();
  third.signal(SIGKILL);
  ASSERT_EQ(third.wait_exit(10s), 128 + SIGKILL);
  ChildProcess& fourth = harness();
  ASSERT_TRUE(wait_until([&] { return state_of("j2") == "failed"; }, 30s)) << fourth.output();
  EXPECT_EQ(job("j2").error, "worker_lost");
  EXPECT_TRUE(fourth.wait_for_output("lost worker: 0 job(s) re-queued, 1 failed")) << fourth.output();
  EXPECT_TRUE(wait_until([&] { return job("j2").usage_reported; }, 10s));
  EXPECT_EQ(service_.usage_counts()["j2"], 1);
  fourth.signal(SIGINT);
  EXPECT_EQ(fourth.wait_exit(20s), 0);
}

// Ctrl-C with crawls that do not end: they get the (shortened) grace, are then told to
// hand back, and do so within the hand-back wait.
TEST_F(WorkerProcess, InterruptHandsRunningCrawlsBack) {
  site_.hold();
  insert_job("h1", 1, site_.url("/hold/1"), "queued", 50);
  insert_job("h2", 2, site_.url("/hold/1"), "queued", 50);
  ChildProcess& w = harness({"worker", "--concurrency", "2"},
                            {{"CORVANE_HARNESS_GRACE_MS", "300"}, {"CORVANE_HARNESS_HAND_BACK_MS", "8000"}});
  ASSERT_TRUE(wait_until([&] { return state_of("h1") == "running" && state_of("h2") == "running"; })) << w.output();
  ASSERT_TRUE(wait_until([&] { return site_.requests("/hold/") >= 2; })) << w.output();
  const auto asked = std::chrono::steady_clock::now();
  w.signal(SIGINT);
  ASSERT_EQ(w.wait_exit(30s), 0) << w.output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 300ms + 8000ms + 2000ms);
  EXPECT_NE(w.output().find("shutting down; 2 unfinished crawl(s) handed back to the queue\n"), std::string::npos)
      << w.output();
  for (const char* id : {"h1", "h2"}) {
    SCOPED_TRACE(id);
    const HostedJob j = job(id);
    EXPECT_EQ(j.state, "queued");
    EXPECT_EQ(j.attempts, 0);
    EXPECT_FALSE(j.started_at || j.heartbeat_at || j.session_id || j.pages);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), 0);
  EXPECT_TRUE(service_.usage_calls().empty());
}

// The account service down while a finished job waits for its usage report: every pass
// retries it once its back-off has passed, and after 12 failures it is given up.
TEST_F(WorkerProcess, UsageReportsRetriedWithBackOffThenGivenUp) {
  service_.set_status("/usage", 503);
  insert_job("u1", 1, site_.url("/"), "queued", 1);
  ChildProcess& w = harness({"worker"}, {{"CORVANE_HARNESS_USAGE_BASE_S", "0.02"},
                                         {"CORVANE_HARNESS_USAGE_CAP_S", "0.16"}});
  ASSERT_TRUE(wait_until([&] { return scalar("SELECT usage_attempts FROM jobs WHERE job_id = 'u1'") == 12; }, 60s))
      << w.output();
  EXPECT_TRUE(w.wait_for_output("usage for job u1 (account 1, 1 pages) given up after 12 attempts: the account "
                                "service answered 503 service_unavailable"))
      << w.output();
  std::this_thread::sleep_for(500ms);  // passes go on; the job is not listed again
  const auto calls = service_.usage_calls();
  ASSERT_EQ(calls.size(), 12u);
  // Each retry waited at least its back-off: 0.02 x 2^(k-1) seconds, at most 0.16. The
  // first report of the job runner may meet a maintenance pass that finds the job not yet
  // tried (no back-off recorded), so the first gap has no lower bound.
  for (std::size_t k = 2; k < calls.size(); ++k) {
    const auto wait = std::min(20ms * (1 << (k - 1)), 160ms);
    EXPECT_GE(calls[k].at - calls[k - 1].at, wait - 5ms) << "retry " << k;
  }
  EXPECT_FALSE(job("u1").usage_reported);
  EXPECT_EQ(w.output().find("sk-test-worker-key"), std::string::npos);
  w.signal(SIGINT);
  EXPECT_EQ(w.wait_exit(20s), 0);
}

}  // namespace
}  // namespace corvane::cli::hosted
