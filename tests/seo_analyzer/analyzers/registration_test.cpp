// The four analyzers as the page analysis finds them: two registered rows and two
// steps of the driver.
#include <gtest/gtest.h>

#include "seo_analyzer/analyzers/analyzer_fixture_helpers.hpp"
#include "seo_analyzer/analyzers/performance.hpp"
#include "seo_analyzer/analyzers/registry.hpp"
#include "seo_analyzer/analyzers/security.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

// Builds the list from the built-in factories and picks out two rows by id, checking both the
// concrete type and that the analyzer works through the common interface.
TEST(Registration, PerformanceAndSecurityRowsBuildFreshAnalyzers) {
  const auto list = build_analyzer_list(new_analyzer_selection(0), false, false, {"https://shop.example/", "ua"},
                                        builtin_analyzer_factories());
  const auto document = fixtures::parse_page("<html><head><script src=\"/a.js\"></script></head></html>");
  const auto url = fixtures::page_url("https://shop.example/");
  // Counts the matching rows. Without it the loop would pass when neither analyzer was registered,
  // and a row registered twice would go unnoticed.
  int seen = 0;
  for (const auto& entry : list) {
    if (entry.id == AnalyzerId::performance) {
      ++seen;
      EXPECT_NE(dynamic_cast<PerformanceAnalyzer*>(entry.analyzer.get()), nullptr);
      const auto issues = entry.analyzer->analyze(document, url);
      ASSERT_TRUE(issues.has_value());
      // Proves that the row reaches the real performance checks: the script in head has neither
      // async nor defer.
      EXPECT_EQ(fixtures::count_key(*issues, "perf.script_blocking"), 1u);
    } else if (entry.id == AnalyzerId::security) {
      ++seen;
      auto* security = dynamic_cast<SecurityAnalyzer*>(entry.analyzer.get());
      // Fatal on purpose, since the next line dereferences the pointer.
      ASSERT_NE(security, nullptr);
      // No page URL yet, so the analyzer has not been used on an earlier page.
      EXPECT_FALSE(security->page_url.has_value());
      EXPECT_TRUE(entry.analyzer->analyze(document, url).has_value());
    }
  }
  EXPECT_EQ(seen, 2);
  // XML pages get neither.
  for (const auto& entry : build_analyzer_list(new_analyzer_selection(0), true, false, {"https://shop.example/", "ua"},
                                               builtin_analyzer_factories())) {
    EXPECT_NE(entry.id, AnalyzerId::performance);
    EXPECT_NE(entry.id, AnalyzerId::security);
  }
}

// These two run as driver steps rather than as rows of the analyzer list. The structured data step
// returns its section with its issues, while the JavaScript step works on an analyzer supplied by
// the caller.
TEST(Registration, StructuredDataAndJavaScriptSteps) {
  const PageSteps& steps = builtin_page_steps();
  ASSERT_TRUE(steps.structured_data);
  ASSERT_TRUE(steps.javascript);
  // The Person item has no name, which gives the one missing property. The script's host differs
  // from the page's, which makes it third-party.
  const auto document = fixtures::parse_page(
      "<script type=\"application/ld+json\">{\"@type\":\"Person\"}</script><script src=\"https://cdn.other.example/a.js\" "
      "async></script>");
  const auto url = fixtures::page_url("https://shop.example/");
  const auto structured = steps.structured_data(document, url);
  ASSERT_TRUE(structured.has_value());
  ASSERT_TRUE(structured->section.has_value());
  EXPECT_EQ(structured->section->json_ld_items.size(), 1u);
  EXPECT_EQ(fixtures::count_key(structured->issues, "structured_data.missing_required_property"), 1u);
  // Has to outlive the step: the domains collected during the call are read from this same object
  // by finish_javascript_analysis.
  JavaScriptAnalyzer js = new_javascript_analyzer();
  const auto issues = steps.javascript(js, document, url);
  ASSERT_TRUE(issues.has_value());
  EXPECT_EQ(fixtures::count_key(*issues, "js.third_party_script_loaded"), 1u);
  EXPECT_EQ(finish_javascript_analysis(js).third_party_domains, std::set<std::string>{"cdn.other.example"});
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
