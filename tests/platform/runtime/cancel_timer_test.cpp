#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/cancel.hpp"
#include "platform/runtime/timer.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Cancel, ParentReachesChildrenNotTheOtherWayRound) {
  CancelToken root;
  CancelToken child = root.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = root.child();
  CancelToken copy = child;  // copies share one flag

  child.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  root.cancel();  // a second cancel does nothing
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());  // born cancelled
}

TEST(Cancel, CancellingAParentWakesEverySleeperPromptly) {
  CancelToken shutdown;
  std::vector<std::thread> sleepers;
  std::vector<int> outcomes(6, -1);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    sleepers.emplace_back([&, i, token = shutdown.child().child()] {
      switch (i % 3) {
        case 0: outcomes[i] = sleep_for(10s, token); break;
        case 1: outcomes[i] = token.wait_for(10s); break;
        default: token.wait(); outcomes[i] = 2; break;
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  shutdown.cancel();
  for (auto& t : sleepers) t.join();
  EXPECT_LT(Clock::now() - start, 5s);  // well below the 10 s they asked for, even on a loaded machine
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i], (i % 3 == 0) ? 0 : (i % 3 == 1) ? 1 : 2);
  }
}

TEST(Timer, SleepRunsItsTimeUnlessCancelled) {
  CancelToken token;
  const auto start = Clock::now();
  EXPECT_TRUE(sleep_for(30ms, token));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_TRUE(sleep_for(0ms, token));
  EXPECT_FALSE(token.wait_for(1ms));
  token.cancel();
  EXPECT_FALSE(sleep_for(10s, token));  // at once
  EXPECT_FALSE(sleep_for(std::chrono::milliseconds::max(), token));
  EXPECT_EQ(deadline_after(std::chrono::milliseconds::max()), std::nullopt);
}

// Ticks are taken at chosen instants, so the schedule is checked without real waiting.
TEST(Timer, IntervalFirstTickAtOnceAndLateTicksDelayTheNext) {
  const auto period = 40ms;
  Interval interval(period);
  const SteadyTime t0 = interval.next_due();
  EXPECT_LE(t0, Clock::now());  // the first tick is due at once

  struct Step {
    const char* name;
    std::chrono::milliseconds at;    // when the tick is looked at, from t0
    bool taken;
    std::chrono::milliseconds next;  // next due, from t0
  };
  const Step steps[] = {
      {"first_tick_immediate", 0ms, true, 40ms},
      {"not_due_yet", 39ms, false, 40ms},
      {"on_time_keeps_schedule", 42ms, true, 80ms},
      {"late_moves_schedule", 200ms, true, 240ms},  // ticks at 120 and 160 are not made up
      {"no_burst_after_late_tick", 239ms, false, 240ms},
      {"back_on_time", 240ms, true, 280ms},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(interval.take_if_due(t0 + s.at), s.taken);
    EXPECT_EQ(interval.next_due() - t0, s.next);
  }
}

TEST(Timer, IntervalTickWaitsAPeriodAndYieldsToCancel) {
  Interval interval(200ms);
  const auto start = Clock::now();
  interval.tick();
  EXPECT_LT(Clock::now() - start, 100ms);
  interval.tick();
  EXPECT_GE(Clock::now() - start, 200ms);

  CancelToken token;
  token.cancel();
  Interval due_now(1h);
  EXPECT_FALSE(due_now.tick(token));  // the token is tested before the due tick
}

}  // namespace
}  // namespace corvane::platform
