/*
 * Limits the estimated memory of page analyses running at once with a first-come, first-served
 * gate. admit blocks until the caller's number is served and its weight fits; the Ticket it
 * returns hands the weight back through give_back when released or destroyed, which wakes the
 * waiters. Tickets hold a bare pointer to the AnalysisAdmission, so it must outlive them.
 */
#include "seo_analyzer/crawler/crawler_state/analysis_admission.hpp"

#include <algorithm>

#include "platform/processors.hpp"

namespace corvane::seo_analyzer::crawler {

AnalysisAdmission::AnalysisAdmission(std::uint64_t budget_bytes) : budget_(budget_bytes) {}

AnalysisAdmission::Ticket& AnalysisAdmission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    bytes_ = other.bytes_;
    other.owner_ = nullptr;
  }
  return *this;
}

void AnalysisAdmission::Ticket::release() {
  if (owner_) owner_->give_back(bytes_);
  // Clearing the owner makes a second release, or the destructor after it, do nothing, so no
  // weight is given back twice.
  owner_ = nullptr;
}

AnalysisAdmission::Ticket AnalysisAdmission::admit(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  const std::uint64_t mine = next_ticket_++;
  // With a budget of 100 and 70 admitted, a request for 40 waits, and a later one for 10 waits
  // behind it although it would fit. Once holders_ is 0, even 150 is admitted.
  turn_.wait(lock, [&] { return serving_ == mine && (holders_ == 0 || admitted_ + bytes <= budget_); });
  ++serving_;
  admitted_ += bytes;
  ++holders_;
  lock.unlock();
  turn_.notify_all();  // the next in line may fit too
  return Ticket(this, bytes);
}

void AnalysisAdmission::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    admitted_ -= bytes;
    --holders_;
  }
  // All waiters are woken because only the one whose number is being served can go on.
  turn_.notify_all();
}

std::uint64_t AnalysisAdmission::admitted_bytes() const {
  std::lock_guard lock(mutex_);
  return admitted_;
}

std::size_t AnalysisAdmission::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

bool analysis_is_local(const AnalysisSettings& settings, std::string_view scheme) {
  return settings.disable_external_links && !settings.use_anthropic_analyzer && !settings.use_deepseek_analyzer &&
         !settings.use_openai_analyzer && !settings.use_gemini_analyzer && scheme != "https";
}

std::uint64_t analysis_weight(std::size_t body_bytes) {
  constexpr std::uint64_t kPerBodyByte = 16;
  constexpr std::uint64_t kFloor = 256 * 1024;
  // A 1 MiB body weighs 16.25 MiB.
  return kFloor + kPerBodyByte * static_cast<std::uint64_t>(body_bytes);
}

std::uint64_t analysis_budget() {
  constexpr std::uint64_t kPerProcessor = 16ull << 20;
  constexpr std::uint64_t kLeast = 64ull << 20;
  // 2 processors give 32 MiB, raised to 64; 8 give 128 MiB.
  return std::max<std::uint64_t>(kLeast, kPerProcessor * platform::usable_processors());
}

}  // namespace corvane::seo_analyzer::crawler
