/*
 * Ships stored events to the account service and remembers how far it got. A pass reads the
 * cursor, then loops: fetch the batch above it, send it, check the receipt, save the new cursor.
 * The saved cursor is what one pass hands to the next, so after a restart sending resumes behind
 * the last saved batch. Errors travel up as strings and end the pass; the timer loop logs them and
 * waits for its next tick.
 */
#include "cli/hosted/forward.hpp"

#include <fmt/format.h>

#include "cli/hosted/db.hpp"
#include "platform/runtime/timer.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::cli::hosted {

namespace {

constexpr std::string_view kForwardTarget = "corvane::hosted::forward";

}  // namespace

tl::expected<std::int64_t, std::string> read_forward_cursor(const platform::PgPool& pool) {
  auto conn = pool.get();
  if (!conn) return tl::make_unexpected(conn.error().message);
  auto rows = conn->execute("SELECT last_id FROM forward_state WHERE key = 'events'");
  if (!rows) return tl::make_unexpected(rows.error().message);
  // Before the first save there is no row; 0 makes the fetch start with the first positive id.
  if (rows->empty()) return std::int64_t{0};
  return rows->row(0).int64(0);
}

tl::expected<std::vector<EventRecord>, std::string> fetch_event_batch(const platform::PgPool& pool,
                                                                     std::int64_t cursor, platform::SystemTime cutoff,
                                                                     std::int64_t limit) {
  using platform::PgParam;
  // A placeholder: the block below returns or overwrites it. The block also ends the connection
  // handle's life before the rows are converted.
  tl::expected<platform::PgResult, platform::PgError> rows = tl::make_unexpected(platform::PgError{});
  {
    auto conn = pool.get();
    if (!conn) return tl::make_unexpected(conn.error().message);
    // The caller takes the last row's id as the end of the batch, so the ORDER BY must stay.
    rows = conn->execute(
        "SELECT id, at, account_id, client_id, kind, detail FROM events WHERE id > $1 AND at < $2 ORDER BY id LIMIT $3",
        {PgParam::bigint(cursor), PgParam::timestamptz(cutoff), PgParam::bigint(limit)});
  }
  if (!rows) return tl::make_unexpected(rows.error().message);
  return events_from_rows(*rows);
}

tl::expected<void, std::string> save_forward_cursor(const platform::PgPool& pool, std::int64_t id) {
  auto conn = pool.get();
  if (!conn) return tl::make_unexpected(conn.error().message);
  // With 120 stored, saving 100 leaves 120, so a slower connector cannot move the cursor back.
  auto done = conn->execute(
      "INSERT INTO forward_state (key, last_id) VALUES ('events', $1) "
      "ON CONFLICT (key) DO UPDATE SET last_id = GREATEST(forward_state.last_id, EXCLUDED.last_id)",
      {platform::PgParam::bigint(id)});
  if (!done) return tl::make_unexpected(done.error().message);
  return {};
}

tl::expected<void, std::string> forward_pending_events(const platform::PgPool& pool, const AccountClient& client,
                                                       std::chrono::milliseconds min_age, std::int64_t batch) {
  // Fixed once per pass: an event that reaches min_age while the pass runs waits for the next one.
  const platform::SystemTime cutoff =
      std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(min_age);
  auto cursor = read_forward_cursor(pool);
  if (!cursor) return tl::make_unexpected(cursor.error());
  std::int64_t from = *cursor;
  for (;;) {
    auto events = fetch_event_batch(pool, from, cutoff, batch);
    if (!events) return tl::make_unexpected(events.error());
    if (events->empty()) return {};
    const std::int64_t batch_end = events->back().id;
    const auto receipt = client.forward_events(*events);
    if (!receipt) return tl::make_unexpected(receipt.error().display());
    // A batch ending at 500 but acknowledged up to 480 stops here with the cursor unmoved, so the
    // next pass sends the whole batch again.
    if (receipt->last_id < batch_end) {
      return tl::make_unexpected(fmt::format("the account service acknowledged up to {} of a batch ending at {}",
                                             receipt->last_id, batch_end));
    }
    // Saving after each batch means a later failure repeats just the batches not yet saved. If
    // this save itself fails, the service already has the batch and gets it twice.
    if (auto saved = save_forward_cursor(pool, receipt->last_id); !saved) return saved;
    // With 1,200 events due and a batch of 500, the pass sends 500, 500 and 200, then stops here.
    // With exactly 1,000 due, a third, empty fetch ends it.
    if (static_cast<std::int64_t>(events->size()) < batch) return {};
    from = receipt->last_id;
  }
}

void run_event_forwarder(platform::PgPool pool, AccountClient client, platform::CancelToken shutdown,
                         ForwardSettings settings) {
  platform::Interval timer(settings.period);
  while (timer.tick(shutdown)) {
    if (auto pass = forward_pending_events(pool, client, settings.min_age, settings.batch); !pass) {
      seo_analyzer::log_dev_warn(kForwardTarget, "forwarding events to the account service failed: " + pass.error());
    }
  }
}

platform::Task<void> spawn_event_forwarder(platform::PgPool pool, AccountClient client,
                                           platform::CancelToken shutdown, ForwardSettings settings) {
  // The lambda is mutable so that its captures can be moved on into the loop, which then owns them
  // for as long as it runs.
  return spawn_detached([pool = std::move(pool), client = std::move(client), shutdown = std::move(shutdown),
                         settings]() mutable {
    run_event_forwarder(std::move(pool), std::move(client), std::move(shutdown), settings);
  });
}

}  // namespace corvane::cli::hosted
