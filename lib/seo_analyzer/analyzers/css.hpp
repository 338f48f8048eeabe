#pragma once
// The CSS analyzer: how one parsed HTML page uses CSS (stylesheet links, style-element
// text, style attributes), read from the markup only (linked sheets are never fetched).
// Not a registered analyzer: the page driver runs it on every HTML page before the
// registered ones and stores its `CssAnalysis` as the page's css_analysis section.
#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/analyzers/analyzer.hpp"
#include "seo_analyzer/analyzers/registry.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/page_sections.hpp"

namespace corvane::seo_analyzer::analyzers {

// Each limit is the largest value that raises nothing.
struct CssAnalyzer {
  std::optional<CssAnalysis> analysis;  // set by analyze_css
  std::uint64_t max_inline_stylesheet_size = 500000;  // bytes of one style element's text
  std::uint64_t max_style_attrs = 10;
  std::uint64_t max_color_variations = 20;  // distinct colours in one style element
  bool check_accessibility = true;          // colour and font-size checks of style attributes
  bool check_performance = true;            // render-blocking and print stylesheet checks
};

// Resets and fills analyzer.analysis; returns the page's CSS issues in order (link
// records, style records with the style-attribute record, responsive design, accessibility,
// performance, duplicate selectors). Never fails.
std::vector<WarningOutput> analyze_css(CssAnalyzer& analyzer, const platform::HtmlDocument& document);

// The copy of an analysis that the page record keeps.
CssAnalysis finish_css_analysis(const CssAnalysis& analysis);

// The driver's CSS step: an analyzer built from the settings, run over `document`.
tl::expected<SectionRun<CssAnalysis>, AnalyzerError> run_css_step(const CssAnalyzerSettings& settings,
                                                                  const platform::HtmlDocument& document,
                                                                  const platform::Url& page_url);

}  // namespace corvane::seo_analyzer::analyzers
