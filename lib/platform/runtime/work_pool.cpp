#include "platform/runtime/work_pool.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::platform {

struct FairWorkPool::State {
  std::size_t per_key_cap = 0;
  mutable std::mutex mutex;
  std::condition_variable ready;
  bool stopping = false;
  struct Key {
    std::deque<std::function<void()>> queued;
    std::size_t load = 0;  // queued + running
  };
  std::map<std::string, Key> keys;
  // Keys with queued jobs, in the order they are served; a key goes to the back after
  // each job taken.
  std::deque<std::string> turn;
  std::vector<std::thread> threads;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return stopping || !turn.empty(); });
      if (turn.empty()) return;  // stopping with nothing queued
      std::string key = std::move(turn.front());
      turn.pop_front();
      Key& k = keys[key];
      std::function<void()> job = std::move(k.queued.front());
      k.queued.pop_front();
      if (!k.queued.empty()) turn.push_back(key);
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      job = nullptr;  // what the job holds goes before its slot is free
      lock.lock();
      auto it = keys.find(key);
      if (it != keys.end() && --it->second.load == 0 && it->second.queued.empty()) keys.erase(it);
    }
  }
};

FairWorkPool::FairWorkPool(std::size_t threads, std::size_t per_key_cap) : state_(std::make_shared<State>()) {
  state_->per_key_cap = per_key_cap;
  const std::size_t n = threads == 0 ? 1 : threads;
  for (std::size_t i = 0; i < n; ++i) state_->threads.emplace_back([s = state_.get()] { s->run(); });
}

FairWorkPool::~FairWorkPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->ready.notify_all();
  for (auto& t : state_->threads) t.join();
}

bool FairWorkPool::try_submit(const std::string& key, std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    State::Key& k = state_->keys[key];
    if (state_->per_key_cap != 0 && k.load >= state_->per_key_cap) {
      if (k.load == 0) state_->keys.erase(key);
      return false;
    }
    ++k.load;
    k.queued.push_back(std::move(job));
    if (k.queued.size() == 1) state_->turn.push_back(key);
  }
  state_->ready.notify_one();
  return true;
}

std::size_t FairWorkPool::load(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->keys.find(key);
  return it == state_->keys.end() ? 0 : it->second.load;
}

std::size_t FairWorkPool::threads() const { return state_->threads.size(); }
std::size_t FairWorkPool::per_key_cap() const { return state_->per_key_cap; }

}  // namespace corvane::platform
