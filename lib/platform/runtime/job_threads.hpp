#pragma once
// A process-long queue of jobs served by at most `max_threads` detached threads: a thread
// starts when a job arrives and no thread is idle, so a job that hangs (a resolver, a
// database) holds one of a bounded number of threads whatever the number of jobs, and the
// rest wait in the queue. A queue cap bounds what waits. A job that throws is ended there.
// A thread idle for 10 s ends (the next job starts one again), so after a burst the
// count comes back down.
// Make one per purpose as a function-local static that is never destroyed (its threads
// are detached and use it). Tested through net_guard_test and the hosted event tests.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace corvane::platform {

class JobThreads {
 public:
  // `max_queue` 0: the queue has no cap.
  JobThreads(std::size_t max_threads, std::size_t max_queue) : max_threads_(max_threads), max_queue_(max_queue) {}
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  // False when the queue is full: the job is dropped.
  bool post(std::function<void()> job);

 private:
  void serve();

  const std::size_t max_threads_;
  const std::size_t max_queue_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t started_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace corvane::platform
