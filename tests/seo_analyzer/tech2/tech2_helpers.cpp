#include "tech2_helpers.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace corvane::seo_analyzer::tech2_test {

const platform::Url& page_url() {
  static const platform::Url url = *platform::Url::parse("https://example.com/page");
  return url;
}

platform::HtmlDocument parse_page(std::string html) { return platform::HtmlDocument::parse(std::move(html)); }

platform::HtmlDocument page_of(std::string_view head, std::string_view body) {
  std::string html = "<!DOCTYPE html><html><head>";
  html += head;
  html += "</head><body>";
  html += body;
  html += "</body></html>";
  return parse_page(std::move(html));
}

std::string read_fixture(std::string_view name) {
  std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/tech2/" + std::string(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> keys_of(const std::vector<WarningOutput>& issues) {
  std::vector<std::string> keys;
  for (const auto& issue : issues) keys.push_back(issue.key.value_or("<no key>"));
  return keys;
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

}  // namespace corvane::seo_analyzer::tech2_test
