#pragma once
// Background crawl jobs of start_crawl and crawl_status. The jobs table of the crawl
// database is the record of a job, shared by every server process on that database:
// at most three running jobs whose heartbeat is fresh, a heartbeat every 2 s while a
// job's task runs, and a job whose heartbeat is more than 30 s old counts as stale (it
// holds no place) and is marked failed with "the connector restarted before this crawl
// finished" by the next status read of it or the next start of a local server.
//
// The job operations block on the database; callers run them on the blocking pool. A
// started job runs as a detached task of the current runtime until its outcome is
// recorded; nothing cancels it. Mechanism: docs/internals/mcp-tools.md.
// Tested in tests/cli/mcp/jobs_test.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "crawl_logic/run_crawl.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/jobs.hpp"

namespace corvane::cli::mcp {

struct LocalMcpServer;
struct StartCrawlParams;
struct CrawlStatusParams;

inline constexpr std::string_view kJobsTarget = "corvane::mcp::jobs";
inline constexpr std::int64_t kMaxRunningJobs = 3;
inline constexpr std::uint64_t kDefaultMaxPages = 500;
inline constexpr int kOutcomeWriteAttempts = 5;
inline constexpr std::string_view kRestartFailureText = seo_analyzer::storage::kRestartedJobError;

// One crawl run of a job (or of a page check); crawl_logic::run_crawl by default.
using CrawlRunner = std::function<crawl_logic::CrawlRunResult(const seo_analyzer::CrawlConfig& settings,
                                                              const std::optional<std::string>& job_id)>;

// The waits of the job task; tests shorten them.
struct JobTimings {
  std::chrono::milliseconds heartbeat_period{2000};
  std::chrono::milliseconds outcome_retry_delay{200};
};

// The handle every job operation receives. Copies share the path and the one cached
// connection, which is opened on first use (under the slot lock, so concurrent first
// uses open one) and kept; a failed open leaves the slot empty for the next try.
struct JobManager {
  std::shared_ptr<const std::string> db_path;
  std::shared_ptr<std::mutex> slot_mutex;
  std::shared_ptr<std::optional<seo_analyzer::storage::CrawlDatabase>> slot;
  JobTimings timings;
};

JobManager new_job_manager(std::string db_path, JobTimings timings = {});
tl::expected<seo_analyzer::storage::CrawlDatabase, std::string> job_database(const JobManager& manager);

// "job-" and the first 12 of the 32 hexadecimal digits of a random version-4 UUID.
std::string new_job_id();

enum class JobState : std::uint8_t { running, finished, failed };
// Exactly "finished" or "failed"; any other stored text reads as running.
JobState job_state_from_text(std::string_view text);
std::string_view job_state_value(JobState state);

struct JobFinished {
  std::optional<std::string> session_id;
};
struct JobFailed {
  std::string error;
};
using JobOutcome = std::variant<JobFinished, JobFailed>;

struct JobStartedResult {
  std::string job_id;
};
struct JobAtCapacityResult {
  std::vector<std::string> running_job_ids;  // oldest start first
  std::int64_t limit = kMaxRunningJobs;
};
struct JobStartError {
  std::string message;
};
using JobStartResult = std::variant<JobStartedResult, JobAtCapacityResult, JobStartError>;

// Inserts the running row while capacity allows and spawns the job task (detached, on
// the current runtime). Blocking.
JobStartResult start_mcp_job(const JobManager& manager, const seo_analyzer::CrawlConfig& settings,
                             const CrawlRunner& runner);
// The job task: the crawl as a task of its own, the heartbeat every period until it
// ends, then the outcome. Runs on a runtime worker; returns when the outcome is stored
// (or given up on).
void run_mcp_job(const JobManager& manager, const seo_analyzer::CrawlConfig& settings, const std::string& job_id,
                 const CrawlRunner& runner);
JobOutcome run_job_crawl(const seo_analyzer::CrawlConfig& settings, const std::string& job_id,
                         const CrawlRunner& runner);
void refresh_job_heartbeat(const JobManager& manager, const std::string& job_id);
// Up to five attempts, `outcome_retry_delay` apart; the row stays as it was when all fail.
void record_job_outcome(const JobManager& manager, const std::string& job_id, const JobOutcome& outcome);
// Marks the job failed first when it is running and stale. Blocking.
tl::expected<std::optional<seo_analyzer::storage::JobRow>, std::string> read_job_status(const JobManager& manager,
                                                                                      const std::string& job_id);
// Every stale running job of the database marked failed; the count, 0 (and a warning)
// when the database cannot be opened or updated. Blocking; run once at server start.
std::int64_t fail_jobs_from_previous_run(const JobManager& manager);

// The tool bodies; each returns the reply text (compact JSON).
std::string start_crawl_tool(const LocalMcpServer& server, const StartCrawlParams& params);
std::string crawl_status_tool(const LocalMcpServer& server, const CrawlStatusParams& params);

}  // namespace corvane::cli::mcp
