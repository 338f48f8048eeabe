/*
 * Keeps background crawl jobs as rows that go from running to finished or failed, each operation
 * holding the connection's lock for its whole run. A job enters through insert_job, which checks
 * no limit, or start_job_if_capacity, then renews its heartbeat until finish_job ends it.
 * Admission, counting and the two fail_stale calls all build their SQL on stale_condition, so they
 * agree on which running rows are live. A job whose process dies stays marked running until a
 * fail_stale call reaches it, but once stale it no longer takes a slot.
 */
#include "seo_analyzer/storage/jobs.hpp"

#include <fmt/format.h>

namespace corvane::seo_analyzer::storage {

namespace {

using platform::SqliteConnection;
using platform::SqliteStatement;

// Prepares `sql`, binds the texts as ?1, ?2, ... and runs it.
DbResult<void> run_texts(SqliteConnection& conn, std::string_view sql,
                         std::initializer_list<std::optional<std::string_view>> params) {
  auto st = conn.prepare(sql);
  if (!st) return db_failure(st.error());
  int index = 1;
  for (const auto& p : params) {
    // An absent value is bound as SQL NULL, which the COALESCE calls in finish_job rely on.
    auto ok = p ? st->bind_text(index, *p) : st->bind_null(index);
    if (!ok) return db_failure(ok.error());
    ++index;
  }
  if (auto ok = st->run(); !ok) return db_failure(ok.error());
  return {};
}

// The view borrows the caller's string, so that string must outlive the statement's run.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The row flag is not checked because a COUNT(*) query yields exactly one row; a query that can
// yield none does not belong here.
DbResult<std::int64_t> count_query(SqliteConnection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st) return db_failure(st.error());
  auto row = st->step();
  if (!row) return db_failure(row.error());
  auto n = st->int64(0);
  if (!n) return db_failure(n.error());
  return *n;
}

}  // namespace

// With the default 30 the limit is 30 / 86400.0 = 0.000347 days: a heartbeat 31 s old (0.000359)
// is stale, one 29 s old is not. The IS NULL test has to be there: an unreadable time makes the
// comparison NULL, and NOT NULL is NULL again, so the row would count as neither stale nor live.
std::string stale_condition(std::int64_t threshold_seconds) {
  // julianday differences are in days; the ".0" keeps SQLite from dividing integers.
  return fmt::format(
      "(julianday(heartbeat_at) IS NULL OR julianday('now') - julianday(heartbeat_at) > {} / 86400.0)",
      threshold_seconds);
}

DbResult<void> insert_job(const CrawlDatabase& db, std::string_view job_id, std::string_view start_url) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<void> {
    // Read under the lock, so time spent waiting for it does not age the new heartbeat.
    const std::string now = now_timestamp();
    return run_texts(conn,
                     "INSERT INTO jobs (job_id, start_url, state, started_at, heartbeat_at) VALUES (?1, ?2, "
                     "'running', ?3, ?3)",
                     {job_id, start_url, now});
  });
}

DbResult<JobStartOutcome> start_job_if_capacity(const CrawlDatabase& db, std::string_view job_id,
                                                std::string_view start_url, std::int64_t limit) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<JobStartOutcome> {
    const std::string now = now_timestamp();
    const std::string stale = stale_condition();
    // The SELECT has no FROM, so it gives one row when the WHERE holds and none otherwise. With
    // limit 2, one live job lets the row in and two keep it out; a limit of 0 admits nothing.
    auto st = conn.prepare(fmt::format(
        "INSERT INTO jobs (job_id, start_url, state, started_at, heartbeat_at) SELECT ?1, ?2, 'running', ?3, ?3 "
        "WHERE (SELECT COUNT(*) FROM jobs WHERE state = 'running' AND NOT {}) < ?4",
        stale));
    if (!st) return db_failure(st.error());
    // The limit is bound as an integer, not through run_texts: SQLite sorts every number before
    // any text, so a text limit would admit every job.
    for (auto ok : {st->bind_text(1, job_id), st->bind_text(2, start_url), st->bind_text(3, now),
                    st->bind_int64(4, limit)}) {
      if (!ok) return db_failure(ok.error());
    }
    if (auto ok = st->run(); !ok) return db_failure(ok.error());
    // No error and no changed row means the WHERE refused the job.
    if (conn.changes() == 1) return JobStartOutcome{JobStarted{}};

    // This second statement judges staleness anew, and another connection may have written since,
    // so the list can be shorter than the limit or even empty.
    auto live = conn.prepare(
        fmt::format("SELECT job_id FROM jobs WHERE state = 'running' AND NOT {} ORDER BY started_at", stale));
    if (!live) return db_failure(live.error());
    JobAtCapacity at_capacity;
    for (;;) {
      auto row = live->step();
      if (!row) return db_failure(row.error());
      if (!*row) break;
      auto id = live->text(0);
      if (!id) return db_failure(id.error());
      at_capacity.live_job_ids.push_back(std::move(*id));
    }
    return JobStartOutcome{std::move(at_capacity)};
  });
}

DbResult<void> set_job_session(const CrawlDatabase& db, std::string_view job_id, std::string_view session_id) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<void> {
    const std::string now = now_timestamp();
    return run_texts(conn, "UPDATE jobs SET session_id = ?2, heartbeat_at = ?3 WHERE job_id = ?1",
                     {job_id, session_id, now});
  });
}

DbResult<void> set_job_note(const CrawlDatabase& db, std::string_view job_id, std::string_view note) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<void> {
    // The state test protects the error of an ended job, including the restart text that
    // finish_job looks for. The heartbeat is not renewed.
    return run_texts(conn, "UPDATE jobs SET error = ?2 WHERE job_id = ?1 AND state = 'running'", {job_id, note});
  });
}

// The given time is stored unchecked; one SQLite cannot read makes a running job stale at once. An
// unknown id changes nothing and still succeeds.
DbResult<void> touch_job(const CrawlDatabase& db, std::string_view job_id, std::string_view heartbeat) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<void> {
    return run_texts(conn, "UPDATE jobs SET heartbeat_at = ?2 WHERE job_id = ?1", {job_id, heartbeat});
  });
}

DbResult<void> touch_job_now(const CrawlDatabase& db, std::string_view job_id) {
  // Same statement as touch_job, with the time read once the lock is held.
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<void> {
    const std::string now = now_timestamp();
    return run_texts(conn, "UPDATE jobs SET heartbeat_at = ?2 WHERE job_id = ?1", {job_id, now});
  });
}

DbResult<void> finish_job(const CrawlDatabase& db, std::string_view job_id, std::string_view state,
                          const std::optional<std::string>& session_id, const std::optional<std::string>& error) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<void> {
    const std::string now = now_timestamp();
    // In an UPDATE the right-hand sides see the old row, so `state` in the CASE is the state
    // before this call. A running job with a note that finishes without an error keeps the note; a
    // job failed with the restart text goes to ELSE, which clears that text. A finished row no
    // longer matches the WHERE, so a second call leaves the first outcome alone.
    return run_texts(conn,
                     "UPDATE jobs SET state = ?2, session_id = COALESCE(?3, session_id), "
                     "error = CASE WHEN ?2 = 'finished' AND state = 'running' THEN COALESCE(?4, error) ELSE ?4 END, "
                     "heartbeat_at = ?5, finished_at = ?5 WHERE job_id = ?1 AND (state = 'running' OR "
                     "(state = 'failed' AND error = ?6))",
                     {job_id, state, opt_view(session_id), opt_view(error), now, kRestartedJobError});
  });
}

// Staleness is tested inside the UPDATE, so a heartbeat renewed just before it saves the job. Only
// a row failed with kRestartedJobError as `error` can still be ended by finish_job.
DbResult<bool> fail_stale_job(const CrawlDatabase& db, std::string_view job_id, std::string_view error) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<bool> {
    const std::string now = now_timestamp();
    auto ok = run_texts(conn,
                        fmt::format("UPDATE jobs SET state = 'failed', error = ?1, finished_at = ?2 WHERE job_id = "
                                    "?3 AND state = 'running' AND {}",
                                    stale_condition()),
                        {error, now, job_id});
    // Must come before changes(), which after a failed statement would still report an earlier
    // one's count.
    if (!ok) return tl::make_unexpected(ok.error());
    return conn.changes() > 0;
  });
}

// Rows failed here leave the running state, so an immediate second call does not count them again.
DbResult<std::int64_t> fail_stale_jobs(const CrawlDatabase& db, std::string_view error) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::int64_t> {
    const std::string now = now_timestamp();
    auto ok = run_texts(
        conn,
        fmt::format("UPDATE jobs SET state = 'failed', error = ?1, finished_at = ?2 WHERE state = 'running' AND {}",
                    stale_condition()),
        {error, now});
    if (!ok) return tl::make_unexpected(ok.error());
    return conn.changes();
  });
}

// Uses the same test as admission, but holds no slot: the number may be out of date once the lock
// is released.
DbResult<std::int64_t> count_running_jobs(const CrawlDatabase& db) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::int64_t> {
    return count_query(conn,
                       fmt::format("SELECT COUNT(*) FROM jobs WHERE state = 'running' AND NOT {}", stale_condition()));
  });
}

// The state is returned as stored, so a stale job still reads "running" until a fail_stale call
// changes it.
DbResult<std::optional<JobRow>> load_job(const CrawlDatabase& db, std::string_view job_id) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::optional<JobRow>> {
    auto st = conn.prepare(
        "SELECT job_id, start_url, state, session_id, error, started_at, heartbeat_at, finished_at FROM jobs "
        "WHERE job_id = ?1");
    if (!st) return db_failure(st.error());
    if (auto ok = st->bind_text(1, job_id); !ok) return db_failure(ok.error());
    auto has_row = st->step();
    if (!has_row) return db_failure(has_row.error());
    // An unknown id is a success with no row, not an error.
    if (!*has_row) return std::optional<JobRow>{};
    JobRow row;
    // The arrays here and below follow the column order of the SELECT: 0 to 2, 3 and 4, 5 and 6,
    // then 7. Changing the SELECT means changing these offsets too.
    std::string* required[] = {&row.job_id, &row.start_url, &row.state};
    for (int i = 0; i < 3; ++i) {
      auto t = st->text(i);
      if (!t) return db_failure(t.error());
      *required[i] = std::move(*t);
    }
    std::optional<std::string>* optional_a[] = {&row.session_id, &row.error};
    for (int i = 0; i < 2; ++i) {
      auto t = st->optional_text(3 + i);
      if (!t) return db_failure(t.error());
      *optional_a[i] = std::move(*t);
    }
    std::string* times[] = {&row.started_at, &row.heartbeat_at};
    for (int i = 0; i < 2; ++i) {
      auto t = st->text(5 + i);
      if (!t) return db_failure(t.error());
      *times[i] = std::move(*t);
    }
    auto finished = st->optional_text(7);
    if (!finished) return db_failure(finished.error());
    row.finished_at = std::move(*finished);
    return std::optional<JobRow>(std::move(row));
  });
}

}  // namespace corvane::seo_analyzer::storage
