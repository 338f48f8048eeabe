// The per-account sliding window of the hosted connector's costly tools.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/hosted/rate_limit.hpp"

namespace corvane::cli::hosted {
namespace {

using namespace std::chrono_literals;
using Instant = RateLimiter::Instant;

const Instant t0 = Instant() + 1000s;

// 30 calls within half a second, all admitted.
RateLimiter full_window(std::int64_t account = 7) {
  RateLimiter limiter(kRateLimitCalls, kRateLimitWindow);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(limiter.check(account, t0 + i * 500ms / 30)) << "call " << i + 1;
  return limiter;
}

TEST(RateLimiter, TheThirtyFirstCallWaitsForTheOldestToLeaveTheWindow) {
  RateLimiter limiter = full_window();
  auto wait = limiter.check(7, t0 + 500ms);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 59500ms);
  EXPECT_EQ(retry_after_seconds(*wait), 59);

  // Refusals are not recorded: they do not push the wait out.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.check(7, t0 + 10s + i * 1s));
  EXPECT_EQ(*limiter.check(7, t0 + 59s), 1s);
  // A call exactly one window after the oldest is admitted; the second-oldest then blocks.
  EXPECT_FALSE(limiter.check(7, t0 + 60s));
  EXPECT_TRUE(limiter.check(7, t0 + 60s + 1ms));
}

TEST(RateLimiter, AccountsCountApartAndIdleOnesAreForgotten) {
  RateLimiter limiter = full_window(1);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(limiter.check(2, t0 + 1s)) << "account 2, call " << i + 1;
  EXPECT_TRUE(limiter.check(1, t0 + 2s));
  EXPECT_TRUE(limiter.check(2, t0 + 2s));
  EXPECT_EQ(limiter.tracked_accounts(), 2u);

  // A copy shares the table; any account's check prunes every account.
  const RateLimiter copy = limiter;
  EXPECT_FALSE(copy.check(3, t0 + 61s + 500ms));
  EXPECT_EQ(limiter.tracked_accounts(), 1u);
  EXPECT_FALSE(limiter.check(1, t0 + 62s));
}

TEST(RateLimiter, RetryAfterAndTheReply) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds wait;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {"under a second is one", 400ms, 1}, {"fraction dropped", 59900ms, 59},
      {"whole seconds", 60s, 60},          {"a nanosecond", 1ns, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_after_seconds(c.wait), c.seconds);
  }
  EXPECT_EQ(rate_limited_reply("search_docs", 47800ms),
            R"({"error":"rate_limited","message":"search_docs is limited to 30 calls a minute per account; try again )"
            R"(in 47 seconds.","retry_after_seconds":47})");
  EXPECT_EQ(rate_limited_reply("check_page", 400ms),
            R"({"error":"rate_limited","message":"check_page is limited to 30 calls a minute per account; try again )"
            R"(in 1 seconds.","retry_after_seconds":1})");
}

TEST(RateLimiter, EightThreadsNeverGetMoreThanThirtyThrough) {
  RateLimiter limiter(kRateLimitCalls, kRateLimitWindow);
  std::atomic<int> admitted{0};
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          // Another account's calls interleave: pruning must not lose account 1's instants.
          limiter.check(100 + t, std::chrono::steady_clock::now());
          (limiter.check(1, std::chrono::steady_clock::now()) ? refused : admitted)++;
        }
      });
    }
  }
  EXPECT_EQ(admitted.load(), 30);
  EXPECT_EQ(refused.load(), 8 * 500 - 30);
}

}  // namespace
}  // namespace corvane::cli::hosted
