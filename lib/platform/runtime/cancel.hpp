#pragma once
// Cancellation tokens: cancelled once, watched by any number of threads. A child token is
// cancelled together with its parent, never the other way round. A token wraps a
// std::stop_source, so condition_variable_any waits and std::stop_callback watch it directly.
#include <chrono>
#include <memory>
#include <stop_token>

namespace corvane::platform {

namespace detail {
struct CancelState;
}

// A shared cancellation flag. Copies share one flag and any copy may cancel it.
// Threads: every member may be called from any thread at any time.
class CancelToken {
 public:
  CancelToken();  // a fresh token, not cancelled

  // A new token that is cancelled when this one is (at once when this one already is).
  // Cancelling the child leaves this token alone. The child keeps its parent alive; the
  // link lives as long as a copy of the child does, so keep the CancelToken, not only its
  // stop_token().
  CancelToken child() const;

  // Cancels this token and its children and wakes every waiter. Further calls do nothing.
  void cancel() const noexcept;
  bool is_cancelled() const noexcept;

  // Requested once the token is cancelled.
  std::stop_token stop_token() const noexcept;

  // Blocks until the token is cancelled.
  void wait() const;
  // Blocks until the token is cancelled or `timeout` has passed; true when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  explicit CancelToken(std::shared_ptr<detail::CancelState> state);
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace corvane::platform
