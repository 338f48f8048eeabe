#pragma once
// Process signals (the console interrupt SIGINT, SIGTERM, ...) turned into waits. The first
// listener for a signal number installs a handler that stays for the life of the process
// (the signal then no longer ends it) and starts one dispatcher thread. Every listener sees
// every signal that arrives after it was made; signals that arrive between two waits of one
// listener are seen by its next wait as one.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/runtime/cancel.hpp"

namespace corvane::platform {

struct SignalError {
  std::string detail;
  std::string display() const;  // "the signal listener could not be installed: {detail}"
};

// Threads: one listener per waiting thread; make as many listeners as there are waiters.
class SignalListener {
 public:
  // Fails for numbers that cannot be caught (SIGKILL, SIGSTOP, out of range) or when the
  // handler or the dispatcher thread cannot be set up.
  static tl::expected<SignalListener, SignalError> listen(std::vector<int> signals);

  // Waits for the next of its signals and gives its number; nullopt when `cancel` is
  // cancelled first.
  std::optional<int> wait(const CancelToken& cancel = CancelToken());
  // As wait, but also gives up when `timeout` passes.
  std::optional<int> wait_for(std::chrono::milliseconds timeout,
                              const CancelToken& cancel = CancelToken());

 private:
  explicit SignalListener(std::vector<int> signals);
  std::vector<int> signals_;
  std::vector<std::uint64_t> seen_;  // per signal: deliveries counted when last looked
};

}  // namespace corvane::platform
