#pragma once
// The hosted worker: one consumer of the PostgreSQL crawl queue. The loop claims the
// oldest queued job (row locks that skip locked rows) whenever a job slot is free, after
// one maintenance pass; each claimed job runs in a job runner that crawls into the
// account's own crawl database under a heartbeat lease fenced by the claim's attempt
// number, records the outcome, the "crawl_finished" event and the usage report.
//
// Every duration is a member of WorkerOptions, so tests run the 30 s heartbeat, the
// 900 s loss limit and the shutdown steps in milliseconds. Every statement takes one
// pooled connection and gives it back at once. Mechanism: docs/internals/hosted-worker.md.
// Tested in tests/cli/hosted/worker_test.cpp and worker_process_test.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "cli/cli.hpp"
#include "cli/hosted/account.hpp"
#include "cli/hosted/db.hpp"
#include "cli/mcp/mcp.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "seo_analyzer/crawl_config.hpp"

namespace corvane::crawl_logic {
struct RunCrawlOptions;
}

namespace corvane::cli::hosted {

inline constexpr std::string_view kWorkerTarget = "corvane::hosted::worker";

inline constexpr std::int32_t kMaxJobAttempts = 2;           // a lost job at this many claims fails
inline constexpr std::string_view kLostError = "worker_lost";
inline constexpr std::int64_t kUsageBatch = 20;               // due usage reports per pass
inline constexpr std::int32_t kMaxUsageAttempts = 12;        // failed reports before giving up
inline constexpr std::uint32_t kOutcomeTries = 3;

// The worker's durations and test hooks; the defaults are the deployment's values.
struct WorkerOptions {
  std::chrono::milliseconds heartbeat_period{30'000};
  std::chrono::milliseconds idle_pause{3'000};       // after a turn that found no job
  std::chrono::milliseconds error_pause{5'000};      // after a failed turn
  std::chrono::milliseconds shutdown_grace{30'000};  // running crawls may still finish
  std::chrono::milliseconds hand_back_wait{8'000};   // after asking them to hand back
  std::chrono::milliseconds lost_after{900'000};     // heartbeat age of a lost job
  std::chrono::milliseconds retry_step{250};         // pause after failed outcome try n: n x step
  double usage_retry_base_s = 30.0;                  // usage back-off after the first failure
  double usage_retry_cap_s = 3600.0;                 // longest usage back-off
  // Tests: the crawl run's hooks (a resolver that admits a local site). Null: defaults.
  std::shared_ptr<const crawl_logic::RunCrawlOptions> crawl;
  // Blocks until shutdown is asked for; empty: the console interrupt or SIGTERM.
  std::function<void()> wait_for_shutdown;
};

// Logger to standard error at level info (nothing changes when one is installed); the
// mcp command's, shared by worker and sweep.
using mcp::init_stderr_logging;

// ---- queue ------------------------------------------------------------------------

// Claims the oldest queued job (created_at, then job_id): state 'running', attempts + 1,
// started_at and heartbeat_at now, error cleared. None when nothing is queued or every
// queued row is locked by another claim.
tl::expected<std::optional<HostedJob>, std::string> claim_next_job(const PgPool& pool);

struct LostJobs {
  std::uint64_t requeued = 0;
  std::uint64_t failed = 0;
};
// Running jobs whose heartbeat is older than `age` (database clock, strictly): queued
// again below kMaxJobAttempts claims, else failed with "worker_lost".
tl::expected<LostJobs, std::string> recover_lost_jobs(const PgPool& pool, std::chrono::nanoseconds age);

// recover_lost_jobs (its error fails the pass), one warn line when it moved jobs, then
// report_pending_usage (which never fails the pass). Stops between usage reports once
// `stop` is cancelled.
tl::expected<void, std::string> run_maintenance_pass(const WorkerContext& ctx, const WorkerOptions& options,
                                                     const platform::CancelToken& stop = {});

// ---- usage ------------------------------------------------------------------------

// Finished or failed jobs not yet reported, under kMaxUsageAttempts failures and due by
// their back-off, oldest finish first.
tl::expected<std::vector<HostedJob>, std::string> list_unreported_jobs(const PgPool& pool, std::int64_t limit);
tl::expected<void, std::string> mark_usage_reported(const PgPool& pool, std::string_view job_id);
// Counts one failed report and sets the next attempt min(base x 2^(failures so far), cap)
// seconds ahead; the new failure count. A job row that is gone is an error.
tl::expected<std::int32_t, std::string> record_usage_failure(const PgPool& pool, std::string_view job_id,
                                                             double base_s, double cap_s);
// One report of the job's pages (0 when NULL) and its bookkeeping; logs, never fails.
void report_job_usage(const WorkerContext& ctx, const WorkerOptions& options, const HostedJob& job);
// Lists up to kUsageBatch due jobs and reports them one after another.
void report_pending_usage(const WorkerContext& ctx, const WorkerOptions& options,
                          const platform::CancelToken& stop = {});

// ---- job runner -------------------------------------------------------------------

// The runner's statements on its job's row: $1 job_id, $2 the claim's attempts; heartbeat
// $3 session id or NULL, $4 pages; finish $3 session id or NULL, $4 pages, $5 the line on
// the URLs that could not be fetched or NULL; fail $3 error,
// $4 pages, $5 session id or NULL (a failed crawl that created its session names it, so
// the row never depends on a heartbeat having run in between). Each names the attempt and state 'running': once the maintenance pass has
// taken the job back, or it was claimed again, they change no row.
inline constexpr std::string_view kHeartbeatSql =
    "UPDATE jobs SET heartbeat_at = now(), session_id = COALESCE($3, session_id), pages = COALESCE($4, pages) "
    "WHERE job_id = $1 AND state = 'running' AND attempts = $2";
inline constexpr std::string_view kFinishSql =
    "UPDATE jobs SET state = 'finished', finished_at = now(), heartbeat_at = now(), "
    "session_id = COALESCE($3, session_id), pages = $4, error = $5 "
    "WHERE job_id = $1 AND state = 'running' AND attempts = $2";
inline constexpr std::string_view kFailSql =
    "UPDATE jobs SET state = 'failed', finished_at = now(), heartbeat_at = now(), error = $3, "
    "pages = COALESCE($4, pages), session_id = COALESCE($5, session_id) "
    "WHERE job_id = $1 AND state = 'running' AND attempts = $2";
inline constexpr std::string_view kHandBackSql =
    "UPDATE jobs SET state = 'queued', started_at = NULL, heartbeat_at = NULL, attempts = attempts - 1, "
    "session_id = NULL, pages = NULL, error = NULL WHERE job_id = $1 AND state = 'running' AND attempts = $2";

// The hosted crawl settings: guard on, external links off, 2 requests at a time, 500 ms
// apart, robots.txt obeyed, no browser, no semantic analysis, no field data, the hosted
// user agent, audit profile "full" (the runner sets the job's own afterwards).
seo_analyzer::CrawlConfig build_hosted_crawl_config(std::string start_url, std::uint64_t page_limit,
                                                    std::string db_path);

// Carries one claimed job to its end; never fails. Must run on a task of a runtime (the
// crawl and every SQLite call go to tasks of their own). Reacts to ctx.shutdown only.
void run_hosted_job(WorkerContext ctx, HostedJob job, const WorkerOptions& options);

// ---- loop -------------------------------------------------------------------------

// Waits up to `limit` for `count` permits at once (count clamped to 4294967295): 0 when
// they came (they are given back at once), else the permits still held by others.
std::size_t wait_with_timeout(std::chrono::milliseconds limit, platform::Semaphore& slots, std::size_t count);

// The loop and the shutdown of a started worker: runs until `shutdown` is cancelled,
// then drains and prints the last line. Returns the exit code (0). Needs a current
// runtime (Runtime::current()): the pass and the runners run as its tasks.
int run_worker_loop(const WorkerContext& ctx, std::size_t concurrency, const WorkerOptions& options,
                    const platform::CancelToken& shutdown);

// The `worker` command: settings (exit 2 when invalid), data directory, pool, schema,
// the banner, then the loop until the console interrupt.
tl::expected<int, std::string> run_worker_command(const WorkerArgs& args, const WorkerOptions& options = {});

}  // namespace corvane::cli::hosted
