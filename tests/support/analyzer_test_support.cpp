/*
 * Turns text and fixture files into inputs for analyzer tests and searches the issues that come
 * back. The lookups build on each other: has_key asks count_key, and keys_with_prefix filters what
 * keys_of returns. A missing fixture is a non-fatal expectation, so the test goes on with empty
 * text.
 */
#include "support/analyzer_test_support.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace corvane::test {

platform::HtmlDocument parse_page(std::string html) { return platform::HtmlDocument::parse(std::move(html)); }

const platform::Url& page_url() {
  // Parsed on the first call and kept until the program ends, so callers may hold the reference.
  static const platform::Url url = *platform::Url::parse("https://example.com/page");
  return url;
}

platform::Url parsed_url(std::string_view text) {
  auto url = platform::Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return *url;
}

namespace {
std::string fixture_path(std::string_view relative) {
  return std::string(CORVANE_FIXTURES_DIR) + "/" + std::string(relative);
}
}  // namespace

std::optional<std::string> fixture_text(std::string_view relative) {
  // Binary mode keeps line endings and other bytes as they are on disk.
  std::ifstream in(fixture_path(relative), std::ios::binary);
  if (!in.good()) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string read_fixture(std::string_view relative) {
  auto text = fixture_text(relative);
  EXPECT_TRUE(text.has_value()) << "missing fixture " << fixture_path(relative);
  return text.value_or("");
}

std::vector<std::string> keys_of(const std::vector<WarningOutput>& issues, std::string_view missing) {
  std::vector<std::string> keys;
  for (const auto& issue : issues) keys.push_back(issue.key.value_or(std::string(missing)));
  return keys;
}

std::vector<std::string> keys_with_prefix(const std::vector<WarningOutput>& issues, std::string_view prefix) {
  std::vector<std::string> out;
  // An issue without a key takes part as "<no key>", so an empty prefix keeps it in the result.
  for (const std::string& key : keys_of(issues))
    if (key.rfind(prefix, 0) == 0) out.push_back(key);
  return out;
}

std::size_t count_key(const std::vector<WarningOutput>& issues, std::string_view key) {
  // An absent key compares unequal to any text, even an empty one, so issues without a key are not
  // counted.
  return static_cast<std::size_t>(
      std::count_if(issues.begin(), issues.end(), [&](const WarningOutput& w) { return w.key == key; }));
}

bool has_key(const std::vector<WarningOutput>& issues, std::string_view key) { return count_key(issues, key) > 0; }

bool has_issue(const std::vector<WarningOutput>& issues, std::string_view key, std::string_view message) {
  // Key and message must match in full on the same issue; two issues that each match one half do
  // not count.
  return std::any_of(issues.begin(), issues.end(),
                     [&](const WarningOutput& w) { return w.key == key && w.message == message; });
}

std::string describe(const std::vector<WarningOutput>& issues) {
  std::string out;
  for (const auto& issue : issues) out += issue.key.value_or("<no key>") + ": " + issue.message + "\n";
  return out.empty() ? "(no issues)\n" : out;
}

}  // namespace corvane::test
