#pragma once
// Admission of page analyses by the bytes they hold. A page task asks for its page's
// weight (body and analysis, estimated from the body's size) once the body is in hand and
// holds it until the page is stored; a request waits while the weights admitted and the
// new one together pass the budget. Requests are served in arrival order, so a large page
// is not passed over for ever by small ones, and one request is always admitted when
// nothing else is, however large. `concurrent_requests` stays the ceiling of the tasks;
// this only bounds how many of them analyse at once when pages are large.
// Mechanism: docs/internals/crawl-loop.md. Tested in tests/seo_analyzer/crawler/loop/.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/runtime/runtime.hpp"
#include "seo_analyzer/analysis_settings.hpp"

namespace corvane::seo_analyzer::crawler {

class AnalysisAdmission {
 public:
  explicit AnalysisAdmission(std::uint64_t budget_bytes);

  // Holds an admitted weight; gives it back when it ends.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : owner_(other.owner_), bytes_(other.bytes_) { other.owner_ = nullptr; }
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    void release();

   private:
    friend class AnalysisAdmission;
    Ticket(AnalysisAdmission* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    AnalysisAdmission* owner_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Waits until `bytes` fit beside what is admitted (or nothing is admitted) and it is
  // this request's turn.
  Ticket admit(std::uint64_t bytes);

  std::uint64_t budget() const { return budget_; }
  std::uint64_t admitted_bytes() const;
  std::size_t waiting() const;

 private:
  void give_back(std::uint64_t bytes);

  const std::uint64_t budget_;
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t admitted_ = 0;
  std::size_t holders_ = 0;
  std::uint64_t next_ticket_ = 0;  // arrival numbers: the one served next is `serving_`
  std::uint64_t serving_ = 0;
};

// Whether the analysis of a page waits on nothing outside the process: no external-link
// probes (external links disabled), no language-model service, no certificate probe (the
// page is not https).
bool analysis_is_local(const AnalysisSettings& settings, std::string_view scheme);

// Starts the analysis `body` of a page: one that waits on nothing outside the process
// (`local`, from analysis_is_local) on the runtime's compute pool, whose few threads each
// reuse what the analyses before them freed (on the blocking pool every thread that once
// analysed a large page kept that memory in its own allocator arena); one that waits on a
// peer on the blocking pool, so that a probe or a model call holds none of the compute
// threads and stalls no other page.
template <class F>
platform::Task<platform::TaskReturn<F>> spawn_analysis(platform::Runtime& runtime, bool local, F&& body) {
  if (local) return runtime.spawn_compute(std::forward<F>(body));
  return runtime.spawn_blocking(std::forward<F>(body));
}

// What the analysis of a page with a body of `body_bytes` holds at its peak, estimated:
// the body, the parsed document with its own copy of it, the texts, n-gram lists and
// records made from it (measured: about 16 times the body on large documentation pages),
// and a floor for the fixed part of a small page.
std::uint64_t analysis_weight(std::size_t body_bytes);

// The budget of one crawl: 16 MiB of weight per processor the process may use, at least
// 64 MiB (pages of some 30 KB never wait for it below concurrency 80).
std::uint64_t analysis_budget();

}  // namespace corvane::seo_analyzer::crawler
