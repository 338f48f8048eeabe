#pragma once
// The web-vitals analyzer: estimates the six Core Web Vitals of a page from its markup
// alone (nothing is fetched or timed) and checks its scripts, stylesheets, images and
// preloaded fonts against per-kind byte budgets and loading attributes. Its record holds
// what one run gathers (metrics, resource records), read afterwards for the page's
// web-vitals summary. One record per run; nothing carries over between pages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/analyzers/analyzer.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/page_sections.hpp"

namespace corvane::seo_analyzer::analyzers {

// One script, stylesheet, image or font as the analyzer saw it.
struct WebVitalsResource {
  std::string resource_type;  // "script", "stylesheet", "image", "font"
  std::vector<WarningOutput> issues;
  std::uint64_t estimated_size = 0;  // bytes, an estimate for the page-size budget
};

// No check of this analyzer produces one; the list stays empty (the summary still reads it).
struct LayoutShiftFinding {
  std::string label;
  std::string element;
  std::string cause;
  std::vector<WarningOutput> issues;
  double shift = 0.0;
};

struct WebVitalsAnalyzer {
  std::vector<WebVitalsMetric> metrics;  // in the order the metric steps finish
  // The Time to Interactive step's script records first, then the resource pass's.
  std::vector<WebVitalsResource> resources;
  std::vector<LayoutShiftFinding> layout_shift_findings;
  std::optional<std::string> page_url_text;  // set at the start of analyze_web_vitals
  bool check_resources = true;               // resource pass and total page size
  bool check_cls = true;                     // Cumulative Layout Shift step
  bool check_fcp_tti_tbt = true;             // First Contentful Paint, Time to Interactive, Total Blocking Time
};

// Empty lists, no page URL text, the three switches on: the record of both the driver's
// own run and the registered analyzer.
WebVitalsAnalyzer new_web_vitals_analyzer();

// The metric pass, then the resource pass and the total page size check. Appends to the
// record's lists and returns every issue in order. Never fails (the result is always ok;
// the signature is the driver's hook).
AnalyzerResult analyze_web_vitals(WebVitalsAnalyzer& analyzer, const platform::HtmlDocument& document,
                                  const platform::Url& page_url);

// The six metric steps (five when the page has no Largest Contentful Paint candidate):
// appends one WebVitalsMetric per step and returns the issues of all steps.
std::vector<WarningOutput> check_lcp_and_blocking(WebVitalsAnalyzer& analyzer,
                                                  const platform::HtmlDocument& document);

// A record for `element` of `kind`: the URL is src, else href, else empty, unescaped; the
// estimate is ten bytes per byte of that URL text.
WebVitalsResource new_web_vitals_resource(const platform::ElementRef& element, std::string_view kind);

// True for an absolute "http://" or "https://" URL (exact lower-case scheme bytes) whose
// host differs from the page's; relative URLs and other schemes are never external; a
// missing or unparsable page URL, or an unparsable `url`, count as external.
bool is_external_url(const WebVitalsAnalyzer& analyzer, std::string_view url);

// True when a link[rel='preload'] anywhere in `document` (the head, as a rule) has an href
// equal to the element's src (else href, else empty) as written.
bool has_preload_hint(const platform::HtmlDocument& document, const platform::ElementRef& element);

// The loops of an inline script: "for" or "while" standing as a word (not a property
// after ".") with "(" after it and optional white space, outside comments and string
// and template literals. "format", "before" or "/* for the page */" are no loops.
struct ScriptLoops {
  bool for_loop = false;
  bool while_loop = false;
};
ScriptLoops find_script_loops(std::string_view script);

// Budgets in bytes by kind: "total_page", "image", "script", "stylesheet", "font".
const std::unordered_map<std::string_view, std::uint64_t>& web_vitals_budgets();
// The twelve good/poor thresholds ("LCP_GOOD" ... "TBT_POOR").
const std::unordered_map<std::string_view, double>& web_vitals_thresholds();
// The seven texts that mark a URL or CSS text as first-screen content.
const std::vector<std::string_view>& above_the_fold_hints();
bool contains_above_the_fold_hint(std::string_view text);

// The registered analyzer of kind 17: a fresh record per page, analysed once.
class WebVitalsPageAnalyzer final : public Analyzer {
 public:
  AnalyzerResult analyze(const platform::HtmlDocument& document, const platform::Url& page_url) override;
  const WebVitalsAnalyzer& record() const { return record_; }
  // A run of analyze_web_vitals over `document` with a fresh record, which the page's
  // analysis made already for the page's summary: the next analyze of that document and
  // URL takes its record and issues instead of running again. `document` must outlive it.
  void take_run(const platform::HtmlDocument& document, WebVitalsAnalyzer record, std::vector<WarningOutput> issues);

 private:
  WebVitalsAnalyzer record_ = new_web_vitals_analyzer();
  const platform::HtmlDocument* run_document_ = nullptr;
  std::optional<WebVitalsAnalyzer> run_record_;
  std::vector<WarningOutput> run_issues_;
};

}  // namespace corvane::seo_analyzer::analyzers
