#include "platform/runtime/job_threads.hpp"

#include <thread>
#include <utility>

namespace corvane::platform {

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
    ready_.wait(lock, [&] { return !queue_.empty(); });
    --idle_;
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
