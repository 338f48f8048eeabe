#pragma once
// The local jobs table: background crawls admitted up to a limit of live jobs, kept
// alive by heartbeats, and failed once their heartbeat is more than 30 s old (or not a
// time SQLite can read). Staleness is computed by each statement; nothing stores it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "seo_analyzer/storage/db.hpp"

namespace corvane::seo_analyzer::storage {

inline constexpr std::int64_t kStaleHeartbeatSeconds = 30;
// The error a restart or a status request writes into a job whose heartbeat went stale;
// `finish_job` still lets such a job take its real outcome.
inline constexpr std::string_view kRestartedJobError = "the connector restarted before this crawl finished";

struct JobRow {
  std::string job_id;
  std::string start_url;
  std::string state;  // "running", "finished" or "failed"
  std::optional<std::string> session_id;
  std::optional<std::string> error;
  std::string started_at;
  std::string heartbeat_at;
  std::optional<std::string> finished_at;
  bool operator==(const JobRow&) const = default;
};

struct JobStarted {
  bool operator==(const JobStarted&) const = default;
};
struct JobAtCapacity {
  std::vector<std::string> live_job_ids;  // running and not stale, oldest start first
  bool operator==(const JobAtCapacity&) const = default;
};
using JobStartOutcome = std::variant<JobStarted, JobAtCapacity>;

// The SQL condition (with its own parentheses) that holds for a stale heartbeat.
std::string stale_condition(std::int64_t threshold_seconds = kStaleHeartbeatSeconds);

// A running job; a job id already stored fails with the primary-key error.
DbResult<void> insert_job(const CrawlDatabase& db, std::string_view job_id, std::string_view start_url);
// Inserts a running job only while fewer than `limit` live jobs run (one statement, so
// another connection cannot take the last slot in between).
DbResult<JobStartOutcome> start_job_if_capacity(const CrawlDatabase& db, std::string_view job_id,
                                                std::string_view start_url, std::int64_t limit);
// Records the job's session and renews its heartbeat, whatever its state.
DbResult<void> set_job_session(const CrawlDatabase& db, std::string_view job_id, std::string_view session_id);
// Puts a note in the error text of a running job (a crawl that completed with URLs it could
// not fetch); finish_job keeps it when the job finishes.
DbResult<void> set_job_note(const CrawlDatabase& db, std::string_view job_id, std::string_view note);
DbResult<void> touch_job(const CrawlDatabase& db, std::string_view job_id, std::string_view heartbeat);
DbResult<void> touch_job_now(const CrawlDatabase& db, std::string_view job_id);
// Ends a running job, or one failed with kRestartedJobError; other rows stay unchanged.
// The session stays as stored when `session_id` is absent; `error` is always written,
// except that a running job finishing without one keeps its note (set_job_note).
DbResult<void> finish_job(const CrawlDatabase& db, std::string_view job_id, std::string_view state,
                          const std::optional<std::string>& session_id, const std::optional<std::string>& error);
// Fails the job when it is running and stale; true when the row changed.
DbResult<bool> fail_stale_job(const CrawlDatabase& db, std::string_view job_id, std::string_view error);
// Fails every stale running job; returns how many.
DbResult<std::int64_t> fail_stale_jobs(const CrawlDatabase& db, std::string_view error);
// Running jobs that are not stale.
DbResult<std::int64_t> count_running_jobs(const CrawlDatabase& db);
DbResult<std::optional<JobRow>> load_job(const CrawlDatabase& db, std::string_view job_id);

}  // namespace corvane::seo_analyzer::storage
