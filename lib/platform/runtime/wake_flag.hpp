#pragma once
// A flag that one thread waits on and any thread sets: one futex word, no mutex. A waker
// that finds nobody asleep makes no system call, and a waiter woken never queues on a lock
// its waker still holds (as a condition variable's waiter does). The joins and waits over
// tasks use it. Tested in tests/platform/runtime/sync_test.cpp.
#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/runtime/timer.hpp"

namespace corvane::platform {

class WakeFlag {
 public:
  WakeFlag() = default;
  WakeFlag(const WakeFlag&) = delete;
  WakeFlag& operator=(const WakeFlag&) = delete;

  // Sets the flag and wakes the waiter; may be called from any thread, any number of times.
  void set() noexcept;
  // Waits until the flag is set and clears it: true, or false when `deadline` came first
  // (none: no limit). One waiter at a time.
  bool wait_until(std::optional<SteadyTime> deadline) noexcept;

 private:
  enum : std::uint32_t { kClear = 0, kSleeping = 1, kSet = 2 };
  std::atomic<std::uint32_t> word_{kClear};
};

}  // namespace corvane::platform
