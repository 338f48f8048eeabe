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

#include "seo_analyzer/analysis_settings.hpp"

namespace corvane::seo_analyzer::crawler {

class AnalysisAdmission {
 public:
  // `analyses_at_once` 0: two per usable processor.
  explicit AnalysisAdmission(std::uint64_t budget_bytes, std::size_t analyses_at_once = 0);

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

  // One of the analyses that run at once, two per processor the process may use, for an
  // analysis that is CPU work alone (analysis_is_local): the few threads that run them
  // reuse what the analyses before them freed, where every thread that once analysed a
  // large page kept that memory. One per processor was slower on a loaded machine
  // (fewer runnable threads get less of cores that others use too). Held for the
  // analysis alone.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(AnalysisAdmission* owner) : owner_(owner) {}
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    AnalysisAdmission* owner_ = nullptr;
  };
  Slot analysis_slot();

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
  std::size_t analyses_at_once_;
  std::size_t analysing_ = 0;
  std::condition_variable slot_free_;
};

// Whether the analysis of a page waits on nothing outside the process: no external-link
// probes (external links disabled), no language-model service, no certificate probe (the
// page is not https).
bool analysis_is_local(const AnalysisSettings& settings, std::string_view scheme);

// What the analysis of a page with a body of `body_bytes` holds at its peak, estimated:
// the body, the parsed document with its own copy of it, the texts, n-gram lists and
// records made from it (measured: about 16 times the body on large documentation pages),
// and a floor for the fixed part of a small page.
std::uint64_t analysis_weight(std::size_t body_bytes);

// The budget of one crawl: 16 MiB of weight per processor the process may use, at least
// 64 MiB (pages of some 30 KB never wait for it below concurrency 80).
std::uint64_t analysis_budget();

}  // namespace corvane::seo_analyzer::crawler
