#include "seo_analyzer/analyzers/analyzer_fixture_helpers.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvane::seo_analyzer::analyzers::fixtures {

platform::HtmlDocument parse_page(std::string_view html) { return platform::HtmlDocument::parse(std::string(html)); }

platform::Url page_url(std::string_view text) {
  auto url = platform::Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return *url;
}

std::vector<std::string> keys_of(const std::vector<WarningOutput>& issues) {
  std::vector<std::string> keys;
  for (const auto& issue : issues) keys.push_back(issue.key.value_or("<none>"));
  return keys;
}

std::size_t count_key(const std::vector<WarningOutput>& issues, std::string_view key) {
  std::size_t n = 0;
  for (const auto& issue : issues) {
    if (issue.key == key) ++n;
  }
  return n;
}

namespace {
std::string fixture_path(std::string_view name) {
  return std::string(CORVANE_FIXTURES_DIR) + "/analyzers/" + std::string(name);
}
}  // namespace

std::string read_fixture(std::string_view name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << fixture_path(name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void expect_golden(std::string_view name, const std::string& text) {
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(fixture_path(name), std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(read_fixture(name), text) << "golden file " << name;
}

}  // namespace corvane::seo_analyzer::analyzers::fixtures
