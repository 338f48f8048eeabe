#pragma once
// Output-token limits of the OpenAI and Anthropic models, from the two CSV tables built
// into the program (data/model_limits/). Each table is parsed once per process, on its
// first lookup, thread-safely; a model that is not listed gets 4096 with a warning.
// Tested in tests/seo_analyzer/llm/model_limits_test.cpp.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::seo_analyzer::analyzers {

inline constexpr std::uint32_t kFallbackOutputTokens = 4096;

struct OpenAiModelLimit {
  std::uint32_t max_tokens = kFallbackOutputTokens;
  bool use_max_completion = true;  // the limit goes into max_completion_tokens, else max_tokens
  bool operator==(const OpenAiModelLimit&) const = default;
};

using OpenAiModelLimits = std::unordered_map<std::string, OpenAiModelLimit>;
using AnthropicModelLimits = std::unordered_map<std::string, std::uint32_t>;

// The text before its first "(", trimmed, lower-cased, white-space runs joined by "-":
// "o1-mini (Deprecated)" gives "o1-mini", "GPT-4o mini" gives "gpt-4o-mini".
std::string normalize_model_name(std::string_view name);

// Parse a table text (header line first; columns found by header name). A row that
// cannot be read is skipped with a warning ("openai.model_limits_row_error" /
// "anthropic.model_limits_row_error"); an empty result is reported once as well.
OpenAiModelLimits parse_openai_model_limits(std::string_view csv);
AnthropicModelLimits parse_anthropic_model_limits(std::string_view csv);

// The built-in tables, parsed on first use.
const OpenAiModelLimits& load_openai_model_limits();
const AnthropicModelLimits& load_anthropic_model_limits();

// Never fail: an unlisted model logs "openai.model_limit_unknown" and gives 4096 sent as
// max_completion_tokens. The Anthropic key is the name lower-cased only.
OpenAiModelLimit lookup_openai_model_limit(std::string_view model);
std::uint32_t lookup_anthropic_model_limit(std::string_view model);

}  // namespace corvane::seo_analyzer::analyzers
