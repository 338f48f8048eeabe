/*
 * Turns delays into absolute steady-clock deadlines and builds cancellable sleeps, periodic ticks
 * and delayed callbacks on them. A sleep blocks its caller on a private condition variable that
 * the token's stop request can wake, and Interval loops over such sleeps until its due time is
 * reached. TimerQueue instead keeps callbacks in a map ordered by due time, shared under one mutex
 * between callers that add entries and the thread that runs them.
 */
#include "platform/runtime/timer.hpp"

#include <condition_variable>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace corvane::platform {

namespace {
// A tick taken within this margin of its due time keeps the timer on its schedule; a later
// one moves the schedule. Without the margin every tick would drift by the wake-up latency.
constexpr std::chrono::milliseconds kLateTickMargin{5};
}  // namespace

std::optional<SteadyTime> deadline_after(std::chrono::milliseconds timeout) {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (timeout <= std::chrono::milliseconds::zero()) return now;
  // Comparing with the room left before adding avoids overflow: milliseconds::max() gives nullopt
  // instead of wrapping into the past.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTime::max() - now);
  if (timeout >= room) return std::nullopt;
  return now + timeout;
}

bool sleep_until(SteadyTime deadline, const CancelToken& cancel) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so spurious wake-ups go back to sleep; only the deadline or a
  // stop request ends the wait.
  cv.wait_until(lock, cancel.stop_token(), deadline, [] { return false; });
  return !cancel.is_cancelled();
}

bool sleep_for(std::chrono::milliseconds duration, const CancelToken& cancel) {
  const auto deadline = deadline_after(duration);
  if (!deadline) {
    cancel.wait();
    return false;
  }
  return sleep_until(*deadline, cancel);
}

Interval::Interval(std::chrono::milliseconds period)
    : period_(std::max(period, std::chrono::milliseconds(1))), due_(std::chrono::steady_clock::now()) {}

bool Interval::take_if_due(SteadyTime now) noexcept {
  if (now < due_) return false;
  // With due 100 and period 50, a tick taken at 105 makes the next due at 150, one taken at 106 at
  // 156.
  due_ = (now > due_ + kLateTickMargin) ? now + period_ : due_ + period_;
  return true;
}

bool Interval::tick(const CancelToken& cancel) {
  for (;;) {
    if (cancel.is_cancelled()) return false;
    if (take_if_due(std::chrono::steady_clock::now())) return true;
    if (!sleep_until(due_, cancel)) return false;
  }
}

void Interval::tick() {
  const CancelToken never;
  tick(never);
}

struct TimerQueue::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::multimap<SteadyTime, std::function<void()>> due;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (due.empty()) {
        changed.wait(lock);
        continue;
      }
      const auto next = due.begin()->first;
      if (std::chrono::steady_clock::now() < next) {
        changed.wait_until(lock, next);
        continue;
      }
      auto callback = std::move(due.begin()->second);
      due.erase(due.begin());
      // The callback runs unlocked, so it may itself call after() on this queue without
      // deadlocking.
      lock.unlock();
      try {
        callback();
      } catch (...) {
      }
      // Captures are destroyed before relocking, since their destructors may also use the queue.
      callback = nullptr;
      lock.lock();
    }
  }
};

TimerQueue::TimerQueue() : state_(std::make_shared<State>()) {
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  // A callback already running finishes before join returns.
  state_->changed.notify_all();
  state_->thread.join();
}

void TimerQueue::after(std::chrono::milliseconds delay, std::function<void()> callback) {
  const auto at = deadline_after(std::max(delay, std::chrono::milliseconds(0)))
                      .value_or(std::chrono::steady_clock::time_point::max());
  {
    std::lock_guard lock(state_->mutex);
    state_->due.emplace(at, std::move(callback));
  }
  // The new entry may be due before the one the thread sleeps towards, so it must look again.
  state_->changed.notify_all();
}

TimerQueue& TimerQueue::shared() {
  static auto* queue = new TimerQueue();
  return *queue;
}

}  // namespace corvane::platform
