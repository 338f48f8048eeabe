// The fair work pool (caps per key, keys served in turn) and the timer queue.
#include "platform/runtime/work_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/timer.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// A gate that holds jobs until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(FairWorkPool, CapsEachKeyAndFreesTheSlotWhenAJobEnds) {
  FairWorkPool pool(4, 2);
  Gate gate;
  std::atomic<int> ran{0};
  const auto held = [&] {
    gate.wait();
    ++ran;
  };
  EXPECT_TRUE(pool.try_submit("a", held));
  EXPECT_TRUE(pool.try_submit("a", held));
  EXPECT_FALSE(pool.try_submit("a", held)) << "a third job of one key was taken";
  EXPECT_TRUE(pool.try_submit("b", held)) << "another key was refused for the first key's load";
  EXPECT_EQ(pool.load("a"), 2u);
  gate.release();
  for (int i = 0; i < 2000 && pool.load("a") + pool.load("b") > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.load("a"), 0u);
  EXPECT_TRUE(pool.try_submit("a", held));
  for (int i = 0; i < 2000 && ran < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 4);
}

// A later step of admitted work is queued past the key's cap, but still runs on at most
// cap threads of the key at once.
TEST(FairWorkPool, LaterStepsPassTheCapButNotTheKeysThreads) {
  FairWorkPool pool(4, 2);
  Gate gate;
  std::atomic<int> running{0}, most{0}, ran{0};
  const auto held = [&] {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    gate.wait();
    --running;
    ++ran;
  };
  EXPECT_TRUE(pool.try_submit("a", held));
  EXPECT_TRUE(pool.try_submit("a", held));
  EXPECT_FALSE(pool.try_submit("a", held));
  EXPECT_TRUE(pool.submit_next("a", held).has_value()) << "a later step was refused for the cap";
  EXPECT_EQ(pool.load("a"), 3u);
  for (int i = 0; i < 200 && running < 2; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running.load(), 2) << "the key held more threads than its cap";
  gate.release();
  for (int i = 0; i < 2000 && ran < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(most.load(), 2);
}

// With extra threads, a key with nothing running is served at once while every thread is
// busy, until the extra threads run out; a busy key waits for its turn as before.
TEST(FairWorkPool, AKeyWithNothingRunningTakesAnExtraThreadWhileAllAreBusy) {
  auto pool = std::make_unique<FairWorkPool>(2, 2, 0, 2);
  Gate gate;
  std::atomic<int> started{0};
  std::mutex mutex;
  std::vector<std::string> order;
  const auto held = [&](std::string name) {
    return [&, name] {
      {
        std::lock_guard lock(mutex);
        order.push_back(name);
      }
      ++started;
      gate.wait();
    };
  };
  const auto wait_started = [&](int n) {
    for (int i = 0; i < 2000 && started < n; ++i) std::this_thread::sleep_for(2ms);
    return started.load();
  };
  ASSERT_TRUE(pool->try_submit("a", held("a1")));
  ASSERT_TRUE(pool->try_submit("a", held("a2")));
  ASSERT_EQ(wait_started(2), 2);
  ASSERT_TRUE(pool->try_submit("b", held("b1")));
  ASSERT_TRUE(pool->try_submit("c", held("c1")));
  EXPECT_EQ(wait_started(4), 4) << "a key with nothing running waited while every thread was busy";
  EXPECT_EQ(pool->extra_busy(), 2u);
  const auto withdrawn = pool->submit("d", held("d1"));
  ASSERT_TRUE(withdrawn.has_value());
  ASSERT_TRUE(pool->try_submit("e", held("e1")));
  ASSERT_TRUE(pool->try_submit("b", held("b2")));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), 4) << "past the extra threads, jobs wait for a thread";
  EXPECT_TRUE(pool->withdraw(*withdrawn));
  gate.release();
  EXPECT_EQ(wait_started(6), 6);
  pool.reset();  // waits for the extra threads too
  EXPECT_EQ(started.load(), 6);
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(order.begin(), order.end(), "d1"), 0) << "a withdrawn job ran";
}

// A key's job that came to wait while its key had a job running, or while every extra
// thread was taken, gets an extra thread as soon as its key has nothing running and one
// is free, while every thread of the pool is still busy: it never waits for another
// key's job to end. Each case is a script of jobs; a job's key is its name without the
// digits, and each job waits for its own gate.
TEST(FairWorkPool, AKeyLeftWaitingWithNothingRunningTakesAnExtraThreadOnceOneIsFree) {
  enum class Op { submit, submit_next, open, started };
  struct Step {
    Op op;
    std::string job;
  };
  struct Case {
    const char* name;
    std::size_t threads;
    std::size_t max_extra;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a later step queued while the key's job still ran on an extra thread",
       1,
       1,
       {{Op::submit, "a1"}, {Op::started, "a1"}, {Op::submit, "k1"}, {Op::started, "k1"}, {Op::submit_next, "k2"},
        {Op::open, "k1"}, {Op::started, "k2"}}},
      {"a key that found every extra thread taken, once one ends",
       1,
       1,
       {{Op::submit, "a1"}, {Op::started, "a1"}, {Op::submit, "b1"}, {Op::started, "b1"}, {Op::submit, "c1"},
        {Op::open, "b1"}, {Op::started, "c1"}}},
      {"a later step queued while the key's job ran on a pool thread that another key took next",
       2,
       2,
       {{Op::submit, "a1"}, {Op::started, "a1"}, {Op::submit, "k1"}, {Op::started, "k1"}, {Op::submit, "p1"},
        {Op::started, "p1"}, {Op::submit, "p2"}, {Op::submit_next, "k2"}, {Op::open, "k1"}, {Op::started, "p2"},
        {Op::started, "k2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Gate> gates;  // made before the pool, whose end waits for its jobs
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::string> started;
    FairWorkPool pool(c.threads, 0, 0, c.max_extra);
    const auto run_steps = [&] {
      for (const Step& step : c.steps) {
        const std::string key = step.job.substr(0, step.job.find_first_of("0123456789"));
        Gate* gate = &gates[step.job];
        const auto job = [&mutex, &cv, &started, gate, name = step.job] {
          {
            std::lock_guard lock(mutex);
            started.insert(name);
          }
          cv.notify_all();
          gate->wait();
        };
        switch (step.op) {
          case Op::submit:
            ASSERT_TRUE(pool.submit(key, job).has_value()) << step.job;
            break;
          case Op::submit_next:
            ASSERT_TRUE(pool.submit_next(key, job).has_value()) << step.job;
            break;
          case Op::open:
            gate->release();
            break;
          case Op::started: {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started.contains(step.job); }))
                << step.job << " waited while every thread was busy and an extra one was free";
            break;
          }
        }
      }
    };
    run_steps();
    // Every job ends before the pool goes, whatever step the case stopped at.
    for (auto& [name, gate] : gates) gate.release();
  }
}

TEST(FairWorkPool, ServesKeysInTurnSoALongQueueDoesNotDelayAnotherKey) {
  // One thread: the order of jobs is the order of service. Key "busy" queues 10 jobs
  // behind a blocker, then "quiet" queues one: it runs second, not eleventh.
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> quiet_done;
  // Made after what its jobs use, so that it goes first: the test ends while the later
  // "busy" jobs still run, and the pool's end waits for them.
  FairWorkPool pool(1, 0);
  ASSERT_TRUE(pool.try_submit("blocker", [&] { gate.wait(); }));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.try_submit("busy", [&] {
      std::lock_guard lock(mutex);
      order.push_back("busy");
    }));
  }
  ASSERT_TRUE(pool.try_submit("quiet", [&] {
    {
      std::lock_guard lock(mutex);
      order.push_back("quiet");
    }
    quiet_done.set_value();
  }));
  gate.release();
  ASSERT_EQ(quiet_done.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lock(mutex);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "busy");
  EXPECT_EQ(order[1], "quiet");
}

// Waits until `pred` holds (5 s at most).
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(FairWorkPool, KeepsTheReserveForKeysWithNothingRunning) {
  // Four threads, one kept back. "a" and "b" queue three held jobs each: their first
  // jobs start, then one more while two threads are idle; the rest wait although a
  // thread is idle. "c", with nothing running, takes it at once.
  FairWorkPool pool(4, 3, 1);
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> started;
  const auto held = [&](std::string key) {
    return [&, key] {
      {
        std::lock_guard lock(mutex);
        started.push_back(key);
      }
      gate.wait();
    };
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.try_submit("a", held("a")));
    ASSERT_TRUE(pool.try_submit("b", held("b")));
  }
  ASSERT_TRUE(eventually([&] { return pool.busy() == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.busy(), 3u) << "a busy key took the reserved thread";
  ASSERT_TRUE(pool.try_submit("c", held("c")));
  ASSERT_TRUE(eventually([&] { return pool.busy() == 4; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(started.back(), "c");
  }
  gate.release();
  ASSERT_TRUE(eventually([&] { return pool.load("a") + pool.load("b") + pool.load("c") == 0; }));
  EXPECT_EQ(started.size(), 7u);
}

TEST(FairWorkPool, WithAReserveAKeyWithNothingRunningTakesTheNextFreeThread) {
  // Two threads, one kept back, both busy. "busy" queues more behind its running job;
  // "new", with nothing running, comes after them. When busy's job ends, busy has nothing
  // running either, but "new" is ahead in the turn and takes the free thread.
  FairWorkPool pool(2, 0, 1);
  Gate busy_gate, other_gate;
  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](std::string key) {
    return [&, key] {
      std::lock_guard lock(mutex);
      order.push_back(key);
    };
  };
  ASSERT_TRUE(pool.try_submit("busy", [&] { busy_gate.wait(); }));
  ASSERT_TRUE(pool.try_submit("other", [&] { other_gate.wait(); }));
  ASSERT_TRUE(eventually([&] { return pool.busy() == 2; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.try_submit("busy", note("busy")));
  ASSERT_TRUE(pool.try_submit("new", note("new")));
  busy_gate.release();
  ASSERT_TRUE(eventually([&] { return pool.load("busy") + pool.load("new") == 0; }));
  other_gate.release();
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "new");
}

TEST(FairWorkPool, AWithdrawnJobStopsCountingAtOnceButKeepsItsKeysThread) {
  // One job per key. A queued job withdrawn is dropped unrun; a running one withdrawn
  // frees its key for the next job at once, which waits for the key's thread.
  FairWorkPool pool(2, 1);
  Gate first_gate, other_gate;
  std::atomic<int> first_ran{0}, dropped_ran{0}, next_ran{0};
  const auto first = pool.submit("k", [&] {
    ++first_ran;
    first_gate.wait();
  });
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return first_ran == 1; }));
  const auto other = pool.submit("o", [&] { other_gate.wait(); });
  ASSERT_TRUE(other);
  const auto queued = pool.submit("p", [&] { ++dropped_ran; });  // both threads busy: waits
  ASSERT_TRUE(queued);
  EXPECT_TRUE(pool.withdraw(*queued));
  EXPECT_EQ(pool.load("p"), 0u);
  EXPECT_FALSE(pool.withdraw(*queued)) << "withdrawn twice";

  EXPECT_FALSE(pool.try_submit("k", [&] { ++next_ran; })) << "past the key's cap";
  EXPECT_FALSE(pool.withdraw(*first)) << "a running job is not dropped";
  EXPECT_EQ(pool.load("k"), 0u);
  other_gate.release();  // a thread is idle now, yet "k" holds its one thread still
  ASSERT_TRUE(pool.try_submit("k", [&] { ++next_ran; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(next_ran.load(), 0);
  first_gate.release();
  ASSERT_TRUE(eventually([&] { return next_ran == 1; }));
  EXPECT_EQ(dropped_ran.load(), 0);
  EXPECT_FALSE(pool.withdraw(*first)) << "a finished ticket";
}

TEST(FairWorkPool, DestructionRunsTheQueuedJobsAndAThrowingJobIsSurvived) {
  std::atomic<int> ran{0};
  {
    FairWorkPool pool(2, 0);
    ASSERT_TRUE(pool.try_submit("k", [] { throw std::runtime_error("job failed"); }));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.try_submit("k", [&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 20);
}

TEST(TimerQueue, RunsCallbacksInDueOrderOnItsOwnThread) {
  TimerQueue timers;
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> last;
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  for (const auto& [delay, id] : std::vector<std::pair<std::chrono::milliseconds, int>>{{60ms, 3}, {0ms, 1}, {30ms, 2}}) {
    timers.after(delay, [&, id = id] {
      if (std::this_thread::get_id() == caller) on_caller = true;
      std::lock_guard lock(mutex);
      order.push_back(id);
      if (order.size() == 3) last.set_value();
    });
  }
  ASSERT_EQ(last.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(on_caller.load());
}

}  // namespace
}  // namespace corvane::platform
