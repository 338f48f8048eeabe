#pragma once
// The language-model half of the crawl's analysis settings, and the per-page set-up of a
// provider: its constants (display name, environment prefix, default model, prompt key,
// HTML limit, log target), the settings built once per crawl (prompt files read then),
// the key, model and prompt completed from the environment for each page, and the prompt
// built from the page. Tested in tests/seo_analyzer/llm/settings_prompt_test.cpp.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/crawl_config.hpp"

namespace corvane::platform {
class HtmlDocument;
}

namespace corvane::seo_analyzer::analyzers {

struct LlmProviderInfo {
  LlmProvider provider;
  std::string_view display_name;  // "Anthropic"; the {analyzer} of log lines
  std::string_view env_prefix;    // "ANTHROPIC": ANTHROPIC_API_KEY, _MODEL, _PROMPT
  std::string_view default_model;
  std::string_view prompt_key;   // catalogue key of the built-in template
  std::size_t html_limit_bytes;  // serialized page HTML beyond this is cut
  std::string_view log_target;
  std::string_view raw_response_key;  // catalogue key of the raw 2xx body's info line
};
const LlmProviderInfo& llm_provider_info(LlmProvider provider);

// Prompt files larger than this are refused (logged, then the default prompt is used).
inline constexpr std::size_t kMaxPromptFileBytes = 1u << 20;
inline constexpr std::string_view kTruncationMarker = " [... content truncated ...]";

// The defaults build_llm_settings takes what the configuration does not give from.
AnalysisSettings analyzer_defaults();
// The crawl's analysis settings. A provider whose switch is off keeps its default model
// and no key or prompt; its prompt file is not read. Never fails.
AnalysisSettings build_llm_settings(const CrawlConfig& config, AnalyzerSelection selection);
// Reads the prompt file when a non-empty path is given (an unreadable one is logged with
// "log.error_reading_prompt_file"); a blank key or prompt counts as none.
ProviderSettings load_provider_settings(LlmProvider provider, const std::optional<std::string>& api_key,
                                        const std::string& model, const std::optional<std::string>& prompt_file);

// One provider's completed settings for one page. The key is never empty.
struct LlmAnalyzer {
  std::string api_key;
  std::string model;
  std::optional<std::string> custom_prompt;
};
// Key, model and prompt from the settings, else from the provider's environment
// variables (read at every call). Fails only without a key: "Anthropic API key not
// configured and ANTHROPIC_API_KEY is not set".
tl::expected<LlmAnalyzer, std::string> create_llm_analyzer(const ProviderSettings& settings);

// `html` cut at the largest character boundary at or below `limit`, with the marker
// appended; a text of at most `limit` bytes comes back whole.
std::string truncate_page_html(std::string html, std::size_t limit);
// Every "{url}" replaced by the URL, then every "{html_content}" in the result by the HTML.
std::string fill_prompt(std::string_view prompt_template, std::string_view url, std::string_view html);
// The finished prompt of a page: the custom prompt, or the catalogue template with the
// language instruction, filled with the URL and the page's serialized (and cut) HTML.
std::string build_llm_prompt(LlmProvider provider, const LlmAnalyzer& analyzer, const platform::HtmlDocument& document,
                             std::string_view page_url);

}  // namespace corvane::seo_analyzer::analyzers
