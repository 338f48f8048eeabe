#include "platform/runtime/sync.hpp"
#include "platform/runtime/wake_flag.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(OnceCell, OneInitialiserAndAThrowingOneHandsOver) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> inits{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        const std::string& v = cell.get_or_init([&] {
          std::this_thread::sleep_for(10ms);  // the others queue up meanwhile
          if (inits++ == 0) throw std::runtime_error("first load cancelled");
          return std::string("rules");
        });
        EXPECT_EQ(v, "rules");
      } catch (const std::runtime_error&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(inits.load(), 2);  // the failed load and the one that took over
  EXPECT_EQ(failures.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "rules");
}

TEST(Oneshot, DeliversOneMessageOrReportsAClosedChannel) {
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread producer([tx = std::move(tx)]() mutable { tx.send(7); });
    EXPECT_EQ(rx.receive(), 7);
    producer.join();
    EXPECT_FALSE(rx.receive().has_value());  // nothing more comes
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    // The producing thread ends without sending (it failed).
    std::thread producer([tx = std::move(tx)] { std::this_thread::sleep_for(5ms); });
    const auto got = rx.receive();
    producer.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "receiving on a closed channel");
  }
}

// A set is never lost: one set before the wait, between waits, or from many threads at
// once wakes the waiter exactly as often as it waits; a wait past its deadline gives up.
TEST(WakeFlag, EverySetWakesTheWaiterAndADeadlineEndsAWait) {
  WakeFlag flag;
  flag.set();
  flag.set();
  EXPECT_TRUE(flag.wait_until(std::nullopt));  // set before the wait: at once, and cleared
  EXPECT_FALSE(flag.wait_until(std::chrono::steady_clock::now() + 20ms));
  EXPECT_FALSE(flag.wait_until(std::chrono::steady_clock::now() - 1s));  // a deadline gone by

  // Ping-pong: each round the other thread sets only after it saw the previous wake, so a
  // lost set would leave one side asleep for good (caught by the 60 s limit of each wait).
  WakeFlag back;
  constexpr int kRounds = 20'000;
  std::atomic<int> round{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      flag.set();
      ASSERT_TRUE(back.wait_until(std::chrono::steady_clock::now() + 60s)) << "round " << i;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(flag.wait_until(std::chrono::steady_clock::now() + 60s)) << "round " << i;
    round.store(i + 1);
    back.set();
  }
  other.join();
  EXPECT_EQ(round.load(), kRounds);

  // Many setters at once, the waiter counting what it sees: it always wakes while any set
  // is outstanding, and ends once all have been made.
  std::atomic<int> made{0};
  std::vector<std::thread> setters;
  for (int t = 0; t < 8; ++t)
    setters.emplace_back([&] {
      for (int i = 0; i < 2'000; ++i) {
        made.fetch_add(1);
        flag.set();
      }
    });
  while (made.load() < 16'000) ASSERT_TRUE(flag.wait_until(std::chrono::steady_clock::now() + 60s));
  for (auto& t : setters) t.join();
}

}  // namespace
}  // namespace corvane::platform
