/*
 * Locates the browser for tests, supplies its loopback switches, and polls the process table until
 * given process groups are empty.
 */
#include "support/chrome_support.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/chrome.hpp"

namespace corvane::test {

std::optional<std::string> chrome_for_tests() {
  const char* env = std::getenv("CORVANE_CHROMIUM");
  // An empty variable counts as unset and falls back to the default path.
  std::string path = env != nullptr && *env != '\0' ? env : std::string(platform::kDefaultChromePath);
  if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

std::vector<std::string> loopback_chrome_args() {
  return {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"};
}

bool groups_gone(const std::vector<int>& groups) {
  // A killed browser's processes take a moment to be reaped; on a loaded machine, seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // Starts afresh each round: a single live process in one group keeps the wait going, and an
    // empty list succeeds at once.
    bool any = false;
    for (int g : groups) any = any || !platform::processes_in_group(g).empty();
    if (!any) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace corvane::test
