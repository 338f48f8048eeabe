#pragma once
// The crawl's analysis settings as page analysis reads them: the analyzer kinds and the
// selection that enables them (from the audit profile), the language-model provider
// settings, the keyword-text selector lists and the switches. Built once per crawl and
// shared read-only (std::shared_ptr<const AnalysisSettings>) by every page analysis.
// The builders from the crawl settings and the audit profile text live with the crawl
// orchestration and the language-model analyzers; this module holds only the records.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "seo_analyzer/crawl_config.hpp"

namespace corvane::seo_analyzer {

struct ProbeLookups;  // seo_analyzer/net_guard.hpp

// Analyzer categories, numbered 0 to 20: 1, 3, 4 metadata; 5, 6, 7 content; 0, 2, 9 link
// analysis; 10 performance; 11 JavaScript; 13 mobile; 14 security; 15 structured data;
// 16 internationalisation; 17 web vitals; 18 external links; 19 URL; 20 AI readiness.
using AnalyzerKind = std::uint8_t;

// Audit profiles by number: full 0, critical 1, core 2, standard 3, quick 4, custom 5.
enum class AuditProfile : std::uint8_t { full = 0, critical = 1, core = 2, standard = 3, quick = 4, custom = 5 };

struct AnalyzerSelection {
  std::uint8_t profile = 0;  // an AuditProfile number (255: no such profile)
  std::set<AnalyzerKind> enabled;
  std::set<AnalyzerKind> disabled;
};

AnalyzerSelection new_analyzer_selection(std::uint8_t profile);

// False when the kind is disabled; otherwise by profile: full every kind, critical kinds
// below 3, core below 7, standard below 10, quick 0, 1, 3, 4, 6, 7, 8, custom the enabled
// set. Never fails.
bool is_analyzer_enabled(const AnalyzerSelection& selection, AnalyzerKind kind);

enum class LlmProvider : std::uint8_t { anthropic = 0, openai = 1, gemini = 2, deepseek = 3 };
// "Anthropic", "OpenAI", "Gemini", "DeepSeek".
std::string_view llm_provider_name(LlmProvider provider);

struct ProviderSettings {
  std::string model;
  std::optional<std::string> api_key;
  std::optional<std::string> custom_prompt;
  LlmProvider provider = LlmProvider::anthropic;
};

struct AnalysisSettings {
  std::string user_agent{kDefaultUserAgent};
  std::optional<platform::OriginCredentials> credentials;  // the crawl's, see CrawlConfig
  ProviderSettings anthropic{"claude-haiku-4-5", std::nullopt, std::nullopt, LlmProvider::anthropic};
  ProviderSettings deepseek{"deepseek-flash", std::nullopt, std::nullopt, LlmProvider::deepseek};
  ProviderSettings openai{"gpt-5.6-luna", std::nullopt, std::nullopt, LlmProvider::openai};
  ProviderSettings gemini{"gemini-3.5-flash-lite", std::nullopt, std::nullopt, LlmProvider::gemini};
  CrawlSegments segments;
  // Roots of the keyword text (none: "body") and regions left out of it.
  std::optional<std::vector<std::string>> content_selectors;
  std::optional<std::vector<std::string>> exclude_selectors{
      std::vector<std::string>{"nav", "footer", "aside", "script", "style", ".ads", "#comments"}};
  AnalyzerSelection analyzer_selection;
  bool disable_external_links = false;
  bool use_anthropic_analyzer = false;
  bool use_deepseek_analyzer = false;
  bool use_openai_analyzer = false;
  bool use_gemini_analyzer = false;
  bool enable_semantic_analysis = false;
  bool is_spa = false;
  // The crawl guards its network: the page's own probes (external links, TLS certificate)
  // go through the network guard too.
  bool network_guard = false;
  // Addresses and durations of the language-model calls.
  LlmServiceSettings llm_services;
  // Replaces the name lookups of those probes; tests only (null: the defaults).
  std::shared_ptr<const ProbeLookups> probe_lookups;
};

using SharedAnalysisSettings = std::shared_ptr<const AnalysisSettings>;

}  // namespace corvane::seo_analyzer
