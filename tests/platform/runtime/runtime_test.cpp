#include "platform/runtime/runtime.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/semaphore.hpp"
#include "platform/processors.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

std::size_t live_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::unique_ptr<Runtime> make_runtime(RuntimeOptions options) {
  auto rt = Runtime::create(options);
  EXPECT_TRUE(rt.has_value()) << rt.error().display();
  return std::move(*rt);
}

// Polls `done` for up to twenty seconds; pools shrink on their own clock.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(Runtime, TaskResultTellsValueErrorAndCrashApart) {
  using Outcome = tl::expected<int, std::string>;
  enum class Want { value, error, crash_with_text, crash_without_text };
  struct Case {
    const char* name;
    std::function<Outcome()> body;
    Want want;
    std::string text;  // the value as text, the error, or the crash message
  };
  const Case cases[] = {
      {"value", [] { return Outcome(7); }, Want::value, "7"},
      {"error_is_a_value_of_the_body", [] { return Outcome(tl::unexpected(std::string("refused"))); },
       Want::error, "refused"},
      {"std_exception", []() -> Outcome { throw std::runtime_error("boom"); }, Want::crash_with_text, "boom"},
      {"thrown_text", []() -> Outcome { throw std::string("text thrown"); }, Want::crash_with_text,
       "text thrown"},
      {"thrown_int_has_no_text", []() -> Outcome { throw 42; }, Want::crash_without_text, ""},
  };
  auto rt = make_runtime({.worker_threads = 2, .max_blocking_threads = 2});
  for (bool blocking : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (blocking ? " (blocking pool)" : " (worker pool)"));
      auto task = blocking ? rt->spawn_blocking(c.body) : rt->spawn(c.body);
      const TaskResult<Outcome> r = task.join();
      EXPECT_FALSE(task.valid());
      switch (c.want) {
        case Want::value:
          ASSERT_TRUE(r.has_value());
          ASSERT_TRUE(r->has_value());
          EXPECT_EQ(std::to_string(**r), c.text);
          break;
        case Want::error:
          ASSERT_TRUE(r.has_value());
          ASSERT_FALSE(r->has_value());
          EXPECT_EQ(r->error(), c.text);
          break;
        case Want::crash_with_text:
          ASSERT_FALSE(r.has_value());
          EXPECT_TRUE(r.error().is_crash());
          EXPECT_EQ(r.error().message, c.text);
          EXPECT_EQ(r.error().display(), "task crashed: " + c.text);
          break;
        case Want::crash_without_text:
          ASSERT_FALSE(r.has_value());
          EXPECT_TRUE(r.error().is_crash());
          EXPECT_EQ(r.error().message, std::nullopt);
          EXPECT_EQ(r.error().display(), "task crashed");
          break;
      }
    }
  }
}

TEST(Runtime, AbortTellsCancelledFromFinished) {
  auto rt = make_runtime({.worker_threads = 1, .max_blocking_threads = 1});

  // Running: the body sees its token and whatever it returns, the task counts as cancelled.
  auto running = rt->spawn([](const CancelToken& token) {
    token.wait();
    return 5;
  });
  running.abort();
  const auto r1 = running.join();
  ASSERT_FALSE(r1.has_value());
  EXPECT_TRUE(r1.error().is_cancelled());
  EXPECT_EQ(r1.error().display(), "task was cancelled");

  // Already finished: a late abort keeps the value.
  auto finished = rt->spawn([] { return 6; });
  while (!finished.is_finished()) std::this_thread::yield();
  finished.abort();
  EXPECT_EQ(finished.join(), 6);

  // Queued behind a busy blocking thread: ends at once and its body never runs.
  CancelToken release;
  auto blocker = rt->spawn_blocking([release] { release.wait(); });
  std::atomic<bool> ran{false};
  auto queued = rt->spawn_blocking([&ran] { ran = true; });
  queued.abort();
  const auto r2 = queued.join();  // returns while the only thread is still busy
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().is_cancelled());
  release.cancel();
  EXPECT_TRUE(blocker.join().has_value());
  rt->shutdown();
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, ParentTokenReachesTaskButTaskAbortLeavesParent) {
  auto rt = make_runtime({.worker_threads = 1});
  CancelToken parent;
  auto task = rt->spawn(parent, [](const CancelToken& token) { return token.wait_for(5s); });
  auto other = rt->spawn(parent, [](const CancelToken& token) { return token.wait_for(5s); });
  other.abort();
  EXPECT_FALSE(other.join().has_value());
  EXPECT_FALSE(parent.is_cancelled());
  parent.cancel();
  // The body returned normally after seeing its token: a value, not an abort.
  EXPECT_EQ(task.join(), true);
}

TEST(Runtime, TasksWaitingOnTasksDoNotDeadlockOneWorker) {
  auto rt = make_runtime({.worker_threads = 1, .idle_timeout = 20ms});
  // Eight tasks that all have to run at once: each waits until every one has started.
  constexpr int kTasks = 8;
  std::atomic<int> started{0};
  CancelToken all_started;
  auto outer = rt->spawn([&] {
    std::vector<Task<int>> inner;
    for (int i = 0; i < kTasks; ++i) {
      inner.push_back(rt->spawn([&, i] {
        if (++started == kTasks) all_started.cancel();
        all_started.wait_for(5s);
        return i;
      }));
    }
    int sum = 0;
    for (auto& r : wait_all(std::move(inner))) sum += r.value_or(-1000);
    return sum;
  });
  EXPECT_EQ(outer.join(), 0 + 1 + 2 + 3 + 4 + 5 + 6 + 7);
  EXPECT_TRUE(all_started.is_cancelled());
  // The extra threads end after the idle timeout; the ready one stays.
  EXPECT_TRUE(eventually([&] { return rt->stats().worker_threads == 1; })) << rt->stats().worker_threads;
}

// The crawl's pattern at volume: tasks that each hand a short job to the blocking pool and
// join it, collected with wait_any as they end. A finish that raced a join or a wait and
// was missed would hang here; every result arrives exactly once.
TEST(Runtime, JoinsAndWaitsOverManyShortTasksMissNoWake) {
  auto rt = make_runtime({.worker_threads = 2});
  constexpr int kTasks = 3'000;
  constexpr int kAtOnce = 16;
  std::vector<Task<int>> running;
  long long sum = 0;
  int started = 0;
  int collected = 0;
  while (collected < kTasks) {
    while (started < kTasks && running.size() < kAtOnce) {
      const int i = started++;
      running.push_back(rt->spawn([&rt, i] {
        auto inner = rt->spawn_blocking([i] { return i % 2 == 0 ? i : -i; });
        const auto got = inner.join();  // the handle goes at once, often before the job's thread lets go
        return got ? (*got < 0 ? -*got : *got) : -1;
      }));
    }
    auto done = wait_any(running);
    ASSERT_TRUE(done.result.has_value());
    ASSERT_GE(*done.result, 0);
    sum += *done.result;
    ++collected;
  }
  EXPECT_EQ(sum, static_cast<long long>(kTasks) * (kTasks - 1) / 2);
}

TEST(Runtime, BlockingPoolGrowsLazilyAndCaps) {
  auto rt = make_runtime({.worker_threads = 1, .max_blocking_threads = 3, .idle_timeout = 20ms});
  EXPECT_EQ(rt->stats().blocking_threads, 0u);

  CancelToken release;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto body = [&] {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    release.wait_for(5s);
    --running;
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(rt->spawn_blocking(body));
  EXPECT_TRUE(eventually([&] { return running == 1; }));
  EXPECT_EQ(rt->stats().blocking_threads, 1u);
  for (int i = 0; i < 4; ++i) tasks.push_back(rt->spawn_blocking(body));
  EXPECT_TRUE(eventually([&] { return running == 3; }));
  EXPECT_EQ(rt->stats().blocking_threads, 3u);
  EXPECT_EQ(rt->stats().blocking_queued, 2u);

  release.cancel();
  for (auto& r : wait_all(std::move(tasks))) EXPECT_TRUE(r.has_value());
  EXPECT_EQ(most.load(), 3);
  EXPECT_TRUE(eventually([&] { return rt->stats().blocking_threads == 0; }));
}

// A submit wakes an idle thread or starts one. Bursts of jobs on every pool, with pauses in
// which the extra threads time out and end, meet threads that are timing out as they are
// woken: a job that no thread took would never finish here (each join has a generous limit
// instead of hanging), and every pool shrinks back to what it keeps.
TEST(Runtime, WakingIdleThreadsStrandsNoJobWhileExtraThreadsTimeOut) {
  auto rt = make_runtime({.worker_threads = 1, .max_blocking_threads = 3, .idle_timeout = 0ms, .compute_threads = 2});
  int finished = 0;
  int expected = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<Task<int>> burst;
    const int size = round % 7 + 1;
    for (int i = 0; i < size; ++i) {
      const int value = round * 10 + i;
      const auto body = [value] {
        if (value % 3 == 0) std::this_thread::yield();
        return value;
      };
      burst.push_back(rt->spawn(body));
      burst.push_back(rt->spawn_blocking(body));
      burst.push_back(rt->spawn_compute(body));
      expected += 3;
    }
    for (auto& task : burst) {
      ASSERT_TRUE(wait_first_for({task}, 60s).has_value()) << "a job was never taken, round " << round;
      const auto result = task.join();
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result / 10, round);
      ++finished;
    }
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
  }
  EXPECT_EQ(finished, expected);
  EXPECT_TRUE(eventually([&] { return rt->stats().worker_threads == 1 && rt->stats().blocking_threads == 0; }))
      << rt->stats().worker_threads << " workers, " << rt->stats().blocking_threads << " blocking";
  EXPECT_EQ(rt->stats().compute_threads, 2u);
}

// The compute pool: at most its thread count of jobs at once on threads that stay (no idle
// time-out), the rest queued; a queued job that is aborted never runs.
TEST(Runtime, ComputePoolRunsOnItsFewThreadsAndKeepsThem) {
  auto rt = make_runtime({.worker_threads = 1, .max_blocking_threads = 4, .idle_timeout = 20ms, .compute_threads = 2});
  EXPECT_EQ(rt->stats().compute_threads, 0u);

  CancelToken release;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> ran{0};
  auto body = [&] {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    EXPECT_EQ(Runtime::current(), rt.get());
    ++running;
    release.wait_for(30s);
    --running;
    ++ran;
  };
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(rt->spawn_compute(body));
  ASSERT_TRUE(eventually([&] { return running == 2; }));
  EXPECT_EQ(rt->stats().compute_threads, 2u);
  EXPECT_EQ(rt->stats().compute_queued, 3u);
  EXPECT_EQ(rt->stats().blocking_threads, 0u);
  // A blocking job runs beside a full compute pool.
  EXPECT_TRUE(rt->spawn_blocking([] { return 7; }).join().has_value());

  tasks[4].abort();
  release.cancel();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(i);
    const auto result = tasks[i].join();
    EXPECT_EQ(result.has_value(), i != 4);
  }
  EXPECT_EQ(ran.load(), 4) << "the aborted queued job ran";
  EXPECT_EQ(threads.size(), 2u);
  // Past the idle time-out the threads are still there.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rt->stats().compute_threads, 2u);
  // By default, one thread per usable processor.
  auto defaults = make_runtime({.worker_threads = 1});
  CancelToken hold;
  std::vector<Task<bool>> held;
  for (std::size_t i = 0; i <= usable_processors(); ++i)
    held.push_back(defaults->spawn_compute([&] { return hold.wait_for(30s); }));
  EXPECT_TRUE(eventually([&] { return defaults->stats().compute_queued == 1; }));
  EXPECT_EQ(defaults->stats().compute_threads, usable_processors());
  hold.cancel();
  for (auto& r : wait_all(std::move(held))) EXPECT_TRUE(r.has_value());
}

TEST(Runtime, WaitAnyTakesEarliestFinishedAndMovesLastIntoItsPlace) {
  auto rt = make_runtime({.worker_threads = 2});
  CancelToken release;
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 4; ++i) {
    const bool quick = i == 1 || i == 3;
    tasks.push_back(rt->spawn([release, quick, i] {
      if (!quick) release.wait();
      return i;
    }));
  }
  while (!tasks[1].is_finished() || !tasks[3].is_finished()) std::this_thread::sleep_for(1ms);

  auto first = wait_any(tasks);
  EXPECT_EQ(first.index, 1u);
  EXPECT_EQ(first.result, 1);
  ASSERT_EQ(tasks.size(), 3u);
  // Task 3 moved into place 1 and is the next one found.
  auto second = wait_any(tasks);
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(second.result, 3);
  ASSERT_EQ(tasks.size(), 2u);

  CancelToken stop;
  std::thread stopper([stop] {
    std::this_thread::sleep_for(10ms);
    stop.cancel();
  });
  EXPECT_EQ(wait_any(tasks, stop).has_value(), false);  // nothing else finishes meanwhile
  stopper.join();
  EXPECT_EQ(tasks.size(), 2u);

  release.cancel();
  const auto rest = wait_all(std::move(tasks));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0], 0);
  EXPECT_EQ(rest[1], 2);
}

TEST(Runtime, WaitFirstTestsInListOrderAndTakesTicks) {
  auto rt = make_runtime({.worker_threads = 1});
  auto done = rt->spawn([] { return 1; });
  while (!done.is_finished()) std::this_thread::yield();
  CancelToken cancelled;
  cancelled.cancel();
  CancelToken idle;
  Interval interval(1h);  // its first tick is due at once

  EXPECT_EQ(wait_first({done, cancelled, interval}), 0u);
  EXPECT_EQ(wait_first({idle, cancelled, done}), 1u);
  const SteadyTime due = interval.next_due();
  EXPECT_EQ(wait_first({idle, interval, cancelled}), 1u);
  EXPECT_GT(interval.next_due(), due);  // the tick was taken
  EXPECT_EQ(wait_first({idle, cancelled}), 1u);
  EXPECT_EQ(wait_first_for({idle, interval}, 20ms), std::nullopt);

  // A task ending later wakes the wait.
  auto later = rt->spawn([] {
    std::this_thread::sleep_for(20ms);
    return 2;
  });
  EXPECT_EQ(wait_first({idle, later, interval}), 1u);
  EXPECT_EQ(later.join(), 2);
}

// The shape of a hosted job runner: watch the crawl, the shutdown's cancel and the heartbeat
// timer in that order; on cancel, abort the crawl and tell "stopped by us" from "had ended".
TEST(Runtime, RunnerLoopOverTaskTokenAndTimer) {
  struct Case {
    const char* name;
    bool crawl_ends_itself;
    std::string want;
  };
  const Case cases[] = {{"crawl_finishes", true, "finished 7"}, {"cancel_hands_back", false, "handed back"}};
  auto rt = make_runtime({.worker_threads = 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelToken job_cancel;
    auto crawl = rt->spawn([ends = c.crawl_ends_itself](const CancelToken& token) {
      if (!ends) token.wait();
      std::this_thread::sleep_for(30ms);
      return 7;
    });
    std::thread canceller;
    if (!c.crawl_ends_itself) {
      canceller = std::thread([job_cancel] {
        std::this_thread::sleep_for(50ms);
        job_cancel.cancel();
      });
    }
    Interval heartbeat(10ms);
    int beats = 0;
    std::string outcome;
    while (outcome.empty()) {
      switch (wait_first({crawl, job_cancel, heartbeat})) {
        case 0:
          outcome = "finished " + std::to_string(crawl.join().value_or(-1));
          break;
        case 1: {
          crawl.abort();
          const auto r = crawl.join();
          outcome = r.has_value() ? "finished " + std::to_string(*r) : "handed back";
          break;
        }
        default:
          ++beats;
      }
    }
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(outcome, c.want);
    EXPECT_GE(beats, 1);  // the first tick is due at once
  }
}

TEST(Runtime, CapturesAreReleasedBeforeJoinReturns) {
  // A job runner's permit comes back when its task ends, also when it crashes.
  auto rt = make_runtime({.worker_threads = 1});
  Semaphore slots(2);
  auto ok = rt->spawn([permit = slots.acquire()] { return 1; });
  auto crash = rt->spawn([permit = slots.acquire()]() -> int { throw std::runtime_error("x"); });
  EXPECT_TRUE(ok.join().has_value());
  EXPECT_FALSE(crash.join().has_value());
  EXPECT_EQ(slots.available(), 2u);
}

TEST(Runtime, ShutdownStopsEverythingAndLeavesNoThread) {
  const std::size_t before = live_threads();
  auto rt = make_runtime({.worker_threads = 3, .max_blocking_threads = 1, .compute_threads = 1});
  EXPECT_EQ(rt->stats().worker_threads, 3u);

  auto looping = rt->spawn([](const CancelToken& token) {
    while (!token.is_cancelled()) std::this_thread::sleep_for(1ms);
    return 1;
  });
  auto blocking = rt->spawn_blocking([](const CancelToken& token) { return token.wait_for(10s); });
  auto queued = rt->spawn_blocking([] { return true; });
  auto computing = rt->spawn_compute([](const CancelToken& token) { return token.wait_for(10s); });
  auto compute_queued = rt->spawn_compute([] { return true; });
  auto detached = rt->spawn([](const CancelToken& token) { token.wait(); });
  detached.detach();
  EXPECT_TRUE(eventually([&] { return rt->stats().blocking_threads == 1 && rt->stats().compute_threads == 1; }));
  EXPECT_GT(live_threads(), before);

  rt->shutdown();
  // A joined thread can linger in /proc for a moment after its join returned.
  EXPECT_TRUE(eventually([&] { return live_threads() == before; })) << live_threads() << " vs " << before;
  for (TaskFailureKind kind : {looping.join().error().kind, blocking.join().error().kind, queued.join().error().kind,
                               computing.join().error().kind, compute_queued.join().error().kind})
    EXPECT_EQ(kind, TaskFailureKind::cancelled);
  EXPECT_FALSE(rt->spawn_compute([] { return 1; }).join().has_value());

  auto late = rt->spawn([] { return 1; });
  ASSERT_FALSE(late.join().has_value());
  rt.reset();  // a second shutdown through the destructor is harmless
  EXPECT_EQ(live_threads(), before);
}

TEST(Runtime, CurrentIsTheRuntimeOfTheCallingThread) {
  auto rt = make_runtime({.worker_threads = 1, .max_blocking_threads = 1});
  EXPECT_EQ(Runtime::current(), nullptr);
  // A task spawns its own helpers without being handed the runtime.
  auto outer = rt->spawn([] {
    Runtime* here = Runtime::current();
    return here ? here->spawn_blocking([] { return Runtime::current(); }).join().value_or(nullptr) : nullptr;
  });
  EXPECT_EQ(outer.join(), rt.get());
  {
    auto entered = rt->enter();
    EXPECT_EQ(Runtime::current(), rt.get());
  }
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Runtime, CreateRejectsBadOptions) {
  auto rt = Runtime::create({.max_blocking_threads = 0});
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().kind, RuntimeErrorKind::bad_options);
  EXPECT_EQ(rt.error().display(), "invalid runtime options: max_blocking_threads must be at least 1");

  for (const int nice : {-1, 20}) {
    SCOPED_TRACE(nice);
    auto bad = Runtime::create({.compute_nice = nice});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "invalid runtime options: compute_nice must be 0 to 19");
  }

  auto defaults = Runtime::create();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ((*defaults)->stats().worker_threads, platform::usable_processors());
}

// Compute threads run below the priority of the thread that made the runtime (Linux keeps
// a nice value per thread); workers and blocking jobs keep it. A lowered caller lowers them
// all, and the lowest value holds.
TEST(Runtime, ComputeThreadsRunAtALowerPriority) {
  const auto nice_of_this_thread = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
  struct Case {
    const char* name;
    int caller_steps;  // how far the creating thread is lowered first
    int compute_nice;
  };
  const Case cases[] = {{"default", 0, 5}, {"none", 0, 0}, {"lowered caller", 3, 5}, {"at the bottom", 17, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a thread of its own: a lowered priority cannot be raised again.
    std::thread([&] {
      const int caller = std::min(19, nice_of_this_thread() + c.caller_steps);
      ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), caller), 0);
      auto rt = make_runtime({.worker_threads = 1, .compute_threads = 1, .compute_nice = c.compute_nice});
      EXPECT_EQ(*rt->spawn_compute(nice_of_this_thread).join(), std::min(19, caller + c.compute_nice));
      EXPECT_EQ(*rt->spawn(nice_of_this_thread).join(), caller);
      EXPECT_EQ(*rt->spawn_blocking(nice_of_this_thread).join(), caller);
    }).join();
  }
}

}  // namespace
}  // namespace corvane::platform
