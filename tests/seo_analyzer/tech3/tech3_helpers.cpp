#include "tech3_helpers.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "support/offline_probes.hpp"

namespace corvane::seo_analyzer::tech3_test {

const platform::Url& page_url() {
  static const platform::Url url = *platform::Url::parse("https://example.com/page");
  return url;
}

platform::HtmlDocument parse_page(std::string html) { return platform::HtmlDocument::parse(std::move(html)); }

std::string read_fixture(std::string_view name) {
  const std::string path = std::string(CORVANE_FIXTURES_DIR) + "/tech3/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

page::PageAnalysis analysed(const std::string& html, AnalyzerSelection selection) {
  auto settings = std::make_shared<AnalysisSettings>();
  settings->analyzer_selection = std::move(selection);
  test::keep_probes_offline(*settings);
  auto page = page::new_page_analysis("https://example.com/page", "https://example.com", true, true, "utf-8", settings);
  EXPECT_TRUE(page.has_value());
  EXPECT_TRUE(page::analyze_page(*page, html, page::HeaderMap{}).has_value());
  return std::move(*page);
}

std::vector<std::string> keys_of(const std::vector<WarningOutput>& issues) {
  std::vector<std::string> keys;
  for (const auto& issue : issues) keys.push_back(issue.key.value_or("<no key>"));
  return keys;
}

std::vector<std::string> keys_with_prefix(const std::vector<WarningOutput>& issues, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& key : keys_of(issues))
    if (key.rfind(prefix, 0) == 0) out.push_back(key);
  return out;
}

bool has_key(const std::vector<WarningOutput>& issues, std::string_view key) { return count_key(issues, key) > 0; }

bool has_issue(const std::vector<WarningOutput>& issues, std::string_view key, std::string_view message) {
  return std::any_of(issues.begin(), issues.end(),
                     [&](const WarningOutput& w) { return w.key == key && w.message == message; });
}

std::size_t count_key(const std::vector<WarningOutput>& issues, std::string_view key) {
  return static_cast<std::size_t>(
      std::count_if(issues.begin(), issues.end(), [&](const WarningOutput& w) { return w.key == key; }));
}

std::string describe(const std::vector<WarningOutput>& issues) {
  std::string out;
  for (const auto& issue : issues) out += issue.key.value_or("<no key>") + ": " + issue.message + "\n";
  return out.empty() ? "(no issues)\n" : out;
}

}  // namespace corvane::seo_analyzer::tech3_test
