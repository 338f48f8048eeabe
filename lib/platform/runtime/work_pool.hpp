#pragma once
// A fixed set of threads that serves jobs of many keys (accounts, say) fairly, and caps
// the jobs of one key. Each key has its own queue; the threads take the next job key by
// key in turn, so a key with a long queue delays another key's job by at most one job
// per thread. A key may have at most `per_key_cap` jobs queued or running: try_submit
// refuses the next one at once, so one key can fill only its own share of the threads.
// Mechanism: docs/internals/runtime.md. Tested in tests/platform/runtime/work_pool_test.cpp.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace corvane::platform {

class FairWorkPool {
 public:
  // At least one thread; a cap of 0 means no cap.
  FairWorkPool(std::size_t threads, std::size_t per_key_cap);
  // Stops taking jobs, runs those already queued, and joins the threads.
  ~FairWorkPool();
  FairWorkPool(const FairWorkPool&) = delete;
  FairWorkPool& operator=(const FairWorkPool&) = delete;

  // Queues `job` under `key`; false (and the job dropped unrun) when the key already has
  // per_key_cap jobs queued or running, or the pool is stopping. A job that throws ends
  // quietly; the pool goes on.
  bool try_submit(const std::string& key, std::function<void()> job);
  // Jobs of `key` queued or running.
  std::size_t load(const std::string& key) const;
  std::size_t threads() const;
  std::size_t per_key_cap() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::platform
