/*
 * Opens and migrates the hosted PostgreSQL database, reads job rows from it and writes the event
 * log. Start-up runs directory, pool, then schema, and the queries on jobs and events rely on the
 * tables that last step creates. Events take a second path: the caller's data moves into a
 * closure, a process-wide queue hands it to a writer thread, and that thread does the same insert
 * a direct caller would do. The caller's handle and the closure share one small state object,
 * which is how a join learns that the write ended. Database failures travel back as text, and in
 * the background path they end as a warn line.
 */
#include "cli/hosted/db.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/runtime/job_threads.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::cli::hosted {

using platform::PgParam;

// Applied as a whole at each start, so each statement must tolerate having run before. Editing a
// column inside CREATE TABLE does not reach a database that already has the table; a new column
// needs its own ALTER TABLE ... ADD COLUMN IF NOT EXISTS, as the two usage columns have. The
// partial unique index jobs_one_active_per_account makes a second queued or running row for an
// account fail on insert, while finished and failed rows may pile up freely.
const std::string_view kHostedSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  job_id         text PRIMARY KEY,
  account_id     bigint NOT NULL,
  client_id      text NOT NULL,
  start_url      text NOT NULL,
  max_pages      integer NOT NULL,
  audit_profile  text NOT NULL DEFAULT 'full',
  state          text NOT NULL CHECK (state IN ('queued', 'running', 'finished', 'failed')),
  session_id     text,
  error          text,
  pages          integer,
  attempts       integer NOT NULL DEFAULT 0,
  usage_reported boolean NOT NULL DEFAULT false,
  created_at     timestamptz NOT NULL DEFAULT now(),
  started_at     timestamptz,
  heartbeat_at   timestamptz,
  finished_at    timestamptz
);
CREATE UNIQUE INDEX IF NOT EXISTS jobs_one_active_per_account ON jobs (account_id)
  WHERE state IN ('queued', 'running');
CREATE INDEX IF NOT EXISTS jobs_queued_by_age ON jobs (created_at) WHERE state = 'queued';
CREATE INDEX IF NOT EXISTS jobs_running ON jobs (heartbeat_at) WHERE state = 'running';
ALTER TABLE jobs ADD COLUMN IF NOT EXISTS usage_attempts integer NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN IF NOT EXISTS usage_next_attempt_at timestamptz;
CREATE TABLE IF NOT EXISTS session_reads (
  account_id   bigint NOT NULL,
  session_id   text NOT NULL,
  last_read_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (account_id, session_id)
);
CREATE TABLE IF NOT EXISTS blocked_targets (
  host       text PRIMARY KEY,
  reason     text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS events (
  id         bigserial PRIMARY KEY,
  at         timestamptz NOT NULL DEFAULT now(),
  account_id bigint,
  client_id  text,
  kind       text NOT NULL,
  detail     jsonb NOT NULL DEFAULT '{}'::jsonb
);
CREATE INDEX IF NOT EXISTS events_at ON events (at);
CREATE INDEX IF NOT EXISTS events_kind_at ON events (kind, at);
CREATE TABLE IF NOT EXISTS forward_state (
  key     text PRIMARY KEY,
  last_id bigint NOT NULL
);
)sql";

namespace {

constexpr std::string_view kServerTarget = "corvane::hosted::server";
constexpr std::string_view kAuthTarget = "corvane::hosted::auth";

// The name goes unquoted into SQL text and into a session option, where no parameter can stand, so
// the allowed characters are the protection. "tenant_1" passes; "Tenant-1" is refused for its
// capital and its hyphen. Capitals are out also because PostgreSQL folds unquoted names to lower
// case.
bool safe_schema_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace

tl::expected<PgPool, std::string> connect_database(std::string_view database_url, std::optional<std::string_view> schema,
                                                   platform::PgPoolOptions options) {
  if (schema) {
    if (!safe_schema_name(*schema)) return tl::unexpected(fmt::format("'{}' is not a safe schema name", *schema));
    // Session options are separated by spaces, so the caller's own options stay intact and the
    // search path is added after them.
    if (!options.session_options.empty()) options.session_options += ' ';
    options.session_options += fmt::format("-c search_path={}", *schema);
  }
  auto pool = PgPool::create(database_url, std::move(options));
  if (!pool) return tl::unexpected("DATABASE_URL: " + pool.error().message);
  // With a schema, this step uses a connection at once, so an unreachable database fails here
  // rather than at the first query. Sessions may already name the schema in search_path, since
  // PostgreSQL accepts one that does not exist yet.
  if (schema) {
    if (auto r = migrate_schema(*pool, fmt::format("CREATE SCHEMA IF NOT EXISTS {}", *schema)); !r)
      return tl::unexpected(r.error());
  }
  return std::move(*pool);
}

tl::expected<void, std::string> migrate_schema(const PgPool& pool, std::string_view sql) {
  auto conn = pool.get();
  if (!conn) return tl::unexpected(conn.error().message);
  auto tx = platform::PgTransaction::begin(*conn);
  if (!tx) return tl::unexpected(tx.error().message);
  // Must come before the script: two sessions running CREATE ... IF NOT EXISTS together can both
  // find the object missing, and one then fails. The lock belongs to the transaction, so
  // PostgreSQL releases it at commit or rollback and no unlock is needed.
  if (auto r = tx->connection().execute("SELECT pg_advisory_xact_lock($1)", {PgParam::bigint(kMigrationLockKey)}); !r)
    return tl::unexpected(r.error().message);
  if (auto r = tx->connection().execute_script(sql); !r) return tl::unexpected(r.error().message);
  if (auto r = tx->commit(); !r) return tl::unexpected(r.error().message);
  return {};
}

// The opt_ readers match the columns the schema lets be null: a queued job that never started has
// no started_at, and this yields an empty optional. A new field needs its column in kJobColumns as
// well as a line here.
HostedJob job_from_row(const platform::PgRow& row) {
  HostedJob j;
  j.job_id = row.text(row.column("job_id"));
  j.account_id = row.int64(row.column("account_id"));
  j.client_id = row.text(row.column("client_id"));
  j.start_url = row.text(row.column("start_url"));
  j.max_pages = row.int32(row.column("max_pages"));
  j.audit_profile = row.text(row.column("audit_profile"));
  j.state = row.text(row.column("state"));
  j.session_id = row.opt_text(row.column("session_id"));
  j.error = row.opt_text(row.column("error"));
  j.pages = row.opt_int32(row.column("pages"));
  j.attempts = row.int32(row.column("attempts"));
  j.usage_reported = row.boolean(row.column("usage_reported"));
  j.created_at = row.timestamp(row.column("created_at"));
  j.started_at = row.opt_timestamp(row.column("started_at"));
  j.heartbeat_at = row.opt_timestamp(row.column("heartbeat_at"));
  j.finished_at = row.opt_timestamp(row.column("finished_at"));
  return j;
}

// An empty optional means no active job, an error means the question could not be answered;
// callers must keep the two apart. The answer can be outdated once returned, so the unique index
// on jobs, not this query, is what enforces one active job. That index also makes LIMIT 1 lose
// nothing.
tl::expected<std::optional<std::string>, std::string> find_active_job(const PgPool& pool, std::int64_t account_id) {
  auto conn = pool.get();
  if (!conn) return tl::unexpected(conn.error().message);
  auto r = conn->execute("SELECT job_id FROM jobs WHERE account_id = $1 AND state IN ('queued','running') LIMIT 1",
                         {PgParam::bigint(account_id)});
  if (!r) return tl::unexpected(r.error().message);
  if (r->empty()) return std::optional<std::string>();
  return std::optional<std::string>(r->row(0).text(0));
}

// Job "j1" on attempt 2, started 1.5 seconds after the epoch, gives "j1-a2-1500000"; with attempts
// 0 and no start it gives "j1-a0-0".
std::string attempt_tag(const HostedJob& job) {
  std::int64_t micros = 0;
  if (job.started_at)
    micros = std::chrono::floor<std::chrono::microseconds>(job.started_at->time_since_epoch()).count();
  return fmt::format("{}-a{}-{}", job.job_id, job.attempts, micros);
}

std::map<std::string, SystemTime> collect_read_marks(const platform::PgResult& rows) {
  std::map<std::string, SystemTime> marks;
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    const auto row = rows.row(i);
    marks.insert_or_assign(row.text(0), row.timestamp(1));
  }
  return marks;
}

tl::expected<void, std::string> insert_event(const PgPool& pool, std::optional<std::int64_t> account_id,
                                             std::optional<std::string> client_id, std::string_view kind,
                                             const nlohmann::json& detail) {
  auto conn = pool.get();
  if (!conn) return tl::unexpected(conn.error().message);
  // id and at are left out so that the schema's defaults fill them; at is therefore the time of
  // the insert, not the time the event was queued.
  auto r = conn->execute("INSERT INTO events (account_id, client_id, kind, detail) VALUES ($1, $2, $3, $4)",
                         {PgParam::bigint(account_id), PgParam::text(std::move(client_id)),
                          PgParam::text(std::string(kind)), PgParam::jsonb(detail)});
  if (!r) return tl::unexpected(r.error().message);
  return {};
}

// Held by shared pointer from both the handle and the queued closure, so a caller may drop its
// handle while the write is still waiting.
struct PendingEvent::State {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    done_cv.notify_all();
  }
};

bool PendingEvent::join() {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  // The predicate covers a write that finished before the wait began, as well as spurious
  // wake-ups.
  state_->done_cv.wait(lock, [&] { return state_->done; });
  state_.reset();
  return true;
}

namespace {

platform::JobThreads& event_writer() {
  // Never destroyed: its detached threads use it.
  static auto* writer = new platform::JobThreads(kEventWriterThreads, kEventQueueLimit);
  return *writer;
}

// When the queue refuses the closure, the write never runs: on_full is called on the caller's
// thread before this returns, so it may refer to the caller's locals. The state is finished in
// that case too, otherwise a join would wait forever.
PendingEvent write_in_background(std::function<void()> write, const std::function<void()>& on_full) {
  auto state = std::make_shared<PendingEvent::State>();
  if (!event_writer().post([state, write = std::move(write)] {
        write();
        state->finish();
      })) {
    on_full();
    state->finish();
  }
  return PendingEvent(std::move(state));
}

}  // namespace

PendingEvent record_event(PgPool pool, std::optional<std::int64_t> account_id, std::optional<std::string> client_id,
                          std::string kind, nlohmann::json detail) {
  // Copied first because kind is moved into the write closure, and the queue-full message still
  // needs the name.
  const std::string name = kind;
  return write_in_background(
      [pool = std::move(pool), account_id, client_id = std::move(client_id), kind = std::move(kind),
       detail = std::move(detail)]() mutable {
        // Moving client_id out is why the closure is mutable, and is fine because it runs once;
        // kind is only viewed, so the warning can still print it.
        if (auto r = insert_event(pool, account_id, std::move(client_id), kind, detail); !r)
          seo_analyzer::log_dev_warn(kServerTarget, fmt::format("event {} not recorded: {}", kind, r.error()));
      },
      [&name] {
        seo_analyzer::log_dev_warn(kServerTarget, fmt::format("event {} not recorded: the event queue is full", name));
      });
}

PendingEvent record_auth_rejected_event(PgPool pool, std::string reason) {
  return write_in_background(
      [pool = std::move(pool), reason = std::move(reason)] {
        if (auto r = insert_event(pool, std::nullopt, std::nullopt, "auth_rejected", {{"reason", reason}}); !r)
          seo_analyzer::log_dev_warn(kAuthTarget, "could not record an auth_rejected event: " + r.error());
      },
      [] { seo_analyzer::log_dev_warn(kAuthTarget, "could not record an auth_rejected event: the event queue is full"); });
}

nlohmann::json tool_call_detail(std::string_view tool, std::int64_t duration_ms, std::optional<std::int64_t> pages,
                                std::optional<std::string> error) {
  // Absent values become JSON null, so all four keys are present in each detail: a call without
  // pages or error stores "pages": null and "error": null. A finished crawl's detail differs,
  // leaving its error key out.
  return {{"tool", tool},
          {"duration_ms", duration_ms},
          {"pages", pages ? nlohmann::json(*pages) : nlohmann::json(nullptr)},
          {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)}};
}

nlohmann::json crawl_started_detail(std::string_view job_id, std::string_view url, std::int64_t max_pages) {
  return {{"job_id", job_id}, {"url", url}, {"max_pages", max_pages}};
}

nlohmann::json crawl_finished_detail(std::string_view job_id, std::int64_t pages, std::optional<std::string> error) {
  nlohmann::json d = {{"job_id", job_id}, {"pages", pages}};
  if (error) d["error"] = *error;
  return d;
}

tl::expected<PgPool, std::string> open_hosted_storage(const std::filesystem::path& data_dir,
                                                      std::string_view database_url) {
  // The error_code overload reports failure without throwing, and a directory that already exists
  // is no error.
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return tl::unexpected("the hosted data directory could not be created: " + ec.message());
  auto pool = connect_database(database_url);
  if (!pool) return tl::unexpected(pool.error());
  // No schema was passed above, so the pool has not needed a connection yet; an unreachable server
  // or a refused login shows up here.
  if (auto migrated = migrate_schema(*pool, kHostedSchema); !migrated) return tl::unexpected(migrated.error());
  return pool;
}

}  // namespace corvane::cli::hosted
