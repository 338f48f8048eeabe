#include "platform/runtime/semaphore.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, BoundsConcurrentTasks) {
  // The snippet-preview loop: take a permit, then spawn a task that owns it.
  auto rt = std::move(*Runtime::create({.worker_threads = 2}));
  Semaphore permits(3);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 12; ++i) {
    tasks.push_back(rt->spawn([&, permit = permits.acquire()] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
    }));
  }
  for (auto& r : wait_all(std::move(tasks))) EXPECT_TRUE(r.has_value());
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(permits.available(), 3u);
}

TEST(Semaphore, TakesSeveralPermitsAndReportsItsCount) {
  Semaphore sem(5);
  auto two = sem.try_acquire(2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->count(), 2u);
  EXPECT_EQ(sem.available(), 3u);
  EXPECT_FALSE(sem.try_acquire(4).has_value());
  EXPECT_TRUE(sem.try_acquire(0).has_value());

  // The worker's shutdown wait: take all 5 back within a limit, else count who still holds.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sem.acquire_for(5, 20ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(5 - sem.available(), 2u);

  std::thread giver([p = std::move(*two)]() mutable {
    std::this_thread::sleep_for(10ms);
    p.release();
    p.release();  // only once
  });
  auto all = sem.acquire_for(5, 5s);
  giver.join();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(sem.available(), 0u);
  all.reset();
  EXPECT_EQ(sem.available(), 5u);
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Semaphore sem(2);
  auto held = sem.acquire(1);
  std::atomic<bool> got_both{false};
  std::thread big([&] {
    auto p = sem.acquire(2);
    got_both = true;
  });
  // Taking nothing fails only once `big` is queued; from then on even the free permit is
  // not handed to a newcomer.
  while (sem.try_acquire(0)) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_FALSE(sem.try_acquire(1).has_value());
  EXPECT_FALSE(sem.acquire_for(1, 10ms).has_value());
  EXPECT_FALSE(got_both.load());
  held.release();
  big.join();
  EXPECT_TRUE(got_both.load());
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, CancellationWinsAndWakesAWaiter) {
  Semaphore sem(1);
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_FALSE(sem.acquire(1, cancelled).has_value());  // although a permit is free
  EXPECT_EQ(sem.available(), 1u);

  auto held = sem.acquire();
  CancelToken shutdown;
  std::optional<SemaphorePermit> result;
  std::thread waiter([&] { result = sem.acquire(1, shutdown); });
  std::this_thread::sleep_for(10ms);
  shutdown.cancel();
  waiter.join();
  EXPECT_FALSE(result.has_value());
  // The waiter left the queue: the next taker is not blocked by it.
  held.release();
  EXPECT_TRUE(sem.try_acquire(1).has_value());
}

TEST(Semaphore, PermitsMoveWithoutDoubleRelease) {
  Semaphore sem(3);
  SemaphorePermit a = sem.acquire(2);
  SemaphorePermit b = std::move(a);
  EXPECT_EQ(a.count(), 0u);
  EXPECT_EQ(b.count(), 2u);
  a = sem.acquire(1);
  EXPECT_EQ(sem.available(), 0u);
  a = std::move(b);  // gives back the 1 it held, takes over the 2
  EXPECT_EQ(sem.available(), 1u);
  a.release();
  EXPECT_EQ(sem.available(), 3u);
}

}  // namespace
}  // namespace corvane::platform
