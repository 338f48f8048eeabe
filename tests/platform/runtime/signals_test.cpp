/*
 * Sends real signals to the test process itself, so a listener is installed before each kill: the
 * default action of SIGINT or SIGTERM would end the run.
 */
#include "platform/runtime/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(Signals, EverySignalReachesEveryListener) {
  constexpr int kListeners = 3;
  std::vector<SignalListener> listeners;
  for (int i = 0; i < kListeners; ++i) {
    auto l = SignalListener::listen({SIGINT, SIGTERM});
    ASSERT_TRUE(l.has_value()) << l.error().display();
    listeners.push_back(std::move(*l));
  }
  // The same listeners serve both rounds, so a SIGTERM seen twice would fail the SIGINT round.
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    std::vector<std::optional<int>> got(kListeners);
    std::vector<std::thread> waiters;
    // Each thread writes only its own slot, and the joins come before the reads, so no lock is
    // needed.
    for (int i = 0; i < kListeners; ++i)
      waiters.emplace_back([&, i] { got[i] = listeners[i].wait_for(5s); });
    ASSERT_EQ(::kill(::getpid(), signo), 0);  // to the process, as the console does
    for (auto& t : waiters) t.join();
    for (const auto& g : got) EXPECT_EQ(g, signo);
  }
}

TEST(Signals, WaitGivesUpOnTimeoutAndCancel) {
  auto l = SignalListener::listen({SIGINT});
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->wait_for(20ms), std::nullopt);
  CancelToken token;
  // Captured by value: cancelling this copy must end the wait on the original.
  std::thread canceller([token] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  EXPECT_EQ(l->wait(token), std::nullopt);
  canceller.join();

  // A signal that arrived before the wait began is not lost.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(l->wait_for(5s), SIGINT);
  EXPECT_EQ(l->wait_for(10ms), std::nullopt);  // seen once
}

TEST(Signals, RefusesSignalsThatCannotBeCaught) {
  for (int signo : {SIGKILL, SIGSTOP, 0, 1000}) {
    SCOPED_TRACE(signo);
    auto l = SignalListener::listen({signo});
    ASSERT_FALSE(l.has_value());
    // rfind from position 0 can match only at the start, so this tests the prefix alone.
    EXPECT_EQ(l.error().display().rfind("the signal listener could not be installed: ", 0), 0u);
  }
}

}  // namespace
}  // namespace corvane::platform
