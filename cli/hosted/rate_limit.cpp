/*
 * Decides whether an account may make another call and words the refusal. The state is one table
 * of call instants per account behind a mutex; check is const yet changes it, since the limiter
 * holds it through a shared pointer. The wait that check returns is meant for rate_limited_reply,
 * which turns it into whole seconds.
 */
#include "cli/hosted/rate_limit.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json.hpp"

namespace corvane::cli::hosted {

struct RateLimiter::Table {
  std::mutex mutex;
  std::unordered_map<std::int64_t, std::deque<Instant>> calls;
};

RateLimiter::RateLimiter(std::size_t max_calls, std::chrono::nanoseconds window)
    : max_calls_(max_calls), window_(window), table_(std::make_shared<Table>()) {}

std::optional<std::chrono::nanoseconds> RateLimiter::check(std::int64_t account_id, Instant now) const {
  // An instant later than `now` (a caller that read the clock before another one that got
  // the lock first) counts as age zero.
  const auto age = [now](Instant at) { return std::max(now - at, Instant::duration::zero()); };
  // Pruning, counting and recording share one lock, so two calls at once cannot both take the last
  // free place.
  std::lock_guard lock(table_->mutex);
  auto& calls = table_->calls;
  for (auto it = calls.begin(); it != calls.end();) {
    auto& queue = it->second;
    while (!queue.empty() && age(queue.front()) >= window_) queue.pop_front();
    // erase returns the next iterator; advancing an erased one would be undefined.
    it = queue.empty() ? calls.erase(it) : std::next(it);
  }
  auto& queue = calls[account_id];
  if (queue.size() < max_calls_) {
    queue.push_back(now);
    return std::nullopt;
  }
  if (queue.empty()) {  // a limit of 0 calls: refuse without keeping an empty entry
    calls.erase(account_id);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(window_);
  }
  // The prune left instants younger than the window, so this is above zero: an oldest call 45 s
  // back in a 60 s window gives 15 s.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(window_ - age(queue.front()));
}

std::size_t RateLimiter::tracked_accounts() const {
  std::lock_guard lock(table_->mutex);
  return table_->calls.size();
}

std::int64_t retry_after_seconds(std::chrono::nanoseconds wait) {
  // 15.9 s gives 15, and 0.4 s gives 1 instead of 0.
  return std::max<std::int64_t>(std::chrono::floor<std::chrono::seconds>(wait).count(), 1);
}

std::string rate_limited_reply(std::string_view tool, std::chrono::nanoseconds wait) {
  const std::int64_t retry = retry_after_seconds(wait);
  return platform::to_compact(nlohmann::json{
      {"error", "rate_limited"},
      {"message", fmt::format("{} is limited to {} calls a minute per account; try again in {} seconds.", tool,
                              kRateLimitCalls, retry)},
      {"retry_after_seconds", retry}});
}

}  // namespace corvane::cli::hosted
