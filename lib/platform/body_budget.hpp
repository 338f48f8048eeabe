#pragma once
// One allowance of response-body bytes for many fetches at once, shared fairly among
// keys (accounts, say): a fetch opens a hold, grows it before it stores more of its body,
// and gives it back when the body is no longer kept. A hold that cannot grow now waits
// (by callback, or on its thread until a deadline) instead of growing memory.
// - Fair share: while other keys wait, a key that holds bytes already grows only within
//   total / (keys with a hold open); a key holding nothing may always take its turn.
//   Waiting keys are served in turn as bytes come back.
// - No deadlock: a grow is granted at once only while at least `largest` bytes stay free
//   after it; below that, one hold at a time (the reserve) gets all it may ever need (its
//   `most`) in one grant, so it never waits again and its bytes come back once its body
//   is done. Every other waiter waits for bytes that come back.
// Thread-safe. Callbacks run outside the lock, on the thread that gave bytes back.
// Tested in tests/platform/http_client/body_budget_test.cpp.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace corvane::platform {

class BodyBudget {
 public:
  // `total` bytes in all; no hold grows past `largest` (the largest body cap in use).
  static std::shared_ptr<BodyBudget> make(std::size_t total, std::size_t largest);
  ~BodyBudget();
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  class Hold;
  // A hold of no bytes for one body of at most `most` bytes (at most `largest`), counted
  // under `key`. Drop it with the body.
  std::unique_ptr<Hold> open(std::string key, std::size_t most);

  struct Stats {
    std::size_t total = 0;
    std::size_t held = 0;     // granted to the holds open now
    std::size_t peak = 0;     // the most held at once
    std::size_t holds = 0;    // holds open
    std::size_t waiting = 0;  // holds waiting for a grant
  };
  Stats stats() const;
  std::size_t held_by(const std::string& key) const;

  struct State;

 private:
  BodyBudget() = default;
  std::shared_ptr<State> state_;
};

class BodyBudget::Hold {
 public:
  ~Hold();  // gives every byte back; a wait still pending is dropped unrun
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  std::size_t bytes() const;  // granted
  std::size_t most() const;
  // Grows the hold to at least `bytes` (clamped to most()). True when granted at once;
  // otherwise false, and `granted` runs once when it is (never after the hold is gone).
  // One wait at a time: a second grow while one is pending replaces its callback.
  bool grow(std::size_t bytes, std::function<void()> granted);
  // The same, waiting on this thread: false when not granted by `deadline`.
  bool grow_until(std::size_t bytes, std::chrono::steady_clock::time_point deadline);
  // The body is complete and keeps `bytes`: the rest goes back, and the hold stops being
  // the reserve.
  void settle(std::size_t bytes);

  struct Entry;

 private:
  friend class BodyBudget;
  Hold(std::shared_ptr<BodyBudget::State> state, Entry* entry) : state_(std::move(state)), entry_(entry) {}
  std::shared_ptr<BodyBudget::State> state_;
  Entry* entry_;
};

// What a client draws its body bytes from: a budget and the key they count under.
struct BodyAllowance {
  std::shared_ptr<BodyBudget> budget;
  std::string key;
};

}  // namespace corvane::platform
