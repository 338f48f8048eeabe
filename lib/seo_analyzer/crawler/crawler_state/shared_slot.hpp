#pragma once
// A part of the crawler state that changes during a crawl: one value behind its own
// reader-writer lock, shared by reference counting. Hold the lock for one short
// operation, never across a wait.
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace corvane::seo_analyzer::crawler {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(T value) : value_(std::move(value)) {}

  // f(const T&) under the read lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  // f(T&) under the write lock.
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

template <class T>
using Shared = std::shared_ptr<SharedSlot<T>>;

}  // namespace corvane::seo_analyzer::crawler
