#include "platform/runtime/semaphore.hpp"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

namespace corvane::platform {

namespace detail {

// Waiters queue in arrival order; only the front one may take permits, so a waiter for
// many permits is served before later takers of one (no starvation of the shutdown wait
// that takes every permit back). A waiter that gives up leaves the queue and wakes the rest.
struct SemaphoreState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::size_t permits = 0;
  std::list<std::uint64_t> queue;
  std::uint64_t next_ticket = 0;

  void give_back(std::size_t n) {
    if (n == 0) return;
    {
      std::lock_guard lock(mutex);
      permits += n;
    }
    cv.notify_all();
  }
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept
    : state_(std::move(state)), count_(count) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() noexcept {
  if (state_) state_->give_back(count_);
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->permits = permits;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty() || state_->permits < n) return std::nullopt;
    state_->permits -= n;
  }
  return SemaphorePermit(state_, n);
}

std::optional<SemaphorePermit> Semaphore::acquire_for(std::size_t n, std::chrono::milliseconds timeout,
                                                      const CancelToken& cancel) {
  return acquire_until(n, deadline_after(timeout), cancel);
}

std::optional<SemaphorePermit> Semaphore::acquire_until(std::size_t n, std::optional<SteadyTime> deadline,
                                                        const CancelToken& cancel) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  const auto me = s.queue.insert(s.queue.end(), s.next_ticket++);
  const auto ready = [&] { return s.queue.front() == *me && s.permits >= n; };
  for (;;) {
    // Cancellation is tested before the permits: a loop stopping for shutdown must not take
    // one more slot on its way out.
    if (cancel.is_cancelled()) break;
    if (ready()) {
      s.permits -= n;
      s.queue.erase(me);
      lock.unlock();
      s.cv.notify_all();  // the next waiter may be served by what is left
      return SemaphorePermit(state_, n);
    }
    if (!deadline) {
      s.cv.wait(lock, cancel.stop_token(), ready);
    } else {
      if (std::chrono::steady_clock::now() >= *deadline) break;
      s.cv.wait_until(lock, cancel.stop_token(), *deadline, ready);
    }
  }
  s.queue.erase(me);
  lock.unlock();
  s.cv.notify_all();
  return std::nullopt;
}

std::optional<SemaphorePermit> Semaphore::acquire(std::size_t n, const CancelToken& cancel) {
  return acquire_until(n, std::nullopt, cancel);
}

SemaphorePermit Semaphore::acquire(std::size_t n) {
  const CancelToken never;
  return std::move(*acquire(n, never));
}

}  // namespace corvane::platform
