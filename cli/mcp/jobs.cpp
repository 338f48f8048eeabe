/*
 * Runs crawls as background jobs whose state lives in database rows, so a status call needs
 * nothing but the job id. Starting a job inserts its row under the capacity limit and detaches a
 * task; that task runs the crawl, refreshes the row's heartbeat meanwhile and finally writes the
 * outcome. Status calls first let storage fail the job if it is stale, then read the row. Copies
 * of a JobManager share one lazily opened database behind a mutex. The two tool functions turn
 * results and failures into JSON text.
 */
#include "cli/mcp/jobs.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/mcp/params.hpp"
#include "cli/mcp/server.hpp"
#include "platform/json.hpp"
#include "platform/random.hpp"
#include "platform/runtime/runtime.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/pages.hpp"

namespace corvane::cli::mcp {

namespace sa = corvane::seo_analyzer;
namespace storage = corvane::seo_analyzer::storage;

namespace {

using platform::Runtime;

constexpr std::string_view kNoRuntime = "no runtime is running to take the job";

// Runs `f` on the blocking pool of the current runtime and waits for it.
template <class F>
auto on_blocking_pool(F&& f) {
  // The wait is for f alone, not for tasks that f starts. Both branches give a TaskResult, so
  // callers check for a failed task in one way.
  Runtime* runtime = Runtime::current();
  using R = std::invoke_result_t<std::decay_t<F>&>;
  if (runtime == nullptr) {
    // Outside a runtime (never in the program) the caller's thread does the work.
    return platform::TaskResult<R>(f());
  }
  return runtime->spawn_blocking(std::forward<F>(f)).join();
}

}  // namespace

// The path, mutex and database slot sit behind shared pointers, so tasks can capture a manager by
// value and still use the same slot. The database is not opened here.
JobManager new_job_manager(std::string db_path, JobTimings timings) {
  return JobManager{std::make_shared<const std::string>(std::move(db_path)), std::make_shared<std::mutex>(),
                    std::make_shared<std::optional<storage::CrawlDatabase>>(), timings};
}

tl::expected<storage::CrawlDatabase, std::string> job_database(const JobManager& manager) {
  // The lock is held across the open, so two first callers cannot both open the database. A
  // failure is not stored: the slot stays empty and the next call tries again.
  std::lock_guard lock(*manager.slot_mutex);
  if (*manager.slot) return **manager.slot;
  auto db = storage::open_crawl_database(*manager.db_path);
  if (!db) return tl::make_unexpected(db.error().display());
  *manager.slot = *db;
  return std::move(*db);
}

std::string new_job_id() {
  std::string digits;
  for (char c : platform::uuid_v4()) {
    if (c != '-') digits.push_back(c);
  }
  // A UUID has 32 hex digits without its dashes, so 12 are available. For example
  // 3f2a9c1e-77b0-4d15-... becomes "job-3f2a9c1e77b0".
  return "job-" + digits.substr(0, 12);
}

JobState job_state_from_text(std::string_view text) {
  if (text == "finished") return JobState::finished;
  if (text == "failed") return JobState::failed;
  // Unknown text counts as running, so a client polling crawl_status keeps polling instead of
  // taking the job as ended.
  return JobState::running;
}

std::string_view job_state_value(JobState state) {
  switch (state) {
    case JobState::running: return "running";
    case JobState::finished: return "finished";
    case JobState::failed: return "failed";
  }
  // Reached only for a value outside the enumerators.
  return "running";
}

JobStartResult start_mcp_job(const JobManager& manager, const sa::CrawlConfig& settings, const CrawlRunner& runner) {
  const std::string job_id = new_job_id();
  auto db = job_database(manager);
  if (!db) return JobStartError{db.error()};
  // The row is written before the task starts, so the returned id can be looked up at once. Count
  // check and insert are left to one storage call; at the limit no task is started and the ids of
  // the live jobs come back instead.
  auto started = storage::start_job_if_capacity(*db, job_id, settings.url, kMaxRunningJobs);
  if (!started) return JobStartError{started.error().display()};
  if (auto* full = std::get_if<storage::JobAtCapacity>(&*started)) {
    return JobAtCapacityResult{std::move(full->live_job_ids), kMaxRunningJobs};
  }
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) {
    // The row would stay running without a task; let it fail at once instead.
    record_job_outcome(manager, job_id, JobFailed{std::string(kNoRuntime)});
    return JobStartError{std::string(kNoRuntime)};
  }
  // Captures are by value because this function returns while the task runs on. Detaching means
  // nobody joins the task, so the job's result reaches clients only through its row.
  runtime->spawn([manager, settings, job_id, runner] { run_mcp_job(manager, settings, job_id, runner); }).detach();
  return JobStartedResult{job_id};
}

// Turns a runner error into an ordinary JobFailed value. The join in run_mcp_job then fails only
// when the crawl task itself broke off.
JobOutcome run_job_crawl(const sa::CrawlConfig& settings, const std::string& job_id, const CrawlRunner& runner) {
  auto run = runner(settings, job_id);
  if (!run) return JobFailed{run.error().display()};
  return JobFinished{std::move(*run)};
}

void run_mcp_job(const JobManager& manager, const sa::CrawlConfig& settings, const std::string& job_id,
                 const CrawlRunner& runner) {
  // Used without a null check, so this must run inside a runtime, as the task spawned by
  // start_mcp_job does.
  Runtime* runtime = Runtime::current();
  // The crawl is a task of its own so that this one stays free for heartbeats, and so that a crash
  // in the crawl arrives as a join error that can still be recorded as a failure.
  auto crawl = runtime->spawn([settings, job_id, runner] { return run_job_crawl(settings, job_id, runner); });
  std::optional<JobOutcome> outcome;
  {
    platform::Interval heartbeat(manager.timings.heartbeat_period);
    while (!outcome) {
      // The crawl is listed first, so a finished crawl wins over a due tick.
      const std::size_t ready = platform::wait_first({crawl, heartbeat});
      if (ready == 0) {
        auto result = crawl.join();
        outcome = result ? std::move(*result) : JobOutcome{JobFailed{panic_payload_text("the crawl", result.error())}};
        break;
      }
      // Database work goes to the blocking pool. Joining it here means a slow refresh delays the
      // next one instead of piling up beside it.
      auto refreshed = runtime->spawn_blocking([manager, job_id] { refresh_job_heartbeat(manager, job_id); }).join();
      if (!refreshed) {
        sa::log_dev_warn(kJobsTarget,
                         panic_payload_text(fmt::format("the heartbeat of {}", job_id), refreshed.error()));
      }
    }
  }
  // By now the interval is gone, so no refresh can follow the final write. The blocking pool is
  // needed because record_job_outcome may sleep between its tries.
  auto recorded = runtime->spawn_blocking([manager, job_id, o = *outcome] { record_job_outcome(manager, job_id, o); })
                      .join();
  if (!recorded) {
    sa::log_dev_error(kJobsTarget,
                      panic_payload_text(fmt::format("recording the outcome of {}", job_id), recorded.error()));
  }
}

// A failure is logged and dropped: it must not end a healthy crawl, and the next tick tries again.
void refresh_job_heartbeat(const JobManager& manager, const std::string& job_id) {
  auto db = job_database(manager);
  std::string error;
  if (!db) {
    error = db.error();
  } else if (auto touched = storage::touch_job_now(*db, job_id); !touched) {
    error = touched.error().display();
  } else {
    return;
  }
  sa::log_dev_warn(kJobsTarget, fmt::format("could not refresh the heartbeat of {}: {}", job_id, error));
}

void record_job_outcome(const JobManager& manager, const std::string& job_id, const JobOutcome& outcome) {
  std::string state = "finished";
  std::optional<std::string> session_id;
  std::optional<std::string> error;
  // A finished job gets a session id and no error, a failed one an error and no session id.
  if (const auto* done = std::get_if<JobFinished>(&outcome)) {
    session_id = done->session_id;
  } else {
    state = "failed";
    error = std::get<JobFailed>(outcome).error;
  }
  std::string last_error;
  for (int attempt = 1; attempt <= kOutcomeWriteAttempts; ++attempt) {
    // Fetched inside the loop so that a database that failed to open is retried as well, not just
    // a failed write.
    auto db = job_database(manager);
    if (db) {
      auto finished = storage::finish_job(*db, job_id, state, session_id, error);
      if (finished) return;
      last_error = finished.error().display();
    } else {
      last_error = db.error();
    }
    // There is no pause after the last try: with 3 tries there are at most 2 sleeps. Once the
    // tries are used up the failure is only logged, and the caller is not told.
    if (attempt < kOutcomeWriteAttempts) std::this_thread::sleep_for(manager.timings.outcome_retry_delay);
  }
  sa::log_dev_error(kJobsTarget, fmt::format("could not record the outcome of {} after {} tries: {}", job_id,
                                             kOutcomeWriteAttempts, last_error));
}

tl::expected<std::optional<storage::JobRow>, std::string> read_job_status(const JobManager& manager,
                                                                        const std::string& job_id) {
  auto db = job_database(manager);
  if (!db) return tl::make_unexpected(db.error());
  // Must come before the load, so that a job just found stale is returned as failed and not as
  // still running. Success with an empty row means the id is unknown, which differs from an error.
  if (auto failed = storage::fail_stale_job(*db, job_id, kRestartFailureText); !failed) {
    return tl::make_unexpected(failed.error().display());
  }
  auto row = storage::load_job(*db, job_id);
  if (!row) return tl::make_unexpected(row.error().display());
  return std::move(*row);
}

// Returns the count given by storage, or 0 if recovery failed. A failure is not passed on, so it
// does not keep the caller from continuing; the warning is what tells it from having nothing to
// recover.
std::int64_t fail_jobs_from_previous_run(const JobManager& manager) {
  auto db = job_database(manager);
  std::string error;
  if (!db) {
    error = db.error();
  } else if (auto failed = storage::fail_stale_jobs(*db, kRestartFailureText); !failed) {
    error = failed.error().display();
  } else {
    return *failed;
  }
  sa::log_dev_warn(kJobsTarget, fmt::format("could not recover stale jobs: {}", error));
  return 0;
}

std::string start_crawl_tool(const LocalMcpServer& server, const StartCrawlParams& params) {
  const std::uint64_t page_limit = params.max_pages.value_or(kDefaultMaxPages);
  sa::CrawlConfig settings = tool_crawl_config(server, params.url);
  settings.max_pages = page_limit;
  // The server-wide lightweight override wins: a call asking for spa still gets a plain crawl when
  // it is set.
  settings.is_spa = params.spa && !server.crawl_overrides.lightweight;
  if (params.audit_profile) sa::set_audit_profile(settings, *params.audit_profile);

  // Waits only until the job is registered and its task spawned, so the reply comes while the
  // crawl is still running. The lambda owns copies of all it needs.
  auto result = on_blocking_pool(
      [manager = server.jobs, settings, runner = server.run_crawl] { return start_mcp_job(manager, settings, runner); });
  // Two layers of failure: this one means the start task broke off, while a JobStartError, handled
  // at the end, is a failure that start_mcp_job reported itself.
  if (!result) return tool_error_result("database_error", panic_payload_text("starting the crawl", result.error()));
  if (auto* started = std::get_if<JobStartedResult>(&*result)) {
    return platform::to_compact(nlohmann::json{
        {"job_id", started->job_id},
        {"max_pages", page_limit},
        {"next_step", "Call crawl_status with this job_id until state is \"finished\"."},
        {"state", "running"},
        {"url", params.url},
    });
  }
  if (auto* full = std::get_if<JobAtCapacityResult>(&*result)) {
    return platform::to_compact(nlohmann::json{
        {"error", "too_many_running_crawls"},
        {"limit", full->limit},
        {"message", fmt::format("{} crawls are already running on this database, and the limit is {}: {}. Poll "
                                "crawl_status for those jobs and start this crawl once one has finished.",
                                full->running_job_ids.size(), full->limit, fmt::join(full->running_job_ids, ", "))},
        {"running_job_ids", full->running_job_ids},
    });
  }
  return tool_error_result("database_error", std::get<JobStartError>(*result).message);
}

std::string crawl_status_tool(const LocalMcpServer& server, const CrawlStatusParams& params) {
  auto read = on_blocking_pool([manager = server.jobs, id = params.job_id] { return read_job_status(manager, id); });
  // The lookup can fail in two ways, a broken task or a database error, and both are folded into
  // one text for the same reply. A missing job is neither and is handled separately.
  std::optional<std::string> failure;
  if (!read) {
    failure = panic_payload_text("the status lookup", read.error());
  } else if (!*read) {
    failure = read->error();
  }
  if (failure) {
    return tool_error_result("database_error", fmt::format("Could not read job '{}' from {}: {}", params.job_id,
                                                           server.db_label, *failure));
  }
  // Safe to unwrap twice only after the failure check above. What remains is the optional row,
  // empty for an unknown id.
  const auto& row = **read;
  if (!row) {
    return tool_error_result("unknown_job", fmt::format("No job '{}' in {}. Job ids come from start_crawl in this "
                                                        "database; call list_crawls to find finished crawls.",
                                                        params.job_id, server.db_label));
  }
  // The page count is an extra. It stays null without a session id, or if opening or counting
  // fails, and the status is still reported; a real count of none is 0.
  nlohmann::json pages = nullptr;
  if (row->session_id) {
    if (auto db = open_tool_database(server)) {
      if (auto n = storage::count_analyzed_pages(*db, *row->session_id)) pages = *n;
    }
  }
  return platform::to_compact(nlohmann::json{
      {"error", row->error ? nlohmann::json(*row->error) : nlohmann::json(nullptr)},
      {"job_id", row->job_id},
      {"pages_crawled", pages},
      {"session_id", row->session_id ? nlohmann::json(*row->session_id) : nlohmann::json(nullptr)},
      {"state", job_state_value(job_state_from_text(row->state))},
  });
}

}  // namespace corvane::cli::mcp
