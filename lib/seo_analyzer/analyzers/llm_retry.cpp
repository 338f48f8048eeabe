/*
 * Runs the one exchange loop that the provider-specific send functions share, each passing its own
 * answer reader. An attempt ends in a parsed analysis, in a permanent error returned at once, or
 * in a transient error that is kept while the loop sleeps and tries again. The provider also
 * selects the wording of logs and errors, held as format patterns and filled during the attempt.
 * Text that comes from the service goes through redact before it is logged, parsed or returned,
 * and a new path must do the same.
 */
#include "seo_analyzer/analyzers/llm_retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "platform/random.hpp"
#include "seo_analyzer/analyzers/llm_answers.hpp"
#include "seo_analyzer/analyzers/llm_settings.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using Clock = std::chrono::steady_clock;

// The texts of one sender. The Gemini sender words them apart and logs two more lines.
struct SenderTexts {
  std::string exchange_failed_line;   // {} = the client's error
  std::string exchange_failed_error;  // {}
  std::string rate_limited_line;      // {} = body
  std::string server_error_line;      // {} = status, {} = body
  std::string other_status_line;      // {} = status, {} = body; empty: none
  std::string status_error;           // {} = status, {} = body
  // Adds one error line when a 2xx body could not be read whole; the returned error is the same
  // either way.
  bool logs_unreadable_body = false;
};

// The texts are matched to the fields of SenderTexts by position, and all but the last are
// strings, so a swapped pair would still compile.
SenderTexts texts_for(LlmProvider provider) {
  if (provider == LlmProvider::gemini) {
    return {"HTTP request to Gemini API failed: {}. Retrying...",
            "Failed to execute HTTP request to Gemini: {}",
            "Gemini API rate limit hit (429). Retrying... Error: {}",
            "Gemini API server error ({}). Retrying... Error: {}",
            "Gemini API request failed with status {}: {}",
            "Gemini API error: Status {}, {}",
            true};
  }
  const std::string_view name = llm_provider_info(provider).display_name;
  // Patterns that carry the name are formatted twice: here the name goes in and `{{}}` shrinks to
  // `{}`, which fill1 or fill2 fills later. With the name OpenAI the third becomes "OpenAI API
  // rate limit hit (429). Retrying... Error: {}". The first two are not formatted here and so keep
  // single braces.
  return {"HTTP request failed: {}. Retrying...",
          "Failed to execute HTTP request: {}",
          fmt::format("{} API rate limit hit (429). Retrying... Error: {{}}", name),
          fmt::format("{} API server error ({{}}). Retrying... Error: {{}}", name),
          "",
          fmt::format("{} API error: Status {{}}, {{}}", name),
          false};
}

std::string redact(std::string text, std::string_view secret) {
  // An empty search text matches at every position, so without this exit the loop would keep
  // inserting markers without end.
  if (secret.empty()) return text;
  // The 10 is the length of "[redacted]": the search resumes behind the marker just written.
  // Otherwise a secret such as "act" would be found inside the marker again and again. A different
  // marker needs a different step.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
    text.replace(at, secret.size(), "[redacted]");
  return text;
}

// fmt::runtime is needed because the pattern is not a compile-time constant. A pattern with more
// placeholders than arguments throws fmt::format_error, so it must fit the function that fills it.
std::string fill1(const std::string& pattern, std::string_view a) { return fmt::format(fmt::runtime(pattern), a); }
std::string fill2(const std::string& pattern, std::string_view a, std::string_view b) {
  return fmt::format(fmt::runtime(pattern), a, b);
}

double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

std::chrono::nanoseconds from_seconds(double s) {
  // Written as a negated comparison so that NaN also ends up as zero, along with negative values.
  if (!(s > 0)) return std::chrono::nanoseconds::zero();
  // Converting a double beyond the range of the 64-bit count would be undefined. 1e9 seconds are
  // 1e18 nanoseconds, still below the limit of about 9.2e18.
  if (s >= 1e9) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

}  // namespace

RetryPolicy retry_policy(const LlmServiceSettings& services) {
  RetryPolicy p;
  p.max_elapsed = services.retry_budget;
  p.initial_delay = services.initial_retry_delay;
  p.max_delay = services.max_retry_delay;
  return p;
}

std::string RetryError::display() const {
  return (kind == Kind::permanent ? "Permanent error: " : "Transient error after retries: ") + message;
}

std::chrono::nanoseconds jittered_delay(std::chrono::nanoseconds delay, double jitter) {
  const double j = std::clamp(jitter, 0.0, 1.0);
  // The top 53 bits of a 64-bit draw: a uniform fraction in [0, 1).
  const double r =
      static_cast<double>(platform::random_between(0, std::numeric_limits<std::uint64_t>::max()) >> 11) * 0x1p-53;
  // With a delay of 500 ms and j = 0.5 the factor is 0.5 + r, so the result runs from 250 ms to
  // just under 750 ms.
  return from_seconds(seconds_of(delay) * (1.0 - j + 2.0 * j * r));
}

std::chrono::nanoseconds grow_delay(std::chrono::nanoseconds current, const RetryPolicy& policy) {
  // With the default policy 500 ms grows to 750 ms and then 1125 ms. The cap applies to the
  // nominal delay, before jitter, so a capped 60 s can still become a sleep of almost 90 s.
  return std::min(from_seconds(seconds_of(current) * policy.multiplier), policy.max_delay);
}

std::string status_text(int status) {
  const auto phrase = platform::reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

tl::expected<LlmAnalysis, RetryError> send_with_retry(LlmProvider provider, const RetryPolicy& policy,
                                                      const platform::HttpClient& client,
                                                      const PreparedRequest& request, const AnswerReader& reader) {
  const std::string_view target = llm_provider_info(provider).log_target;
  const SenderTexts texts = texts_for(provider);
  // Taken before the first attempt, so the budget covers the exchanges as well as the sleeps.
  const auto start = Clock::now();
  std::chrono::nanoseconds current = policy.initial_delay;

  platform::HttpRequest http;
  http.method = platform::HttpMethod::post;
  http.url = request.url;
  http.max_body_bytes = kMaxAnswerBytes;

  for (;;) {
    http.headers = request.headers;
    http.body = request.body;
    RetryError error;
    auto response = client.send(http);
    // An error body as text; a body that failed or was cut is still shown as far as it came.
    auto error_body = [&](const platform::HttpResponse& r) {
      if (r.body_error) return std::string("Unable to read error response");
      return redact(platform::utf8_lossy(r.body), request.secret);
    };
    if (!response) {
      const std::string cause = redact(response.error().display(), request.secret);
      log_dev_warn(target, fill1(texts.exchange_failed_line, cause));
      // An exchange without a response counts as transient whatever its cause.
      error = {RetryError::Kind::transient, fill1(texts.exchange_failed_error, cause)};
    } else if (const int status = response->status(); status >= 200 && status <= 299) {
      if (response->body_error || response->body_truncated) {
        const std::string cause = response->body_error
                                      ? redact(response->body_error->display(), request.secret)
                                      : fmt::format("the answer is larger than {} bytes", kMaxAnswerBytes);
        if (texts.logs_unreadable_body)
          log_dev_error(target, fmt::format("Failed to read Gemini API response body: {}", cause));
        // An incomplete 2xx body ends the call without a retry, even when the cause was a read
        // failure.
        return tl::unexpected(
            RetryError{RetryError::Kind::permanent, fmt::format("Failed to parse response as UTF-8: {}", cause)});
      }
      // The reader gets the redacted text too, so an echoed key cannot travel from here into the
      // analysis.
      const std::string body = redact(platform::utf8_lossy(response->body), request.secret);
      log_info_with(llm_provider_info(provider).raw_response_key, {{"response", body}});
      auto answer = reader(body);
      // Redacted once more because the reader words its own error text.
      if (!answer)
        return tl::unexpected(RetryError{RetryError::Kind::permanent, redact(answer.error(), request.secret)});
      return std::move(*answer);
    } else {
      const std::string body = error_body(*response);
      const std::string shown = status_text(status);
      // 429 and 503 are retried; 400, 401 and an unfollowed 301 are permanent and return below.
      const bool transient = status == 429 || (status >= 500 && status <= 599);
      if (status == 429) {
        log_dev_warn(target, fill1(texts.rate_limited_line, body));
      } else if (transient) {
        log_dev_warn(target, fill2(texts.server_error_line, shown, body));
      } else if (!texts.other_status_line.empty()) {
        log_dev_error(target, fill2(texts.other_status_line, shown, body));
      }
      error = {transient ? RetryError::Kind::transient : RetryError::Kind::permanent,
               fill2(texts.status_error, shown, body)};
      if (!transient) return tl::unexpected(std::move(error));
    }

    const std::chrono::nanoseconds delay = jittered_delay(current, policy.jitter);
    // The coming sleep is counted before it starts: 280 s spent plus a delay of 25 s exceeds a
    // budget of 300 s, so the last error returns at once. A running exchange is not interrupted
    // here, so a call can outlast the budget by its last exchange.
    if (Clock::now() - start + delay > policy.max_elapsed) return tl::unexpected(std::move(error));
    std::this_thread::sleep_for(delay);
    // Grows from the nominal delay, not the jittered one, so random draws do not add up over the
    // attempts.
    current = grow_delay(current, policy);
  }
}

tl::expected<LlmAnalysis, RetryError> send_gemini_with_retry(const RetryPolicy& policy,
                                                             const platform::HttpClient& client,
                                                             const PreparedRequest& request) {
  // Provider and reader must belong together: the first selects texts and log keys, the second the
  // answer format.
  return send_with_retry(LlmProvider::gemini, policy, client, request, read_gemini_answer);
}
tl::expected<LlmAnalysis, RetryError> send_openai_with_retry(const RetryPolicy& policy,
                                                             const platform::HttpClient& client,
                                                             const PreparedRequest& request) {
  return send_with_retry(LlmProvider::openai, policy, client, request, read_openai_answer);
}
tl::expected<LlmAnalysis, RetryError> send_deepseek_with_retry(const RetryPolicy& policy,
                                                               const platform::HttpClient& client,
                                                               const PreparedRequest& request) {
  return send_with_retry(LlmProvider::deepseek, policy, client, request, read_deepseek_answer);
}
tl::expected<LlmAnalysis, RetryError> send_anthropic_with_retry(const RetryPolicy& policy,
                                                                const platform::HttpClient& client,
                                                                const PreparedRequest& request) {
  return send_with_retry(LlmProvider::anthropic, policy, client, request, read_anthropic_answer);
}

}  // namespace corvane::seo_analyzer::analyzers
