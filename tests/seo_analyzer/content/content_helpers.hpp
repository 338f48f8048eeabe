#pragma once
// Shared pieces of the analyzer tests: documents and URLs from literals, expected
// issues as (key, parameters), and comparisons that print keys and messages.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/issue.hpp"
#include "support/analyzer_test_support.hpp"

namespace corvane::seo_analyzer::analyzers::testing {

struct Expected {
  std::string key;
  MessageParams params;
};

inline platform::HtmlDocument doc(std::string html) { return test::parse_page(std::move(html)); }
inline platform::Url url(std::string_view text) { return test::parsed_url(text); }
// Below tests/fixtures/.
inline std::string read_fixture(const std::string& relative) { return test::read_fixture(relative); }

// "key: message" per issue, one per line, for readable failures.
std::string describe(const std::vector<WarningOutput>& issues);
inline std::vector<std::string> keys_of(const std::vector<WarningOutput>& issues) { return test::keys_of(issues, ""); }

// The issues equal `expected` exactly, in order (key and filled-in message).
::testing::AssertionResult issues_equal(const std::vector<WarningOutput>& actual,
                                        const std::vector<Expected>& expected);
// Every expected issue occurs (key and message), in the given relative order.
::testing::AssertionResult issues_include(const std::vector<WarningOutput>& actual,
                                          const std::vector<Expected>& expected);
// No unwanted issue occurs: one without parameters stands for every issue of its key.
::testing::AssertionResult issues_exclude(const std::vector<WarningOutput>& actual,
                                          const std::vector<Expected>& unwanted);

}  // namespace corvane::seo_analyzer::analyzers::testing
