#pragma once
// Helpers of the analyzer tests: parsing pages, listing issue keys, checking one
// issue key against its catalogue message, and golden files.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/issue.hpp"
#include "support/analyzer_test_support.hpp"

namespace corvane::seo_analyzer::analyzers::fixtures {

inline platform::HtmlDocument parse_page(std::string_view html) { return test::parse_page(std::string(html)); }
inline platform::Url page_url(std::string_view text) { return test::parsed_url(text); }

inline std::vector<std::string> keys_of(const std::vector<WarningOutput>& issues) {
  return test::keys_of(issues, "<none>");
}
using test::count_key;

// One issue key: a page that raises it with the given parameters (its message is the
// catalogue text with them filled in) and a near-miss page that must not raise it.
struct KeyCase {
  std::string_view name;
  std::string_view key;
  MessageParams params;
  std::string raising_html;
  std::string near_miss_html;
  std::string_view url = "https://shop.example/";
  std::string_view near_miss_url = {};  // same as `url` when empty
};

// Runs `analyze(html, url)` -> issues on both pages of each case.
template <class Analyze>
void check_key_cases(const std::vector<KeyCase>& cases, const Analyze& analyze) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto raised = analyze(c.raising_html, c.url);
    const std::string expected = new_issue_with_params(c.key, c.params).message;
    EXPECT_NE(expected, c.key) << "the catalogue has no text for " << c.key;
    bool found = false;
    for (const auto& issue : raised) {
      if (issue.key == c.key && issue.message == expected) found = true;
    }
    EXPECT_TRUE(found) << "expected " << c.key << ": " << expected
                       << "\nraised: " << ::testing::PrintToString(keys_of(raised));
    const auto near = analyze(c.near_miss_html, c.near_miss_url.empty() ? c.url : c.near_miss_url);
    EXPECT_EQ(count_key(near, c.key), 0u) << "near miss raised " << c.key;
  }
}

// Compares `text` with tests/fixtures/analyzers/<name>; with CORVANE_UPDATE_GOLDEN set
// in the environment the file is rewritten instead.
void expect_golden(std::string_view name, const std::string& text);
std::string read_fixture(std::string_view name);

}  // namespace corvane::seo_analyzer::analyzers::fixtures
