#include "platform/runtime/wake_flag.hpp"

#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvane::platform {
namespace {

void futex_wake(std::atomic<std::uint32_t>& word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while the word holds `expected`, at most until `deadline` (the steady clock is
// CLOCK_MONOTONIC, which FUTEX_WAIT_BITSET measures an absolute time in). Wakes early
// for a signal or a spurious reason: the caller looks again.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const std::optional<SteadyTime>& deadline) noexcept {
  timespec at{};
  if (deadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
            deadline ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void WakeFlag::set() noexcept {
  if (word_.exchange(kSet, std::memory_order_acq_rel) == kSleeping) futex_wake(word_);
}

bool WakeFlag::wait_until(std::optional<SteadyTime> deadline) noexcept {
  for (;;) {
    std::uint32_t seen = word_.load(std::memory_order_acquire);
    if (seen == kSet) {
      if (word_.compare_exchange_strong(seen, kClear, std::memory_order_acq_rel)) return true;
      continue;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      // Give up the sleeper's mark, unless a set came in meanwhile (then take it).
      if (seen == kSleeping && !word_.compare_exchange_strong(seen, kClear, std::memory_order_acq_rel)) continue;
      return false;
    }
    if (seen == kClear && !word_.compare_exchange_strong(seen, kSleeping, std::memory_order_acq_rel)) continue;
    futex_wait(word_, kSleeping, deadline);
  }
}

}  // namespace corvane::platform
