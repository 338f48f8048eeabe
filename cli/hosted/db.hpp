#pragma once
// The hosted PostgreSQL database: the schema every hosted process migrates at start-up,
// the pool, the job record read from `jobs`, and the event log.
//
// Every statement is parameterised; the only SQL text built here is fixed text and a
// schema name checked to [0-9_a-z]. Failures are returned as text: the pool's text when no
// connection could be had, else the PostgreSQL client's. Tested in
// tests/cli/hosted/db_test.cpp; the mechanism is in docs/internals/hosted-database.md.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/postgres.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/time.hpp"

namespace corvane::cli::hosted {

using platform::PgPool;
using platform::SystemTime;

// The hosted schema: five tables and their indexes, each created only when missing, so
// applying it again changes nothing and an older `jobs` gains the two usage columns.
extern const std::string_view kHostedSchema;

// The columns of a `HostedJob`, selected (or RETURNed) by every query that reads jobs.
inline constexpr std::string_view kJobColumns =
    "job_id, account_id, client_id, start_url, max_pages, audit_profile, state, session_id, error, pages, "
    "attempts, usage_reported, created_at, started_at, heartbeat_at, finished_at";

// Serialises concurrent migrations of connectors, workers and sweeps (a transaction lock).
inline constexpr std::int64_t kMigrationLockKey = 0x50454C544F320001;

// Opens no connection: the first use does. `database_url` is a URL or key=value text,
// handed to libpq as given (its sslmode applies). With `schema` (tests, isolated
// deployments), every session works in that schema, which is created here:
// "'{name}' is not a safe schema name" unless it holds only 0-9, _ and a-z.
// Fails with "DATABASE_URL: {e}" when libpq cannot parse the URL; {e} shows any password
// in it as "***".
tl::expected<PgPool, std::string> connect_database(std::string_view database_url,
                                                   std::optional<std::string_view> schema = std::nullopt,
                                                   platform::PgPoolOptions options = {});

// Runs `sql` (several statements) in one transaction under the migration lock: processes
// starting together apply it one after another, and a failing batch leaves nothing.
tl::expected<void, std::string> migrate_schema(const PgPool& pool, std::string_view sql);

// What every hosted command does with its settings first: creates the data directory
// ("the hosted data directory could not be created: {e}"), connects the database and
// applies the hosted schema; the error is the failing step's text.
tl::expected<PgPool, std::string> open_hosted_storage(const std::filesystem::path& data_dir,
                                                      std::string_view database_url);

// One row of `jobs`.
struct HostedJob {
  std::string job_id;
  std::int64_t account_id = 0;
  std::string client_id;
  std::string start_url;
  std::int32_t max_pages = 0;
  std::string audit_profile;
  std::string state;  // queued, running, finished or failed
  std::optional<std::string> session_id;
  std::optional<std::string> error;
  std::optional<std::int32_t> pages;
  std::int32_t attempts = 0;
  bool usage_reported = false;
  SystemTime created_at;
  std::optional<SystemTime> started_at;
  std::optional<SystemTime> heartbeat_at;
  std::optional<SystemTime> finished_at;

  bool operator==(const HostedJob&) const = default;
};

// Reads every column of kJobColumns by name (any order; others ignored). A missing
// column or one of another type is a bug of the query: throws platform::PgTypeError.
HostedJob job_from_row(const platform::PgRow& row);

// The id of the account's queued or running job, if it has one.
tl::expected<std::optional<std::string>, std::string> find_active_job(const PgPool& pool, std::int64_t account_id);

// "{job_id}-a{attempts}-{started_at in whole microseconds since 1970, or 0}": names one
// claim of a job, also in the account's own crawl database.
std::string attempt_tag(const HostedJob& job);

// Session id (column 0) to last read time (column 1); a later row wins. Throws
// platform::PgTypeError on columns of other types.
std::map<std::string, SystemTime> collect_read_marks(const platform::PgResult& rows);

// ---- event log ---------------------------------------------------------------------
// Rows of `events` are inserted once and never changed; `id` and `at` come from the
// database. Recording never fails or delays its caller.

// One INSERT on one pooled connection.
tl::expected<void, std::string> insert_event(const PgPool& pool, std::optional<std::int64_t> account_id,
                                             std::optional<std::string> client_id, std::string_view kind,
                                             const nlohmann::json& detail);

// The handle of an event handed to the background writer: join waits until it was
// written or given up (true either way: recording never fails its caller).
class PendingEvent {
 public:
  struct State;
  PendingEvent() = default;
  explicit PendingEvent(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool valid() const noexcept { return state_ != nullptr; }
  bool join();
  void detach() noexcept { state_.reset(); }

 private:
  std::shared_ptr<State> state_;
};

// The background writer of events: kEventWriterThreads threads of the process take the
// events in the order given, so a burst of events (a flood of refused tokens, say) waits
// in a queue instead of taking a thread each. Past kEventQueueLimit waiting events the
// next one is dropped with the warn line "event {kind} not recorded: the event queue is
// full".
inline constexpr std::size_t kEventWriterThreads = 2;
inline constexpr std::size_t kEventQueueLimit = 10'000;

// insert_event by the background writer; a failure is one warn line "event {kind} not
// recorded: {e}" under corvane::hosted::server. The handle may be dropped; tests join it.
PendingEvent record_event(PgPool pool, std::optional<std::int64_t> account_id,
                          std::optional<std::string> client_id, std::string kind, nlohmann::json detail);

// The refused-request event: no account, no client, detail {"reason": reason}; a failure
// is the warn line "could not record an auth_rejected event: {e}" under
// corvane::hosted::auth.
PendingEvent record_auth_rejected_event(PgPool pool, std::string reason);

// Runs `body` as a detached background task of the current runtime (a thread of its own
// when no runtime is current); its handle is returned for tests.
template <class F>
platform::Task<void> spawn_detached(F body) {
  if (platform::Runtime* rt = platform::Runtime::current()) return rt->spawn(std::move(body));
  std::thread(std::move(body)).detach();
  return {};
}

// The detail objects of the other kinds.
nlohmann::json tool_call_detail(std::string_view tool, std::int64_t duration_ms, std::optional<std::int64_t> pages,
                                std::optional<std::string> error);
nlohmann::json crawl_started_detail(std::string_view job_id, std::string_view url, std::int64_t max_pages);
// `error` only for a failed job.
nlohmann::json crawl_finished_detail(std::string_view job_id, std::int64_t pages, std::optional<std::string> error);

}  // namespace corvane::cli::hosted
