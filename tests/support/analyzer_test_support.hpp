#pragma once
// Pieces the analyzer and page tests share: documents from text, fixture files below
// tests/fixtures/, a run of one analyzer over a page, and issue lookups whose failure
// output lists every issue.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/issue.hpp"

namespace corvane::test {

using seo_analyzer::WarningOutput;

platform::HtmlDocument parse_page(std::string html);

// "https://example.com/page".
const platform::Url& page_url();
// `text` parsed as an absolute URL; a text that does not parse fails the test.
platform::Url parsed_url(std::string_view text);

// The bytes of tests/fixtures/<relative>; absent when the file cannot be opened.
std::optional<std::string> fixture_text(std::string_view relative);
// The same, failing the test ("missing fixture <path>") and giving "" when it is absent.
std::string read_fixture(std::string_view relative);

// The issue keys in order; `missing` stands for an issue without a key.
std::vector<std::string> keys_of(const std::vector<WarningOutput>& issues, std::string_view missing = "<no key>");
// Only the keys that start with `prefix`, in order.
std::vector<std::string> keys_with_prefix(const std::vector<WarningOutput>& issues, std::string_view prefix);
std::size_t count_key(const std::vector<WarningOutput>& issues, std::string_view key);
bool has_key(const std::vector<WarningOutput>& issues, std::string_view key);
bool has_issue(const std::vector<WarningOutput>& issues, std::string_view key, std::string_view message);
// One "key: message" line per issue, for failure output.
std::string describe(const std::vector<WarningOutput>& issues);

// `analyzer.analyze(document, page_url())` over `html`; an error fails the test and
// gives no issues.
template <class Analyzer>
std::vector<WarningOutput> analyze_page_with(Analyzer& analyzer, const std::string& html) {
  const auto document = parse_page(html);
  auto result = analyzer.analyze(document, page_url());
  EXPECT_TRUE(result.has_value());
  return result ? *result : std::vector<WarningOutput>{};
}

}  // namespace corvane::test
