#include "content_helpers.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace corvane::seo_analyzer::analyzers::testing {

platform::HtmlDocument doc(std::string html) { return platform::HtmlDocument::parse(std::move(html)); }

platform::Url url(std::string_view text) {
  auto u = platform::Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

std::string read_fixture(const std::string& relative) {
  std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string describe(const std::vector<WarningOutput>& issues) {
  std::string out;
  for (const auto& w : issues) out += "  " + w.key.value_or("(no key)") + ": " + w.message + "\n";
  return out.empty() ? "  (none)\n" : out;
}

std::vector<std::string> keys_of(const std::vector<WarningOutput>& issues) {
  std::vector<std::string> out;
  for (const auto& w : issues) out.push_back(w.key.value_or(""));
  return out;
}

namespace {

bool same(const WarningOutput& w, const WarningOutput& e) { return w.key == e.key && w.message == e.message; }

std::vector<WarningOutput> build(const std::vector<Expected>& expected) {
  std::vector<WarningOutput> out;
  for (const auto& e : expected) out.push_back(new_issue_with_params(e.key, e.params));
  return out;
}

}  // namespace

::testing::AssertionResult issues_equal(const std::vector<WarningOutput>& actual,
                                        const std::vector<Expected>& expected) {
  const auto want = build(expected);
  const bool ok = actual.size() == want.size() && std::equal(actual.begin(), actual.end(), want.begin(), same);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got:\n" << describe(actual) << "want:\n" << describe(want);
}

::testing::AssertionResult issues_include(const std::vector<WarningOutput>& actual,
                                          const std::vector<Expected>& expected) {
  const auto want = build(expected);
  auto from = actual.begin();
  for (const auto& w : want) {
    const auto it = std::find_if(from, actual.end(), [&](const WarningOutput& a) { return same(a, w); });
    if (it == actual.end()) {
      return ::testing::AssertionFailure() << "missing (or out of order) " << *w.key << ": " << w.message
                                           << "\ngot:\n" << describe(actual);
    }
    from = it + 1;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult issues_exclude(const std::vector<WarningOutput>& actual,
                                          const std::vector<Expected>& unwanted) {
  for (const auto& u : unwanted) {
    const WarningOutput w = new_issue_with_params(u.key, u.params);
    for (const auto& a : actual) {
      if (a.key == w.key && (u.params.empty() || a.message == w.message)) {
        return ::testing::AssertionFailure() << "unexpected " << *a.key << ": " << a.message << "\ngot:\n"
                                             << describe(actual);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace corvane::seo_analyzer::analyzers::testing
