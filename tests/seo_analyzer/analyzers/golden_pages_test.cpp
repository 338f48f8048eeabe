// Two representative pages run through the four analyzers: the page sections they
// fill and every issue they raise, as golden files.
#include <gtest/gtest.h>

#include "platform/json_writer.hpp"
#include "seo_analyzer/analyzers/analyzer_fixture_helpers.hpp"
#include "seo_analyzer/analyzers/javascript.hpp"
#include "seo_analyzer/analyzers/performance.hpp"
#include "seo_analyzer/analyzers/security.hpp"
#include "seo_analyzer/analyzers/structured_data.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

// Works for a section type that has a write_json overload. The closing line feed is part of the
// golden file and of the comparison.
template <class Section>
std::string pretty(const Section& section) {
  platform::JsonWriter out(platform::JsonLayout::pretty);
  write_json(out, section);
  return out.take() + "\n";
}

void append_issues(std::string& text, std::string_view analyzer, const std::vector<WarningOutput>& issues) {
  text += "# " + std::string(analyzer) + "\n";
  for (const auto& issue : issues) {
    text += issue.key.value_or("<none>") + " [" + std::string(severity_name(issue.severity)) + "] " + issue.message + "\n";
  }
}

TEST(GoldenPages, SectionsAndIssues) {
  struct Page {
    std::string_view name;
    std::string_view url;
  };
  constexpr Page kPages[] = {
      {"product_page", "https://shop.example/lamp"},
      {"article_page", "https://blog.shop.example/office-lighting"},
  };
  // Each page reads <name>.html and is checked against three golden files: two JSON sections and
  // one issue list.
  for (const auto& page : kPages) {
    SCOPED_TRACE(std::string(page.name));
    const auto document = fixtures::parse_page(fixtures::read_fixture(std::string(page.name) + ".html"));
    const auto url = fixtures::page_url(page.url);
    std::string issues;

    // The analyzer is filled by the analysis and read by the collect call afterwards, so that
    // order matters. A new one per page keeps findings of the first page out of the second.
    StructuredDataAnalyzer structured = new_structured_data_analyzer();
    append_issues(issues, "structured data", analyze_structured_data(structured, document));
    fixtures::expect_golden(std::string(page.name) + ".structured_data_analysis.json",
                            pretty(collect_structured_data_output(structured)));

    JavaScriptAnalyzer javascript = new_javascript_analyzer();
    append_issues(issues, "javascript", analyze_javascript(javascript, document, url));
    fixtures::expect_golden(std::string(page.name) + ".javascript_analysis.json",
                            pretty(finish_javascript_analysis(javascript)));

    // These two analyzers contribute issues but no section file.
    PerformanceAnalyzer performance;
    append_issues(issues, "performance", analyze_performance(performance, document, url));
    SecurityAnalyzer security;
    append_issues(issues, "security", analyze_security(security, document, url));
    // Compared last, once the four analyzers have added their blocks; changing the order of the
    // calls above changes this file.
    fixtures::expect_golden(std::string(page.name) + ".issues.txt", issues);
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
