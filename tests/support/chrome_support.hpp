#pragma once
// What the tests that drive a real Chromium share: where it is, the switches that keep
// it on loopback, and a look at the process table.
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// The browser the program would start (CORVANE_CHROMIUM, else Debian's path), when it is
// there; tests skip with a clear message otherwise.
std::optional<std::string> chrome_for_tests();
inline constexpr const char* kNoChrome = "Chromium is not installed (scripts/dev setup installs it)";

// Every name but 127.0.0.1 resolves to nothing inside the browser, so no test lookup
// leaves the machine.
std::vector<std::string> loopback_chrome_args();

// True when no live process of any of these process groups is left, waiting up to two
// seconds for killed ones to vanish.
bool groups_gone(const std::vector<int>& groups);

}  // namespace corvane::test
