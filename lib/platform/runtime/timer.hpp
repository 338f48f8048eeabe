#pragma once
// Sleeps that a cancellation token cuts short, and a periodic timer. Every duration is a
// parameter, so waits of seconds in the program are milliseconds in tests.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/cancel.hpp"

namespace corvane::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// The instant `timeout` from now; nullopt (never) when that instant cannot be represented.
std::optional<SteadyTime> deadline_after(std::chrono::milliseconds timeout);

// Sleeps for `duration`. True when the whole time passed; false when `cancel` was
// cancelled first (at once when it already was).
bool sleep_for(std::chrono::milliseconds duration, const CancelToken& cancel);
bool sleep_until(SteadyTime deadline, const CancelToken& cancel);

// A periodic timer. Its first tick is due at once, the next ones every `period`. A tick
// taken late (more than 5 ms after it fell due) makes the next one due one full period
// after it was taken: missed ticks are never delivered in a burst. One owner at a time.
class Interval {
 public:
  // A period below 1 ms is taken as 1 ms.
  explicit Interval(std::chrono::milliseconds period);

  // Waits for the next tick and takes it. False when `cancel` is cancelled first; the
  // token is tested before the timer, so a cancelled token wins over a due tick.
  bool tick(const CancelToken& cancel);
  void tick();

  SteadyTime next_due() const noexcept { return due_; }
  std::chrono::milliseconds period() const noexcept { return period_; }

  // Takes the tick when it is due at `now`; false otherwise. wait_first uses this.
  bool take_if_due(SteadyTime now) noexcept;

 private:
  std::chrono::milliseconds period_;
  SteadyTime due_;
};

// Callbacks run after a delay, all on one thread of the queue's own: a wait that holds no
// thread of its caller. Callbacks must be quick (hand longer work on); one that throws is
// dropped. Destroying the queue drops the callbacks not yet due.
class TimerQueue {
 public:
  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  void after(std::chrono::milliseconds delay, std::function<void()> callback);
  // The process's queue, made on first use and never destroyed.
  static TimerQueue& shared();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::platform
