/*
 * Carries one analysis from a page to a service and back. run_llm_analyzer builds the prompt on
 * the calling thread, hands a job with a promise to a worker thread and blocks on the matching
 * future. The worker prepares the URL, headers and body, sends them through send_with_retry with
 * the provider's answer reader, and fulfils the promise with the result or an error text. The
 * functions named after a provider just fix the provider argument, and llm_factory wraps the same
 * path in an LlmPageAnalyzer object.
 */
#include "seo_analyzer/analyzers/llm_providers.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>

#include "platform/html.hpp"
#include "platform/http_client.hpp"
#include "seo_analyzer/analyzers/llm_answers.hpp"
#include "seo_analyzer/analyzers/model_limits.hpp"
#include "seo_analyzer/llm_request.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

// Works on a copy and takes off every trailing slash, because the paths added later begin with
// one: a base ending in "//" still joins "/v1/messages" with a single slash.
std::string base_of(const LlmServiceSettings& s, LlmProvider provider) {
  std::string base = provider == LlmProvider::anthropic ? s.anthropic_base_url
                     : provider == LlmProvider::openai  ? s.openai_base_url
                     : provider == LlmProvider::gemini  ? s.gemini_base_url
                                                        : s.deepseek_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Control characters other than tab cannot travel in a header value; bytes of 0x80 and
// above can.
bool valid_header_value(std::string_view value) {
  // The bytes are read as unsigned: where plain char is signed, a byte of 0x80 or above would be
  // negative and fail the test against 0x20.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string request_body(LlmProvider provider, std::string_view model, std::string_view prompt) {
  std::string body;
  switch (provider) {
    case LlmProvider::gemini:
      // The model is not part of this body; prepare_llm_request puts it into the URL.
      serialize_gemini_contents(GeminiRequest{{GeminiContent{{GeminiPart{std::string(prompt)}}}}}, body);
      break;
    case LlmProvider::openai: {
      // The lookup gives the limit and also which of two fields carries it. Both start out unset
      // and exactly one is filled, so the request never names both.
      const OpenAiModelLimit limit = lookup_openai_model_limit(model);
      OpenAIRequest r{std::string(model), std::nullopt, std::nullopt, {ChatMessage{"user", std::string(prompt)}}};
      (limit.use_max_completion ? r.max_completion_tokens : r.max_tokens) = limit.max_tokens;
      serialize_openai_request(r, body);
      break;
    }
    case LlmProvider::deepseek:
      // No lookup by model here: each DeepSeek request carries the same number.
      serialize_deepseek_request(DeepSeekRequest{std::string(model), 1024, {ChatMessage{"user", std::string(prompt)}}},
                                 body);
      break;
    case LlmProvider::anthropic:
      serialize_anthropic_request(
          AnthropicRequest{std::string(model),
                           lookup_anthropic_model_limit(model),
                           {AnthropicMessage{"user", {AnthropicContentBlock{"text", std::string(prompt)}}}}},
          body);
      break;
  }
  return body;
}

}  // namespace

tl::expected<PreparedRequest, std::string> prepare_llm_request(LlmProvider provider, std::string_view model,
                                                               std::string_view prompt, std::string_view api_key,
                                                               const LlmServiceSettings& services) {
  // OpenAI and DeepSeek take the key behind "Bearer "; the other two take it bare in a header of
  // their own.
  const bool bearer = provider == LlmProvider::openai || provider == LlmProvider::deepseek;
  std::string auth = bearer ? fmt::format("Bearer {}", api_key) : std::string(api_key);
  // Checked before anything is built. The prefix holds no control characters, so a failure comes
  // from the key, for instance one pasted with its line break. The message leaves the key out, and
  // an empty key passes.
  if (!valid_header_value(auth)) return tl::unexpected(std::string("Failed to create API key header"));

  PreparedRequest r;
  // The bare key, without the "Bearer " that `auth` may have; it needs its own copy because `auth`
  // is moved into the headers below.
  r.secret = std::string(api_key);
  r.body = request_body(provider, model, prompt);
  const std::string base = base_of(services, provider);
  switch (provider) {
    case LlmProvider::gemini:
      // The model goes into the path as given.
      r.url = fmt::format("{}/v1beta/models/{}:generateContent", base, model);
      r.headers = {{"x-goog-api-key", std::move(auth)}, {"Content-Type", "application/json"}};
      break;
    case LlmProvider::openai:
    // Both services use the same path and header; their difference lies in the base address and
    // the body.
    case LlmProvider::deepseek:
      r.url = base + "/v1/chat/completions";
      r.headers = {{"Authorization", std::move(auth)}, {"Content-Type", "application/json"}};
      break;
    case LlmProvider::anthropic:
      r.url = base + "/v1/messages";
      r.headers = {
          {"x-api-key", std::move(auth)}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
      break;
  }
  return r;
}

// Runs on the worker thread and owns the job. Each normal way out calls `finish` once; if an
// exception leaves instead, the job is destroyed with its promise unfulfilled and the waiting
// future reports that.
void run_llm_request(LlmProvider provider, LlmRequestJob job) {
  auto finish = [&](LlmResult result) {
    try {
      job.sender.set_value(std::move(result));
    } catch (const std::future_error&) {
      // The waiting side is gone; nothing to tell.
    }
  };
  auto request = prepare_llm_request(provider, job.model, job.prompt, job.api_key, job.services);
  if (!request) return finish(tl::unexpected(std::move(request.error())));

  platform::HttpClientConfig config;
  // The key travels in a header, so redirects are not followed and it is not carried on to another
  // address.
  config.redirect = platform::RedirectPolicy::none();
  config.timeout = job.services.request_timeout;
  config.connect_timeout = job.services.connect_timeout;
  auto client = platform::HttpClient::build(std::move(config));
  if (!client) return finish(tl::unexpected(fmt::format("Failed to create HTTP client: {}", client.error().display())));

  // The reader is passed in as a callback, so a reply is interpreted inside send_with_retry rather
  // than after it. A failure there reaches the caller as its display text.
  auto sent = send_with_retry(provider, retry_policy(job.services), *client, *request,
                              [provider](std::string_view body) { return read_llm_answer(provider, body); });
  if (!sent) return finish(tl::unexpected(sent.error().display()));
  finish(std::move(*sent));
}

// The job is moved on because it holds a promise, which cannot be copied.
void run_gemini_request(LlmRequestJob job) { run_llm_request(LlmProvider::gemini, std::move(job)); }
void run_openai_request(LlmRequestJob job) { run_llm_request(LlmProvider::openai, std::move(job)); }
void run_deepseek_request(LlmRequestJob job) { run_llm_request(LlmProvider::deepseek, std::move(job)); }
void run_anthropic_request(LlmRequestJob job) { run_llm_request(LlmProvider::anthropic, std::move(job)); }

std::string build_anthropic_prompt(const LlmAnalyzer& a, const platform::HtmlDocument& d, std::string_view url) {
  return build_llm_prompt(LlmProvider::anthropic, a, d, url);
}
std::string build_openai_prompt(const LlmAnalyzer& a, const platform::HtmlDocument& d, std::string_view url) {
  return build_llm_prompt(LlmProvider::openai, a, d, url);
}
std::string build_gemini_prompt(const LlmAnalyzer& a, const platform::HtmlDocument& d, std::string_view url) {
  return build_llm_prompt(LlmProvider::gemini, a, d, url);
}
std::string build_deepseek_prompt(const LlmAnalyzer& a, const platform::HtmlDocument& d, std::string_view url) {
  return build_llm_prompt(LlmProvider::deepseek, a, d, url);
}

// Blocks the caller until the worker has answered or dropped its promise. The wait has no limit of
// its own and relies on the timeouts that run_llm_request gives the client.
LlmResult run_llm_analyzer(LlmProvider provider, const LlmAnalyzer& analyzer, const platform::HtmlDocument& document,
                           std::string_view page_url, const LlmServiceSettings& services) {
  // The prompt is built here, before the thread starts, so the worker gets finished text and never
  // touches `document`.
  LlmRequestJob job{
      {}, analyzer.model, build_llm_prompt(provider, analyzer, document, page_url), analyzer.api_key, services};
  // Must come before the job moves into the thread, since the promise leaves this function with
  // it.
  std::future<LlmResult> answer = job.sender.get_future();
  // Declared outside the try block so that it can still be joined after the wait.
  std::thread worker;
  try {
    // A fault inside the thread drops the job, and with it the promise: the wait below
    // then ends with the closed-channel error instead of hanging.
    worker = std::thread([provider, job = std::move(job)]() mutable {
      // An exception that left the thread function would end the whole process, so it stops here;
      // by then unwinding has destroyed the job, and the caller sees the broken promise.
      try {
        run_llm_request(provider, std::move(job));
      } catch (...) {
      }
    });
  } catch (const std::system_error& e) {
    // No thread exists in this case, so there is nothing to join and `worker` can be destroyed as
    // it is.
    return tl::unexpected(fmt::format("Failed to start the request thread: {}", e.what()));
  }
  // The broken promise becomes a result here so that control still reaches the join: destroying a
  // thread that is still joinable terminates the process.
  LlmResult result = [&]() -> LlmResult {
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return tl::unexpected(std::string("Thread communication error: receiving on a closed channel"));
    }
  }();
  // The thread has sent its one result and only ends now; joining it keeps no thread
  // alive past the run.
  worker.join();
  return result;
}

LlmResult run_anthropic_analyzer(const LlmAnalyzer& a, const platform::HtmlDocument& d, std::string_view url,
                                 const LlmServiceSettings& s) {
  return run_llm_analyzer(LlmProvider::anthropic, a, d, url, s);
}
LlmResult run_openai_analyzer(const LlmAnalyzer& a, const platform::HtmlDocument& d, std::string_view url,
                              const LlmServiceSettings& s) {
  return run_llm_analyzer(LlmProvider::openai, a, d, url, s);
}
LlmResult run_gemini_analyzer(const LlmAnalyzer& a, const platform::HtmlDocument& d, std::string_view url,
                              const LlmServiceSettings& s) {
  return run_llm_analyzer(LlmProvider::gemini, a, d, url, s);
}
LlmResult run_deepseek_analyzer(const LlmAnalyzer& a, const platform::HtmlDocument& d, std::string_view url,
                                const LlmServiceSettings& s) {
  return run_llm_analyzer(LlmProvider::deepseek, a, d, url, s);
}

namespace {

// Binds a provider to its settings behind the common interface. They are held by value, so the
// object does not depend on the references its factory was given, and each run starts a request
// thread of its own.
class ProviderAnalyzer final : public LlmPageAnalyzer {
 public:
  ProviderAnalyzer(LlmProvider provider, LlmAnalyzer analyzer, LlmServiceSettings services)
      : provider_(provider), analyzer_(std::move(analyzer)), services_(std::move(services)) {}
  tl::expected<LlmAnalysis, std::string> run(const platform::HtmlDocument& document,
                                             std::string_view page_url) override {
    return run_llm_analyzer(provider_, analyzer_, document, page_url, services_);
  }

 private:
  LlmProvider provider_;
  LlmAnalyzer analyzer_;
  LlmServiceSettings services_;
};

}  // namespace

LlmFactory llm_factory(LlmProvider provider) {
  // The provider is captured by value because the returned function outlives this call.
  return [provider](const ProviderSettings& settings,
                    const LlmServiceSettings& services) -> tl::expected<std::unique_ptr<LlmPageAnalyzer>, std::string> {
    auto analyzer = create_llm_analyzer(settings);
    // Settings that create_llm_analyzer refuses fail here, when the analyzer is made, and not at
    // its first run.
    if (!analyzer) return tl::unexpected(std::move(analyzer.error()));
    return std::make_unique<ProviderAnalyzer>(provider, std::move(*analyzer), services);
  };
}

}  // namespace corvane::seo_analyzer::analyzers
