#include "platform/runtime/sync.hpp"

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

}  // namespace
}  // namespace corvane::platform
