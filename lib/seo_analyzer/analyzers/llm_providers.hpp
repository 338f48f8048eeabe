#pragma once
// The four language-model analyzers (Anthropic, OpenAI, Gemini, DeepSeek): the request of
// each service (body, address, headers), the request job that one plain thread runs
// (build, send with retries, read the answer, send one result back), and the analyzer
// run of one page that starts that thread and waits for its result.
// Mechanism: docs/internals/language-models.md. Tested in tests/seo_analyzer/llm/.
#include <future>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/analyzers/llm_retry.hpp"
#include "seo_analyzer/analyzers/llm_settings.hpp"
#include "seo_analyzer/analyzers/registry.hpp"
#include "seo_analyzer/page_sections.hpp"

namespace corvane::seo_analyzer::analyzers {

using LlmResult = tl::expected<LlmAnalysis, std::string>;

// The input of one request thread; `sender` carries its one result.
struct LlmRequestJob {
  std::promise<LlmResult> sender;
  std::string model;
  std::string prompt;
  std::string api_key;
  LlmServiceSettings services;
};

// The provider's POST: address from the settings' base address, compact JSON body, and
// the provider's header set in order. Fails with "Failed to create API key header" when
// the key holds a control character other than tab.
tl::expected<PreparedRequest, std::string> prepare_llm_request(LlmProvider provider, std::string_view model,
                                                               std::string_view prompt, std::string_view api_key,
                                                               const LlmServiceSettings& services);

// The body of a request thread: prepares, sends with retries and sends exactly one result.
void run_llm_request(LlmProvider provider, LlmRequestJob job);
void run_gemini_request(LlmRequestJob job);
void run_openai_request(LlmRequestJob job);
void run_deepseek_request(LlmRequestJob job);
void run_anthropic_request(LlmRequestJob job);

std::string build_anthropic_prompt(const LlmAnalyzer& analyzer, const platform::HtmlDocument& document,
                                   std::string_view page_url);
std::string build_openai_prompt(const LlmAnalyzer& analyzer, const platform::HtmlDocument& document,
                                std::string_view page_url);
std::string build_gemini_prompt(const LlmAnalyzer& analyzer, const platform::HtmlDocument& document,
                                std::string_view page_url);
std::string build_deepseek_prompt(const LlmAnalyzer& analyzer, const platform::HtmlDocument& document,
                                  std::string_view page_url);

// One page's run: the prompt, then one request thread, waited for without a time-out
// (every exchange has its own, and the retry budget bounds the rest).
LlmResult run_llm_analyzer(LlmProvider provider, const LlmAnalyzer& analyzer, const platform::HtmlDocument& document,
                           std::string_view page_url, const LlmServiceSettings& services);
LlmResult run_anthropic_analyzer(const LlmAnalyzer& analyzer, const platform::HtmlDocument& document,
                                 std::string_view page_url, const LlmServiceSettings& services);
LlmResult run_openai_analyzer(const LlmAnalyzer& analyzer, const platform::HtmlDocument& document,
                              std::string_view page_url, const LlmServiceSettings& services);
LlmResult run_gemini_analyzer(const LlmAnalyzer& analyzer, const platform::HtmlDocument& document,
                              std::string_view page_url, const LlmServiceSettings& services);
LlmResult run_deepseek_analyzer(const LlmAnalyzer& analyzer, const platform::HtmlDocument& document,
                                std::string_view page_url, const LlmServiceSettings& services);

// The page driver's factory of the provider: create_llm_analyzer, then the provider's run.
LlmFactory llm_factory(LlmProvider provider);

}  // namespace corvane::seo_analyzer::analyzers
