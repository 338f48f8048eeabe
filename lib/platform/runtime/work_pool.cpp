#include "platform/runtime/work_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::platform {

struct FairWorkPool::State : std::enable_shared_from_this<FairWorkPool::State> {
  std::size_t per_key_cap = 0;
  std::size_t reserve = 0;
  std::size_t thread_count = 0;
  mutable std::mutex mutex;
  std::condition_variable ready;
  bool stopping = false;
  struct Queued {
    std::uint64_t ticket;
    std::function<void()> job;
  };
  struct Key {
    std::deque<Queued> queued;
    std::size_t load = 0;     // queued + running, withdrawn ones not counted
    std::size_t running = 0;  // threads held, withdrawn jobs included
  };
  std::map<std::string, Key> keys;
  // Keys with queued jobs, in the order they are served; a key goes to the back after
  // each job taken.
  std::deque<std::string> turn;
  struct Ticket {
    std::string key;
    bool running = false;
    bool withdrawn = false;
  };
  std::unordered_map<std::uint64_t, Ticket> tickets;
  std::uint64_t next_ticket = 1;
  std::size_t busy = 0;
  std::vector<std::thread> threads;
  std::size_t max_extra = 0;
  std::size_t extra_running = 0;  // extra threads, detached, each for one job
  std::unordered_map<std::uint64_t, std::function<void()>> handed;  // their jobs, by ticket, until they start
  std::condition_variable extra_done;

  // With `mutex` held: the place in `turn` of the first key whose next job may start now.
  std::optional<std::size_t> next_eligible() const {
    const std::size_t idle = thread_count - busy;
    if (idle == 0) return std::nullopt;
    for (std::size_t i = 0; i < turn.size(); ++i) {
      const Key& k = keys.at(turn[i]);
      if (per_key_cap != 0 && k.running >= per_key_cap) continue;
      if (k.running != 0 && idle <= reserve) continue;
      return i;
    }
    return std::nullopt;
  }

  void forget_key_if_done(std::map<std::string, Key>::iterator it) {
    if (it->second.load == 0 && it->second.running == 0 && it->second.queued.empty()) keys.erase(it);
  }

  // With `mutex` held, after a job of `key` (of `ticket`) ended: its place and its thread
  // are free.
  void job_ended(const std::string& key, std::uint64_t ticket) {
    const auto t = tickets.find(ticket);
    const bool withdrawn = t != tickets.end() && t->second.withdrawn;
    if (t != tickets.end()) tickets.erase(t);
    if (const auto kit = keys.find(key); kit != keys.end()) {
      --kit->second.running;
      if (!withdrawn) --kit->second.load;
      forget_key_if_done(kit);
    }
  }

  // With `mutex` held: the next job of the key at `at` in `turn`, marked running; the key
  // goes to the back of the turn when it has more queued.
  std::pair<std::string, Queued> take_turn(std::size_t at) {
    std::string key = std::move(turn[at]);
    turn.erase(turn.begin() + static_cast<std::ptrdiff_t>(at));
    Key& k = keys.at(key);
    Queued next = std::move(k.queued.front());
    k.queued.pop_front();
    if (!k.queued.empty()) turn.push_back(key);
    ++k.running;
    tickets[next.ticket].running = true;
    return {std::move(key), std::move(next)};
  }

  // With `mutex` held: while every thread is busy and extra threads are left, each key
  // with a job queued and nothing running starts that job on a thread of its own. Called
  // whenever such a key may be left waiting: a job queued, the last idle thread taken, an
  // extra thread ended (and with it, maybe, its key's last running job, while the key's
  // next step was queued before it ended).
  void start_extras() {
    if (busy < thread_count) return;
    for (std::size_t i = 0; i < turn.size() && extra_running < max_extra;) {
      if (keys.at(turn[i]).running != 0) {
        ++i;
        continue;
      }
      auto [key, next] = take_turn(i);
      // Handed over through `handed`, so that a thread that cannot be started leaves the
      // job intact.
      handed.emplace(next.ticket, std::move(next.job));
      try {
        std::thread(&State::run_extra, shared_from_this(), key, next.ticket).detach();
      } catch (const std::system_error&) {
        // No thread to be had now: the job goes back, first in its key's queue and in the
        // turn, for the next of the pool's threads to come free.
        const auto h = handed.find(next.ticket);
        Key& k = keys.at(key);
        --k.running;
        tickets[next.ticket].running = false;
        if (!k.queued.empty()) turn.erase(std::find(turn.begin(), turn.end(), key));
        k.queued.push_front(Queued{next.ticket, std::move(h->second)});
        handed.erase(h);
        turn.push_front(key);
        return;
      }
      ++extra_running;
    }
  }

  static void run_extra(const std::shared_ptr<State>& self, std::string key, std::uint64_t ticket) {
    std::function<void()> job;
    {
      std::lock_guard lock(self->mutex);
      const auto h = self->handed.find(ticket);
      job = std::move(h->second);
      self->handed.erase(h);
    }
    try {
      job();
    } catch (...) {
    }
    job = nullptr;
    std::lock_guard lock(self->mutex);
    self->job_ended(key, ticket);
    --self->extra_running;
    self->extra_done.notify_all();
    // A key's share is free: any waiting job may be eligible now, on a thread of the
    // pool's or on an extra one.
    self->start_extras();
    if (!self->turn.empty()) self->ready.notify_all();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      std::optional<std::size_t> at;
      ready.wait(lock, [&] {
        at = next_eligible();
        return at || (stopping && turn.empty());
      });
      if (!at) return;  // stopping with nothing queued
      auto [key, next] = take_turn(*at);
      ++busy;
      // The last idle thread taken: a key left waiting with nothing running gets its own.
      if (busy == thread_count) start_extras();
      lock.unlock();
      try {
        next.job();
      } catch (...) {
      }
      next.job = nullptr;  // what the job holds goes before its slot is free
      lock.lock();
      --busy;
      job_ended(key, next.ticket);
      // A thread and maybe a key's share are free: any waiting job may be eligible now.
      if (!turn.empty() || stopping) ready.notify_all();
    }
  }
};

FairWorkPool::FairWorkPool(std::size_t threads, std::size_t per_key_cap, std::size_t reserve, std::size_t max_extra)
    : state_(std::make_shared<State>()) {
  const std::size_t n = threads == 0 ? 1 : threads;
  state_->per_key_cap = per_key_cap;
  state_->max_extra = max_extra;
  state_->reserve = std::min(reserve, n - 1);
  state_->thread_count = n;
  for (std::size_t i = 0; i < n; ++i) state_->threads.emplace_back([s = state_.get()] { s->run(); });
}

FairWorkPool::~FairWorkPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->ready.notify_all();
  for (auto& t : state_->threads) t.join();
  std::unique_lock lock(state_->mutex);
  state_->extra_done.wait(lock, [&] { return state_->extra_running == 0; });
}

std::optional<std::uint64_t> FairWorkPool::submit(const std::string& key, std::function<void()> job) {
  return queue(key, std::move(job), true);
}

std::optional<std::uint64_t> FairWorkPool::submit_next(const std::string& key, std::function<void()> job) {
  return queue(key, std::move(job), false);
}

std::optional<std::uint64_t> FairWorkPool::queue(const std::string& key, std::function<void()> job, bool capped) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return std::nullopt;
    auto [it, added] = state_->keys.try_emplace(key);
    State::Key& k = it->second;
    if (capped && state_->per_key_cap != 0 && k.load >= state_->per_key_cap) {
      if (added) state_->keys.erase(it);
      return std::nullopt;
    }
    ticket = state_->next_ticket++;
    ++k.load;
    k.queued.push_back(State::Queued{ticket, std::move(job)});
    if (k.queued.size() == 1) {
      // With a reserve, a key that had nothing running or queued goes first: it takes the
      // next free thread instead of waiting for the busy keys' turns.
      if (state_->reserve != 0 && k.running == 0) state_->turn.push_front(key);
      else state_->turn.push_back(key);
    }
    state_->tickets.emplace(ticket, State::Ticket{key, false, false});
    // Every thread busy and this key with nothing running: a thread of its own.
    state_->start_extras();
  }
  state_->ready.notify_one();
  return ticket;
}

bool FairWorkPool::withdraw(std::uint64_t ticket) {
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(state_->mutex);
    const auto t = state_->tickets.find(ticket);
    if (t == state_->tickets.end() || t->second.withdrawn) return false;
    const auto kit = state_->keys.find(t->second.key);
    if (kit == state_->keys.end()) return false;
    State::Key& k = kit->second;
    if (t->second.running) {
      t->second.withdrawn = true;
      --k.load;
      return false;
    }
    const auto q = std::find_if(k.queued.begin(), k.queued.end(), [&](const State::Queued& e) { return e.ticket == ticket; });
    if (q == k.queued.end()) return false;
    dropped = std::move(q->job);
    k.queued.erase(q);
    --k.load;
    if (k.queued.empty()) {
      const auto in_turn = std::find(state_->turn.begin(), state_->turn.end(), kit->first);
      if (in_turn != state_->turn.end()) state_->turn.erase(in_turn);
    }
    state_->tickets.erase(t);
    state_->forget_key_if_done(kit);
  }
  // Stopping threads wait for the queue to empty.
  state_->ready.notify_all();
  return true;
}

std::size_t FairWorkPool::load(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->keys.find(key);
  return it == state_->keys.end() ? 0 : it->second.load;
}

std::size_t FairWorkPool::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->busy;
}
std::size_t FairWorkPool::extra_busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->extra_running;
}
std::size_t FairWorkPool::threads() const { return state_->threads.size(); }
std::size_t FairWorkPool::per_key_cap() const { return state_->per_key_cap; }
std::size_t FairWorkPool::reserve() const { return state_->reserve; }

}  // namespace corvane::platform
