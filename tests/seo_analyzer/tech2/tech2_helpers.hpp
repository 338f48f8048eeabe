#pragma once
// Helpers shared by the web-vitals and mobile analyzer tests: pages from text or from
// tests/fixtures/tech2/, the page URL they are analysed under, and issue lookups that
// print the whole list when an expectation fails (most from tests/support).
#include <string>
#include <string_view>
#include <vector>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/issue.hpp"
#include "support/analyzer_test_support.hpp"

namespace corvane::seo_analyzer::tech2_test {

using test::count_key;
using test::describe;
using test::has_issue;
using test::has_key;
using test::keys_of;
using test::keys_with_prefix;
using test::page_url;
using test::parse_page;

// A whole document: <!DOCTYPE html><html><head>HEAD</head><body>BODY</body></html>.
platform::HtmlDocument page_of(std::string_view head, std::string_view body);
std::string read_fixture(std::string_view name);  // below tests/fixtures/tech2/; "" when missing

}  // namespace corvane::seo_analyzer::tech2_test
