#pragma once
// The event forwarder of the hosted connector: every 60 s (the first pass at once) it
// sends the events the account service has not acknowledged, at least 30 s old, in
// batches of at most 500 in id order, and keeps the highest acknowledged id as the cursor
// (forward_state 'events', which only moves forward). A failed pass is one warn line
// under corvane::hosted::forward; the next pass sends the batch again. Several connectors
// sharing a database do not coordinate: an event may reach the service twice.
// Tested in tests/cli/hosted/forward_test.cpp.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "cli/hosted/account.hpp"
#include "cli/hosted/observe.hpp"
#include "platform/postgres.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/time.hpp"

namespace corvane::cli::hosted {

struct ForwardSettings {
  std::chrono::milliseconds period{60'000};
  std::chrono::milliseconds min_age{30'000};
  std::int64_t batch = 500;
};

tl::expected<std::int64_t, std::string> read_forward_cursor(const platform::PgPool& pool);
tl::expected<std::vector<EventRecord>, std::string> fetch_event_batch(const platform::PgPool& pool,
                                                                     std::int64_t cursor, platform::SystemTime cutoff,
                                                                     std::int64_t limit);
// Keeps the greater of the stored and the given id.
tl::expected<void, std::string> save_forward_cursor(const platform::PgPool& pool, std::int64_t id);

// One pass: batches until one is short. A receipt below the batch's last id fails the
// pass without saving.
tl::expected<void, std::string> forward_pending_events(const platform::PgPool& pool, const AccountClient& client,
                                                       std::chrono::milliseconds min_age, std::int64_t batch = 500);

// The task body: passes on the timer until `shutdown` is cancelled between passes.
void run_event_forwarder(platform::PgPool pool, AccountClient client, platform::CancelToken shutdown,
                         ForwardSettings settings = {});
// Starts run_event_forwarder in the background; the connector drops the handle.
platform::Task<void> spawn_event_forwarder(platform::PgPool pool, AccountClient client,
                                           platform::CancelToken shutdown, ForwardSettings settings = {});

}  // namespace corvane::cli::hosted
