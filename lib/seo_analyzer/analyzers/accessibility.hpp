#pragma once
// The accessibility analyzer: six fixed checks of one parsed HTML page (images without alt,
// links and buttons without a name, inputs without a label, the html element's lang, the
// html element itself, skipped heading levels), each failing element one violation that
// keeps its markup. Not a registered analyzer: the page driver runs it on every HTML page
// and derives the page's accessibility section. Its texts are fixed English, no catalogue.
#include <string>
#include <string_view>
#include <vector>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/analyzers/analyzer.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/page_sections.hpp"

namespace corvane::seo_analyzer::analyzers {

struct AccessibilityAnalyzer {
  std::vector<AccessibilityViolation> violations;  // in check order, repeats kept
};

// Appends one violation holding copies of the four texts; link and location absent.
void new_accessibility_violation(std::vector<AccessibilityViolation>& violations, std::string_view key,
                                 std::string_view guideline, std::string_view message, std::string_view element);

// Runs the checks, appending to analyzer.violations, and returns one warning per violation
// of the whole list (message and key of the violation, no link, medium). Never fails.
std::vector<WarningOutput> analyze_accessibility(AccessibilityAnalyzer& analyzer,
                                                 const platform::HtmlDocument& document);

// The driver's accessibility step: the checks over `document` appended to `violations`.
AnalyzerResult run_accessibility_step(std::vector<AccessibilityViolation>& violations,
                                      const platform::HtmlDocument& document, const platform::Url& page_url);

// The selector text `label[for="<id>"]` with the id written as a CSS string, so the
// compiled selector compares `for` with the id exactly whatever characters it holds.
std::string label_for_selector(std::string_view id);

}  // namespace corvane::seo_analyzer::analyzers
