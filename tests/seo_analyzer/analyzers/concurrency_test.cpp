// Page analyses run side by side on the blocking pool and share the analyzers'
// compiled selectors, patterns and tables; the first uses may race.
#include <thread>

#include <gtest/gtest.h>

#include "seo_analyzer/analyzers/analyzer_fixture_helpers.hpp"
#include "seo_analyzer/analyzers/javascript.hpp"
#include "seo_analyzer/analyzers/performance.hpp"
#include "seo_analyzer/analyzers/security.hpp"
#include "seo_analyzer/analyzers/structured_data.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

// Builds its own document and analyzers on each call, so threads running it share just what the
// analyzers keep behind the scenes. The parts are joined in a fixed order, which lets whole lists
// be compared.
std::vector<WarningOutput> analyze_all(const std::string& html) {
  const auto document = fixtures::parse_page(html);
  const auto url = fixtures::page_url("https://shop.example/lamp");
  std::vector<WarningOutput> all;
  StructuredDataAnalyzer structured = new_structured_data_analyzer();
  JavaScriptAnalyzer javascript = new_javascript_analyzer();
  PerformanceAnalyzer performance;
  SecurityAnalyzer security;
  for (auto&& part : {analyze_structured_data(structured, document), analyze_javascript(javascript, document, url),
                      analyze_performance(performance, document, url), analyze_security(security, document, url)}) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

TEST(Concurrency, SimultaneousFirstUsesAgreeWithOneThread) {
  const std::string html = fixtures::read_fixture("product_page.html");
  constexpr int kThreads = 8;
  // Sized up front so that each thread assigns to its own element and the vector does not grow
  // meanwhile.
  std::vector<std::vector<WarningOutput>> results(kThreads);
  {
    // Leaving this scope joins the threads, so the results are complete before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { results[i] = analyze_all(html); });
  }
  // The baseline is computed last; running it first would warm up the shared tables and hide a
  // race between first uses.
  const auto expected = analyze_all(html);
  EXPECT_FALSE(expected.empty());
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
