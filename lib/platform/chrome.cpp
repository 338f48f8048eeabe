// The DevTools pipe driver. One connection per browser: a reader thread splits what the
// browser writes into NUL-terminated JSON messages, files answers by id and keeps the few
// events the tabs wait for; callers block on one condition variable with a deadline and
// the caller's token.
#include "platform/chrome.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json.hpp"

namespace corvane::platform {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// 268,435,456 bytes, measured in read_loop on the part of a message that has arrived without its
// NUL.
constexpr std::size_t kMaxMessageBytes = 256u * 1024 * 1024;  // a rendered page travels in one answer
// Bounds the memory of events that no tab collects; deliver drops the oldest one first.
constexpr std::size_t kMaxKeptEvents = 1'000;
constexpr std::chrono::milliseconds kElementPoll{50};
constexpr std::chrono::milliseconds kGroupGoneWait{3'000};

// The events a tab waits for; every other event is dropped on arrival.
bool is_kept_event(std::string_view method) {
  return method == "Page.lifecycleEvent" || method == "Target.detachedFromTarget" ||
         method == "Inspector.targetCrashed";
}

ChromeError make_error(ChromeError::Kind kind, std::string message) { return ChromeError{kind, std::move(message)}; }

std::string_view kind_name(ChromeError::Kind kind) {
  switch (kind) {
    case ChromeError::Kind::launch: return "launch";
    case ChromeError::Kind::protocol: return "protocol";
    case ChromeError::Kind::timeout: return "timeout";
    case ChromeError::Kind::navigation: return "navigation";
    case ChromeError::Kind::evaluation: return "evaluation";
    case ChromeError::Kind::cancelled: return "cancelled";
  }
  return "protocol";
}

// The driver's own switches: no first-run work, no background traffic of the browser
// itself (updates, sync, metrics, safe-browsing lists), no shared-memory surprises in
// containers.
std::vector<std::string> base_switches(const ChromeLaunchOptions& options, const std::string& profile) {
  std::vector<std::string> s = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--disable-breakpad",
      "--disable-dev-shm-usage",
      "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication,"
      "CertificateTransparencyComponentUpdater,InterestFeedContentSuggestions",
      "--metrics-recording-only",
      "--password-store=basic",
      "--use-mock-keychain",
      "--mute-audio",
      "--hide-scrollbars",
  };
  if (options.headless) s.emplace_back("--headless");
  if (options.disable_gpu) s.emplace_back("--disable-gpu");
  if (options.ignore_certificate_errors) s.emplace_back("--ignore-certificate-errors");
  // Chromium refuses to start sandboxed as root; elsewhere the sandbox stays on.
  if (!options.sandbox || ::geteuid() == 0) s.emplace_back("--no-sandbox");
  // The caller's switches follow the driver's own, and the page to open comes last.
  s.insert(s.end(), options.args.begin(), options.args.end());
  s.emplace_back("about:blank");
  return s;
}

}  // namespace

std::string ChromeError::debug() const { return fmt::format("ChromeError({}): {}", kind_name(kind), message); }

// Finds the live members of a process group by reading the stat line of each numeric directory in
// /proc. An empty result also stands for a group id of 0 or less and for a /proc that cannot be
// opened. A process that ends during the scan is skipped when its file can no longer be read.
std::vector<int> processes_in_group(int pgid) {
  std::vector<int> out;
  if (pgid <= 0) return out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    // The state letter sits two characters after the last parenthesis. In "42 (a) b) S 1 40" the
    // scan starts at "S 1 40" and reads state S, parent 1 and group 40.
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    char state = 0;
    int ppid = 0;
    int group = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &group) != 3) continue;
    // Zombies are dead and only wait to be reaped; counting them would keep shut_down waiting for
    // processes that a signal cannot remove.
    if (group == pgid && state != 'Z' && state != 'X') out.push_back(std::atoi(name));
  }
  ::closedir(dir);
  return out;
}

namespace detail {

// Owns the browser process, the socket to it, its profile directory and the reader thread. The
// browser object and its tabs share it, so it ends on an explicit close or when the last of them
// lets go. The reader fills answers_ and events_ and signals cv_; callers take out what belongs to
// them.
class ChromeConnection {
 public:
  ChromeConnection(pid_t pid, int fd, std::filesystem::path profile, const ChromeLaunchOptions& options)
      : pid_(pid), fd_(fd), profile_(std::move(profile)), timeouts_(options.timeouts), cancel_(options.cancel) {
    // Started in the constructor's body, when every member the loop uses has been built.
    reader_ = std::thread([this] { read_loop(); });
  }
  ~ChromeConnection() { close(); }
  ChromeConnection(const ChromeConnection&) = delete;
  ChromeConnection& operator=(const ChromeConnection&) = delete;

  const ChromeTimeouts& timeouts() const { return timeouts_; }
  int pid() const { return closed_ ? 0 : pid_; }

  // Sends one command and blocks until the answer with the same id arrives. Several threads may
  // have commands under way, as each waits for its own id. An empty `session` addresses the
  // browser itself, any other the tab attached under it.
  tl::expected<json, ChromeError> call(std::string_view method, json params, const std::string& session,
                                       std::chrono::milliseconds timeout) {
    std::int64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || eof_) return tl::make_unexpected(lost());
      id = next_id_++;
    }
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    text.push_back('\0');
    // One deadline covers both the writing and the wait for the answer, so a slow write leaves
    // less time for the answer.
    const auto deadline = Clock::now() + timeout;
    if (auto written = write_all(text, deadline); !written) return tl::make_unexpected(written.error());

    std::unique_lock lock(mutex_);
    // The end of the connection also ends the wait. The lookup below comes first, so an answer
    // that arrived before the end is still returned.
    const auto ready = [&] { return eof_ || answers_.count(id) != 0; };
    if (auto waited = wait(lock, deadline, ready); !waited) {
      // Only a timeout is reworded, to name the command; a cancellation goes on as it is.
      return tl::make_unexpected(waited.error().kind == ChromeError::Kind::timeout
                                     ? make_error(ChromeError::Kind::timeout,
                                                  fmt::format("{} got no answer within {} ms", method, timeout.count()))
                                     : waited.error());
    }
    auto it = answers_.find(id);
    if (it == answers_.end()) return tl::make_unexpected(lost());
    json answer = std::move(it->second);
    answers_.erase(it);
    lock.unlock();
    // A refused command is answered with an "error" object in place of "result".
    if (const auto err = answer.find("error"); err != answer.end()) {
      return tl::make_unexpected(
          make_error(ChromeError::Kind::protocol, fmt::format("{} failed: {}", method, err->value("message", ""))));
    }
    return answer.value("result", json::object());
  }

  // Drops the kept events of `session`, so that a wait sees only what comes next.
  void clear_events(const std::string& session) {
    std::lock_guard lock(mutex_);
    // Compares the session at the top level of the event. Target.detachedFromTarget names the lost
    // session in its params, so such an event stays and a later wait still learns that the tab is
    // gone.
    std::erase_if(events_, [&](const json& e) { return e.value("sessionId", "") == session; });
  }

  // Waits for (and removes) the first kept event `match` accepts.
  tl::expected<json, ChromeError> wait_event(const std::function<bool(const json&)>& match,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    // This predicate has a side effect: it takes the event out of the queue, under the lock. It
    // must return right after the erase, which invalidates the iterator. A matching event that is
    // already queued wins over the end of the connection.
    const auto ready = [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (match(*it)) {
          found = std::move(*it);
          events_.erase(it);
          return true;
        }
      }
      return eof_;
    };
    if (auto waited = wait(lock, deadline, ready); !waited) return tl::make_unexpected(waited.error());
    // The wait succeeded without an event, so it was the connection that ended.
    if (!found) return tl::make_unexpected(lost());
    return std::move(*found);
  }

  // A pause that ends early (with an error) when the token is cancelled.
  tl::expected<void, ChromeError> pause(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    // The predicate is never true, so the wait ends by timeout, which is the normal outcome here,
    // or by cancellation. The end of the connection does not cut the pause short.
    auto waited = wait(lock, Clock::now() + span, [] { return false; });
    if (!waited && waited.error().kind == ChromeError::Kind::timeout) return {};
    return waited;
  }

  void close() {
    // A second caller blocks until the first shutdown has finished, then returns without doing
    // anything.
    std::call_once(close_once_, [this] { shut_down(); });
  }

 private:
  ChromeError lost() const {
    return make_error(ChromeError::Kind::protocol,
                      eof_reason_.empty() ? "the browser closed the DevTools connection" : eof_reason_);
  }

  // Waits on cv_ until `ready` holds, with `lock` held on mutex_. With a token, a stop request
  // wakes the wait at once. `ready` is looked at before the token, so an answer that is already
  // there is returned even after a cancellation.
  template <class Pred>
  tl::expected<void, ChromeError> wait(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Pred ready) {
    bool done = false;
    if (cancel_) {
      std::stop_token stop = cancel_->stop_token();
      done = cv_.wait_until(lock, stop, deadline, ready);
      if (!done && stop.stop_requested()) {
        return tl::make_unexpected(make_error(ChromeError::Kind::cancelled, "the browser fetch was cancelled"));
      }
    } else {
      done = cv_.wait_until(lock, deadline, ready);
    }
    if (!done) return tl::make_unexpected(make_error(ChromeError::Kind::timeout, "timed out"));
    return {};
  }

  tl::expected<void, ChromeError> write_all(std::string_view text, Clock::time_point deadline) {
    // Held for the whole message, so that commands from several threads do not mix their bytes in
    // the stream.
    std::lock_guard lock(write_mutex_);
    while (!text.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return tl::make_unexpected(make_error(ChromeError::Kind::timeout, "the browser took no command"));
      pollfd p{fd_, POLLOUT, 0};
      // Waits in slices of at most 100 ms, so that a cancellation is noticed while the browser
      // takes no data. With 250 ms left the slices are about 100, 100 and 50.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) {
        if (cancel_ && cancel_->is_cancelled()) {
          return tl::make_unexpected(make_error(ChromeError::Kind::cancelled, "the browser fetch was cancelled"));
        }
        continue;
      }
      // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE for the whole process.
      // MSG_DONTWAIT keeps a full socket from blocking past the deadline; a partial send is
      // continued in the next round.
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    // Bytes are left over only when poll or send failed, which is reported as a lost connection.
    if (!text.empty()) return tl::make_unexpected(lost());
    return {};
  }

  // Runs on the reader thread until the browser closes its end, a read fails, a message grows too
  // large or shut_down sets stop_reader_. Bytes gather in `buffer`, since one read may hold part
  // of a message or several of them.
  void read_loop() {
    std::string buffer;
    std::vector<char> chunk(64 * 1024);
    std::string reason;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout lets the loop look at stop_reader_ even when the browser is silent.
      const int ready = ::poll(&p, 1, 100);
      if (stop_reader_.load()) break;
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      // Older bytes were already searched, so the search starts at the new ones. With 5 bytes kept
      // and a NUL arriving at index 8, bytes 0 to 7 are delivered, `start` becomes 9 and whatever
      // follows stays for the next read.
      std::size_t scan_from = buffer.size();
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nul; (nul = buffer.find('\0', scan_from)) != std::string::npos; scan_from = start) {
        deliver(std::string_view(buffer).substr(start, nul - start));
        start = nul + 1;
      }
      buffer.erase(0, start);
      // Complete messages have been removed by now, so this measures a single unfinished one.
      if (buffer.size() > kMaxMessageBytes) {
        reason = "the browser sent a message over the size limit";
        break;
      }
    }
    // Set under the mutex and then announced, so that callers blocked in call or wait_event wake
    // up and report the loss instead of sitting out their deadlines.
    std::lock_guard lock(mutex_);
    eof_ = true;
    eof_reason_ = std::move(reason);
    cv_.notify_all();
  }

  void deliver(std::string_view text) {
    // Text that does not parse to an object is skipped. A message with an integer id is the answer
    // to a command; one without is an event, sorted by its method.
    json message = json_or_discarded(text);
    if (!message.is_object()) return;
    std::lock_guard lock(mutex_);
    if (const auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
      const auto key = id->get<std::int64_t>();  // before the move below
      answers_[key] = std::move(message);
    } else if (is_kept_event(message.value("method", ""))) {
      if (events_.size() >= kMaxKeptEvents) events_.pop_front();
      events_.push_back(std::move(message));
    } else {
      return;
    }
    cv_.notify_all();
  }

  // WNOWAIT leaves an exited leader unreaped, so its pid cannot be given to another process yet.
  // With WNOHANG, waitid also returns 0 when nothing has exited; si_pid then stays 0, hence the
  // zeroed struct and the comparison.
  bool leader_exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  // Runs once, through close. The order matters: the processes go first, then the reader, then the
  // descriptor, and the profile directory last, when the browser should no longer be writing to
  // it.
  void shut_down() {
    // Ask politely: Browser.close lets the browser end its renderers itself.
    if (!eof_) {
      // Id 0 belongs to no caller, as next_id_ starts at 1. The command is sent once without
      // waiting for its answer; the grace period below shows whether it worked.
      std::string text = json{{"id", 0}, {"method", "Browser.close"}}.dump();
      text.push_back('\0');
      (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    const auto grace_end = Clock::now() + timeouts_.close_grace;
    while (!leader_exited() && Clock::now() < grace_end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The leader is alive or a zombie not yet reaped, so the group id is still ours:
    // whatever of the group is left goes now.
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The other members are not our children to reap, so /proc is watched until they are gone, for
    // at most 3 seconds.
    const auto gone_end = Clock::now() + kGroupGoneWait;
    while (!processes_in_group(pid_).empty() && Clock::now() < gone_end) {
      ::kill(-pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop_reader_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    // The descriptor is closed only after the join; otherwise the reader could poll a number that
    // has been reused for another file.
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
    std::lock_guard lock(mutex_);
    closed_ = true;
    eof_ = true;
    cv_.notify_all();
  }

  const pid_t pid_;
  const int fd_;
  const std::filesystem::path profile_;
  const ChromeTimeouts timeouts_;
  const std::optional<CancelToken> cancel_;

  std::mutex mutex_;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv_;
  // Answers that have arrived, by command id, until the waiting call removes them.
  std::map<std::int64_t, json> answers_;
  std::deque<json> events_;
  bool eof_ = false;
  bool closed_ = false;
  std::string eof_reason_;
  std::int64_t next_id_ = 1;

  std::mutex write_mutex_;
  std::atomic<bool> stop_reader_{false};
  std::once_flag close_once_;
  std::thread reader_;
};

}  // namespace detail

// ---- tab ---------------------------------------------------------------------------

ChromeTab::ChromeTab(std::shared_ptr<detail::ChromeConnection> connection, std::string target_id,
                     std::string session_id)
    : connection_(std::move(connection)), target_id_(std::move(target_id)), session_id_(std::move(session_id)) {}
ChromeTab::ChromeTab(ChromeTab&&) noexcept = default;
ChromeTab& ChromeTab::operator=(ChromeTab&&) noexcept = default;
// Sends nothing to the browser: a tab that was not closed stays open there until the browser ends.
ChromeTab::~ChromeTab() = default;

tl::expected<void, ChromeError> ChromeTab::navigate(const std::string& url) {
  // Only events after this call count for wait_until_navigated.
  connection_->clear_events(session_id_);
  // The answer tells that the navigation was started or refused, not that the page has loaded;
  // wait_until_navigated waits for that.
  auto result = connection_->call("Page.navigate", {{"url", url}}, session_id_, connection_->timeouts().command);
  if (!result) return tl::make_unexpected(result.error());
  // A failed navigation, such as an unknown host, is answered as a success that carries errorText.
  if (const auto error = result->find("errorText"); error != result->end() && error->is_string() &&
                                                     !error->get<std::string>().empty()) {
    return tl::make_unexpected(make_error(ChromeError::Kind::navigation,
                                          fmt::format("navigation to {} failed: {}", url, error->get<std::string>())));
  }
  // Lets wait_until_navigated tell the page's own load from that of its subframes. If the id is
  // missing it stays empty, and then a load in any frame of the session counts.
  frame_id_ = result->value("frameId", "");
  return {};
}

tl::expected<void, ChromeError> ChromeTab::wait_until_navigated() {
  const auto timeout = connection_->timeouts().navigation;
  auto event = connection_->wait_event(
      [&](const json& e) {
        const std::string method = e.value("method", "");
        const json params = e.value("params", json::object());
        // Tested before the session check below, because this event names the lost session in its
        // params and not at the top level.
        if (method == "Target.detachedFromTarget") return params.value("sessionId", "") == session_id_;
        if (e.value("sessionId", "") != session_id_) return false;
        if (method == "Inspector.targetCrashed") return true;
        // Lifecycle events carry many names, and subframes send them too; only "load" of the
        // navigated frame ends the wait.
        return params.value("name", "") == "load" && (frame_id_.empty() || params.value("frameId", "") == frame_id_);
      },
      timeout);
  if (!event) {
    if (event.error().kind == ChromeError::Kind::timeout) {
      return tl::make_unexpected(make_error(
          ChromeError::Kind::timeout, fmt::format("the page did not finish loading within {} ms", timeout.count())));
    }
    return tl::make_unexpected(event.error());
  }
  // A crash or a detachment also ends the wait, so that the caller does not sit out the timeout
  // for a page that cannot load any more.
  if (event->value("method", "") != "Page.lifecycleEvent") {
    return tl::make_unexpected(make_error(ChromeError::Kind::protocol, "the tab crashed or was detached"));
  }
  return {};
}

tl::expected<void, ChromeError> ChromeTab::wait_for_element(std::string_view selector,
                                                            std::chrono::milliseconds timeout) {
  // Dumping the selector as JSON gives a quoted script string with quotes and backslashes escaped:
  // a[href="x"] becomes "a[href=\"x\"]".
  const std::string probe = "document.querySelector(" + json(std::string(selector)).dump() + ") !== null";
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto found = evaluate(probe, false);
    if (!found) return tl::make_unexpected(found.error());
    // A boolean comes back as type other with its JSON text; a string "true" would have type
    // string.
    if (found->type == ScriptValue::Type::other && found->text == "true") return {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      return tl::make_unexpected(make_error(
          ChromeError::Kind::timeout,
          fmt::format("no element matched '{}' within {} ms", selector, timeout.count())));
    }
    // Probes again after 50 ms or the time left, whichever is shorter. A timeout of 120 ms gives
    // probes at about 0, 50, 100 and 120 ms, and a timeout of 0 still gives one.
    if (auto paused = connection_->pause(std::min(left, kElementPoll)); !paused) {
      return tl::make_unexpected(paused.error());
    }
  }
}

tl::expected<ScriptValue, ChromeError> ChromeTab::evaluate(std::string_view expression, bool await_promise) {
  const auto& t = connection_->timeouts();
  // The result is asked for by value, as JSON, not as a handle to an object in the page. A promise
  // may take the longer-running evaluation timeout; a plain expression has the command timeout.
  auto result = connection_->call(
      "Runtime.evaluate",
      {{"expression", std::string(expression)}, {"returnByValue", true}, {"awaitPromise", await_promise}},
      session_id_, await_promise ? t.evaluation : t.command);
  if (!result) return tl::make_unexpected(result.error());
  // A script that throws is still answered as a success, with exceptionDetails beside the result.
  // The exception's description is preferred, with the short text as the fallback.
  if (const auto thrown = result->find("exceptionDetails"); thrown != result->end()) {
    std::string text = thrown->value("text", "");
    if (const auto ex = thrown->find("exception"); ex != thrown->end() && ex->is_object()) {
      text = ex->value("description", text);
    }
    return tl::make_unexpected(make_error(ChromeError::Kind::evaluation, "script error: " + text));
  }
  const json& value = (*result)["result"];
  ScriptValue out;
  // An expression that gives undefined has neither this subtype nor a value, so `out` keeps its
  // defaults.
  if (value.value("subtype", "") == "null") {
    out.type = ScriptValue::Type::null;
  } else if (const auto v = value.find("value"); v != value.end()) {
    if (v->is_string()) {
      out.type = ScriptValue::Type::string;
      out.text = v->get<std::string>();
    } else if (v->is_null()) {
      out.type = ScriptValue::Type::null;
    } else {
      out.type = ScriptValue::Type::other;
      // Numbers, booleans, arrays and objects are handed on as JSON text: 3 becomes "3".
      out.text = v->dump();
    }
  }
  return out;
}

tl::expected<void, ChromeError> ChromeTab::close() {
  if (closed_) return {};
  auto result = connection_->call("Target.closeTarget", {{"targetId", target_id_}}, "", connection_->timeouts().command);
  if (!result) return tl::make_unexpected(result.error());
  // An answer without the "success" key counts as closed.
  if (!result->value("success", true)) {
    return tl::make_unexpected(make_error(ChromeError::Kind::protocol, "the browser did not close the tab"));
  }
  // Set only after the browser agreed, so a failed close can be tried again, while a repeated one
  // returns at once.
  closed_ = true;
  return {};
}

// ---- browser -----------------------------------------------------------------------

ChromeBrowser::ChromeBrowser(std::shared_ptr<detail::ChromeConnection> connection)
    : connection_(std::move(connection)) {}
ChromeBrowser::ChromeBrowser(ChromeBrowser&&) noexcept = default;
ChromeBrowser& ChromeBrowser::operator=(ChromeBrowser&& other) noexcept {
  if (this != &other) {
    // The old browser is closed explicitly, because tabs may still share its connection and would
    // keep the process running.
    close();
    connection_ = std::move(other.connection_);
  }
  return *this;
}
ChromeBrowser::~ChromeBrowser() { close(); }

void ChromeBrowser::close() {
  // The connection is null in a moved-from browser. Tabs keep their share of a closed one, and
  // their commands then fail with a protocol error.
  if (connection_) connection_->close();
}

int ChromeBrowser::process_group() const { return connection_ ? connection_->pid() : 0; }

// Creates a fresh profile, forks the browser with one end of a socket pair and returns once it has
// answered a first command. Until the connection object exists, each failure removes the profile
// itself; after that, closing the connection does it.
tl::expected<ChromeBrowser, ChromeError> ChromeBrowser::launch(ChromeLaunchOptions options) {
  if (::access(options.executable.c_str(), X_OK) != 0) {
    return tl::make_unexpected(
        make_error(ChromeError::Kind::launch, fmt::format("no Chrome executable at {}", options.executable)));
  }
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "corvane-chrome-XXXXXX").string();
  // mkdtemp replaces the X characters inside `pattern`, so the string holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return tl::make_unexpected(make_error(ChromeError::Kind::launch,
                                          fmt::format("cannot create a browser profile: {}", std::strerror(errno))));
  }
  const std::filesystem::path profile = pattern;

  // Everything the child needs is built before fork: after it only system calls run.
  const std::vector<std::string> switches = base_switches(options, profile.string());
  // Holds pointers into `options` and `switches`, which must stay unchanged until execv; the null
  // entry marks the end of the list.
  std::vector<char*> argv;
  argv.push_back(options.executable.data());
  for (const auto& s : switches) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::filesystem::remove_all(profile, ec);
    return tl::make_unexpected(
        make_error(ChromeError::Kind::launch, fmt::format("cannot open the DevTools pipe: {}", std::strerror(errno))));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, as the cleanup calls below may overwrite errno.
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    std::filesystem::remove_all(profile, ec);
    return tl::make_unexpected(
        make_error(ChromeError::Kind::launch, fmt::format("cannot start Chrome: {}", std::strerror(err))));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the fetch's thread gone: so is the browser
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // id shows this. `parent` is read before fork for this comparison.
    if (::getppid() != parent) ::_exit(127);
    // Blocked and ignored signals are inherited through execv, so the browser would otherwise
    // start with whatever this process had set.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    // The browser reads commands from descriptor 3 and writes answers to 4. A socket carries both
    // directions, so one end serves as both.
    if (::dup2(fds[1], 3) < 0 || ::dup2(fds[1], 4) < 0) ::_exit(127);
    ::syscall(SYS_close_range, 5u, ~0u, 0u);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before anything is sent to it
  ::close(fds[1]);
  // Called before the first answer, so the caller knows the process even when the start fails
  // later.
  if (options.on_launch) options.on_launch(pid);

  auto connection = std::make_shared<detail::ChromeConnection>(pid, fds[0], profile, options);
  // Doubles as the check that the browser started: if execv failed, the child exits, its end of
  // the socket closes and this call reports the loss.
  auto version = connection->call("Browser.getVersion", json::object(), "", options.timeouts.launch);
  if (!version) {
    connection->close();
    return tl::make_unexpected(make_error(ChromeError::Kind::launch,
                                          fmt::format("Chrome at {} did not answer: {}", options.executable,
                                                      version.error().display())));
  }
  return ChromeBrowser(std::move(connection));
}

tl::expected<ChromeTab, ChromeError> ChromeBrowser::new_tab() {
  if (!connection_) return tl::make_unexpected(make_error(ChromeError::Kind::protocol, "the browser is closed"));
  const auto timeout = connection_->timeouts().command;
  auto target = connection_->call("Target.createTarget", {{"url", "about:blank"}}, "", timeout);
  if (!target) return tl::make_unexpected(target.error());
  const std::string target_id = target->value("targetId", "");
  // With "flatten" the tab's messages travel on this same connection, marked with a sessionId,
  // which is what call and wait_event rely on.
  auto attached = connection_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, "", timeout);
  if (!attached) return tl::make_unexpected(attached.error());
  const std::string session = attached->value("sessionId", "");
  // Without lifecycle events switched on, wait_until_navigated would see no "load" and run into
  // its timeout.
  for (auto [method, params] : {std::pair<const char*, json>{"Page.enable", json::object()},
                                std::pair<const char*, json>{"Page.setLifecycleEventsEnabled", {{"enabled", true}}}}) {
    if (auto done = connection_->call(method, params, session, timeout); !done) return tl::make_unexpected(done.error());
  }
  return ChromeTab(connection_, target_id, session);
}

}  // namespace corvane::platform
