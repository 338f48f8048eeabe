#include "platform/runtime/signals.hpp"

#include "platform/runtime/timer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

namespace corvane::platform {

std::string SignalError::display() const { return "the signal listener could not be installed: " + detail; }

namespace {

// The handler only writes the signal number into a pipe (write is async-signal-safe); the
// dispatcher thread reads it, counts it and wakes every listener. Listeners compare the
// counts with what they saw last, so each of them sees each signal, however many wait.
// The handlers, the pipe and the thread live as long as the process.
constexpr int kMaxSignal = 64;

struct Dispatcher {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::array<std::uint64_t, kMaxSignal + 1> counts{};
  std::array<bool, kMaxSignal + 1> installed{};
  int write_fd = -1;
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher();  // never destroyed: the handler may run at exit
  return *d;
}

std::atomic<int> g_write_fd{-1};

extern "C" void on_signal(int signo) {
  const int saved = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // a full pipe drops it: more are queued
  }
  errno = saved;
}

void dispatch_loop(int read_fd) {
  Dispatcher& d = dispatcher();
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    {
      std::lock_guard lock(d.mutex);
      if (byte <= kMaxSignal) ++d.counts[byte];
    }
    d.cv.notify_all();
  }
}

// Called with the dispatcher's mutex held.
tl::expected<void, SignalError> start_dispatcher_locked(Dispatcher& d) {
  if (d.write_fd >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(SignalError{std::strerror(errno)});
  // Only the write end is non-blocking: the handler must never block, the reader should.
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return tl::unexpected(SignalError{why});
  }
  try {
    std::thread(dispatch_loop, fds[0]).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return tl::unexpected(SignalError{e.what()});
  }
  d.write_fd = fds[1];
  g_write_fd.store(fds[1]);
  return {};
}

}  // namespace

SignalListener::SignalListener(std::vector<int> signals) : signals_(std::move(signals)) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  for (int s : signals_) seen_.push_back(d.counts[static_cast<std::size_t>(s)]);
}

tl::expected<SignalListener, SignalError> SignalListener::listen(std::vector<int> signals) {
  Dispatcher& d = dispatcher();
  {
    std::lock_guard lock(d.mutex);
    for (int s : signals) {
      if (s <= 0 || s > kMaxSignal || s == SIGKILL || s == SIGSTOP)
        return tl::unexpected(SignalError{"signal " + std::to_string(s) + " cannot be caught"});
    }
    if (auto started = start_dispatcher_locked(d); !started) return tl::unexpected(started.error());
    for (int s : signals) {
      if (d.installed[static_cast<std::size_t>(s)]) continue;
      struct sigaction action {};
      action.sa_handler = on_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      if (::sigaction(s, &action, nullptr) != 0) return tl::unexpected(SignalError{std::strerror(errno)});
      d.installed[static_cast<std::size_t>(s)] = true;
    }
  }
  return SignalListener(std::move(signals));
}

std::optional<int> SignalListener::wait(const CancelToken& cancel) {
  return wait_for(std::chrono::milliseconds::max(), cancel);
}

std::optional<int> SignalListener::wait_for(std::chrono::milliseconds timeout, const CancelToken& cancel) {
  Dispatcher& d = dispatcher();
  const auto deadline = deadline_after(timeout);
  std::optional<int> got;
  const auto arrived = [&] {
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      const std::uint64_t now = d.counts[static_cast<std::size_t>(signals_[i])];
      if (now != seen_[i]) {
        seen_[i] = now;  // several deliveries since the last look count as one
        got = signals_[i];
        return true;
      }
    }
    return false;
  };
  std::unique_lock lock(d.mutex);
  if (deadline)
    d.cv.wait_until(lock, cancel.stop_token(), *deadline, arrived);
  else
    d.cv.wait(lock, cancel.stop_token(), arrived);
  return got;
}

}  // namespace corvane::platform
