#include "seo_analyzer/analyzers/registry.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "seo_analyzer/ai_readiness/analyzer.hpp"
#include "seo_analyzer/ai_readiness/render_gap.hpp"
#include "seo_analyzer/analyzers/accessibility.hpp"
#include "seo_analyzer/analyzers/boxed.hpp"
#include "seo_analyzer/analyzers/certificate_probe.hpp"
#include "seo_analyzer/analyzers/content.hpp"
#include "seo_analyzer/analyzers/css.hpp"
#include "seo_analyzer/analyzers/external_links.hpp"
#include "seo_analyzer/analyzers/internationalization.hpp"
#include "seo_analyzer/analyzers/links.hpp"
#include "seo_analyzer/analyzers/llm_providers.hpp"
#include "seo_analyzer/analyzers/metadata.hpp"
#include "seo_analyzer/analyzers/mobile.hpp"
#include "seo_analyzer/analyzers/performance.hpp"
#include "seo_analyzer/analyzers/security.hpp"
#include "seo_analyzer/analyzers/structured_data.hpp"
#include "seo_analyzer/analyzers/url.hpp"
#include "seo_analyzer/semantic/text_processor.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

// The fixed order of the registry. Initial records (built by each analyzer's factory):
//   content: no last ratio, minimum 300 words, minimum text-to-HTML ratio 0.3, sentences of
//     at least 5 words, paragraphs of at most 150 words, last word count 0;
//   external_links: the page URL and the crawl's user agent (not its own default), its one
//     switch off;
//   metadata: four empty lists and all four checks on;
//   mobile: minimum font size 16 px and the lazy-loading check on;
//   performance: all four checks on; web_vitals: new_web_vitals_analyzer().
constexpr RegistryRow kRows[kAnalyzerRows] = {
    {AnalyzerId::content, "content", {7, 6, 5}, true, false},
    {AnalyzerId::external_links, "external_links", {18, 18, 18}, false, true},
    {AnalyzerId::url, "url", {19, 19, 19}, false, false},
    {AnalyzerId::internationalization, "internationalization", {16, 16, 16}, true, false},
    {AnalyzerId::ai_readiness, "ai_readiness", {20, 20, 20}, true, false},
    {AnalyzerId::metadata, "metadata", {3, 4, 1}, true, false},
    {AnalyzerId::mobile, "mobile", {13, 13, 13}, true, false},
    {AnalyzerId::performance, "performance", {10, 10, 10}, true, false},
    {AnalyzerId::security, "security", {14, 14, 14}, true, false},
    {AnalyzerId::web_vitals, "web_vitals", {17, 17, 17}, true, false},
};

bool any_enabled(const AnalyzerSelection& selection, const RegistryRow& row) {
  for (AnalyzerKind kind : row.kinds)
    if (is_analyzer_enabled(selection, kind)) return true;  // the first enabled kind decides
  return false;
}

// The prober of the external-links row: the page URL, the crawl's user agent, and the
// crawl's guard (a guarded crawl probes through the guarded resolver and redirect policy).
std::unique_ptr<Analyzer> new_registered_external_link_analyzer(const AnalyzerBuildContext& context) {
  auto prober = std::make_unique<ExternalLinkAnalyzer>(std::string(context.page_url), std::string(context.user_agent));
  prober->options.guarded = context.network_guard;
  if (context.network_guard && context.probe_lookups) prober->options.resolver = context.probe_lookups->guarded;
  return prober;
}

// The TLS step: a guarded crawl resolves the page's host with the guarded lookup and
// connects only to the addresses it returned.
tl::expected<std::optional<CertificateInfo>, std::string> probe_page_certificate(std::string_view page_url,
                                                                                const AnalysisSettings& settings) {
  CertificateProbeOptions options;
  options.guarded = settings.network_guard;
  if (settings.probe_lookups) {
    options.resolver = settings.probe_lookups->guarded;
    options.lookup = settings.probe_lookups->unguarded;
  }
  return fetch_certificate_info(page_url, options);
}

AnalyzerFactories make_builtin_factories() {
  AnalyzerFactories f;
  // One line per analyzer built into the program, for example:
  //   f.set(AnalyzerId::url, [](const AnalyzerBuildContext&) { return std::make_unique<UrlAnalyzer>(); });
  f.set(AnalyzerId::content, [](const AnalyzerBuildContext&) { return boxed(CONTENT_ANALYZER_DEFAULTS); });
  f.set(AnalyzerId::external_links, new_registered_external_link_analyzer);
  f.set(AnalyzerId::url, [](const AnalyzerBuildContext&) { return boxed(new_url_analyzer()); });
  f.set(AnalyzerId::metadata, [](const AnalyzerBuildContext&) { return boxed(MetadataAnalyzer{}); });
  f.set(AnalyzerId::internationalization, [](const AnalyzerBuildContext&) { return new_internationalization_analyzer(); });
  f.set(AnalyzerId::mobile, [](const AnalyzerBuildContext&) { return std::make_unique<MobileAnalyzer>(); });
  f.set(AnalyzerId::web_vitals, [](const AnalyzerBuildContext&) { return std::make_unique<WebVitalsPageAnalyzer>(); });
  f.set(AnalyzerId::performance, [](const AnalyzerBuildContext&) { return std::make_unique<PerformanceAnalyzer>(); });
  f.set(AnalyzerId::security, [](const AnalyzerBuildContext&) { return std::make_unique<SecurityAnalyzer>(); });
  f.set(AnalyzerId::ai_readiness,
        [](const AnalyzerBuildContext&) { return std::make_unique<ai_readiness::AiReadinessAnalyzer>(); });
  return f;
}

tl::expected<SectionRun<StructuredDataAnalysis>, AnalyzerError> run_structured_data_step(
    const platform::HtmlDocument& document, const platform::Url&) {
  StructuredDataAnalyzer analyzer = new_structured_data_analyzer();
  SectionRun<StructuredDataAnalysis> run;
  run.issues = analyze_structured_data(analyzer, document);
  run.section = collect_structured_data_output(analyzer);
  return run;
}

AnalyzerResult run_javascript_step(JavaScriptAnalyzer& analyzer, const platform::HtmlDocument& document,
                                   const platform::Url& page_url) {
  return analyze_javascript(analyzer, document, page_url);
}

// A fresh text processor per page: it is used by one thread at a time.
NgramRecord page_ngrams(const platform::HtmlDocument& document, semantic::PageWords* body_words) {
  semantic::TextProcessor processor;
  // Counted straight into text order: the record's maps are filled from their ends.
  semantic::SortedPageNgrams ngrams = semantic::extract_sorted_page_ngrams(processor, document, body_words);
  return NgramRecord{std::move(ngrams.ngrams_1), std::move(ngrams.ngrams_2), std::move(ngrams.ngrams_3)};
}

PageSteps make_builtin_steps() {
  PageSteps s;
  // One line per step built into the program, for example:
  //   s.css = run_css_analysis;
  s.web_vitals = analyze_web_vitals;
  s.links = [](const platform::HtmlDocument& document, const platform::Url& page_url)
      -> tl::expected<SectionRun<std::vector<LinkInfo>>, AnalyzerError> {
    LinkAnalyzer links = new_link_analyzer();
    auto issues = analyze_links(links, document, page_url);
    return SectionRun<std::vector<LinkInfo>>{std::move(issues), std::move(links.links)};
  };
  s.structured_data = run_structured_data_step;
  s.javascript = run_javascript_step;
  s.css = run_css_step;
  s.accessibility = run_accessibility_step;
  s.tls_probe = probe_page_certificate;
  s.render_gap = ai_readiness::check_render_gap;
  s.ngrams = page_ngrams;
  s.anthropic = llm_factory(LlmProvider::anthropic);
  s.deepseek = llm_factory(LlmProvider::deepseek);
  s.openai = llm_factory(LlmProvider::openai);
  s.gemini = llm_factory(LlmProvider::gemini);
  return s;
}

}  // namespace

std::span<const RegistryRow, kAnalyzerRows> registry_rows() { return std::span<const RegistryRow, kAnalyzerRows>(kRows); }

std::string_view analyzer_name(AnalyzerId id) { return kRows[static_cast<std::size_t>(id)].name; }

AnalyzerFactories& AnalyzerFactories::set(AnalyzerId id, AnalyzerFactory factory) {
  by_row[static_cast<std::size_t>(id)] = std::move(factory);
  return *this;
}

const AnalyzerFactories& builtin_analyzer_factories() {
  static const AnalyzerFactories factories = make_builtin_factories();
  return factories;
}

const PageSteps& builtin_page_steps() {
  static const PageSteps steps = make_builtin_steps();
  return steps;
}

std::vector<RegisteredAnalyzer> build_analyzer_list(const AnalyzerSelection& selection, bool is_xml,
                                                    bool disable_external_links,
                                                    const AnalyzerBuildContext& context,
                                                    const AnalyzerFactories& factories) {
  std::vector<RegisteredAnalyzer> list;
  for (const RegistryRow& row : kRows) {
    if (row.html_only && is_xml) continue;
    if (row.needs_external_links && disable_external_links) continue;
    if (!any_enabled(selection, row)) continue;
    const AnalyzerFactory& factory = factories.by_row[static_cast<std::size_t>(row.id)];
    if (!factory) continue;  // not built into this program yet
    if (auto analyzer = factory(context)) list.push_back({row.id, std::move(analyzer)});
  }
  return list;
}

bool is_link_analysis_enabled(const AnalyzerSelection& selection) {
  return is_analyzer_enabled(selection, 0) || is_analyzer_enabled(selection, 9) ||
         is_analyzer_enabled(selection, 2);
}

}  // namespace corvane::seo_analyzer::analyzers
