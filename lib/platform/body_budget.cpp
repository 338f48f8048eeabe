/*
 * Hands out a fixed number of body bytes to holds grouped by key, and queues the holds that do not
 * fit yet. Budget and holds share one state behind one mutex: grow asks grant_for, then either
 * books the bytes or joins its key's queue. Bytes that come back through settle or a dropped hold
 * lead to dispatch, which books grants for waiters and collects their callbacks. These run after
 * the mutex is released, because it is not recursive and a callback may call the budget again.
 */
#include "platform/body_budget.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::platform {

// Owned by its Hold, whose destructor deletes it; the waiter queues and the reserve only point at
// it, so it has to leave both before that.
struct BodyBudget::Hold::Entry {
  std::string key;
  std::size_t granted = 0;
  std::size_t most = 0;
  bool waiting = false;
  std::size_t want = 0;  // while waiting
  std::function<void()> on_grant;
};

namespace {

using Entry = BodyBudget::Hold::Entry;
using Callbacks = std::vector<std::function<void()>>;

struct Key {
  std::size_t held = 0;
  std::size_t holds = 0;
  std::deque<Entry*> waiters;
};

}  // namespace

struct BodyBudget::State {
  std::mutex mutex;
  std::size_t total = 0;
  std::size_t largest = 0;
  std::size_t held = 0;
  std::size_t peak = 0;
  std::size_t holds = 0;
  std::size_t waiting = 0;
  Entry* reserve = nullptr;
  // A key stays here only while it has a hold open, so the map's size is the number of keys that
  // share the total.
  std::unordered_map<std::string, Key> keys;
  std::deque<std::string> turns;  // keys with a waiter, in the order they are served

  // What `e` may be granted to reach `want` now (0: nothing).
  std::size_t grant_for(Entry& e, std::size_t want, bool ignore_share) {
    // `want` must be above e.granted, as the subtraction is unsigned; grow returns early when it
    // is not.
    const std::size_t delta = want - e.granted;
    const Key& k = keys[e.key];
    const std::size_t free = total - held;
    // A waiting key stands in `turns` once, so its own entry is not counted as another key.
    const bool others_wait = turns.size() > (k.waiters.empty() ? 0u : 1u);
    if (!ignore_share && k.held > 0 && others_wait) {
      // With a total of 90 and 3 keys the share is 30: a key holding 20 that asks for 15 more
      // would reach 35 and gets nothing this time.
      const std::size_t share = total / std::max<std::size_t>(keys.size(), 1);
      if (k.held + delta > share) return 0;
    }
    if (free >= delta + largest) return want;
    // With `largest` 30 and 35 bytes free, a hold of 10 that wants 20 fails the test above (10 +
    // 30 > 35). It needs 20 more to reach its `most` of 30, so it becomes the reserve and gets all
    // 30. The caller must apply the result, as the reserve is already taken here.
    if (reserve == nullptr && free >= e.most - e.granted) {
      reserve = &e;
      return e.most;
    }
    return 0;
  }

  void apply(Entry& e, std::size_t to) {
    Key& k = keys[e.key];
    k.held += to - e.granted;
    held += to - e.granted;
    e.granted = to;
    peak = std::max(peak, held);
  }

  void give_back(Entry& e, std::size_t to) {
    if (to >= e.granted) return;
    Key& k = keys[e.key];
    k.held -= e.granted - to;
    held -= e.granted - to;
    e.granted = to;
  }

  // Takes `e` off its key's waiters; false when it was not waiting.
  bool stop_waiting(Entry& e) {
    if (!e.waiting) return false;
    Key& k = keys[e.key];
    std::erase(k.waiters, &e);
    if (k.waiters.empty()) std::erase(turns, e.key);
    e.waiting = false;
    e.on_grant = nullptr;
    --waiting;
    return true;
  }

  // Grants the first waiter of `key` when it fits: its callback joins `ready`.
  bool serve(const std::string& key, bool ignore_share, Callbacks& ready) {
    Key& k = keys[key];
    Entry& e = *k.waiters.front();
    const std::size_t g = grant_for(e, e.want, ignore_share);
    if (g == 0) return false;
    apply(e, g);
    // Moved out before stop_waiting, which clears on_grant.
    ready.push_back(std::move(e.on_grant));
    stop_waiting(e);
    return true;
  }

  // Serves the waiters in turn while bytes allow; when the share rule holds every one of
  // them back, the key holding least goes first.
  void dispatch(Callbacks& ready) {
    while (!turns.empty()) {
      bool granted = false;
      const std::size_t n = turns.size();
      for (std::size_t i = 0; i < n && !turns.empty(); ++i) {
        // The key goes to the back before it is served, so grant_for still counts it among the
        // waiting keys and stop_waiting can remove it when its queue empties.
        const std::string key = turns.front();
        turns.pop_front();
        turns.push_back(key);
        if (serve(key, false, ready)) granted = true;
      }
      if (granted) continue;
      const auto least = std::min_element(turns.begin(), turns.end(), [&](const std::string& a, const std::string& b) {
        return keys[a].held < keys[b].held;
      });
      if (!serve(*least, true, ready)) return;
    }
  }
};

namespace {

void run_all(Callbacks& ready) {
  for (auto& f : ready)
    if (f) f();
}

}  // namespace

std::shared_ptr<BodyBudget> BodyBudget::make(std::size_t total, std::size_t largest) {
  std::shared_ptr<BodyBudget> budget(new BodyBudget());
  budget->state_ = std::make_shared<State>();
  budget->state_->total = std::max<std::size_t>(total, 1);
  budget->state_->largest = std::min(largest, budget->state_->total);
  return budget;
}

BodyBudget::~BodyBudget() = default;

std::unique_ptr<BodyBudget::Hold> BodyBudget::open(std::string key, std::size_t most) {
  auto* e = new Entry;
  e->key = std::move(key);
  // The clamp to `largest` is what lets a reserve grant fit into the bytes that ordinary grants
  // leave free.
  e->most = std::min(most, state_->largest);
  {
    std::lock_guard lock(state_->mutex);
    ++state_->keys[e->key].holds;
    ++state_->holds;
  }
  return std::unique_ptr<Hold>(new Hold(state_, e));
}

BodyBudget::Stats BodyBudget::stats() const {
  std::lock_guard lock(state_->mutex);
  return Stats{state_->total, state_->held, state_->peak, state_->holds, state_->waiting};
}

std::size_t BodyBudget::held_by(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  // A lookup with [] would add the key and so shrink everyone's share.
  const auto it = state_->keys.find(key);
  return it == state_->keys.end() ? 0 : it->second.held;
}

BodyBudget::Hold::~Hold() {
  Callbacks ready;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.stop_waiting(*entry_);
    s.give_back(*entry_, 0);
    if (s.reserve == entry_) s.reserve = nullptr;
    Key& k = s.keys[entry_->key];
    // Removed before dispatch, so that the remaining keys are served with their larger share.
    if (--k.holds == 0) s.keys.erase(entry_->key);
    --s.holds;
    delete entry_;
    s.dispatch(ready);
  }
  run_all(ready);
}

std::size_t BodyBudget::Hold::bytes() const {
  std::lock_guard lock(state_->mutex);
  return entry_->granted;
}

std::size_t BodyBudget::Hold::most() const { return entry_->most; }

bool BodyBudget::Hold::grow(std::size_t bytes, std::function<void()> granted) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  Entry& e = *entry_;
  const std::size_t target = std::min(std::max<std::size_t>(bytes, 1), e.most);
  if (target <= e.granted) return true;
  // A pending wait keeps its place in the queue and its target only rises.
  if (e.waiting) {
    e.want = std::max(e.want, target);
    e.on_grant = std::move(granted);
    return false;
  }
  if (const std::size_t g = s.grant_for(e, target, false); g != 0) {
    s.apply(e, g);
    return true;
  }
  e.waiting = true;
  e.want = target;
  e.on_grant = std::move(granted);
  Key& k = s.keys[e.key];
  k.waiters.push_back(&e);
  if (k.waiters.size() == 1) s.turns.push_back(e.key);
  ++s.waiting;
  return false;
}

bool BodyBudget::Hold::grow_until(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the callback, which may still run on another thread after this call has returned
  // at its deadline.
  auto wait = std::make_shared<Wait>();
  if (grow(bytes, [wait] {
        std::lock_guard lock(wait->mutex);
        wait->done = true;
        wait->cv.notify_all();
      })) {
    return true;
  }
  {
    std::unique_lock lock(wait->mutex);
    if (wait->cv.wait_until(lock, deadline, [&] { return wait->done; })) return true;
  }
  std::lock_guard lock(state_->mutex);
  // Granted in the meantime when it is no longer waiting.
  return !state_->stop_waiting(*entry_);
}

void BodyBudget::Hold::settle(std::size_t bytes) {
  Callbacks ready;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.give_back(*entry_, bytes);
    if (s.reserve == entry_) s.reserve = nullptr;
    s.dispatch(ready);
  }
  run_all(ready);
}

}  // namespace corvane::platform
