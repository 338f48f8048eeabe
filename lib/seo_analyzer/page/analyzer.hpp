#pragma once
// Page analysis: the working record of one page (PageAnalysis), the driver that fills it
// from the response body and headers (analyze_page), its copy into the page's PageOutput,
// the web-vitals summary, and the job the crawl loop hands to the blocking pool.
//
// A PageAnalysis belongs to one page and moves by value between threads; it is never
// shared. analyze_page runs on a blocking worker thread (it parses HTML, runs regular
// expressions and may wait on the network through the TLS probe, the external-link
// analyzer and the language models); the shared AnalysisSettings are only read.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/url.hpp"
#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/analyzers/registry.hpp"
#include "seo_analyzer/page/content.hpp"
#include "seo_analyzer/page/metadata.hpp"
#include "seo_analyzer/page/resources.hpp"
#include "seo_analyzer/page_output.hpp"

namespace corvane::seo_analyzer::page {

inline constexpr std::string_view kAnalyzerLogTarget = "corvane_lib::seo_analyzer::page::analyzer";

// Response headers by name, as the page task collected them.
using HeaderMap = std::map<std::string, std::string>;

struct PageAnalysis {
  std::optional<std::uint64_t> ttfb_millis;
  std::optional<std::uint64_t> total_load_time_millis;
  PageResources resources;  // the five lists, resolved against base_url
  std::vector<std::string> web_vitals_recommendations;
  std::map<std::string, WebVitalsMetric> web_vitals_metrics;
  double web_vitals_score = 0.0;
  PageMetadata metadata;
  PageContentBlock content_block;  // content_hash, total_word_count, headings, additional_info
  std::optional<CssAnalysis> css_analysis;
  std::optional<LlmAnalysis> anthropic_analysis;
  std::optional<LlmAnalysis> deepseek_analysis;
  std::optional<LlmAnalysis> openai_analysis;
  std::optional<LlmAnalysis> gemini_analysis;
  std::optional<AccessibilityAnalysis> accessibility_analysis;
  std::optional<analyzers::NgramRecord> ngrams;
  platform::Url base_url;
  std::string url;
  std::string encoding;
  std::vector<WarningOutput> warnings;
  std::vector<analyzers::RegisteredAnalyzer> analyzers;
  std::optional<std::string> content;  // a copy of the analysed body, for the semantic step
  std::optional<StructuredDataAnalysis> structured_data_analysis;
  std::optional<JavaScriptAnalysis> javascript_analysis;
  std::optional<std::vector<LinkInfo>> link_analysis;
  std::optional<std::string> raw_html;  // the HTML before client-side rendering
  std::optional<std::string> ssl_expiration_date;
  std::optional<std::string> ssl_issuer_name;
  std::optional<std::string> redirected_to;
  // sha1_hex of the body the page is analysed with next, when its caller has it (the
  // crawl hashes each page for its duplicate test): analyze_page takes it as the content
  // hash instead of hashing the body again, and uses it up.
  std::optional<std::string> body_sha1;
  SharedAnalysisSettings settings;
  bool disable_external_links = false;
  bool use_anthropic_analyzer = false;
  bool use_deepseek_analyzer = false;
  bool use_openai_analyzer = false;
  bool use_gemini_analyzer = false;
  bool is_xml = false;
};

// `base_url_text` is the page URL's scheme ("https" when it does not parse), "://" and the
// crawl's base domain; it must parse as an absolute URL. `settings` must not be null.
tl::expected<PageAnalysis, platform::UrlError> new_page_analysis(std::string url, std::string_view base_url_text,
                                                                 bool track_headings, bool track_additional_info,
                                                                 std::string encoding,
                                                                 SharedAnalysisSettings settings);

void set_content_hash(PageAnalysis& page, std::string value);
void set_raw_html(PageAnalysis& page, std::string value);
void set_redirected_to(PageAnalysis& page, std::string value);

// The links the crawl loop may enqueue: internal then external links, keeping only
// absolute http(s) URLs (a stored "javascript:", "mailto:" or unparseable href is not one).
std::vector<std::string> page_links(const PageAnalysis& page);
// The same list, its texts moved out of the page's link lists (left empty): for a caller
// done with the page's record.
std::vector<std::string> take_page_links(PageAnalysis& page);
std::string page_url(const PageAnalysis& page);
std::optional<std::string> page_redirected_to(const PageAnalysis& page);
std::vector<WarningOutput> page_warnings(const PageAnalysis& page);

// A member-by-member copy; base_domain is base_url's normalised text (ending in "/").
PageOutput build_page_output(const PageAnalysis& page);
// The same members borrowed from `page`, without its n-gram maps (written as null):
// what build_page_output gives of the page with its n-grams taken out, written the same.
PageOutputRefs page_output_refs_without_ngrams(const PageAnalysis& page);
// The pretty JSON text (two-space indent) of the page's PageOutput. Writing into memory
// cannot fail, so there is no error case.
std::string page_output_to_json(const PageOutput& output);
std::string analyze_and_wrap_page(const PageAnalysis& page);

// Rewrites page.analyzers from the registry for this page.
void register_analyzers(PageAnalysis& page);
void register_analyzers(PageAnalysis& page, const analyzers::AnalyzerFactories& factories);

struct WebVitalsSummary {
  std::map<std::string, WebVitalsMetric> metrics;  // by name; a later metric replaces an earlier one
  double score = 100.0;                            // 100 - 10 per NeedsImprovement - 20 per Poor, at least 0
  std::vector<std::string> recommendations;
};
WebVitalsSummary web_vitals_recommendations(const analyzers::WebVitalsAnalyzer& analyzer);

struct PageAnalysisError {
  enum class Kind : std::uint8_t { page_url, metadata, keyword_text, resources, web_vitals };
  Kind kind;
  std::string detail;  // the step's own error text
  std::string display() const { return detail; }
};

// Fills `page` from the body and headers: XML decision, content hash, metadata, keyword
// text, n-grams, resources, web vitals, render gap, the analyzer list, the driver's own
// sections, the registered analyzers, the TLS probe and the language models. Fails only
// when the page URL does not parse or an extraction step fails (metadata, keyword text,
// resources, web vitals); a failing analyzer drops only its own result. Call once per record.
tl::expected<void, PageAnalysisError> analyze_page(PageAnalysis& page, std::string_view body,
                                                   const HeaderMap& headers);
tl::expected<void, PageAnalysisError> analyze_page(PageAnalysis& page, std::string_view body,
                                                   const HeaderMap& headers, const analyzers::PageSteps& steps,
                                                   const analyzers::AnalyzerFactories& factories);

// What the page task moves into its analysis job.
struct PageAnalysisJob {
  PageAnalysis analysis;
  HeaderMap headers;
  std::string body;
  std::string crawl_session_id;  // empty when the crawl has no session
  bool semantic = false;         // take the semantic step instead of the plain analysis
  // The semantic page data step (it runs analyze_page itself first); when the crawl runs
  // semantic analysis but the step is not set, the plain analysis runs.
  std::function<tl::expected<void, PageAnalysisError>(PageAnalysis&, std::string_view body, const HeaderMap&,
                                                      std::string_view crawl_session_id)>
      semantic_step;
};

// The body of the page's blocking task: runs the analysis and gives the analysed record
// back, or the analysis error (the record is then dropped). The crawl loop runs it in a
// job of the runtime's compute or blocking pool (crawler_state/analysis_admission.hpp).
tl::expected<PageAnalysis, PageAnalysisError> run_page_analysis_blocking(PageAnalysisJob job);

}  // namespace corvane::seo_analyzer::page
