#pragma once
// Shared set-up of the page analysis tests: settings, records and parsed documents.
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/html.hpp"
#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/page/analyzer.hpp"
#include "support/analyzer_test_support.hpp"
#include "support/offline_probes.hpp"

namespace corvane::seo_analyzer::page::testing {

inline std::shared_ptr<AnalysisSettings> settings_with_profile(std::uint8_t profile = 0) {
  auto s = std::make_shared<AnalysisSettings>();
  s->analyzer_selection = new_analyzer_selection(profile);
  return s;
}

// The same with the network probes kept off the network, for runs of the built-in steps
// and analyzers.
inline std::shared_ptr<AnalysisSettings> offline_settings_with_profile(std::uint8_t profile = 0) {
  auto s = settings_with_profile(profile);
  test::keep_probes_offline(*s);
  return s;
}

inline PageAnalysis make_page(std::string url, std::string base = "https://example.com",
                              SharedAnalysisSettings settings = settings_with_profile()) {
  auto page = new_page_analysis(std::move(url), base, true, true, "utf-8", std::move(settings));
  EXPECT_TRUE(page.has_value());
  return std::move(*page);
}

inline platform::HtmlDocument parse(std::string html) { return test::parse_page(std::move(html)); }

// Below tests/fixtures/; "" when missing.
inline std::string read_fixture(const std::string& relative) { return test::fixture_text(relative).value_or(""); }

}  // namespace corvane::seo_analyzer::page::testing
