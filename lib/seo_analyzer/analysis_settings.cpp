/*
 * Decides which analyzer kinds a crawl runs and names the language-model providers. The functions
 * keep no state and answer from their arguments alone.
 */
#include "seo_analyzer/analysis_settings.hpp"

namespace corvane::seo_analyzer {

AnalyzerSelection new_analyzer_selection(std::uint8_t profile) {
  AnalyzerSelection s;
  s.profile = profile;
  return s;
}

bool is_analyzer_enabled(const AnalyzerSelection& selection, AnalyzerKind kind) {
  // Tested before the profile, so disabling a kind wins even under the full profile or when the
  // custom set also enables it.
  if (selection.disabled.count(kind) != 0) return false;
  // The stored number may match no enumerator; 255, for one, passes every case and reaches the
  // final return.
  switch (static_cast<AuditProfile>(selection.profile)) {
    case AuditProfile::full:
      return true;
    case AuditProfile::critical:
      return kind < 3;
    case AuditProfile::core:
      return kind < 7;
    case AuditProfile::standard:
      return kind < 10;
    case AuditProfile::quick:
      return kind == 0 || kind == 1 || kind == 3 || kind == 4 || kind == 6 || kind == 7 || kind == 8;
    case AuditProfile::custom:
      return selection.enabled.count(kind) != 0;
  }
  return false;  // a profile number without a profile enables nothing
}

std::string_view llm_provider_name(LlmProvider provider) {
  switch (provider) {
    case LlmProvider::anthropic:
      return "Anthropic";
    case LlmProvider::openai:
      return "OpenAI";
    case LlmProvider::gemini:
      return "Gemini";
    case LlmProvider::deepseek:
      return "DeepSeek";
  }
  return "Anthropic";
}

}  // namespace corvane::seo_analyzer
