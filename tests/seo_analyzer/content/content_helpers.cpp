/*
 * Compares the issues an analyzer reported with expected ones given as keys and parameters. Each
 * expectation is first turned into a full issue by new_issue_with_params, so tests need not repeat
 * message wording. The three comparisons differ in how strict they are about extra issues and
 * order, and on failure they print the reported list through describe.
 */
#include "content_helpers.hpp"

#include <algorithm>

namespace corvane::seo_analyzer::analyzers::testing {

std::string describe(const std::vector<WarningOutput>& issues) {
  std::string out;
  for (const auto& w : issues) out += "  " + w.key.value_or("(no key)") + ": " + w.message + "\n";
  // An empty list prints a visible marker, so a failure message never shows a bare heading.
  return out.empty() ? "  (none)\n" : out;
}

namespace {

// Key and message alone decide equality; a difference in anything else goes unnoticed.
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
  // The size test must come first: std::equal takes its length from `actual` and would read past
  // the end of a shorter `want`.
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
    // Searching resumes after the match, so one reported issue cannot satisfy two expectations:
    // the same issue expected twice must occur twice.
    from = it + 1;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult issues_exclude(const std::vector<WarningOutput>& actual,
                                          const std::vector<Expected>& unwanted) {
  for (const auto& u : unwanted) {
    const WarningOutput w = new_issue_with_params(u.key, u.params);
    for (const auto& a : actual) {
      // With parameters given, an issue of the same key but another message is accepted.
      if (a.key == w.key && (u.params.empty() || a.message == w.message)) {
        return ::testing::AssertionFailure() << "unexpected " << *a.key << ": " << a.message << "\ngot:\n"
                                             << describe(actual);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace corvane::seo_analyzer::analyzers::testing
