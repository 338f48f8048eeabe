#pragma once
// A fixed set of threads that serves jobs of many keys (accounts, say) fairly, and caps
// the jobs of one key. Each key has its own queue; the threads take the next job key by
// key in turn, so a key with a long queue delays another key's job by at most one job
// per thread. A key may have at most `per_key_cap` jobs queued or running: try_submit
// refuses the next one at once, so one key can fill only its own share of the threads.
//
// Two more rules keep a share for keys that have nothing running:
// - a key never holds more than `per_key_cap` threads, withdrawn jobs included (see
//   withdraw), so a key that gives up on its running jobs and sends new ones waits for
//   its own old ones, never for another key's;
// - `reserve` threads are kept for keys with no job running: a key that already runs a
//   job starts another only while more than `reserve` threads are idle. So keys that are
//   busy already hold at most threads - reserve threads between them beyond one each, and
//   the first job of a key that has none running starts at once while any thread is idle.
//   Such a key also goes to the front of the turn, so while every thread is busy it takes
//   the next one to come free, ahead of the keys that run jobs already.
// - with `max_extra`, a key with no job running that finds every thread busy gets a thread
//   of its own for that one job at once, while fewer than max_extra such threads run; so
//   until that many keys wait at the same time, a key with nothing running never waits.
//   That holds for a job queued earlier too (a later step queued while the key's previous
//   job still ran, or a job that found the extra threads all taken): once its key has
//   nothing running and an extra thread is free while every thread is busy, it takes one.
// Mechanism: docs/internals/runtime.md. Tested in tests/platform/runtime/work_pool_test.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane::platform {

class FairWorkPool {
 public:
  // At least one thread; a cap of 0 means no cap; a reserve of `threads` or more is
  // taken as threads - 1; `max_extra` 0: no extra threads.
  FairWorkPool(std::size_t threads, std::size_t per_key_cap, std::size_t reserve = 0, std::size_t max_extra = 0);
  // Stops taking jobs, runs those already queued, and waits for every thread.
  ~FairWorkPool();
  FairWorkPool(const FairWorkPool&) = delete;
  FairWorkPool& operator=(const FairWorkPool&) = delete;

  // Queues `job` under `key`: its ticket for withdraw, or none (and the job dropped
  // unrun) when the key already has per_key_cap jobs queued or running, or the pool is
  // stopping. A job that throws ends quietly; the pool goes on.
  std::optional<std::uint64_t> submit(const std::string& key, std::function<void()> job);
  bool try_submit(const std::string& key, std::function<void()> job) { return submit(key, std::move(job)).has_value(); }
  // A later step of work the key was already admitted for (the rest of a job that went
  // on waiting elsewhere): queued as submit queues, counted in the key's load, but never
  // refused for the cap. The key still never holds more than per_key_cap threads. None
  // only while the pool is stopping.
  std::optional<std::uint64_t> submit_next(const std::string& key, std::function<void()> job);
  // The job of `ticket` stops counting against its key's cap at once: a queued one is
  // dropped unrun (true); a running one goes on to its end on its thread (false). An
  // unknown or finished ticket: false.
  bool withdraw(std::uint64_t ticket);
  // Jobs of `key` queued or running, withdrawn ones not counted.
  std::size_t load(const std::string& key) const;
  // Threads running a job now, extra ones not counted.
  std::size_t busy() const;
  // Extra threads running a job now.
  std::size_t extra_busy() const;
  std::size_t threads() const;
  std::size_t per_key_cap() const;
  std::size_t reserve() const;

  struct State;

 private:
  std::optional<std::uint64_t> queue(const std::string& key, std::function<void()> job, bool capped);
  std::shared_ptr<State> state_;
};

}  // namespace corvane::platform
