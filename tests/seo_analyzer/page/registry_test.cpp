// Analyzer registry: the fixed order, the kind and page conditions, and the selection.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_test_support.hpp"
#include "seo_analyzer/analyzers/registry.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Owns copies of what the factory was given, so a test can read them after the build context is
// gone.
struct Recorded {
  std::string page_url, user_agent;
};

// Stands in for a real analyzer: it returns an empty result and exposes the build context it was
// made with.
class FakeAnalyzer : public Analyzer {
 public:
  explicit FakeAnalyzer(Recorded r) : recorded(std::move(r)) {}
  AnalyzerResult analyze(const platform::HtmlDocument&, const platform::Url&) override { return {}; }
  Recorded recorded;
};

// Sets a fake factory for each registry row by walking the table itself, so a list built from it
// shows the registry's own choices and not gaps among the factories.
AnalyzerFactories all_fakes() {
  AnalyzerFactories f;
  for (const auto& row : registry_rows())
    f.set(row.id, [](const AnalyzerBuildContext& c) {
      return std::make_unique<FakeAnalyzer>(Recorded{std::string(c.page_url), std::string(c.user_agent)});
    });
  return f;
}

// Turns a built list into analyzer names in the same order, so the tests can compare order and
// content in one step.
std::vector<std::string> names(const std::vector<RegisteredAnalyzer>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.emplace_back(analyzer_name(a.id));
  return out;
}

// Profile 5 enables nothing by itself, so the selection holds exactly the given kinds.
AnalyzerSelection custom(std::set<AnalyzerKind> kinds) {
  AnalyzerSelection s = new_analyzer_selection(5);
  s.enabled = std::move(kinds);
  return s;
}

// Pins the table's order, which is also the order in which analyzers are built.
TEST(AnalyzerRegistry, FixedOrderOfAllTenRows) {
  std::vector<std::string> rows;
  for (const auto& row : registry_rows()) rows.emplace_back(row.name);
  EXPECT_THAT(rows, ElementsAre("content", "external_links", "url", "internationalization", "ai_readiness",
                                "metadata", "mobile", "performance", "security", "web_vitals"));
  const AnalyzerBuildContext ctx{"https://example.com/", "ua"};
  // The full profile on an ordinary page with external links allowed builds each row, so the
  // result equals the table.
  EXPECT_EQ(names(build_analyzer_list(new_analyzer_selection(0), false, false, ctx, all_fakes())), rows);
}

// Combines a selection with the two page switches and checks which rows survive and in which
// order.
TEST(AnalyzerRegistry, PageConditionsAndKinds) {
  struct Case {
    const char* name;
    AnalyzerSelection selection;
    bool is_xml, disable_external;
    std::vector<std::string> expected;
  };
  // Several kinds can lead to one row, and the row is built once: 5, 6 and 7 give a single content
  // analyzer. For kinds 1 and 19 the result is url, then metadata, because the table lists url
  // earlier, whatever the kind numbers are.
  const Case cases[] = {
      {"xml_gets_links_and_url_only", new_analyzer_selection(0), true, false, {"external_links", "url"}},
      {"xml_without_external", new_analyzer_selection(0), true, true, {"url"}},
      {"external_switch_off_even_with_kind", custom({18}), false, true, {}},
      {"content_once_for_three_kinds", custom({5, 6, 7}), false, false, {"content"}},
      {"metadata_once_for_three_kinds", custom({1, 3, 4}), false, false, {"metadata"}},
      {"table_order_not_kind_order", custom({1, 19}), false, false, {"url", "metadata"}},
      {"empty_selection", custom({}), false, false, {}},
      {"disabled_kind_wins", [] {
         auto s = new_analyzer_selection(0);
         // The enabled set still holds the full profile. The kinds listed here switch off the
         // other nine rows, which shows that disabled overrides enabled.
         s.disabled = {17, 16, 20, 13, 14, 10, 18, 19, 1, 3, 4};
         return s;
       }(), false, false, {"content"}},
      {"critical_profile", new_analyzer_selection(1), false, false, {"metadata"}},
      {"quick_profile", new_analyzer_selection(4), false, false, {"content", "metadata"}},
  };
  const AnalyzerBuildContext ctx{"https://example.com/", "ua"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(build_analyzer_list(c.selection, c.is_xml, c.disable_external, ctx, all_fakes())), c.expected);
  }
}

// Checks sample kinds that are on and off in each profile; a kind listed in neither column is not
// tested.
TEST(AnalyzerRegistry, SelectionByProfile) {
  struct Case {
    const char* name;
    std::uint8_t profile;
    std::vector<AnalyzerKind> on, off;
  };
  // Profiles are not simple steps up from one another: critical includes kind 2, while quick
  // leaves it off. An unknown number such as 255 does not fall back to the full profile, since
  // kind 0 stays off.
  const Case cases[] = {
      {"full", 0, {0, 12, 20}, {}},
      {"critical", 1, {0, 2}, {3, 20}},
      {"core", 2, {6}, {7}},
      {"standard", 3, {9}, {10}},
      {"quick", 4, {0, 1, 3, 4, 6, 7, 8}, {2, 5, 9, 20}},
      {"custom_empty", 5, {}, {0, 20}},
      {"unknown_profile", 255, {}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AnalyzerSelection s = new_analyzer_selection(c.profile);
    for (auto k : c.on) EXPECT_TRUE(is_analyzer_enabled(s, k)) << int(k);
    for (auto k : c.off) EXPECT_FALSE(is_analyzer_enabled(s, k)) << int(k);
  }
  // Kind 9 alone is enough to turn link analysis on, while kinds 1 and 3 are not.
  EXPECT_TRUE(is_link_analysis_enabled(custom({9})));
  EXPECT_FALSE(is_link_analysis_enabled(custom({1, 3})));
}

TEST(AnalyzerRegistry, RegisterUsesCrawlUserAgentAndReplacesTheList) {
  auto settings = page::testing::settings_with_profile(0);
  settings->user_agent = "MyCrawler/2";
  page::PageAnalysis page = page::testing::make_page("https://example.com/p", "https://example.com", settings);
  const AnalyzerFactories fakes = all_fakes();
  page::register_analyzers(page, fakes);
  page::register_analyzers(page, fakes);
  // ASSERT because the following lines read entry 1, which must exist.
  ASSERT_EQ(page.analyzers.size(), 10u) << "a second call rebuilds, never doubles";
  // Position 1 is external_links in the fixed order. Casting to a reference throws if the entry is
  // not the fake, so the test fails instead of reading a wrong object.
  const auto& external = dynamic_cast<const FakeAnalyzer&>(*page.analyzers[1].analyzer);
  EXPECT_EQ(page.analyzers[1].id, AnalyzerId::external_links);
  EXPECT_EQ(external.recorded.user_agent, "MyCrawler/2");
  EXPECT_EQ(external.recorded.page_url, "https://example.com/p");

  AnalyzerFactories partial;  // rows whose analyzer is not built in are skipped
  // by_row is indexed by the numeric value of the id, so the fake factory can be reused for a
  // single row.
  partial.set(AnalyzerId::security, fakes.by_row[static_cast<std::size_t>(AnalyzerId::security)]);
  page::register_analyzers(page, partial);
  // The ten earlier entries are gone and only the one row with a factory remains.
  EXPECT_EQ(names(page.analyzers), std::vector<std::string>{"security"});
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
