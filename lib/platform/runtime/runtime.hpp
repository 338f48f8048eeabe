#pragma once
// The runtime: a worker pool for tasks and a blocking pool for blocking work, task handles
// whose result (TaskResult, task.hpp) tells a value, a crash and a cancellation apart, and
// waits over tasks, cancellation tokens and timers.
//
// Every task runs on a thread of its own for as long as it runs, so a task may block
// (a curl transfer, a SQLite call, a join of another task, a sleep) without starving the
// others. The worker pool keeps `worker_threads` threads ready and starts another whenever a
// task is spawned while none is idle; the extra ones end after `idle_timeout` without work.
// So tasks that wait on tasks never deadlock the worker pool. The blocking pool starts with
// no thread, grows one thread per waiting job up to `max_blocking_threads` and queues jobs
// beyond that; a blocking job must therefore not wait for a blocking job queued after it.
// The compute pool is a fixed set of at most `compute_threads` threads, started as jobs
// come and kept until the shutdown, with the jobs beyond them queued in arrival order: for
// CPU work that waits on nothing (no peer, no other task, no lock held across a wait), so
// that the same few threads run it and each reuses the memory its jobs before freed, where
// the blocking pool spreads such work over as many threads (and allocator arenas) as there
// were jobs at once. A compute job must therefore not wait for another compute job.
// Compute threads run `compute_nice` steps below the priority of the thread that started
// them (the system's nice value, this thread only): when every processor is busy, the
// threads that hand work on (fetches, writes, a database's checkpoint, which the writers
// wait for) run first and the queue of CPU work never starves them.
// Tested in tests/platform/runtime/runtime_test.cpp.
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/runtime/cancel.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timer.hpp"

namespace corvane::platform {

struct RuntimeOptions {
  std::size_t worker_threads = 0;          // threads kept ready for tasks; 0: one per usable processor (platform/processors.hpp)
  std::size_t max_blocking_threads = 512;  // cap of the blocking pool, at least 1
  std::chrono::milliseconds idle_timeout{10'000};  // an extra idle thread ends after this
  std::size_t compute_threads = 0;  // threads of the compute pool; 0: one per usable processor
  int compute_nice = 5;             // 0-19: how much lower the compute threads' priority is
};

enum class RuntimeErrorKind : std::uint8_t { bad_options, thread_start_failed };

struct RuntimeError {
  RuntimeErrorKind kind;
  std::string detail;  // the system's text for thread_start_failed
  std::string display() const;
};

namespace detail {

class ThreadPool;

}  // namespace detail

// The handle of a spawned task. Move-only. Dropping or detaching it leaves the task
// running; nothing then waits for it, so its body must own (not borrow) what it uses.
template <class R>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;  // the handle it replaces is detached
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  bool valid() const noexcept { return state_ != nullptr; }
  bool is_finished() const noexcept { return state_ && state_->is_finished(); }

  // Waits for the task to end and gives its result; the handle is empty afterwards.
  // Requires valid().
  TaskResult<R> join() {
    assert(valid());
    state_->wait_finished();
    TaskResult<R> out = state_->take();
    state_.reset();
    return out;
  }

  // Asks the task to stop by cancelling its token. A task that has not started never runs;
  // a running one is reported as cancelled unless it had already finished. The body itself
  // must watch its token to stop early. Requires valid().
  void abort() const noexcept { state_->abort(); }
  void detach() noexcept { state_.reset(); }

  // The token handed to the body; cancelled by abort() and by the parent given to spawn.
  const CancelToken& cancel_token() const noexcept { return state_->token(); }
  // Requested once the task has finished.
  std::stop_token finished_token() const noexcept { return state_->done_token(); }

 private:
  friend class Runtime;
  explicit Task(std::shared_ptr<detail::TaskOutput<R>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskOutput<R>> state_;
};

// The return type of a task body, which takes nothing or the task's token.
template <class F>
using TaskReturn = typename std::conditional_t<std::is_invocable_v<std::decay_t<F>&, const CancelToken&>,
                                               std::invoke_result<std::decay_t<F>&, const CancelToken&>,
                                               std::invoke_result<std::decay_t<F>&>>::type;

struct RuntimeStats {
  std::size_t worker_threads = 0;    // live threads of the worker pool
  std::size_t blocking_threads = 0;  // live threads of the blocking pool
  std::size_t blocking_queued = 0;   // blocking jobs waiting for a thread
  std::size_t compute_threads = 0;   // live threads of the compute pool
  std::size_t compute_queued = 0;    // compute jobs waiting for a thread
};

// Owns both pools. Build with create(); destroying it shuts it down.
// Threads: spawn, spawn_blocking and stats may be called from any thread, also from tasks.
class Runtime {
 public:
  // Starts the ready worker threads. Fails on bad options or when a thread cannot start.
  static tl::expected<std::unique_ptr<Runtime>, RuntimeError> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `body` as a task on the worker pool. The body takes nothing or a const CancelToken&
  // (its own token, a child of `parent` when one is given).
  template <class F>
  Task<TaskReturn<F>> spawn(F&& body) {
    return start<F>(Pool::workers, CancelToken(), std::forward<F>(body));
  }
  template <class F>
  Task<TaskReturn<F>> spawn(const CancelToken& parent, F&& body) {
    return start<F>(Pool::workers, parent.child(), std::forward<F>(body));
  }
  // Runs `body` on the blocking pool (CPU-heavy or blocking work).
  template <class F>
  Task<TaskReturn<F>> spawn_blocking(F&& body) {
    return start<F>(Pool::blocking, CancelToken(), std::forward<F>(body));
  }
  template <class F>
  Task<TaskReturn<F>> spawn_blocking(const CancelToken& parent, F&& body) {
    return start<F>(Pool::blocking, parent.child(), std::forward<F>(body));
  }
  // Runs `body` on the compute pool: CPU work that waits on nothing.
  template <class F>
  Task<TaskReturn<F>> spawn_compute(F&& body) {
    return start<F>(Pool::compute, CancelToken(), std::forward<F>(body));
  }
  template <class F>
  Task<TaskReturn<F>> spawn_compute(const CancelToken& parent, F&& body) {
    return start<F>(Pool::compute, parent.child(), std::forward<F>(body));
  }

  // Aborts every running task, ends queued ones as cancelled, and joins every thread. Tasks
  // spawned afterwards end at once as cancelled. Waits for running bodies to return, so
  // they must watch their token. Must not be called from a thread of this runtime (nor may
  // the runtime be destroyed there). Idempotent.
  void shutdown();

  RuntimeStats stats() const;

  // The runtime of the calling thread: the one whose pool runs it, or the one entered on it
  // (see enter); nullptr otherwise. Lets code deep inside a task spawn without a parameter.
  static Runtime* current() noexcept;

  // Makes this runtime current() on the calling thread (the main thread, say) until the
  // returned guard goes; the previous one comes back then.
  class Entered {
   public:
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered();

   private:
    friend class Runtime;
    explicit Entered(Runtime* previous) : previous_(previous) {}
    Runtime* previous_;
  };
  [[nodiscard]] Entered enter() noexcept;

 private:
  enum class Pool : std::uint8_t { workers, blocking, compute };
  explicit Runtime(const RuntimeOptions& options);
  void submit(Pool pool, std::shared_ptr<detail::TaskCore> task);

  template <class F>
  Task<TaskReturn<F>> start(Pool pool, CancelToken token, F&& body) {
    using R = TaskReturn<F>;
    auto state = std::make_shared<detail::TaskBody<R, std::decay_t<F>>>(std::move(token),
                                                                        std::forward<F>(body));
    Task<R> handle(state);
    submit(pool, std::move(state));
    return handle;
  }

  std::unique_ptr<detail::ThreadPool> workers_;
  std::unique_ptr<detail::ThreadPool> blocking_;
  std::unique_ptr<detail::ThreadPool> compute_;
};

// One thing wait_first watches: a task's end (the handle must be valid), a token's
// cancellation or an interval's tick. Borrows its source, which must outlive the wait.
// Implicit, so that wait_first({task, token, interval}) reads as the list it waits on.
class Awaitable {
 public:
  template <class R>
  Awaitable(const Task<R>& task) : stop_(task.finished_token()) {}
  Awaitable(const CancelToken& token) : stop_(token.stop_token()) {}
  Awaitable(Interval& interval) : interval_(&interval) {}

 private:
  friend std::optional<std::size_t> wait_first_until(std::span<const Awaitable>,
                                                     std::optional<SteadyTime>);
  std::stop_token stop_;
  Interval* interval_ = nullptr;
};

// Waits until one of `events` is ready; returns the index of the first ready one in list
// order, testing them in that order every time the wait wakes. A chosen interval has its
// tick taken. nullopt when `deadline` passes first (never without a deadline).
std::optional<std::size_t> wait_first_until(std::span<const Awaitable> events,
                                            std::optional<SteadyTime> deadline);
std::size_t wait_first(std::initializer_list<Awaitable> events);
std::optional<std::size_t> wait_first_for(std::initializer_list<Awaitable> events,
                                          std::chrono::milliseconds timeout);

template <class R>
struct FirstFinished {
  std::size_t index;  // where the task was in the list
  TaskResult<R> result;
};

namespace detail {
template <class R>
std::optional<FirstFinished<R>> wait_any_until_cancelled(std::vector<Task<R>>& tasks, const CancelToken* cancel) {
  assert(!tasks.empty());
  std::vector<Awaitable> events;
  events.reserve(tasks.size() + 1);
  if (cancel) events.emplace_back(*cancel);
  for (const auto& t : tasks) events.emplace_back(t);
  std::size_t index = *wait_first_until(events, std::nullopt);
  if (cancel) {
    if (index == 0) return std::nullopt;
    --index;
  }
  TaskResult<R> result = tasks[index].join();
  if (index + 1 != tasks.size()) tasks[index] = std::move(tasks.back());
  tasks.pop_back();
  return FirstFinished<R>{index, std::move(result)};
}
}  // namespace detail

// Waits for the first of `tasks` to finish (the earliest in list order when several have),
// takes it out of the list (the last task moves into its place, the others stay) and gives
// its index and result. `tasks` must not be empty and must hold valid handles.
template <class R>
FirstFinished<R> wait_any(std::vector<Task<R>>& tasks) {
  return std::move(*detail::wait_any_until_cancelled(tasks, nullptr));
}

// As wait_any, but gives up (nullopt, `tasks` untouched) when `cancel` is cancelled; the
// token is tested before the tasks.
template <class R>
std::optional<FirstFinished<R>> wait_any(std::vector<Task<R>>& tasks, const CancelToken& cancel) {
  return detail::wait_any_until_cancelled(tasks, &cancel);
}

// Waits for every task and gives their results in list order.
template <class R>
std::vector<TaskResult<R>> wait_all(std::vector<Task<R>> tasks) {
  std::vector<TaskResult<R>> out;
  out.reserve(tasks.size());
  for (auto& t : tasks) out.push_back(t.join());
  return out;
}

}  // namespace corvane::platform
