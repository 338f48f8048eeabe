#pragma once
// The web-vitals analyzer's record: what one run over a page gathers (metrics, resource
// records, layout-shift findings), read afterwards for the page's web-vitals summary.
// One record per run; nothing carries over between pages.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/page_sections.hpp"

namespace corvane::seo_analyzer::analyzers {

// One script, stylesheet, image or font as the analyzer saw it.
struct WebVitalsResource {
  std::string resource_type;  // "script", "stylesheet", "image", "font"
  std::vector<WarningOutput> issues;
  std::uint64_t estimated_size = 0;  // bytes, an estimate for the page-size budget
};

struct LayoutShiftFinding {
  std::string label;
  std::string element;
  std::string cause;
  std::vector<WarningOutput> issues;
  double shift = 0.0;
};

struct WebVitalsAnalyzer {
  std::vector<WebVitalsMetric> metrics;
  std::vector<WebVitalsResource> resources;
  std::vector<LayoutShiftFinding> layout_shift_findings;
  std::optional<std::string> page_url_text;
  bool check_resources = true;
  bool check_cls = true;
  bool check_fcp_tti_tbt = true;
};

// Empty lists, no page URL text, the three switches on: the record of both the driver's
// own run and the registered analyzer.
WebVitalsAnalyzer new_web_vitals_analyzer();

}  // namespace corvane::seo_analyzer::analyzers
