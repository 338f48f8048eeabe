#pragma once
// Sending one prepared language-model request with retries: failed exchanges, 429 and
// 5xx answers are tried again after a growing, jittered delay until the time budget
// would be exceeded; every other failure ends the call. A 2xx body goes to the
// provider's answer reader, whose errors are never retried. Runs on the caller's thread
// and sleeps on it. Tested in tests/seo_analyzer/llm/retry_test.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/http_client.hpp"
#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/page_sections.hpp"

namespace corvane::seo_analyzer::analyzers {

struct RetryPolicy {
  std::chrono::nanoseconds max_elapsed = std::chrono::seconds(300);
  double jitter = 0.5;
  double multiplier = 1.5;
  std::chrono::nanoseconds initial_delay = std::chrono::milliseconds(500);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(60);
};

// The fixed policy, with the budget and the delays the settings give (tests shorten them).
RetryPolicy retry_policy(const LlmServiceSettings& services);

struct RetryError {
  enum class Kind : std::uint8_t { transient, permanent };
  Kind kind = Kind::permanent;
  std::string message;
  // "Permanent error: {}" or "Transient error after retries: {}".
  std::string display() const;
};

// `delay` times a factor drawn uniformly from [1 - j, 1 + j), j = `jitter` clamped to [0, 1].
std::chrono::nanoseconds jittered_delay(std::chrono::nanoseconds delay, double jitter);

// The nominal delay after `current`: times the multiplier, at most max_delay.
std::chrono::nanoseconds grow_delay(std::chrono::nanoseconds current, const RetryPolicy& policy);

// "429 Too Many Requests"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

// One prepared request. `secret` (the API key) is replaced by "[redacted]" in every text
// this module logs or returns, so a service that echoes it does not leak it.
struct PreparedRequest {
  std::string url;
  platform::HttpHeaders headers;
  std::string body;
  std::string secret;
};

using AnswerReader = std::function<tl::expected<LlmAnalysis, std::string>(std::string_view body)>;

inline constexpr std::size_t kMaxAnswerBytes = 8u << 20;

tl::expected<LlmAnalysis, RetryError> send_with_retry(LlmProvider provider, const RetryPolicy& policy,
                                                      const platform::HttpClient& client,
                                                      const PreparedRequest& request, const AnswerReader& reader);

tl::expected<LlmAnalysis, RetryError> send_gemini_with_retry(const RetryPolicy& policy,
                                                             const platform::HttpClient& client,
                                                             const PreparedRequest& request);
tl::expected<LlmAnalysis, RetryError> send_openai_with_retry(const RetryPolicy& policy,
                                                             const platform::HttpClient& client,
                                                             const PreparedRequest& request);
tl::expected<LlmAnalysis, RetryError> send_deepseek_with_retry(const RetryPolicy& policy,
                                                               const platform::HttpClient& client,
                                                               const PreparedRequest& request);
tl::expected<LlmAnalysis, RetryError> send_anthropic_with_retry(const RetryPolicy& policy,
                                                                const platform::HttpClient& client,
                                                                const PreparedRequest& request);

}  // namespace corvane::seo_analyzer::analyzers
