#pragma once
// A counting semaphore whose permits are owned by a holder (a task, a loop) and go back
// when the holder drops them. Several permits can be taken at once; waiters are served
// first come, first served, so a waiter for many permits is not starved by takers of one.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/runtime/cancel.hpp"
#include "platform/runtime/timer.hpp"

namespace corvane::platform {

namespace detail {
struct SemaphoreState;
}

// Permits taken from a Semaphore; given back when destroyed or released. Movable, so a
// permit can travel into the task that holds it. It keeps the semaphore alive.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  std::size_t count() const noexcept { return count_; }
  void release() noexcept;  // gives the permits back now; later calls do nothing

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept;
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

// A handle to a shared counting semaphore; copies share the same permits.
// Threads: every member may be called from any thread at any time.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Blocks until `n` permits can be taken at once, then takes them. Taking 0 succeeds at once.
  SemaphorePermit acquire(std::size_t n = 1);
  // As acquire, but gives up (nullopt) when `cancel` is cancelled; the token is tested
  // before the permits every time the wait wakes.
  std::optional<SemaphorePermit> acquire(std::size_t n, const CancelToken& cancel);
  // As acquire, but gives up when `timeout` passes (or `cancel` fires) first.
  std::optional<SemaphorePermit> acquire_for(std::size_t n, std::chrono::milliseconds timeout,
                                             const CancelToken& cancel = CancelToken());
  // Takes `n` permits only when they are free now and nobody is waiting before us.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);

  // Permits free at this moment.
  std::size_t available() const;

 private:
  std::optional<SemaphorePermit> acquire_until(std::size_t n, std::optional<SteadyTime> deadline,
                                               const CancelToken& cancel);
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace corvane::platform
