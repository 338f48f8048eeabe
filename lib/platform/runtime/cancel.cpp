#include "platform/runtime/cancel.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace corvane::platform {

namespace detail {

// A child's link to its parent is a stop_callback on the parent's stop state that requests
// stop on the child's source. The link belongs to the child, so a parent that outlives many
// short-lived children keeps no trace of them once they are gone. A child holds its parent
// alive: in token.child().child() the middle token is a temporary, and without that hold its
// link to `token` would go with it.
struct CancelState {
  struct Forward {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
  };
  std::stop_source source;
  std::shared_ptr<CancelState> parent;
  std::optional<std::stop_callback<Forward>> parent_link;
};

}  // namespace detail

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}

CancelToken::CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}

CancelToken CancelToken::child() const {
  auto state = std::make_shared<detail::CancelState>();
  state->parent = state_;
  // Runs the forward at once when this token is already cancelled.
  state->parent_link.emplace(state_->source.get_token(), detail::CancelState::Forward{state->source});
  return CancelToken(std::move(state));
}

void CancelToken::cancel() const noexcept { state_->source.request_stop(); }

bool CancelToken::is_cancelled() const noexcept { return state_->source.stop_requested(); }

std::stop_token CancelToken::stop_token() const noexcept { return state_->source.get_token(); }

void CancelToken::wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop_token(), [] { return false; });
}

bool CancelToken::wait_for(std::chrono::milliseconds timeout) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop_token(), timeout, [] { return false; });
  return is_cancelled();
}

}  // namespace corvane::platform
