#pragma once
// Helpers shared by the internationalization, accessibility and CSS analyzer tests: pages
// from text or from tests/fixtures/tech3/, the page URL they are analysed under, a run of
// the page driver, and issue lookups that print the whole list when an expectation fails.
#include <string>
#include <string_view>
#include <vector>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/page/analyzer.hpp"

namespace corvane::seo_analyzer::tech3_test {

// "https://example.com/page".
const platform::Url& page_url();

platform::HtmlDocument parse_page(std::string html);
std::string read_fixture(std::string_view name);  // below tests/fixtures/tech3/

// The page driver over `html` with the analyzers built into the program.
page::PageAnalysis analysed(const std::string& html, AnalyzerSelection selection = new_analyzer_selection(0));

std::vector<std::string> keys_of(const std::vector<WarningOutput>& issues);
// Only the keys that start with `prefix`, in order.
std::vector<std::string> keys_with_prefix(const std::vector<WarningOutput>& issues, std::string_view prefix);
bool has_key(const std::vector<WarningOutput>& issues, std::string_view key);
bool has_issue(const std::vector<WarningOutput>& issues, std::string_view key, std::string_view message);
std::size_t count_key(const std::vector<WarningOutput>& issues, std::string_view key);
// One "key: message" line per issue, for failure output.
std::string describe(const std::vector<WarningOutput>& issues);

}  // namespace corvane::seo_analyzer::tech3_test
