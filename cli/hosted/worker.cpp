/*
 * Takes queued crawls from the PostgreSQL `jobs` table, runs them and reports their pages as usage
 * of the owning account. The loop takes a slot, runs a maintenance pass and claims a job, then
 * spawns a runner that holds the slot until the job's outcome is dealt with. A runner writes to a
 * local crawl database and copies progress from there into heartbeats on the shared row.
 * Heartbeats and outcome statements carry the attempt number set by the claim; a change count
 * other than one means the job has moved on. Shutdown has two stages: one token ends claiming, and
 * the context's token stops running crawls.
 */
#include "cli/hosted/worker.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/hosted/hosted.hpp"
#include "cli/hosted/tenant.hpp"
#include "cli/mcp/server.hpp"
#include "crawl_logic/run_crawl.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/signals.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/jobs.hpp"
#include "seo_analyzer/storage/pages.hpp"

namespace corvane::cli::hosted {

namespace storage = seo_analyzer::storage;
using mcp::panic_payload_text;
using platform::PgParam;
using seo_analyzer::LogLevel;

namespace {

void info(std::string_view text) { seo_analyzer::log_record(LogLevel::info, kWorkerTarget, text); }
void warn(std::string_view text) { seo_analyzer::log_record(LogLevel::warn, kWorkerTarget, text); }
void error(std::string_view text) { seo_analyzer::log_record(LogLevel::error, kWorkerTarget, text); }

// Runs `body` on the blocking pool of the current runtime and gives its result; inline
// when no runtime is current (a test calling a runner step directly).
template <class F>
platform::TaskResult<platform::TaskReturn<F>> on_blocking_pool(F body) {
  if (platform::Runtime* rt = platform::Runtime::current()) return rt->spawn_blocking(std::move(body)).join();
  using R = platform::TaskReturn<F>;
  // Gives the same form as a spawned body: an exception becomes a `crashed` failure, so callers
  // check one kind of result whether or not a runtime is current.
  try {
    if constexpr (std::is_void_v<R>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const std::exception& e) {
    return tl::unexpected(platform::TaskFailure{platform::TaskFailureKind::crashed, std::string(e.what())});
  }
}

// Rows changed by one statement on one pooled connection.
tl::expected<std::uint64_t, std::string> execute_count(const PgPool& pool, std::string_view sql,
                                                       std::initializer_list<PgParam> params) {
  // Pool errors and statement errors both come back as plain text. Zero changed rows is a success
  // here; the caller decides what it means.
  auto conn = pool.get();
  if (!conn) return tl::unexpected(conn.error().message);
  auto r = conn->execute(sql, params);
  if (!r) return tl::unexpected(r.error().message);
  return r->affected();
}

// What the local crawl database knows of one attempt. The defaults mean that nothing is known,
// either because no session exists yet or because the read failed.
struct Progress {
  std::optional<std::string> session_id;
  std::int32_t pages = 0;
};

// A failed read gives empty progress instead of an error, so a heartbeat still goes out, with a
// null session and 0 pages. A negative page count is raised to 0.
Progress read_job_progress(const storage::CrawlDatabase& db, const std::string& tag) {
  auto status = on_blocking_pool([db, tag] { return storage::read_job_status_blocking(db, tag); });
  if (!status) return {};
  return {std::move(status->session_id), std::max(status->analyzed_pages, 0)};
}

// Best effort: both results are dropped, because the outcome that decides what happens to the job
// is the one in PostgreSQL. Crawls stopped for a hand-back or a lost job are stored here as failed
// too.
void record_local_outcome(const storage::CrawlDatabase& db, const std::string& tag, bool failed,
                          const std::optional<std::string>& session_id) {
  (void)on_blocking_pool([db, tag, failed, session_id] {
    (void)storage::finish_job(db, tag, failed ? "failed" : "finished", session_id, std::nullopt);
  });
}

// The row is inserted before the crawl starts because progress reads and the final local outcome
// look it up by this tag.
storage::DbResult<storage::CrawlDatabase> open_job_database(const std::filesystem::path& path, const std::string& tag,
                                                           const std::string& start_url) {
  auto db = storage::open_crawl_database(path);
  if (!db) return db;
  if (auto inserted = storage::insert_job(*db, tag, start_url); !inserted) return tl::unexpected(inserted.error());
  return db;
}

using CrawlTaskResult = tl::expected<std::optional<std::string>, std::string>;

// Turns a crawl error into text. Once this runs as a task, its result has three layers: the task
// crashed or was cancelled, the crawl gave an error, or it ended with a session id that may be
// absent.
CrawlTaskResult hosted_crawl_task(const seo_analyzer::CrawlConfig& config, const std::string& tag,
                                  const crawl_logic::RunCrawlOptions& options) {
  auto ran = crawl_logic::run_crawl(config, tag, options);
  if (!ran) return tl::unexpected(ran.error().display());
  return std::move(*ran);
}

// How a runner's work ended. `finished` and `failed` write a final state and lead to a usage
// report, `hand_back` returns the job to the queue, and `lost` leaves the PostgreSQL row alone.
// The default is `failed`, so an outcome nobody filled in is not stored as a success.
struct JobOutcome {
  enum class Kind : std::uint8_t { finished, failed, hand_back, lost };
  Kind kind = Kind::failed;
  std::string error;
  std::optional<std::string> session_id;
  std::int32_t pages = 0;
};

JobOutcome failed_outcome(std::string error, std::optional<std::string> session_id = std::nullopt,
                          std::int32_t pages = 0) {
  return {JobOutcome::Kind::failed, std::move(error), std::move(session_id), pages};
}

// The outcome of a crawl that ended by itself (or before an abort could stop it).
JobOutcome ended_outcome(const platform::TaskResult<CrawlTaskResult>& ended, const storage::CrawlDatabase& db,
                         const std::string& tag) {
  // Pages are read for failures as well: a crawl that crashes after 37 analyzed pages is recorded
  // as failed with 37 pages, and those 37 are what the usage report sends.
  Progress progress = read_job_progress(db, tag);
  JobOutcome out;
  out.pages = progress.pages;
  if (!ended) {
    out.kind = JobOutcome::Kind::failed;
    out.error = panic_payload_text("the crawl", ended.error());
    out.session_id = progress.session_id;
  } else if (!*ended) {
    out.kind = JobOutcome::Kind::failed;
    out.error = ended->error();
    out.session_id = progress.session_id;
  } else {
    out.kind = JobOutcome::Kind::finished;
    // The id returned by the crawl comes first; the one from the local job row fills in when the
    // crawl returned none.
    out.session_id = **ended ? **ended : progress.session_id;
  }
  record_local_outcome(db, tag, out.kind == JobOutcome::Kind::failed, out.session_id);
  return out;
}

// An outcome statement with up to kOutcomeTries tries: whether exactly one row changed,
// or the last try's error (the caller logs it).
tl::expected<bool, std::string> with_retries(const PgPool& pool, std::string_view label,
                                             std::chrono::milliseconds step, std::string_view sql,
                                             std::initializer_list<PgParam> params) {
  // Only errors are retried. A statement that ran but changed no row is an answer, returned as
  // false at once. The wait grows with the try: a step of 200 ms gives 200, 400, 600 ms and so on,
  // with no wait after the last try.
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto changed = execute_count(pool, sql, params);
    if (changed) return *changed == 1;
    if (attempt >= kOutcomeTries) return tl::unexpected(changed.error());
    warn(fmt::format("{} failed (try {} of {}): {}", label, attempt, kOutcomeTries, changed.error()));
    std::this_thread::sleep_for(step * attempt);
  }
}

// The crawl phase of a runner: from the started crawl to its outcome.
JobOutcome watch_crawl(const WorkerContext& ctx, const HostedJob& job, const storage::CrawlDatabase& db,
                       const std::string& tag, platform::Task<CrawlTaskResult>& crawl) {
  platform::Interval ticks(ctx.heartbeat_period);
  for (;;) {
    // The result is the position in this list: 0 for the crawl, 1 for shutdown, 2 for a heartbeat
    // tick. The shutdown watched here is the context's token, which the loop cancels only after
    // its grace period.
    const std::size_t woke = platform::wait_first({crawl, ctx.shutdown, ticks});
    if (woke == 0) return ended_outcome(crawl.join(), db, tag);
    if (woke == 1) {
      // An abort is a request, and the crawl may end by itself before it takes effect. Only a
      // crawl that reports itself cancelled is handed back; one that ended is recorded as usual,
      // so its work is not repeated.
      crawl.abort();
      auto ended = crawl.join();
      if (!ended && ended.error().is_cancelled()) {
        Progress progress = read_job_progress(db, tag);
        record_local_outcome(db, tag, true, progress.session_id);
        return {JobOutcome::Kind::hand_back, {}, std::nullopt, 0};
      }
      return ended_outcome(ended, db, tag);
    }
    Progress progress = read_job_progress(db, tag);
    auto beat = execute_count(ctx.pool, kHeartbeatSql,
                              {PgParam::text(job.job_id), PgParam::integer(job.attempts),
                               PgParam::text(progress.session_id), PgParam::integer(progress.pages)});
    // An error says nothing about who owns the job, so the crawl goes on and the next tick tries
    // again. If heartbeats fail for long enough, recovery may re-queue the job, and a later
    // heartbeat then finds no row to change.
    if (!beat) {
      warn(fmt::format("heartbeat for {} failed: {}", job.job_id, beat.error()));
      continue;
    }
    if (*beat == 1) continue;
    // The statement ran but matched no row of this attempt. The crawl is stopped and joined before
    // the local outcome is written, and PostgreSQL is left untouched, since the row may now belong
    // to another attempt.
    crawl.abort();
    (void)crawl.join();
    record_local_outcome(db, tag, true, progress.session_id);
    return {JobOutcome::Kind::lost, {}, std::nullopt, 0};
  }
}

// Records a hand-back in `jobs` and counts it.
void hand_back(const WorkerContext& ctx, const HostedJob& job, const WorkerOptions& options) {
  // Three results are kept apart: handed back, no longer this attempt's, and not reachable. The
  // last two share a counter, and run_worker_loop reads both counters for its closing message.
  // After an error the row stays `running` until its heartbeat is old enough for
  // recover_lost_jobs.
  auto r = with_retries(ctx.pool, "handing the job back", options.retry_step, kHandBackSql,
                        {PgParam::text(job.job_id), PgParam::integer(job.attempts)});
  if (r && *r) {
    info(fmt::format("job {} handed back to the queue", job.job_id));
    ctx.handed_back->fetch_add(1);
  } else if (r) {
    warn(fmt::format("job {} was no longer this attempt's when handed back", job.job_id));
    ctx.not_handed_back->fetch_add(1);
  } else {
    error(fmt::format("could not hand {} back: {}; recovery re-queues it later", job.job_id, r.error()));
    ctx.not_handed_back->fetch_add(1);
  }
}

}  // namespace

// ---- queue ------------------------------------------------------------------------

tl::expected<std::optional<HostedJob>, std::string> claim_next_job(const PgPool& pool) {
  auto conn = pool.get();
  if (!conn) return tl::unexpected(conn.error().message);
  // SKIP LOCKED lets several workers claim at once without waiting for each other or taking the
  // same row. Oldest jobs go first, with job_id breaking ties. Setting heartbeat_at here keeps
  // recovery away until the first tick, and raising attempts separates this run from earlier ones.
  const std::string sql = fmt::format(
      "UPDATE jobs SET state = 'running', started_at = now(), heartbeat_at = now(), attempts = attempts + 1, "
      "error = NULL WHERE job_id = (SELECT job_id FROM jobs WHERE state = 'queued' ORDER BY created_at, job_id "
      "FOR UPDATE SKIP LOCKED LIMIT 1) RETURNING {}",
      kJobColumns);
  auto r = conn->execute(sql);
  if (!r) return tl::unexpected(r.error().message);
  // An empty queue is a success without a job, which the loop treats as idle rather than as an
  // error.
  if (r->empty()) return std::optional<HostedJob>();
  return std::optional<HostedJob>(job_from_row(r->row(0)));
}

// Deals with `running` rows whose heartbeat is older than `age`. Attempts were counted at the
// claim, so with a limit of 3 a job lost on its second attempt is queued again, and one lost on
// its third is failed.
tl::expected<LostJobs, std::string> recover_lost_jobs(const PgPool& pool, std::chrono::nanoseconds age) {
  auto conn = pool.get();
  if (!conn) return tl::unexpected(conn.error().message);
  const double seconds = std::chrono::duration<double>(age).count();
  // Session and pages are cleared so that the next attempt does not start with a dead attempt's
  // progress. The failing statement below keeps them, so the pages of the last heartbeat can still
  // be reported as usage.
  auto requeued = conn->execute(
      "UPDATE jobs SET state = 'queued', started_at = NULL, heartbeat_at = NULL, session_id = NULL, pages = NULL, "
      "error = NULL WHERE state = 'running' AND heartbeat_at < now() - ($1::double precision * interval '1 second') "
      "AND attempts < $2",
      {PgParam::float8(seconds), PgParam::integer(kMaxJobAttempts)});
  if (!requeued) return tl::unexpected(requeued.error().message);
  auto failed = conn->execute(
      "UPDATE jobs SET state = 'failed', finished_at = now(), error = $3 WHERE state = 'running' AND "
      "heartbeat_at < now() - ($1::double precision * interval '1 second') AND attempts >= $2",
      {PgParam::float8(seconds), PgParam::integer(kMaxJobAttempts), PgParam::text(std::string(kLostError))});
  if (!failed) return tl::unexpected(failed.error().message);
  return LostJobs{requeued->affected(), failed->affected()};
}

// Recovery goes first, so jobs it has just failed can be picked up by the usage reports of the
// same pass. Only a recovery error fails the pass; usage problems are logged where they occur and
// retried later.
tl::expected<void, std::string> run_maintenance_pass(const WorkerContext& ctx, const WorkerOptions& options,
                                                     const platform::CancelToken& stop) {
  auto lost = recover_lost_jobs(ctx.pool, options.lost_after);
  if (!lost) return tl::unexpected(lost.error());
  if (lost->requeued + lost->failed != 0)
    warn(fmt::format("lost worker: {} job(s) re-queued, {} failed", lost->requeued, lost->failed));
  report_pending_usage(ctx, options, stop);
  return {};
}

// ---- usage ------------------------------------------------------------------------

tl::expected<std::vector<HostedJob>, std::string> list_unreported_jobs(const PgPool& pool, std::int64_t limit) {
  auto conn = pool.get();
  if (!conn) return tl::unexpected(conn.error().message);
  // Selects ended jobs whose usage is still open and whose retry time has come; a null time means
  // that no retry has been scheduled. Jobs that used up their attempts drop out of this list for
  // good.
  const std::string sql = fmt::format(
      "SELECT {} FROM jobs WHERE state IN ('finished','failed') AND NOT usage_reported AND usage_attempts < $2 "
      "AND (usage_next_attempt_at IS NULL OR usage_next_attempt_at <= now()) ORDER BY finished_at LIMIT $1",
      kJobColumns);
  auto r = conn->execute(sql, {PgParam::bigint(limit), PgParam::integer(kMaxUsageAttempts)});
  if (!r) return tl::unexpected(r.error().message);
  std::vector<HostedJob> jobs;
  jobs.reserve(r->rows());
  for (std::size_t i = 0; i < r->rows(); ++i) jobs.push_back(job_from_row(r->row(i)));
  return jobs;
}

tl::expected<void, std::string> mark_usage_reported(const PgPool& pool, std::string_view job_id) {
  auto r = execute_count(pool, "UPDATE jobs SET usage_reported = true WHERE job_id = $1",
                         {PgParam::text(std::string(job_id))});
  if (!r) return tl::unexpected(r.error());
  return {};
}

// Counts one failed report and schedules the next try. With a base of 60 s and a cap of 3600 s the
// waits are 60, 120, 240, 480, 960 and 1920 s; the seventh would be 3840 s and is cut to 3600. The
// returned count is the new one, which tells the caller whether that was the last try.
tl::expected<std::int32_t, std::string> record_usage_failure(const PgPool& pool, std::string_view job_id,
                                                             double base_s, double cap_s) {
  auto conn = pool.get();
  if (!conn) return tl::unexpected(conn.error().message);
  // In the SET list usage_attempts is still the old count: the k-th failure waits
  // min(base x 2^(k-1), cap). The exponent is capped so power() stays finite.
  auto r = conn->execute(
      "UPDATE jobs SET usage_attempts = usage_attempts + 1, usage_next_attempt_at = now() + "
      "LEAST($2::double precision * power(2::double precision, LEAST(usage_attempts, 30)), $3::double precision) "
      "* interval '1 second' WHERE job_id = $1 RETURNING usage_attempts",
      {PgParam::text(std::string(job_id)), PgParam::float8(base_s), PgParam::float8(cap_s)});
  if (!r) return tl::unexpected(r.error().message);
  if (r->rows() != 1) return tl::unexpected(fmt::format("job {} is no longer in the queue", job_id));
  return r->row(0).int32(0);
}

// Called by the runner right after a job ends and by later maintenance passes for whatever is
// still open. An accepted report and an unknown account both end with the job marked as reported.
// Other errors count as a failed try.
void report_job_usage(const WorkerContext& ctx, const WorkerOptions& options, const HostedJob& job) {
  const std::int64_t pages = job.pages.value_or(0);
  auto receipt = ctx.accounts.report_usage(job.account_id, job.job_id, pages);
  if (receipt) {
    // The cached account was read before this report, so it is dropped and the next lookup has to
    // fetch it again.
    ctx.accounts.forget_cached_account(job.account_id);
    if (!receipt->recorded) info(fmt::format("usage for {} was already counted", job.job_id));
  } else if (receipt.error().kind == AccountError::Kind::no_such_account) {
    warn(fmt::format("usage for {}: account {} is unknown; nothing to record", job.job_id, job.account_id));
  } else {
    const std::string e = receipt.error().display();
    auto n = record_usage_failure(ctx.pool, job.job_id, options.usage_retry_base_s, options.usage_retry_cap_s);
    if (!n)
      warn(fmt::format("usage for {} not accepted yet: {}; the attempt was not counted: {}", job.job_id, e, n.error()));
    else if (*n < kMaxUsageAttempts)
      warn(fmt::format("usage for {} not accepted yet (attempt {}): {}", job.job_id, *n, e));
    else
      warn(fmt::format("usage for job {} (account {}, {} pages) given up after {} attempts: {}", job.job_id,
                       job.account_id, pages, *n, e));
    // Leaves usage_reported unset, so that list_unreported_jobs returns the job once its wait is
    // over, unless its tries are used up.
    return;
  }
  // If marking fails, a later pass reports the same job id again. The receipt can then say it was
  // already counted, which is handled as a success, and the marking gets another chance.
  if (auto marked = mark_usage_reported(ctx.pool, job.job_id); !marked)
    warn(fmt::format("could not mark {} as reported: {}", job.job_id, marked.error()));
}

void report_pending_usage(const WorkerContext& ctx, const WorkerOptions& options, const platform::CancelToken& stop) {
  auto jobs = list_unreported_jobs(ctx.pool, kUsageBatch);
  if (!jobs) {
    warn(fmt::format("could not list unreported jobs: {}", jobs.error()));
    return;
  }
  for (const auto& job : *jobs) {
    // Checked between jobs only, so a report that has begun also gets its result stored before the
    // pass stops.
    if (stop.is_cancelled()) return;
    report_job_usage(ctx, options, job);
  }
}

// ---- job runner -------------------------------------------------------------------

seo_analyzer::CrawlConfig build_hosted_crawl_config(std::string start_url, std::uint64_t page_limit,
                                                    std::string db_path) {
  seo_analyzer::CrawlConfig c = seo_analyzer::new_crawl_config(std::move(start_url));
  seo_analyzer::set_db_path(c, std::move(db_path));
  seo_analyzer::set_locale(c, "en");
  // A starting value only: run_hosted_job replaces it with the profile stored in the job.
  seo_analyzer::set_audit_profile(c, "full");
  c.max_pages = page_limit;
  seo_analyzer::set_user_agent(c, hosted_user_agent());
  c.concurrent_requests = 2;
  c.rate_limit_ms = 500;
  c.network_guard = true;
  c.disable_external_links = true;
  c.ignore_robots = false;
  c.is_spa = false;
  c.enable_semantic_analysis = false;
  seo_analyzer::set_crux_api_key(c, std::nullopt);
  return c;
}

// Runs one claimed job to its end: opens the local database, crawls under watch_crawl, stores the
// outcome, then records the event and the usage. It blocks its thread throughout, and it needs a
// current runtime to spawn the crawl.
void run_hosted_job(WorkerContext ctx, HostedJob job, const WorkerOptions& options) {
  info(fmt::format("job {} for account {}: {} ({} pages)", job.job_id, job.account_id, job.start_url, job.max_pages));
  // Identifies this attempt in the local database. The inserted row, the crawl, the progress reads
  // and the local outcome must all use the same tag.
  const std::string tag = attempt_tag(job);

  JobOutcome outcome;
  // A finished crawl that could not fetch some URLs of the site says so in the row's error.
  const auto summary = std::make_shared<crawl_logic::CrawlSummary>();
  // The path, the task and the database can each fail before a crawl exists. These cases take the
  // normal failure route below, with 0 pages and no session.
  if (auto path = account_crawl_db_path(ctx.data_dir, job.account_id); !path) {
    outcome = failed_outcome(path.error());
  } else if (auto opened = on_blocking_pool([p = *path, tag, url = job.start_url] {
               return open_job_database(p, tag, url);
             });
             !opened) {
    outcome = failed_outcome(panic_payload_text("opening the crawl database", opened.error()));
  } else if (!*opened) {
    outcome = failed_outcome(fmt::format("crawl database could not be opened: {}", opened->error().display()));
  } else {
    const storage::CrawlDatabase db = **opened;
    // The limit is raised to at least 1 before the cast, because a negative value would become a
    // huge unsigned one: -1 would turn into 18446744073709551615 pages.
    seo_analyzer::CrawlConfig config = build_hosted_crawl_config(
        job.start_url, static_cast<std::uint64_t>(std::max(job.max_pages, 1)), path->string());
    seo_analyzer::set_audit_profile(config, job.audit_profile);
    // A copy, because the options are shared by all runners while the summary and the stop token
    // set on it belong to this job.
    crawl_logic::RunCrawlOptions run_options = options.crawl ? *options.crawl : crawl_logic::RunCrawlOptions{};
    // The crawl task fills the summary and this function reads it. The read comes after
    // watch_crawl has joined the task, so the two do not overlap.
    run_options.summary_out = summary;
    platform::Runtime* rt = platform::Runtime::current();
    auto crawl = rt->spawn([config = std::move(config), tag, run_options = std::move(run_options)](
                               const platform::CancelToken& token) mutable {
      // Connects the task's token to the crawl loop; this is how crawl.abort() in watch_crawl
      // reaches a running crawl.
      run_options.crawl.loop.stop = token;
      return hosted_crawl_task(config, tag, run_options);
    });
    outcome = watch_crawl(ctx, job, db, tag, crawl);
  }

  std::string_view word = "finished";
  std::optional<std::string> redacted;
  tl::expected<bool, std::string> recorded = false;
  switch (outcome.kind) {
    case JobOutcome::Kind::lost:
      warn(fmt::format("job {} is no longer this worker's; its crawl was stopped", job.job_id));
      return;
    case JobOutcome::Kind::hand_back:
      hand_back(ctx, job, options);
      return;
    case JobOutcome::Kind::failed:
      word = "failed";
      // The redacted text is what goes to the log, the row's error and the event, so paths in the
      // data directory are not passed on as they stand.
      redacted = redact_data_paths(outcome.error, ctx.data_dir, job.account_id);
      warn(fmt::format("job {} failed: {}", job.job_id, *redacted));
      recorded = with_retries(ctx.pool, "failing the job", options.retry_step, kFailSql,
                              {PgParam::text(job.job_id), PgParam::integer(job.attempts), PgParam::text(redacted),
                               PgParam::integer(outcome.pages), PgParam::text(outcome.session_id)});
      break;
    case JobOutcome::Kind::finished:
      recorded = with_retries(ctx.pool, "finishing the job", options.retry_step, kFinishSql,
                              {PgParam::text(job.job_id), PgParam::integer(job.attempts),
                               PgParam::text(outcome.session_id), PgParam::integer(outcome.pages),
                               PgParam::text(summary->unfetched_line
                                                 ? redact_data_paths(*summary->unfetched_line, ctx.data_dir,
                                                                     job.account_id)
                                                 : std::optional<std::string>())});
      break;
  }
  // No event or usage follows, since the row still says `running`. Once its heartbeat is old
  // enough, recovery queues the job again or fails it.
  if (!recorded) {
    error(fmt::format("could not record {} as {} after {} tries: {}", job.job_id, word, kOutcomeTries,
                      recorded.error()));
    return;
  }
  // The statement ran but the row is no longer this attempt's. Returning here keeps one job from
  // getting an event and a usage report from an attempt that was replaced.
  if (!*recorded) {
    warn(fmt::format("job {} was no longer this attempt's when it {}; nothing recorded", job.job_id, word));
    return;
  }
  if (auto event = insert_event(ctx.pool, job.account_id, job.client_id, "crawl_finished",
                                crawl_finished_detail(job.job_id, outcome.pages, redacted));
      !event)
    warn(fmt::format("event crawl_finished not recorded: {}", event.error()));
  // `job` is the copy made at the claim, and report_job_usage takes its page count from it, so the
  // final count must be set first. An event that could not be stored does not hold up the usage
  // report.
  job.pages = outcome.pages;
  report_job_usage(ctx, options, job);
}

// ---- loop -------------------------------------------------------------------------

std::size_t wait_with_timeout(std::chrono::milliseconds limit, platform::Semaphore& slots, std::size_t count) {
  // Getting all slots at once proves that no runner is left; they are given back straight away. On
  // a timeout the result is the number still held: with 4 slots and 3 free it is 1.
  count = std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max());
  if (auto all = slots.acquire_for(count, limit)) {
    all->release();
    return 0;
  }
  // A runner may end between the timeout and this reading, so the number can be lower than it was
  // when the wait gave up, even 0.
  const std::size_t free_now = slots.available();
  return count > free_now ? count - free_now : 0;
}

// Needs a current runtime, on which passes and runners are spawned. `shutdown` ends claiming,
// while the token in `ctx` tells running crawls to stop and is cancelled only if the grace period
// was not enough.
int run_worker_loop(const WorkerContext& ctx, std::size_t concurrency, const WorkerOptions& options,
                    const platform::CancelToken& shutdown) {
  platform::Runtime* rt = platform::Runtime::current();
  // Runners and an abandoned pass may outlive this call: they own copies.
  const auto opts = std::make_shared<const WorkerOptions>(options);
  platform::Semaphore slots(concurrency);
  for (;;) {
    // The slot comes before the claim because a claim marks the row as running, and without a
    // runner it would get no heartbeats. While all slots are busy this worker therefore runs no
    // maintenance passes either.
    auto slot = slots.acquire(1, shutdown);
    if (!slot) break;
    // The pass runs as a task so that a shutdown need not wait for it: an abandoned pass
    // stops between its statements and reports, and leaves the table consistent.
    auto pass = rt->spawn([ctx, opts](const platform::CancelToken& stop) {
      return run_maintenance_pass(ctx, *opts, stop);
    });
    if (platform::wait_first({shutdown, pass}) == 0) {
      // The abort makes the pass stop at its next check, and detaching lets the loop leave without
      // waiting for it.
      pass.abort();
      pass.detach();
      break;
    }
    auto passed = pass.join();
    std::optional<std::string> failure;
    if (!passed)
      failure = panic_payload_text("the maintenance pass", passed.error());
    else if (!*passed)
      failure = passed->error();
    std::optional<HostedJob> job;
    if (!failure) {
      // Shutdown may have come just as the pass ended; a job claimed now would start a crawl only
      // to have it stopped. A failed pass skips the claim altogether.
      if (shutdown.is_cancelled()) break;
      auto claimed = claim_next_job(ctx.pool);
      if (!claimed)
        failure = claimed.error();
      else
        job = std::move(*claimed);
    }
    std::chrono::milliseconds pause = opts->idle_pause;
    if (job) {
      // The slot moves into the runner and is freed when the job is done. The loop goes on without
      // a pause, so a full queue is taken up as fast as slots come free.
      rt->spawn([ctx, job = std::move(*job), opts, permit = std::move(*slot)]() mutable {
          run_hosted_job(std::move(ctx), std::move(job), *opts);
          permit.release();
        }).detach();
      continue;
    }
    if (failure) {
      error(fmt::format("worker tick failed: {}", *failure));
      pause = opts->error_pause;
    }
    // Reached when the queue was empty or something failed. The slot is given back before the
    // pause, and the pause waits on the shutdown token so that a signal ends it early.
    slot->release();
    if (shutdown.wait_for(pause)) break;
  }

  // First gives running crawls time to end by themselves. If some are left, the context's token
  // makes watch_crawl abort them, and a second wait covers the time needed to hand the jobs back.
  std::size_t left_over = wait_with_timeout(options.shutdown_grace, slots, concurrency);
  if (left_over != 0) {
    ctx.shutdown.cancel();
    left_over = wait_with_timeout(options.hand_back_wait, slots, concurrency);
  }
  const std::uint64_t handed = ctx.handed_back->load();
  // Runners still holding a slot have not confirmed a hand-back, so they count as not handed back.
  // If 3 are left after the grace period, 2 hand back and 1 is still busy, the message says 2 and
  // 1.
  const std::uint64_t lost = ctx.not_handed_back->load() + left_over;
  std::string line;
  if (lost > 0)
    line = fmt::format(
        "shutting down; {} unfinished crawl(s) handed back to the queue, {} could not be handed back and are "
        "re-queued after 15 minutes without a heartbeat",
        handed, lost);
  else if (handed > 0)
    line = fmt::format("shutting down; {} unfinished crawl(s) handed back to the queue", handed);
  else
    line = "shutting down; no crawl was left unfinished";
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return 0;
}

// A bad configuration is printed here and gives exit code 2, while a storage failure goes back to
// the caller as an error text. Failed translations only cause a warning.
tl::expected<int, std::string> run_worker_command(const WorkerArgs& args, const WorkerOptions& options) {
  init_stderr_logging();
  if (auto i18n = seo_analyzer::init_i18n("en"); !i18n)
    std::fprintf(stderr, "[WARN] Failed to initialize i18n system: %s\n", i18n.error().c_str());
  auto config = HostedConfig::from_env();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return 2;
  }
  auto pool = open_hosted_storage(config->data_dir, config->database_url);
  if (!pool) return tl::unexpected(pool.error());
  AccountClient accounts = new_account_client(config->account_api_url, config->account_api_key);
  WorkerContext ctx = *build_worker_context(*pool, std::move(accounts), config->data_dir);
  // watch_crawl takes its tick length from the context, so the option has to be copied there
  // before the loop hands out copies.
  ctx.heartbeat_period = options.heartbeat_period;
  // A concurrency of 0 becomes 1, since a semaphore without slots would leave the loop waiting
  // until shutdown.
  const std::size_t concurrency = static_cast<std::size_t>(std::max<std::uint64_t>(args.concurrency, 1));

  // The interrupt is listened for before the banner, so a signal sent once the banner is
  // out always reaches the worker rather than ending the process.
  platform::CancelToken shutdown;
  std::function<void()> wait_for_shutdown = options.wait_for_shutdown;
  if (!wait_for_shutdown) {
    auto listener = platform::SignalListener::listen({SIGINT, SIGTERM});
    if (listener)
      wait_for_shutdown = [l = std::make_shared<platform::SignalListener>(std::move(*listener))] { (void)l->wait(); };
    else
      wait_for_shutdown = [] {};
  }
  std::fprintf(stderr, "pelto worker: up to %zu crawl(s) at once, data in %s\n", concurrency,
               config->data_dir.string().c_str());
  std::fflush(stderr);
  // The wait blocks, so it has a thread of its own. The token it cancels is the loop's, not the
  // one in `ctx`, so a signal first stops new claims and leaves running crawls their grace period.
  std::thread([wait_for_shutdown = std::move(wait_for_shutdown), shutdown] {
    wait_for_shutdown();
    shutdown.cancel();
  }).detach();
  return run_worker_loop(ctx, concurrency, options, shutdown);
}

}  // namespace corvane::cli::hosted
