/*
 * Runs the page driver over given HTML with the probes kept offline, and reads fixtures through
 * the shared reader with "tech3/" put in front of the name.
 */
#include "tech3_helpers.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "support/offline_probes.hpp"

namespace corvane::seo_analyzer::tech3_test {

std::string read_fixture(std::string_view name) { return test::read_fixture("tech3/" + std::string(name)); }

page::PageAnalysis analysed(const std::string& html, AnalyzerSelection selection) {
  auto settings = std::make_shared<AnalysisSettings>();
  settings->analyzer_selection = std::move(selection);
  // Done before the page takes the settings, so the analysis starts with them in place.
  test::keep_probes_offline(*settings);
  auto page = page::new_page_analysis("https://example.com/page", "https://example.com", true, true, "utf-8", settings);
  EXPECT_TRUE(page.has_value());
  EXPECT_TRUE(page::analyze_page(*page, html, page::HeaderMap{}).has_value());
  return std::move(*page);
}

}  // namespace corvane::seo_analyzer::tech3_test
