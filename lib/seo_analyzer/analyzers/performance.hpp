#pragma once
// Performance analyzer: loading problems visible in the markup of one HTML page:
// render-blocking scripts and stylesheets, missing preload and preconnect hints,
// images without lazy loading, responsive sources or dimensions, font loading, cache
// busting and resource formats. Fetches nothing, resolves nothing, never fails; all
// issues are in the `perf` category. One instance serves one page.
#include <string>
#include <string_view>
#include <vector>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/analyzers/analyzer.hpp"
#include "seo_analyzer/issue.hpp"

namespace corvane::seo_analyzer::analyzers {

// One script, stylesheet, image or font of the page.
struct PerfResource {
  std::string url;      // unescape_quoted of src, else href, else ""; unresolved
  std::string kind;     // "js", "css", "img" or "font"
  std::string loading;  // the loading attribute; "eager" when absent
  bool is_async = false;
  bool is_defer = false;
  bool is_critical = false;  // url names a heavy library (kHeavyLibraries)
};

PerfResource new_perf_resource(const platform::ElementRef& element, std::string_view kind);

// True when some descendant of the element's parent is a link[rel='preload'] whose
// href equals `url` exactly; false for an element without a parent element.
bool has_preload_link(const platform::ElementRef& element, std::string_view url);

// The registered analyzer (kind 10, HTML pages); never returns an error.
class PerformanceAnalyzer : public Analyzer {
 public:
  AnalyzerResult analyze(const platform::HtmlDocument& document, const platform::Url& page_url) override;

  std::vector<PerfResource> resources;  // in collection order: scripts, stylesheets, images, fonts
  bool check_resource_hints = true;
  bool check_caching = true;
  bool check_compression = true;
  bool check_critical_path = true;
};

// Issues in the order raised by the eight steps; the page URL only tells which resource
// hosts are the page's own origin (no preconnect needed). Appends to
// analyzer.resources.
std::vector<WarningOutput> analyze_performance(PerformanceAnalyzer& analyzer, const platform::HtmlDocument& document,
                                               const platform::Url& page_url);

}  // namespace corvane::seo_analyzer::analyzers
