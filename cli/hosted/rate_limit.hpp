#pragma once
// The per-account limit of the hosted connector's costly tools (check_page, search_docs,
// serp_preview): at most 30 calls in any 60 seconds per account, one budget for the three.
//
// A sliding window: each account keeps the instants of its admitted calls, oldest first.
// A refused call is not recorded, so refusals never push the wait further out. Every check
// prunes the instants of every account and forgets accounts left with none, so the table
// holds only accounts active within the last window. Nothing is persisted.
// Mechanism: docs/internals/hosted-tools.md. Tested in tests/cli/hosted/rate_limit_test.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::cli::hosted {

inline constexpr std::size_t kRateLimitCalls = 30;
inline constexpr std::chrono::seconds kRateLimitWindow{60};

// Copies share one table. Threads: check may be called from any thread; its mutex is
// held for the prune, the lookup and the append only.
class RateLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  RateLimiter(std::size_t max_calls, std::chrono::nanoseconds window);

  // Admits (and records) the call of `account_id` at `now`, or refuses it with the time
  // until the oldest recorded call leaves the window (more than zero, at most the window).
  std::optional<std::chrono::nanoseconds> check(std::int64_t account_id, Instant now) const;

  // Accounts holding recorded calls as of the last check.
  std::size_t tracked_accounts() const;

  struct Table;

 private:
  std::size_t max_calls_;
  std::chrono::nanoseconds window_;
  std::shared_ptr<Table> table_;
};

// The whole seconds of `wait`, the fraction dropped, but at least 1.
std::int64_t retry_after_seconds(std::chrono::nanoseconds wait);

// {"error":"rate_limited","message":"{tool} is limited to 30 calls a minute per account;
// try again in {s} seconds.","retry_after_seconds":s}, compact.
std::string rate_limited_reply(std::string_view tool, std::chrono::nanoseconds wait);

}  // namespace corvane::cli::hosted
