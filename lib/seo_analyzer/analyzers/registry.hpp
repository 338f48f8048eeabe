#pragma once
// The registry of page analyzers: ten rows in a fixed order, each with the analyzer kinds
// that enable it and its page conditions. A row whose analyzer has not been built into the
// program has no factory and is skipped. Registering an analyzer is one line in
// registry.cpp (builtin_analyzer_factories).
//
// Also the hooks of the page analysis steps that run beside the registered list (web
// vitals, render gap, CSS, structured data, JavaScript, accessibility, links, n-grams, TLS
// probe, language models); each is empty until its module lands, and an empty hook makes
// its step do nothing (see page/analyzer.hpp for what each step then leaves behind).
//
// The external-link row and the TLS probe step reach the network; both follow the
// settings' network_guard (AnalyzerBuildContext::network_guard for the row).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/analyzers/analyzer.hpp"
#include "seo_analyzer/analyzers/javascript.hpp"
#include "seo_analyzer/analyzers/web_vitals.hpp"
#include "seo_analyzer/page_sections.hpp"
#include "seo_analyzer/ngram_list.hpp"
#include "seo_analyzer/page_output.hpp"
#include "seo_analyzer/semantic/page_words.hpp"

namespace corvane::seo_analyzer::analyzers {

// The rows of the registry, in list order.
enum class AnalyzerId : std::uint8_t {
  content,
  external_links,
  url,
  internationalization,
  ai_readiness,
  metadata,
  mobile,
  performance,
  security,
  web_vitals,
};
inline constexpr std::size_t kAnalyzerRows = 10;

struct RegistryRow {
  AnalyzerId id;
  std::string_view name;                  // "content", "external_links", ...
  std::array<AnalyzerKind, 3> kinds;      // tested in this order; unused slots repeat the last
  bool html_only = false;
  bool needs_external_links = false;  // skipped when the page's disable_external_links is on
};

// The ten rows in list order.
std::span<const RegistryRow, kAnalyzerRows> registry_rows();
std::string_view analyzer_name(AnalyzerId id);

// What a factory may read to build the initial record of its analyzer.
struct AnalyzerBuildContext {
  std::string_view page_url;    // the page record's url text
  std::string_view user_agent;  // the crawl's user agent from the analysis settings
  bool network_guard = false;   // the analysis settings' network_guard
  const ProbeLookups* probe_lookups = nullptr;  // the analysis settings' probe_lookups (tests)
};

using AnalyzerFactory = std::function<std::unique_ptr<Analyzer>(const AnalyzerBuildContext&)>;

// One factory slot per row; an empty slot skips its row.
struct AnalyzerFactories {
  std::array<AnalyzerFactory, kAnalyzerRows> by_row;
  AnalyzerFactories& set(AnalyzerId id, AnalyzerFactory factory);
};

// The factories of the analyzers built into the program.
const AnalyzerFactories& builtin_analyzer_factories();

struct RegisteredAnalyzer {
  AnalyzerId id;
  std::unique_ptr<Analyzer> analyzer;
};

// The list for one page: each row whose page conditions hold (html_only rows are skipped
// on XML pages before any kind is tested) and one of whose kinds is enabled, in row order.
std::vector<RegisteredAnalyzer> build_analyzer_list(const AnalyzerSelection& selection, bool is_xml,
                                                    bool disable_external_links,
                                                    const AnalyzerBuildContext& context,
                                                    const AnalyzerFactories& factories);

// The link step runs when kind 0, else 9, else 2 is enabled.
bool is_link_analysis_enabled(const AnalyzerSelection& selection);

// ---- hooks of the driver's own steps ----------------------------------------------------

// Issues of one step and the section it recorded (absent when it recorded none).
template <class Section>
struct SectionRun {
  std::vector<WarningOutput> issues;
  std::optional<Section> section;
};
template <class Section>
using SectionStep = std::function<tl::expected<SectionRun<Section>, AnalyzerError>(
    const platform::HtmlDocument&, const platform::Url&)>;

// Limits the CSS analyzer is built with for every page.
struct CssAnalyzerSettings {
  std::uint64_t max_inline_stylesheet_bytes = 500000;  // css.large_inline_stylesheet
  std::uint64_t max_style_attributes = 10;             // css.excessive_style_attrs
  std::uint64_t max_color_variations = 20;             // css.color_variations
  bool check_text_color_without_background = true;
  bool check_render_blocking = true;
};

struct CertificateInfo {
  std::string expiration_date;  // "%Y-%m-%d"
  std::string issuer_name;
};

// A language-model analyzer for one page and provider.
class LlmPageAnalyzer {
 public:
  virtual ~LlmPageAnalyzer() = default;
  virtual tl::expected<LlmAnalysis, std::string> run(const platform::HtmlDocument& document,
                                                     std::string_view page_url) = 0;
};
// Completes one provider's settings for a page (key, model and prompt, from the settings
// or the environment) and gives its analyzer, or the error text of a missing key.
using LlmFactory = std::function<tl::expected<std::unique_ptr<LlmPageAnalyzer>, std::string>(
    const ProviderSettings&, const LlmServiceSettings&)>;

// The page's n-gram counts in the byte order of their texts, as its record stores them.
struct NgramRecord {
  NgramList ngrams_1;
  NgramList ngrams_2;
  NgramList ngrams_3;
};

struct PageSteps {
  // Fills the analyzer's lists; its issues are not kept.
  std::function<AnalyzerResult(WebVitalsAnalyzer&, const platform::HtmlDocument&, const platform::Url&)> web_vitals;
  // Issues about content only client-side rendering produces (unrendered, rendered).
  std::function<std::vector<WarningOutput>(const platform::HtmlDocument&, const platform::HtmlDocument&)> render_gap;
  std::function<tl::expected<SectionRun<CssAnalysis>, AnalyzerError>(
      const CssAnalyzerSettings&, const platform::HtmlDocument&, const platform::Url&)>
      css;
  SectionStep<StructuredDataAnalysis> structured_data;
  std::function<AnalyzerResult(JavaScriptAnalyzer&, const platform::HtmlDocument&, const platform::Url&)> javascript;
  // Appends the violations it finds to the list.
  std::function<AnalyzerResult(std::vector<AccessibilityViolation>&, const platform::HtmlDocument&,
                               const platform::Url&)>
      accessibility;
  SectionStep<std::vector<LinkInfo>> links;
  // The page's word n-grams (tokens of 3 to 50 bytes, sizes 1 to 3); the letter-word
  // counts of the body's text nodes its scan finds go to the PageWords (may be null).
  std::function<NgramRecord(const platform::HtmlDocument&, semantic::PageWords*)> ngrams;
  // Error text, no certificate information, or the certificate's date and issuer. The
  // settings say whether the crawl is guarded (and, in tests, how names are looked up).
  std::function<tl::expected<std::optional<CertificateInfo>, std::string>(std::string_view url,
                                                                         const AnalysisSettings& settings)>
      tls_probe;
  LlmFactory anthropic, deepseek, openai, gemini;
};

// The steps built into the program.
const PageSteps& builtin_page_steps();

}  // namespace corvane::seo_analyzer::analyzers
