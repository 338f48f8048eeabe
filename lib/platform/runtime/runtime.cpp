#include "platform/runtime/runtime.hpp"
#include "platform/processors.hpp"
#include "platform/runtime/wake_flag.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace corvane::platform {

std::string RuntimeError::display() const {
  switch (kind) {
    case RuntimeErrorKind::bad_options:
      return "invalid runtime options: " + detail;
    case RuntimeErrorKind::thread_start_failed:
      return "could not start a runtime thread: " + detail;
  }
  return "runtime error";
}

std::string TaskFailure::display() const {
  if (kind == TaskFailureKind::cancelled) return "task was cancelled";
  if (message) return "task crashed: " + *message;
  return "task crashed";
}

namespace {
thread_local Runtime* tl_pool_owner = nullptr;  // set on the threads of a runtime's pools
thread_local Runtime* tl_entered = nullptr;     // set by Runtime::enter

// Lowers the calling thread's scheduling priority by `steps` nice values (Linux keeps a
// nice value per thread). Only a hint: where the system refuses, the thread runs as it is.
void lower_priority(int steps) {
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(19, now + steps));
}
}  // namespace

namespace detail {

// Life cycle: queued -> running -> finished, or queued -> finished when aborted (or failed)
// before a thread took it. Exactly one of run() and abort()/fail_unstarted() wins the move
// out of "queued", so a body never runs after its task was reported cancelled.
void TaskCore::run() noexcept {
  std::uint8_t expected = kQueued;
  if (!state_.compare_exchange_strong(expected, kRunning)) return;
  run_body();
}

void TaskCore::abort() noexcept {
  aborted_.store(true);
  token_.cancel();
  fail_unstarted(TaskFailure{TaskFailureKind::cancelled, std::nullopt});
}

void TaskCore::fail_unstarted(TaskFailure failure) noexcept {
  std::uint8_t expected = kQueued;
  if (!state_.compare_exchange_strong(expected, kFinished)) return;
  drop_body();
  store(std::move(failure));
  done_.request_stop();
  joiner_.set();
}

// The pool thread keeps its reference to the task until run() returns, so the joiner's
// flag outlives the wake even when the joiner drops the handle at once.
void TaskCore::mark_finished() noexcept {
  state_.store(kFinished);
  done_.request_stop();
  joiner_.set();
}

void TaskCore::wait_finished() noexcept {
  while (!is_finished()) joiner_.wait_until(std::nullopt);
}

// A pool of threads fed from one FIFO queue.
//
// `idle_` counts threads waiting for work, a thread being started included. submit starts
// a thread whenever the queue would hold more jobs than there are idle threads and the cap
// allows; so with no cap no job ever waits behind a busy thread. Threads above the resident
// count end after idle_timeout without work; they cannot join themselves, so they move their
// std::jthread into `retired_`, which the next submit or the shutdown joins.
class ThreadPool {
 public:
  ThreadPool(Runtime* owner, std::size_t resident, std::size_t max_threads, std::chrono::milliseconds idle_timeout,
             int nice = 0)
      : owner_(owner), resident_(resident), max_threads_(max_threads), idle_timeout_(idle_timeout), nice_(nice) {}
  ~ThreadPool() {
    begin_shutdown();
    finish_shutdown();
  }

  tl::expected<void, RuntimeError> start() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < resident_; ++i) {
      if (auto started = start_thread_locked(); !started) return started;
    }
    return {};
  }

  void submit(std::shared_ptr<TaskCore> task) {
    std::vector<std::jthread> to_join;
    bool wake = false;
    {
      std::unique_lock lock(mutex_);
      if (stopping_) {
        lock.unlock();
        task->fail_unstarted(TaskFailure{TaskFailureKind::cancelled, std::nullopt});
        return;
      }
      to_join.swap(retired_);
      queue_.push_back(task);
      const bool room = max_threads_ == 0 || threads_.size() < max_threads_;
      if (idle_ < queue_.size() && room) {
        if (auto started = start_thread_locked(); !started && threads_.empty()) {
          // Nobody could ever run it: end it now rather than leave its joiner waiting.
          queue_.pop_back();
          lock.unlock();
          task->fail_unstarted(TaskFailure{TaskFailureKind::crashed, started.error().display()});
          return;
        }
      } else {
        wake = true;
      }
    }
    // Woken after the unlock, so the idle thread does not wake only to wait for the lock.
    if (wake) cv_.notify_one();
    to_join.clear();  // joins threads that have retired; they are past their last lock
  }

  // Stops taking jobs, ends queued ones as cancelled and aborts running ones.
  void begin_shutdown() {
    std::deque<std::shared_ptr<TaskCore>> queued;
    std::vector<std::shared_ptr<TaskCore>> running;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      queued.swap(queue_);
      for (auto& [id, worker] : threads_)
        if (worker.current) running.push_back(worker.current);
    }
    cv_.notify_all();
    for (auto& t : queued) t->fail_unstarted(TaskFailure{TaskFailureKind::cancelled, std::nullopt});
    for (auto& t : running) t->abort();
  }

  // Joins every thread; waits for running bodies to return.
  void finish_shutdown() {
    std::vector<std::jthread> to_join;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, worker] : threads_) to_join.push_back(std::move(worker.thread));
      threads_.clear();
      for (auto& t : retired_) to_join.push_back(std::move(t));
      retired_.clear();
    }
    cv_.notify_all();
    for (auto& t : to_join) {
      t.request_stop();
      if (t.joinable()) t.join();
    }
  }

  std::size_t thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }
  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<TaskCore> current;  // the job it runs, so that shutdown can abort it
  };

  tl::expected<void, RuntimeError> start_thread_locked() {
    const std::uint64_t id = next_id_++;
    try {
      ++idle_;
      auto it = threads_.emplace(id, Worker{}).first;
      try {
        it->second.thread = std::jthread([this, id](std::stop_token stop) { loop(stop, id); });
      } catch (...) {
        threads_.erase(it);
        throw;
      }
    } catch (const std::system_error& e) {
      --idle_;
      return tl::unexpected(RuntimeError{RuntimeErrorKind::thread_start_failed, e.what()});
    } catch (const std::bad_alloc&) {
      --idle_;
      return tl::unexpected(RuntimeError{RuntimeErrorKind::thread_start_failed, "out of memory"});
    }
    return {};
  }

  void loop(const std::stop_token& stop, std::uint64_t id) {
    tl_pool_owner = owner_;
    if (nice_ > 0) lower_priority(nice_);
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto has_work = [&] { return stopping_ || !queue_.empty(); };
      // Only threads above the ready count time out; the others would spin on a zero timeout.
      // The shutdown sets stopping_ and wakes every thread, so the wait needs no stop token
      // (a token-aware wait locks a second mutex for every wait and every wake-up).
      if (threads_.size() > resident_)
        cv_.wait_for(lock, idle_timeout_, has_work);
      else
        cv_.wait(lock, has_work);
      if (stopping_ || stop.stop_requested()) {
        --idle_;
        return;
      }
      if (queue_.empty()) {
        if (threads_.size() > resident_) {
          --idle_;
          auto it = threads_.find(id);
          retired_.push_back(std::move(it->second.thread));
          threads_.erase(it);
          return;
        }
        continue;
      }
      std::shared_ptr<TaskCore> task = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      auto self = threads_.find(id);
      self->second.current = task;
      lock.unlock();
      task->run();
      task.reset();
      lock.lock();
      // The shutdown may have taken this thread's entry away while the job ran.
      if (auto again = threads_.find(id); again != threads_.end()) again->second.current.reset();
      ++idle_;
    }
  }

  Runtime* const owner_;
  const std::size_t resident_;
  const std::size_t max_threads_;  // 0: no cap
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<TaskCore>> queue_;
  std::map<std::uint64_t, Worker> threads_;
  std::vector<std::jthread> retired_;
  std::size_t idle_ = 0;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
  const int nice_;  // steps below the starting thread's priority
};

}  // namespace detail

Runtime::Runtime(const RuntimeOptions& options) {
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = usable_processors();
  workers_ = std::make_unique<detail::ThreadPool>(this, workers, 0, options.idle_timeout);
  blocking_ = std::make_unique<detail::ThreadPool>(this, 0, options.max_blocking_threads, options.idle_timeout);
  // Every thread is resident, so none times out; none is started before its first job.
  std::size_t compute = options.compute_threads;
  if (compute == 0) compute = usable_processors();
  compute_ = std::make_unique<detail::ThreadPool>(this, compute, compute, options.idle_timeout, options.compute_nice);
}

tl::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::create(RuntimeOptions options) {
  if (options.max_blocking_threads == 0)
    return tl::unexpected(RuntimeError{RuntimeErrorKind::bad_options, "max_blocking_threads must be at least 1"});
  if (options.idle_timeout < std::chrono::milliseconds::zero())
    return tl::unexpected(RuntimeError{RuntimeErrorKind::bad_options, "idle_timeout must not be negative"});
  if (options.compute_nice < 0 || options.compute_nice > 19)
    return tl::unexpected(RuntimeError{RuntimeErrorKind::bad_options, "compute_nice must be 0 to 19"});
  std::unique_ptr<Runtime> rt(new Runtime(options));
  if (auto started = rt->workers_->start(); !started) return tl::unexpected(started.error());
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::submit(Pool pool, std::shared_ptr<detail::TaskCore> task) {
  switch (pool) {
    case Pool::workers:
      return workers_->submit(std::move(task));
    case Pool::blocking:
      return blocking_->submit(std::move(task));
    case Pool::compute:
      return compute_->submit(std::move(task));
  }
}

void Runtime::shutdown() {
  // A thread cannot join itself; from inside a task the shutdown would also free the pool
  // under the task's feet.
  assert(tl_pool_owner != this || !"Runtime::shutdown called from one of its own threads");
  // Every pool stops before any is joined: a worker task joining a blocking or compute job
  // (or the other way round) then sees it end instead of waiting for a pool that no longer
  // runs.
  workers_->begin_shutdown();
  blocking_->begin_shutdown();
  compute_->begin_shutdown();
  workers_->finish_shutdown();
  blocking_->finish_shutdown();
  compute_->finish_shutdown();
}

Runtime* Runtime::current() noexcept { return tl_entered ? tl_entered : tl_pool_owner; }

Runtime::Entered Runtime::enter() noexcept {
  Runtime* previous = tl_entered;
  tl_entered = this;
  return Entered(previous);
}

Runtime::Entered::~Entered() { tl_entered = previous_; }

RuntimeStats Runtime::stats() const {
  return RuntimeStats{workers_->thread_count(), blocking_->thread_count(), blocking_->queued(),
                      compute_->thread_count(), compute_->queued()};
}

namespace {

// What wait_first blocks on: set by a stop callback of any watched token.
struct WakeWaiter {
  WakeFlag* flag;
  void operator()() noexcept { flag->set(); }
};

}  // namespace

std::optional<std::size_t> wait_first_until(std::span<const Awaitable> events,
                                            std::optional<SteadyTime> deadline) {
  WakeFlag flag;
  // One allocation for every callback (they cannot move); destroyed before the flag.
  const auto callbacks = std::make_unique<std::optional<std::stop_callback<WakeWaiter>>[]>(events.size());
  for (std::size_t i = 0; i < events.size(); ++i)
    if (!events[i].interval_) callbacks[i].emplace(events[i].stop_, WakeWaiter{&flag});
  for (;;) {
    const SteadyTime now = std::chrono::steady_clock::now();
    std::optional<SteadyTime> wake_at = deadline;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Awaitable& e = events[i];
      if (e.interval_) {
        if (e.interval_->take_if_due(now)) return i;
        const SteadyTime due = e.interval_->next_due();
        if (!wake_at || due < *wake_at) wake_at = due;
      } else if (e.stop_.stop_requested()) {
        return i;
      }
    }
    if (deadline && now >= *deadline) return std::nullopt;
    flag.wait_until(wake_at);
  }
}

std::size_t wait_first(std::initializer_list<Awaitable> events) {
  return *wait_first_until(std::span<const Awaitable>(events.begin(), events.size()), std::nullopt);
}

std::optional<std::size_t> wait_first_for(std::initializer_list<Awaitable> events,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = deadline_after(timeout);
  return wait_first_until(std::span<const Awaitable>(events.begin(), events.size()), deadline);
}

}  // namespace corvane::platform
