#pragma once
// Helpers shared by the internationalization, accessibility and CSS analyzer tests: pages
// from text or from tests/fixtures/tech3/, the page URL they are analysed under, a run of
// the page driver, and issue lookups that print the whole list when an expectation fails
// (most from tests/support).
#include <string>
#include <string_view>
#include <vector>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/page/analyzer.hpp"
#include "support/analyzer_test_support.hpp"

namespace corvane::seo_analyzer::tech3_test {

using test::count_key;
using test::describe;
using test::has_issue;
using test::has_key;
using test::keys_of;
using test::keys_with_prefix;
using test::page_url;
using test::parse_page;

std::string read_fixture(std::string_view name);  // below tests/fixtures/tech3/

// The page driver over `html` with the analyzers built into the program.
page::PageAnalysis analysed(const std::string& html, AnalyzerSelection selection = new_analyzer_selection(0));

}  // namespace corvane::seo_analyzer::tech3_test
