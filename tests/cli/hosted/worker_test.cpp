// The worker's queue statements, maintenance pass, usage reports and job runner inside
// the test process, against the test cluster, a fake account service and real crawls of
// a local site. The worker as a process is in worker_process_test.cpp.
#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/hosted/worker.hpp"
#include "cli/mcp/server.hpp"
#include "crawl_logic/run_crawl.hpp"
#include "hosted_worker_helpers.hpp"
#include "platform/runtime/runtime.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/jobs.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "support/hosted_peers.hpp"
#include "support/http_test_server.hpp"

namespace corvane::cli::hosted {
namespace {

using namespace std::chrono_literals;
using platform::PgParam;
using seo_analyzer::LogCapture;
using seo_analyzer::LogLevel;
using testing::HostedPgTest;
using testing::wait_until;

// The account client in SetUp is built with this key. The usage test expects it in the
// Authorization header of each report and checks that no captured log message contains it.
constexpr const char* kApiKey = "sk-test-worker-key";

// Only entries logged under the worker's target are taken, so lines logged elsewhere during a
// crawl cannot upset the tests that compare the whole list.
std::vector<std::string> lines(const LogCapture& logs, LogLevel level) {
  std::vector<std::string> out;
  for (const auto& e : logs.entries_for(kWorkerTarget))
    if (e.level == level) out.push_back(e.message);
  return out;
}

// The whole message has to match, not a part of it. This suits tests in which other lines of the
// same level may also be logged.
bool has_line(const LogCapture& logs, LogLevel level, const std::string& text) {
  const auto all = lines(logs, level);
  return std::find(all.begin(), all.end(), text) != all.end();
}

// Runs the worker's functions inside the test process, with a runtime, a local site and an account
// service of its own. A test adjusts ctx_ and options_ first and then calls start_claimed, which
// copies both into the task; a plain field changed later does not reach the runner.
class Worker : public HostedPgTest {
 protected:
  void SetUp() override {
    HostedPgTest::SetUp();
    // A fatal failure inside the base set-up returns only from that function, and a skip does not
    // stop this one either. Without this check the lines below would go on to use a pool that may
    // not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    auto made = platform::Runtime::create(platform::RuntimeOptions{4, 64, 2000ms});
    ASSERT_TRUE(made);
    runtime_ = std::move(*made);
    ctx_.emplace(*build_worker_context(*pool_, new_account_client(service_.base(), kApiKey), dir_.path()));
    // A runner learns that its lease is gone from a heartbeat, so a short period keeps the lease
    // test well inside its 10 s wait.
    ctx_->heartbeat_period = 50ms;
    options_.retry_step = 10ms;
    options_.crawl = test::site_test_crawl_options();
    service_.set_account(7, 30);
  }
  // The order matters: a crawl may still be waiting for a held page, so the site lets its requests
  // go before the runtime is asked to end its tasks. The runtime is null when SetUp returned
  // early.
  void TearDown() override {
    site_.release();
    if (runtime_) runtime_->shutdown();
  }

  // Claims the one queued job and runs it on a task; the handle of that task.
  platform::Task<void> start_claimed(HostedJob* claimed = nullptr) {
    // The claim goes through the real statement, so the runner starts with the attempt number that
    // the row carries. The tests queue one job before each call, which makes it clear which job is
    // taken.
    auto job = claim_next_job(*pool_);
    EXPECT_TRUE(job && *job) << (job ? "nothing queued" : job.error());
    if (claimed) *claimed = **job;
    // The task owns copies of the context, the job and the options. The copied context still
    // shares its shutdown signal and its hand-back counters with ctx_: the cancel test triggers
    // the one and reads the others through ctx_ while the task runs.
    return runtime_->spawn([ctx = *ctx_, job = **job, options = options_] { run_hosted_job(ctx, job, options); });
  }

  // Counts over all jobs and accounts, so a result of 0 means that no job at all recorded such an
  // event.
  std::int64_t events(const std::string& kind) {
    return scalar("SELECT count(*) FROM events WHERE kind = $1", {PgParam::text(kind)});
  }

  // Members are destroyed in reverse order, so the runtime goes before the site and the account
  // service that its tasks talk to. Keep both declared above it.
  test::TestSite site_;
  test::AccountServiceModel service_;
  std::unique_ptr<platform::Runtime> runtime_;
  // Empty until SetUp has a pool to build it from, and it stays empty when SetUp returns early.
  std::optional<WorkerContext> ctx_;
  WorkerOptions options_;
};

// ---- claim ------------------------------------------------------------------------

TEST_F(Worker, ClaimTakesTheOldestQueuedJobOnce) {
  // The second character of the id gives each job an account of its own, because an account may
  // have only one queued or running job: "j0" is 100 + 48 = 148, "j1" 149, "j2" 150, "run" 217 and
  // "done" 211.
  for (const char* id : {"j2", "j1", "j0", "run", "done"})
    insert_job(id, 100 + static_cast<int>(id[1]), "http://site.test/", "queued");
  // One time for all rows makes j1 and j2 tie, so only the job id can order them. The error text
  // is there to show that a claim clears it.
  exec("UPDATE jobs SET created_at = '2026-01-02T00:00:00Z', error = 'left from before'");
  exec("UPDATE jobs SET created_at = '2026-01-01T00:00:00Z' WHERE job_id = 'j0'");
  exec("UPDATE jobs SET state = 'running' WHERE job_id = 'run'");
  // This is the oldest row of all, so a claim that looked at age without the state would take it
  // first.
  exec("UPDATE jobs SET state = 'finished', created_at = '2025-01-01T00:00:00Z' WHERE job_id = 'done'");

  std::vector<std::string> order;
  // Three jobs are queued and four claims are made. The fourth must succeed with an empty result,
  // which ends the loop; an empty queue is not an error.
  for (int i = 0; i < 4; ++i) {
    auto claimed = claim_next_job(*pool_);
    ASSERT_TRUE(claimed) << claimed.error();
    if (!*claimed) break;
    const HostedJob& j = **claimed;
    order.push_back(j.job_id);
    EXPECT_EQ(j.state, "running");
    EXPECT_EQ(j.attempts, 1);
    EXPECT_FALSE(j.error.has_value());
    ASSERT_TRUE(j.started_at && j.heartbeat_at);
    // The claim writes both stamps with the same value, so a job has a heartbeat from its first
    // moment. That matters because a running job without any heartbeat is not taken back by
    // maintenance, as the no_beat case below shows.
    EXPECT_EQ(*j.started_at, *j.heartbeat_at);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"j0", "j1", "j2"}));  // equal created_at: job_id order
}

// Six threads empty a queue of 30 jobs on accounts 200 to 229. A thread stops when a claim finds
// nothing or fails, so the totals at the end are what prove that no job was missed.
TEST_F(Worker, ConcurrentClaimsNeverShareAJob) {
  for (int i = 0; i < 30; ++i) insert_job(fmt::format("c{:02}", i), 200 + i, "http://site.test/");
  std::mutex mu;
  std::vector<std::string> claimed;
  std::vector<std::thread> claimers;
  for (int t = 0; t < 6; ++t)
    claimers.emplace_back([&] {
      for (;;) {
        auto j = claim_next_job(*pool_);
        if (!j || !*j) return;
        // The lock guards the vector only. It is taken after the claim, so the claims themselves
        // do overlap in the database.
        std::lock_guard lock(mu);
        claimed.push_back((*j)->job_id);
      }
    });
  for (auto& t : claimers) t.join();
  std::sort(claimed.begin(), claimed.end());
  EXPECT_EQ(claimed.size(), 30u);
  // In a sorted list equal ids stand next to each other, so finding no such pair means that all 30
  // are different. The query below checks the same from the rows: a job claimed twice would show 2
  // attempts.
  EXPECT_EQ(std::adjacent_find(claimed.begin(), claimed.end()), claimed.end());
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE state = 'running' AND attempts = 1"), 30);
}

// ---- maintenance ------------------------------------------------------------------

TEST_F(Worker, MaintenanceTakesBackOnlySilentRunningJobs) {
  // The cases lie on both sides of the 900 s limit and cover every state, so the pass must look at
  // the state, the age of the heartbeat and the attempts together.
  struct Case {
    const char* id;
    const char* state;
    int attempts;
    // Seconds before now. An empty value is sent as NULL, which makes the interval and so
    // heartbeat_at NULL as well: the row then looks like a running job that never sent a beat.
    std::optional<int> heartbeat_age_s;
    const char* expected_state;
  };
  const Case kCases[] = {
      {"fresh", "running", 1, 899, "running"},     // not silent long enough
      {"lost1", "running", 1, 901, "queued"},      // first loss: back in the queue
      {"lost1b", "running", 1, 5000, "queued"},
      {"lost2", "running", 2, 960, "failed"},      // second loss: failed
      {"no_beat", "running", 1, std::nullopt, "running"},
      {"queued_old", "queued", 1, 5000, "queued"},
      {"finished_old", "finished", 1, 5000, "finished"},
      {"failed_old", "failed", 2, 5000, "failed"},
  };
  // Each row gets its own account, since several of them are queued or running at the same time.
  std::int64_t account = 300;
  for (const auto& c : kCases) {
    insert_job(c.id, account++, "http://site.test/", c.state);
    // Marking every row as reported keeps the finished and failed ones out of the usage listing.
    // With lost2 unmarked below, exactly one report can come out of the pass.
    exec("UPDATE jobs SET attempts = $2, session_id = 's-1', pages = 4, usage_reported = true, "
         "heartbeat_at = now() - make_interval(secs => $3), started_at = now() - interval '2 hours' WHERE job_id = $1",
         {PgParam::text(c.id), PgParam::integer(c.attempts),
          PgParam::float8(c.heartbeat_age_s ? std::optional<double>(*c.heartbeat_age_s) : std::nullopt)});
  }
  exec("UPDATE jobs SET usage_reported = false WHERE job_id = 'lost2'");
  LogCapture logs(LogLevel::info);
  // The pass deals with lost jobs before it reports usage. That is why lost2, still running when
  // the pass starts, can be failed and reported in the same call.
  ASSERT_TRUE(run_maintenance_pass(*ctx_, options_));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    const HostedJob j = job(c.id);
    EXPECT_EQ(j.state, c.expected_state);
    // A lost job keeps its attempt, unlike one that is handed back. The count of 1 left on lost1
    // is what lets a second loss be recognised and failed instead of being queued for ever.
    EXPECT_EQ(j.attempts, c.attempts);
    // The prefix matches lost1 and lost1b, the two jobs that go back to the queue. They lose every
    // trace of the old run, while the other rows keep their session and pages.
    if (std::string(c.id).rfind("lost1", 0) == 0) {
      EXPECT_FALSE(j.started_at || j.heartbeat_at || j.session_id || j.pages || j.error);
    } else {
      EXPECT_EQ(j.session_id, "s-1");
      EXPECT_EQ(j.pages, 4);
    }
  }
  const HostedJob lost2 = job("lost2");
  EXPECT_EQ(lost2.error, "worker_lost");
  EXPECT_TRUE(lost2.finished_at.has_value());
  EXPECT_TRUE(lost2.usage_reported);  // reported in the same pass, with its last pages
  ASSERT_EQ(service_.usage_calls().size(), 1u);
  EXPECT_EQ(service_.usage_calls()[0].pages, 4);
  // One line sums up the whole pass: lost1 and lost1b are the 2, lost2 is the 1.
  EXPECT_EQ(lines(logs, LogLevel::warn), std::vector<std::string>{"lost worker: 2 job(s) re-queued, 1 failed"});

  // The second pass finds the two lost jobs queued and lost2 failed and reported, so it has
  // nothing to move or send and must stay silent.
  logs.clear();
  ASSERT_TRUE(run_maintenance_pass(*ctx_, options_));
  EXPECT_TRUE(logs.entries_for(kWorkerTarget).empty());  // nothing lost: nothing said
}

// Four threads race for one job that has been silent for 3600 s, against a limit of 900 s. A pass
// that comes late must find the row no longer running and count nothing, so the sum over all four
// is 1.
TEST_F(Worker, TwoPassesAtOnceCountALostJobOnce) {
  insert_job("lost", 400, "http://site.test/", "running");
  exec("UPDATE jobs SET attempts = 1, heartbeat_at = now() - interval '1 hour'");
  std::atomic<std::uint64_t> moved{0};
  std::vector<std::thread> passes;
  for (int i = 0; i < 4; ++i)
    passes.emplace_back([&] {
      if (auto r = recover_lost_jobs(*pool_, 900s)) moved += r->requeued + r->failed;
    });
  for (auto& t : passes) t.join();
  EXPECT_EQ(moved.load(), 1u);
}

TEST_F(Worker, MaintenanceWithoutADatabaseFailsAndReportsNothing) {
  platform::PgPoolOptions quick;
  quick.connect_timeout = 500ms;
  quick.wait_timeout = 500ms;
  // Making the pool succeeds although no server is expected on this port, so the first failure
  // comes from the pass itself. The short timeouts keep that failure quick.
  auto gone = connect_database("postgresql://postgres@127.0.0.1:1/postgres", std::nullopt, quick);
  ASSERT_TRUE(gone);
  // Only the pool is replaced in this copy. The account client still points at service_, so a
  // report sent in spite of the failure would be seen there.
  WorkerContext ctx = *ctx_;
  ctx.pool = *gone;
  auto r = run_maintenance_pass(ctx, options_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(service_.usage_calls().empty());
}

// ---- usage ------------------------------------------------------------------------

TEST_F(Worker, UsageAnswersDecideWhatIsRecorded) {
  struct Case {
    const char* name;
    int status;  // 0: the service counts the report
    const char* body;
    bool reported;
    int attempts;
    LogLevel level;
    std::string line;  // "" = nothing logged; "^..." = a prefix
  };
  // A 404 settles a report only when its body names unknown_account: there is nothing to bill, and
  // the job is marked as reported. A bare 404, a 503 and a 200 that is not a receipt each count as
  // a failed attempt and leave the job to be tried again.
  const Case kCases[] = {
      {"accepted", 0, "", true, 0, LogLevel::warn, ""},
      {"unknown_account", 404, R"({"error":"unknown_account"})", true, 0, LogLevel::warn,
       "usage for J: account 7 is unknown; nothing to record"},
      {"other_404", 404, "", false, 1, LogLevel::warn,
       "usage for J not accepted yet (attempt 1): the account service answered 404 not_found"},
      {"unavailable", 503, "", false, 1, LogLevel::warn,
       "usage for J not accepted yet (attempt 1): the account service answered 503 service_unavailable"},
      {"not_a_receipt", 200, "not json", false, 1, LogLevel::warn,
       "^usage for J not accepted yet (attempt 1): the account service could not be reached: unexpected answer "
       "from /usage: "},
  };
  LogCapture logs(LogLevel::info);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    const std::string id = std::string("u-") + c.name;
    // All five jobs can share account 7 because finished jobs do not count towards the limit of
    // one queued or running job.
    insert_job(id, 7, "http://site.test/", "finished");  // pages NULL: reported as 0
    service_.set_status("/usage", c.status, c.body);
    report_job_usage(*ctx_, options_, job(id));
    const HostedJob j = job(id);
    EXPECT_EQ(j.usage_reported, c.reported);
    EXPECT_EQ(scalar("SELECT usage_attempts FROM jobs WHERE job_id = $1", {PgParam::text(id)}), c.attempts);
    ASSERT_FALSE(service_.usage_calls().empty());
    EXPECT_EQ(service_.usage_calls().back().job_id, id);
    EXPECT_EQ(service_.usage_calls().back().pages, 0);
    EXPECT_EQ(service_.usage_calls().back().authorization, std::string("Bearer ") + kApiKey);
    auto said = lines(logs, c.level);
    std::string expected = c.line;
    // Only the first J is replaced, which is the placeholder in each of these texts: "usage for J:
    // account 7" becomes "usage for u-unknown_account: account 7". A leading ^ stays in place and
    // is cut off before the comparison.
    if (auto at = expected.find("J"); at != std::string::npos) expected.replace(at, 1, id);
    if (expected.empty()) {
      EXPECT_TRUE(said.empty());
    } else if (expected[0] == '^') {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0].rfind(expected.substr(1), 0), 0u) << said[0];
    } else {
      EXPECT_EQ(said, std::vector<std::string>{expected});
    }
    // This goes through every captured entry and not just the worker's own, so the key may not
    // turn up under another log target either.
    for (const auto& e : logs.entries()) EXPECT_EQ(e.message.find(kApiKey), std::string::npos) << e.message;
  }
  // A second report of a counted job is answered "already counted" and still marks it.
  service_.set_status("/usage", 0);
  exec("UPDATE jobs SET usage_reported = false WHERE job_id = 'u-accepted'");
  logs.clear();
  report_job_usage(*ctx_, options_, job("u-accepted"));
  EXPECT_TRUE(job("u-accepted").usage_reported);
  EXPECT_EQ(lines(logs, LogLevel::info), std::vector<std::string>{"usage for u-accepted was already counted"});
}

TEST_F(Worker, UsageBacksOffAndGivesUpAfterTwelveFailures) {
  insert_job("b", 7, "http://site.test/", "failed");
  // The wait after failure n is 30 x 2^(n-1) seconds, at most 3600. The seventh is 30 x 64 = 1920;
  // the eighth would be 3840 and is cut to 3600.
  const double kWaits[] = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600, 3600};
  for (std::size_t k = 0; k < std::size(kWaits); ++k) {
    auto n = record_usage_failure(*pool_, "b", 30.0, 3600.0);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, static_cast<int>(k + 1));
    // The table holds this one job, so no condition is needed. The remaining wait is measured by a
    // later statement with a later now(), hence the tolerance of 2 seconds.
    const auto r = exec("SELECT EXTRACT(EPOCH FROM usage_next_attempt_at - now())::double precision FROM jobs");
    EXPECT_NEAR(r.row(0).float8(0), kWaits[k], 2.0) << "after failure " << k + 1;
  }
  // The twelfth failure gives the job up: it is never listed again, even once due.
  exec("UPDATE jobs SET usage_next_attempt_at = now() - interval '1 second'");
  // Eleven failures are still below the limit, so the job is listed as soon as its wait is over.
  ASSERT_EQ(list_unreported_jobs(*pool_, 20)->size(), 1u);
  service_.set_status("/usage", 503);
  LogCapture logs(LogLevel::info);
  report_job_usage(*ctx_, options_, job("b"));
  EXPECT_EQ(lines(logs, LogLevel::warn),
            std::vector<std::string>{"usage for job b (account 7, 0 pages) given up after 12 attempts: the account "
                                     "service answered 503 service_unavailable"});
  // The twelfth failure is on record now. Moving the due time into the past rules out the back-off
  // as the reason for the empty list and leaves only the limit.
  exec("UPDATE jobs SET usage_next_attempt_at = now() - interval '1 second'");
  EXPECT_TRUE(list_unreported_jobs(*pool_, 20)->empty());

  // A job whose row went away between the listing and a failed report.
  HostedJob ghost = job("b");
  // No row has this id, so the failure cannot be counted. The warning then carries no attempt
  // number and says that the attempt was not counted; the reason at its end is not compared.
  ghost.job_id = "ghost";
  logs.clear();
  report_job_usage(*ctx_, options_, ghost);
  const auto said = lines(logs, LogLevel::warn);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].rfind("usage for ghost not accepted yet: the account service answered 503 service_unavailable; "
                          "the attempt was not counted: ",
                          0),
            0u)
      << said[0];
}

// Covers the limit of 20 jobs for one pass, the order in which they are taken and the rows that
// are not due.
TEST_F(Worker, OnePassReportsTheTwentyOldestDueJobs) {
  for (int i = 0; i < 25; ++i) {
    const std::string id = fmt::format("d{:02}", i);
    insert_job(id, 500 + i, "http://site.test/", i % 2 ? "finished" : "failed");
    // A higher number means a later end: d00 ended 1000 s ago and d24 976 s ago. The first pass
    // must therefore take d00 to d19, finished and failed jobs alike.
    exec("UPDATE jobs SET finished_at = now() - make_interval(secs => $2), pages = $3 WHERE job_id = $1",
         {PgParam::text(id), PgParam::float8(1000.0 - i), PgParam::integer(i)});
  }
  insert_job("q", 600, "http://site.test/", "queued");
  insert_job("r", 601, "http://site.test/", "running");
  insert_job("later", 602, "http://site.test/", "finished");
  // This job has ended and is unreported, but its back-off runs for another hour, so it must be
  // passed over although it would otherwise qualify.
  exec("UPDATE jobs SET usage_next_attempt_at = now() + interval '1 hour' WHERE job_id = 'later'");
  report_pending_usage(*ctx_, options_);
  const auto counts = service_.usage_counts();
  EXPECT_EQ(counts.size(), 20u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(counts.count(fmt::format("d{:02}", i)), i < 20 ? 1u : 0u) << i;
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE usage_reported"), 20);
  report_pending_usage(*ctx_, options_);
  EXPECT_EQ(service_.usage_counts().size(), 25u);  // the rest in the next pass; q, r and later never
}

// ---- job runner -------------------------------------------------------------------

TEST_F(Worker, RunnerCrawlsIntoTheAccountDatabase) {
  insert_job("crawl", 7, site_.url("/"), "queued", 3);
  LogCapture logs(LogLevel::info);
  HostedJob claimed;
  // The claimed job is kept because the attempt's tag is worked out from it, and the row read back
  // later is no longer in the state it had at the claim.
  auto runner = start_claimed(&claimed);
  ASSERT_TRUE(wait_until([&] { return runner.is_finished(); }, 60s));
  (void)runner.join();

  const HostedJob j = job("crawl");
  EXPECT_EQ(j.state, "finished");
  EXPECT_EQ(j.pages, 3);
  ASSERT_TRUE(j.session_id.has_value());
  EXPECT_TRUE(j.usage_reported);
  // Each account has a directory named after its id under the data directory, with one crawl
  // database in it.
  auto db = seo_analyzer::storage::open_crawl_database(dir_.path() / "7" / "crawl.db");
  ASSERT_TRUE(db);
  auto sessions = seo_analyzer::storage::list_crawl_sessions(*db);
  ASSERT_TRUE(sessions && sessions->size() == 1u);
  EXPECT_EQ((*sessions)[0].crawl_session_id, *j.session_id);
  // The crawl database has a job row of its own, filed under the attempt's tag and not under the
  // plain job id. For attempt 1 of the job "crawl" the tag starts with "crawl-a1-".
  auto local = seo_analyzer::storage::load_job(*db, attempt_tag(claimed));
  ASSERT_TRUE(local && local->has_value());
  EXPECT_EQ((*local)->state, "finished");
  EXPECT_EQ((*local)->session_id, j.session_id);
  EXPECT_EQ(attempt_tag(claimed).rfind("crawl-a1-", 0), 0u);

  const auto ev = exec("SELECT account_id, client_id, detail FROM events WHERE kind = 'crawl_finished'");
  ASSERT_EQ(ev.rows(), 1u);
  EXPECT_EQ(ev.row(0).int64(0), 7);
  EXPECT_EQ(ev.row(0).text(1), "client-1");
  // The comparison covers the whole object, so a finished job must not have an error key. The
  // event of a failed job carries one, as the test of the unopenable database shows.
  EXPECT_EQ(ev.row(0).json(2), (nlohmann::json{{"job_id", "crawl"}, {"pages", 3}}));
  ASSERT_EQ(service_.usage_calls().size(), 1u);
  EXPECT_EQ(service_.usage_calls()[0].pages, 3);
  EXPECT_TRUE(has_line(logs, LogLevel::info, "job crawl for account 7: " + site_.url("/") + " (3 pages)"));
}

// A runner whose lease was taken (the job claimed again since, say) stops its crawl at its
// next heartbeat and leaves the row, the events and the usage alone. Its crawl has ended
// when the stop is logged: the page still held at the site is not stored afterwards.
TEST_F(Worker, RunnerThatLostItsLeaseStopsItsCrawl) {
  // The options are copied, changed and put back as a new object, before start_claimed takes its
  // copy of options_. The held page does not end by itself, so a short stop grace lets the crawl
  // stop in time.
  auto crawl = std::make_shared<crawl_logic::RunCrawlOptions>(*options_.crawl);
  crawl->crawl.loop.stop_grace = 100ms;
  options_.crawl = crawl;
  site_.hold();
  insert_job("fenced", 7, site_.url("/hold/1"), "queued", 50);
  LogCapture logs(LogLevel::info);
  auto runner = start_claimed();
  ASSERT_TRUE(wait_until([&] { return site_.requests("/hold/") > 0; }));
  // This stands in for a claim by another worker. The runner's statements name attempt 1 while the
  // row now says 2, so its next heartbeat matches no row.
  exec("UPDATE jobs SET attempts = attempts + 1");
  ASSERT_TRUE(wait_until([&] { return runner.is_finished(); }, 10s));
  EXPECT_TRUE(has_line(logs, LogLevel::warn, "job fenced is no longer this worker's; its crawl was stopped"));
  const HostedJob j = job("fenced");
  // The row must be exactly as the new owner would have it: still running, on attempt 2.
  EXPECT_EQ(j.state, "running");
  EXPECT_EQ(j.attempts, 2);
  EXPECT_EQ(events("crawl_finished"), 0);
  EXPECT_TRUE(service_.usage_calls().empty());

  // was: run_crawl returned before its page tasks ended, and they went on storing pages.
  const auto page_rows = [&] {
    auto db = seo_analyzer::storage::open_crawl_database(dir_.path() / "7" / "crawl.db");
    EXPECT_TRUE(db);
    auto sessions = seo_analyzer::storage::list_crawl_sessions(*db);
    EXPECT_TRUE(sessions && sessions->size() == 1u);
    // A count that fails gives -1, which cannot be mistaken for a session without pages.
    return seo_analyzer::storage::count_analyzed_pages(*db, (*sessions)[0].crawl_session_id).value_or(-1);
  };
  // The count is taken while the page is still held. Letting the page go and then waiting for
  // every task gives a late store its chance, so a page task that outlived the stop would raise
  // the second count.
  const std::int64_t at_stop = page_rows();
  site_.release();
  runtime_->shutdown();  // every task of the runtime, the stopped page task too, has ended
  EXPECT_EQ(page_rows(), at_stop);
  EXPECT_EQ(at_stop, 0) << "the held page was not stored";
}

// was: a job of 2 pages at concurrency 2 stored and billed 3.
TEST_F(Worker, RunnerStopsAtItsPageLimit) {
  insert_job("capped", 7, site_.url("/"), "queued", 2);
  auto runner = start_claimed();
  ASSERT_TRUE(wait_until([&] { return runner.is_finished(); }, 60s));
  (void)runner.join();
  // The limit has to hold in every place that counts pages: the job row, the usage report, the
  // stored pages and the total of the session. Each of them is checked for 2.
  const HostedJob j = job("capped");
  EXPECT_EQ(j.state, "finished");
  EXPECT_EQ(j.pages, 2);
  ASSERT_EQ(service_.usage_calls().size(), 1u);
  EXPECT_EQ(service_.usage_calls()[0].pages, 2);
  auto db = seo_analyzer::storage::open_crawl_database(dir_.path() / "7" / "crawl.db");
  ASSERT_TRUE(db && j.session_id);
  EXPECT_EQ(seo_analyzer::storage::count_analyzed_pages(*db, *j.session_id).value_or(-1), 2);
  auto sessions = seo_analyzer::storage::list_crawl_sessions(*db);
  ASSERT_TRUE(sessions && sessions->size() == 1u);
  EXPECT_EQ((*sessions)[0].total_pages, 2);
}

TEST_F(Worker, CancelledRunnerHandsItsJobBack) {
  site_.hold();
  insert_job("back", 7, site_.url("/hold/1"), "queued", 50);
  LogCapture logs(LogLevel::info);
  HostedJob claimed;
  auto runner = start_claimed(&claimed);
  // Waiting for the session id as well makes the later check mean something: the hand-back must
  // clear a value that was there, not one that had never been written.
  ASSERT_TRUE(wait_until([&] { return site_.requests("/hold/") > 0 && job("back").session_id.has_value(); }));
  ctx_->shutdown.cancel();
  ASSERT_TRUE(wait_until([&] { return runner.is_finished(); }, 10s));
  const HostedJob j = job("back");
  EXPECT_EQ(j.state, "queued");
  // The claim had raised the count to 1 and the hand-back takes that away again, so a shutdown
  // does not bring a job closer to failing as lost.
  EXPECT_EQ(j.attempts, 0);
  EXPECT_FALSE(j.started_at || j.heartbeat_at || j.session_id || j.pages || j.error);
  EXPECT_EQ(ctx_->handed_back->load(), 1u);
  EXPECT_EQ(ctx_->not_handed_back->load(), 0u);
  EXPECT_TRUE(has_line(logs, LogLevel::info, "job back handed back to the queue"));
  EXPECT_EQ(events("crawl_finished"), 0);
  auto db = seo_analyzer::storage::open_crawl_database(dir_.path() / "7" / "crawl.db");
  ASSERT_TRUE(db);
  auto local = seo_analyzer::storage::load_job(*db, attempt_tag(claimed));
  ASSERT_TRUE(local && local->has_value());
  // The attempt is closed in the crawl database even though the job itself goes back to the queue.
  // It is marked failed without an error text, since nothing went wrong with the crawl.
  EXPECT_EQ((*local)->state, "failed");
  EXPECT_FALSE((*local)->error.has_value());
}

// was: the fail statement left session_id alone, so a failed job named its session only
// when a heartbeat had run after the crawl created it (NULL in about one run of three).
TEST_F(Worker, FailedJobAlwaysNamesTheSessionItsCrawlCreated) {
  // The guard refuses a loopback start URL: the crawl opens its session, fetches nothing
  // and ends failed.
  const std::string refused = "http://127.0.0.1:" + std::to_string(corvane::test::closed_loopback_port()) + "/";
  ctx_->heartbeat_period = 10min;  // no heartbeat between the start and the end
  // A gap that shows in one run of three would get through twenty runs about 3 times in 10,000, as
  // (2/3)^20 is roughly 0.0003.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const std::string id = "refused-" + std::to_string(run);
    insert_job(id, 7, refused, "queued");
    HostedJob claimed;
    auto runner = start_claimed(&claimed);
    ASSERT_TRUE(wait_until([&] { return runner.is_finished(); }, 30s));
    (void)runner.join();
    const HostedJob j = job(id);
    ASSERT_EQ(j.state, "failed");
    auto db = seo_analyzer::storage::open_crawl_database(dir_.path() / "7" / "crawl.db");
    ASSERT_TRUE(db);
    // Every run adds a session to the same file of account 7, so the run is looked up by its
    // attempt tag. Its row there tells which session the crawl really opened, and the job row has
    // to name the same one.
    auto local = seo_analyzer::storage::load_job(*db, attempt_tag(claimed));
    ASSERT_TRUE(local && local->has_value() && (*local)->session_id);
    ASSERT_TRUE(j.session_id.has_value()) << "the job row names no session";
    EXPECT_EQ(*j.session_id, *(*local)->session_id);
    auto session = seo_analyzer::storage::load_crawl_session(*db, *j.session_id);
    ASSERT_TRUE(session && session->has_value());
    EXPECT_EQ((*session)->start_url, refused);
  }
}

TEST_F(Worker, UnopenableCrawlDatabaseFailsTheJobWithoutItsPath) {
  std::filesystem::create_directories(dir_.path() / "7" / "crawl.db");  // a directory where the file goes
  insert_job("noopen", 7, site_.url("/"), "queued");
  auto runner = start_claimed();
  ASSERT_TRUE(wait_until([&] { return runner.is_finished(); }, 20s));
  const HostedJob j = job("noopen");
  EXPECT_EQ(j.state, "failed");
  // The count is a written 0 and not NULL, although no crawl ever started.
  EXPECT_EQ(j.pages, 0);
  ASSERT_TRUE(j.error.has_value());
  EXPECT_EQ(j.error->rfind("crawl database could not be opened: ", 0), 0u) << *j.error;
  // The error text is stored in the job row and repeated in the event, so the place of the data
  // directory on the worker's disk must not be part of it.
  EXPECT_EQ(j.error->find(dir_.path().string()), std::string::npos) << *j.error;
  const auto ev = exec("SELECT detail FROM events WHERE kind = 'crawl_finished'");
  ASSERT_EQ(ev.rows(), 1u);
  // A failed job is announced under the same event kind as a finished one; only the additional
  // error key tells them apart.
  EXPECT_EQ(ev.row(0).json(0), (nlohmann::json{{"job_id", "noopen"}, {"pages", 0}, {"error", *j.error}}));
  EXPECT_TRUE(j.usage_reported);
}

// The finish statement refused by the database a number of times (a trigger that draws
// from a sequence, which a failed statement does not roll back).
TEST_F(Worker, FinishStatementIsTriedThreeTimes) {
  struct Case {
    const char* name;
    int refusals;
    bool recorded;
  };
  const Case kCases[] = {{"third_try_succeeds", 2, true}, {"all_three_fail", 3, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The trigger must go before it can be created again under the same name, and a new sequence
    // starts at 1, so each case counts its own refusals.
    exec("DROP TRIGGER IF EXISTS refuse_finish ON jobs");
    exec("DROP SEQUENCE IF EXISTS refusals");
    exec("CREATE SEQUENCE refusals");
    // Each try to finish draws the next number and is refused while that number is within the
    // limit. With a limit of 2 the tries draw 1, 2 and 3 and the third gets through; with 3 all
    // are refused. Later updates of the finished row, such as marking its usage, draw 4 or more
    // and pass.
    exec(fmt::format("CREATE OR REPLACE FUNCTION refuse_finish() RETURNS trigger AS $$ BEGIN IF NEW.state = "
                     "'finished' AND nextval('refusals') <= {} THEN RAISE EXCEPTION 'finish refused'; END IF; "
                     "RETURN NEW; END $$ LANGUAGE plpgsql",
                     c.refusals));
    exec("CREATE TRIGGER refuse_finish BEFORE UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION refuse_finish()");
    const std::string id = c.name;
    insert_job(id, 7, site_.url("/"), "queued", 1);
    LogCapture logs(LogLevel::info);
    auto runner = start_claimed();
    ASSERT_TRUE(wait_until([&] { return runner.is_finished(); }, 30s));
    // The first two tries fail in both cases, so both must log these two warnings.
    const auto warned = lines(logs, LogLevel::warn);
    ASSERT_GE(warned.size(), 2u);
    EXPECT_EQ(warned[0].rfind("finishing the job failed (try 1 of 3): ", 0), 0u) << warned[0];
    EXPECT_NE(warned[0].find("finish refused"), std::string::npos);
    EXPECT_EQ(warned[1].rfind("finishing the job failed (try 2 of 3): ", 0), 0u) << warned[1];
    // When no try succeeds, the row stays running and the job is neither announced nor billed.
    // Once its heartbeat is old enough, a maintenance pass will treat it as lost.
    EXPECT_EQ(job(id).state, c.recorded ? "finished" : "running");
    EXPECT_EQ(scalar("SELECT count(*) FROM events WHERE detail->>'job_id' = $1", {PgParam::text(id)}),
              c.recorded ? 1 : 0);
    EXPECT_EQ(service_.usage_counts().count(id), c.recorded ? 1u : 0u);
    const auto errors = lines(logs, LogLevel::error);
    if (c.recorded) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].rfind("could not record " + id + " as finished after 3 tries: ", 0), 0u) << errors[0];
    }
    exec("UPDATE jobs SET state = 'failed' WHERE job_id = $1", {PgParam::text(id)});  // frees the account
  }
}

// ---- loop -------------------------------------------------------------------------

TEST(WorkerSlots, WaitWithTimeoutCountsTheSlotsStillHeld) {
  struct Case {
    const char* name;
    std::size_t held;
    bool freed_during_wait;
    std::size_t expected;
  };
  const Case kCases[] = {{"all_free", 0, false, 0}, {"one_busy", 1, false, 1}, {"all_busy", 3, false, 3},
                         {"freed_in_time", 2, true, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::Semaphore slots(3);
    std::optional<platform::SemaphorePermit> held;
    // The permit is optional because the first case holds no slot at all and so makes no call to
    // acquire.
    if (c.held) held = slots.acquire(c.held);
    std::thread freer;
    if (c.freed_during_wait)
      freer = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        held->release();
      });
    // The 5000 ms is only an upper bound, since the slots come free after about 20 ms. In the
    // cases where slots stay taken the whole time has to pass, so it is kept to 50 ms.
    EXPECT_EQ(wait_with_timeout(c.freed_during_wait ? 5000ms : 50ms, slots, 3), c.expected);
    // The thread has to be joined before the count below is read, and destroying a std::thread
    // that is still joinable would end the program.
    if (freer.joinable()) freer.join();
    // The wait must give back whatever it took while counting. With one slot held 2 are free
    // afterwards; in the freed case all 3 are.
    EXPECT_EQ(slots.available(), 3 - (c.freed_during_wait ? 0 : c.held));
  }
}

// The texts a runner stores for a crawl or a database opening that ended without a result.
TEST(WorkerSlots, PanicTexts) {
  using mcp::panic_payload_text;
  using platform::TaskFailure;
  using platform::TaskFailureKind;
  EXPECT_EQ(panic_payload_text("the crawl", TaskFailure{TaskFailureKind::crashed, "boom"}),
            "the crawl stopped unexpectedly: boom");
  // Without a message the text ends after "unexpectedly", with no dangling colon. A cancelled task
  // gets a wording of its own, so it does not read like a crash.
  EXPECT_EQ(panic_payload_text("the crawl", TaskFailure{TaskFailureKind::crashed, std::nullopt}),
            "the crawl stopped unexpectedly");
  EXPECT_EQ(panic_payload_text("the crawl", TaskFailure{TaskFailureKind::cancelled, std::nullopt}),
            "the crawl was cancelled");
}

// The caller chooses only the start URL, the page limit and the database path. Everything else
// checked here is fixed for hosted crawls.
TEST(WorkerSettings, HostedCrawlSettingsAreForced) {
  const auto c = build_hosted_crawl_config("http://site.test/", 7, "/data/7/crawl.db");
  EXPECT_EQ(c.url, "http://site.test/");
  EXPECT_EQ(c.max_pages, 7u);
  EXPECT_EQ(c.db_path, "/data/7/crawl.db");
  EXPECT_EQ(c.user_agent, hosted_user_agent());
  EXPECT_EQ(c.user_agent.rfind("Corvane-Hosted/26.11.18 (+", 0), 0u);
  EXPECT_EQ(c.concurrent_requests, 2u);
  EXPECT_EQ(c.rate_limit_ms, 500u);
  // FailedJobAlwaysNamesTheSessionItsCrawlCreated depends on this guard: it is what ends those
  // crawls without a single fetch.
  EXPECT_TRUE(c.network_guard);
  EXPECT_TRUE(c.disable_external_links);
  // One check covers three switches, and it fails if any of them is on: robots rules are obeyed,
  // and neither the SPA mode nor the semantic analysis runs.
  EXPECT_FALSE(c.ignore_robots || c.is_spa || c.enable_semantic_analysis);
  EXPECT_FALSE(c.crux_api_key.has_value());
  EXPECT_EQ(c.audit_profile, "full");
}

}  // namespace
}  // namespace corvane::cli::hosted
