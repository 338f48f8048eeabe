#include "platform/runtime/job_threads.hpp"

#include <chrono>
#include <thread>
#include <utility>

namespace corvane::platform {

namespace {
// A thread idle this long ends, so a burst's threads do not outlive it.
constexpr std::chrono::seconds kIdleEnd{10};
}  // namespace

bool JobThreads::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (max_queue_ != 0 && queue_.size() >= max_queue_) return false;
  queue_.push_back(std::move(job));
  if (idle_ == 0 && started_ < max_threads_) {
    ++started_;
    std::thread([this] { serve(); }).detach();
  } else {
    ready_.notify_one();
  }
  return true;
}

void JobThreads::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool work = ready_.wait_for(lock, kIdleEnd, [&] { return !queue_.empty(); });
    --idle_;
    if (!work) {
      // Idle for long: the thread ends, and a later job starts one again.
      --started_;
      return;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // whatever it holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace corvane::platform
