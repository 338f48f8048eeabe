#pragma once
// Helpers shared by the web-vitals and mobile analyzer tests: pages from text or from
// tests/fixtures/tech2/, the page URL they are analysed under, and issue lookups that
// print the whole list when an expectation fails.
#include <string>
#include <string_view>
#include <vector>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/issue.hpp"

namespace corvane::seo_analyzer::tech2_test {

// "https://example.com/page".
const platform::Url& page_url();

platform::HtmlDocument parse_page(std::string html);
// A whole document: <!DOCTYPE html><html><head>HEAD</head><body>BODY</body></html>.
platform::HtmlDocument page_of(std::string_view head, std::string_view body);
std::string read_fixture(std::string_view name);  // below tests/fixtures/tech2/

std::vector<std::string> keys_of(const std::vector<WarningOutput>& issues);
bool has_key(const std::vector<WarningOutput>& issues, std::string_view key);
bool has_issue(const std::vector<WarningOutput>& issues, std::string_view key, std::string_view message);
std::size_t count_key(const std::vector<WarningOutput>& issues, std::string_view key);
// One "key: message" line per issue, for failure output.
std::string describe(const std::vector<WarningOutput>& issues);

}  // namespace corvane::seo_analyzer::tech2_test
