#pragma once
// What joining a task gives (TaskResult, TaskFailure), and in `detail` the shared state
// behind a Task handle. Include runtime.hpp, which holds the contract of tasks.
#include <atomic>
#include <cassert>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "platform/runtime/cancel.hpp"
#include "platform/runtime/wake_flag.hpp"

namespace corvane::platform {

enum class TaskFailureKind : std::uint8_t {
  crashed,    // an exception escaped the body, or no thread could be started for it
  cancelled,  // aborted (or the runtime shut down) before the body finished
};

// Why a task has no value.
struct TaskFailure {
  TaskFailureKind kind;
  std::optional<std::string> message;  // crashed: the exception's text, when it carried one

  bool is_cancelled() const noexcept { return kind == TaskFailureKind::cancelled; }
  bool is_crash() const noexcept { return kind == TaskFailureKind::crashed; }
  // "task crashed: {message}", "task crashed", or "task was cancelled".
  std::string display() const;
};

// What joining a task gives: the body's return value, or why there is none. A body that
// returns tl::expected<V, E> reports its own errors inside the value.
template <class R>
using TaskResult = tl::expected<R, TaskFailure>;

namespace detail {

// The type-independent half of a task: its life cycle and its cancellation.
class TaskCore {
 public:
  explicit TaskCore(CancelToken token) : token_(std::move(token)) {}
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;
  virtual ~TaskCore() = default;

  // Runs the body on the calling thread unless the task was aborted before it started.
  void run() noexcept;
  // Cancels the token; a task not yet started ends at once as cancelled and never runs; a
  // running one ends as cancelled whatever its body then returns.
  void abort() noexcept;
  // Ends a task that never started with `failure` (no thread, runtime stopping).
  void fail_unstarted(TaskFailure failure) noexcept;

  bool is_finished() const noexcept { return done_.stop_requested(); }
  // Blocks until the task has finished. For the one thread that joins it: the finishing
  // thread wakes it directly, without a callback on the done token.
  void wait_finished() noexcept;
  std::stop_token done_token() const noexcept { return done_.get_token(); }
  const CancelToken& token() const noexcept { return token_; }

 protected:
  virtual void run_body() noexcept = 0;      // runs the body, then calls finish
  virtual void drop_body() noexcept = 0;     // destroys the body and its captures
  virtual void store(TaskFailure failure) noexcept = 0;
  bool aborted() const noexcept { return aborted_.load(); }
  void mark_finished() noexcept;  // publishes the stored result to waiters

  std::mutex result_mutex_;

 private:
  enum : std::uint8_t { kQueued, kRunning, kFinished };
  std::atomic<std::uint8_t> state_{kQueued};
  std::atomic<bool> aborted_{false};
  CancelToken token_;
  std::stop_source done_;
  WakeFlag joiner_;  // set once finished, after done_
};

template <class R>
class TaskOutput : public TaskCore {
 public:
  using TaskCore::TaskCore;

  TaskResult<R> take() {
    std::lock_guard lock(result_mutex_);
    assert(result_.has_value());
    TaskResult<R> out = std::move(*result_);
    result_.reset();
    return out;
  }

 protected:
  void finish(TaskResult<R> result) noexcept {
    drop_body();  // captured permits and handles go before anyone sees the task finished
    {
      std::lock_guard lock(result_mutex_);
      if (aborted())
        result_.emplace(tl::unexpected(TaskFailure{TaskFailureKind::cancelled, std::nullopt}));
      else
        result_.emplace(std::move(result));
    }
    mark_finished();
  }
  void store(TaskFailure failure) noexcept override {
    std::lock_guard lock(result_mutex_);
    result_.emplace(tl::unexpected(std::move(failure)));
  }

 private:
  std::optional<TaskResult<R>> result_;
};

template <class R, class F>
class TaskBody final : public TaskOutput<R> {
 public:
  TaskBody(CancelToken token, F body) : TaskOutput<R>(std::move(token)), body_(std::move(body)) {}

 private:
  void run_body() noexcept override { this->finish(invoke()); }

  static tl::unexpected<TaskFailure> crash(std::optional<std::string> message) {
    return tl::unexpected(TaskFailure{TaskFailureKind::crashed, std::move(message)});
  }
  TaskResult<R> invoke() noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        call();
        return {};
      } else {
        return call();
      }
    } catch (const std::exception& e) {
      return crash(std::string(e.what()));
    } catch (const std::string& s) {
      return crash(s);
    } catch (const char* s) {
      return crash(std::string(s ? s : ""));
    } catch (...) {
      return crash(std::nullopt);
    }
  }
  decltype(auto) call() {
    if constexpr (std::is_invocable_v<F&, const CancelToken&>)
      return std::invoke(*body_, this->token());
    else
      return std::invoke(*body_);
  }
  void drop_body() noexcept override { body_.reset(); }

  std::optional<F> body_;
};

}  // namespace detail

}  // namespace corvane::platform
