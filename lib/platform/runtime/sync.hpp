#pragma once
// Small blocking hand-over tools: a once-cell filled by exactly one of its callers, a
// one-message channel from a plain thread back to its waiter, and the wait for a value a
// callback hands over.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace corvane::platform {

// A cell that is empty or set; once set it never changes. Of all callers that find it
// empty, exactly one runs its initialiser while the others wait; when that initialiser
// throws, the exception goes to its caller and a waiting caller initialises in its turn.
// Threads: any member from any thread. The cell must outlive its callers.
template <class T>
class OnceCell {
 public:
  // The value, or nullptr while the cell is empty. Never waits.
  const T* get() const {
    std::lock_guard lock(mutex_);
    return value_ ? &*value_ : nullptr;
  }

  // The value, running `init` (returning T) first when no caller has set the cell.
  template <class F>
  const T& get_or_init(F&& init) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return value_.has_value() || !loading_; });
    if (value_) return *value_;
    loading_ = true;
    lock.unlock();
    try {
      T made = std::forward<F>(init)();
      lock.lock();
      value_.emplace(std::move(made));
    } catch (...) {
      lock.lock();
      loading_ = false;
      cv_.notify_one();  // hand the loading over to one waiter
      throw;
    }
    loading_ = false;
    cv_.notify_all();
    return *value_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool loading_ = false;
};

// The receiving side found the channel closed: the sender was dropped without sending.
struct ChannelClosed {
  std::string display() const { return "receiving on a closed channel"; }
};

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;  // the sender is gone
};
}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

// The sending end of a one-message channel. Move-only; sending or dropping it closes it.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotSender() { close(); }

  // Hands over the message; later calls do nothing.
  void send(T value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->value.emplace(std::move(value));
    }
    close();
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving end. Move-only.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // Waits, without a time limit, for the message; ChannelClosed when the sender was
  // dropped without sending (or the message was already received).
  tl::expected<T, ChannelClosed> receive() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->closed; });
    if (!state_->value) return tl::unexpected(ChannelClosed{});
    T out = std::move(*state_->value);
    state_->value.reset();
    return out;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// A new one-message channel: the sender goes to the producing thread, the receiver stays.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// Runs `start`, giving it a callback that takes a T and must be called exactly once (on
// any thread, possibly before `start` returns), and waits here for that value.
template <class T, class Start>
T wait_for_callback(Start&& start) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  std::forward<Start>(start)([slot](T value) {
    std::lock_guard lock(slot->mutex);
    slot->value.emplace(std::move(value));
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->value.has_value(); });
  return std::move(*slot->value);
}

}  // namespace corvane::platform
