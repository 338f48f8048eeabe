#pragma once
// A headless Chromium driven over the DevTools protocol on a pipe: the browser is
// started with --remote-debugging-pipe, reads NUL-terminated JSON commands on fd 3 and
// writes answers and events on fd 4. Each browser runs in its own process group with a
// fresh temporary profile; closing it (or dropping the handle) asks it to quit, kills
// the whole group after a short grace and removes the profile, so no process of it is
// left once close() returns. Every wait has a time-out and watches an optional
// cancellation token. Mechanism: docs/internals/browser-fetch.md.
// Tested in tests/platform/chrome/.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/runtime/cancel.hpp"

namespace corvane::platform {

struct ChromeError {
  enum class Kind : std::uint8_t {
    launch,      // no executable, the process did not start or did not answer
    protocol,    // the browser answered with an error or broke the connection
    timeout,     // a wait ran out
    navigation,  // Page.navigate reported an errorText (refused, name not resolved, ...)
    evaluation,  // the script threw or its promise was rejected
    cancelled,   // the caller's token was cancelled
  };
  Kind kind = Kind::protocol;
  std::string message;
  const std::string& display() const { return message; }
  std::string debug() const;  // "ChromeError(kind): message"
};

struct ChromeTimeouts {
  std::chrono::milliseconds launch{30'000};      // start until the first answer
  std::chrono::milliseconds command{30'000};     // one DevTools call, Page.navigate included
  std::chrono::milliseconds navigation{30'000};  // wait_until_navigated
  std::chrono::milliseconds evaluation{60'000};  // one script evaluation, its promise included
  std::chrono::milliseconds close_grace{3'000};  // polite quit before the group is killed
};

inline constexpr std::string_view kDefaultChromePath = "/usr/lib/chromium/chromium";

struct ChromeLaunchOptions {
  std::string executable{kDefaultChromePath};
  bool headless = true;
  bool sandbox = true;  // when running as root, --no-sandbox is added all the same
  bool disable_gpu = true;
  bool ignore_certificate_errors = false;
  std::vector<std::string> args;  // extra switches, after the driver's own
  ChromeTimeouts timeouts;
  std::optional<CancelToken> cancel;  // every wait ends when it is cancelled
  // Called with the process group as soon as the process exists (tests watch it).
  std::function<void(int pgid)> on_launch;
};

// The value a script evaluation gave back.
struct ScriptValue {
  enum class Type : std::uint8_t { absent, null, string, other };
  Type type = Type::absent;
  std::string text;  // the string, or the JSON text of another value
};

namespace detail {
class ChromeConnection;
}

class ChromeTab {
 public:
  ChromeTab(ChromeTab&&) noexcept;
  ChromeTab& operator=(ChromeTab&&) noexcept;
  ~ChromeTab();

  // Returns once the browser has the response head (or failed): an errorText of the
  // navigation is a `navigation` error.
  tl::expected<void, ChromeError> navigate(const std::string& url);
  // Waits for the load event of the document navigate() started.
  tl::expected<void, ChromeError> wait_until_navigated();
  // Polls until an element matches `selector`, at most `timeout`.
  tl::expected<void, ChromeError> wait_for_element(std::string_view selector, std::chrono::milliseconds timeout);
  tl::expected<ScriptValue, ChromeError> evaluate(std::string_view expression, bool await_promise);
  // Closes the tab the way a user would, running its unload handlers.
  tl::expected<void, ChromeError> close();

 private:
  friend class ChromeBrowser;
  ChromeTab(std::shared_ptr<detail::ChromeConnection> connection, std::string target_id, std::string session_id);
  std::shared_ptr<detail::ChromeConnection> connection_;
  std::string target_id_;
  std::string session_id_;
  std::string frame_id_;
  bool closed_ = false;
};

class ChromeBrowser {
 public:
  static tl::expected<ChromeBrowser, ChromeError> launch(ChromeLaunchOptions options);
  ChromeBrowser(ChromeBrowser&&) noexcept;
  ChromeBrowser& operator=(ChromeBrowser&&) noexcept;
  ~ChromeBrowser();  // close()

  // A new tab on "about:blank", attached.
  tl::expected<ChromeTab, ChromeError> new_tab();
  // The process group of the browser (its leader's pid); 0 once closed.
  int process_group() const;
  // Quits the browser and removes its profile; no process of its group is left
  // afterwards. Idempotent; tabs still open fail from then on.
  void close();

 private:
  explicit ChromeBrowser(std::shared_ptr<detail::ChromeConnection> connection);
  std::shared_ptr<detail::ChromeConnection> connection_;
};

// The live processes (zombies left out) whose process group is `pgid` (read from /proc).
std::vector<int> processes_in_group(int pgid);

}  // namespace corvane::platform
