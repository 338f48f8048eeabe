// The analyzers of this folder as the page registry builds them: which rows a full
// profile gives for HTML and XML pages, and the same issues through the Analyzer
// interface as from the records directly; the link step fills the link section.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content_helpers.hpp"
#include "seo_analyzer/analyzers/content.hpp"
#include "seo_analyzer/analyzers/links.hpp"
#include "seo_analyzer/analyzers/metadata.hpp"
#include "seo_analyzer/analyzers/registry.hpp"
#include "seo_analyzer/analyzers/url.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using testing::doc;
using testing::url;

// Compares ids alone, so a row counts as present whatever analyzer object it carries.
bool has(const std::vector<RegisteredAnalyzer>& list, AnalyzerId id) {
  return std::any_of(list.begin(), list.end(), [id](const RegisteredAnalyzer& r) { return r.id == id; });
}

TEST(RegisteredAnalyzers, RowsAndResults) {
  const AnalyzerBuildContext ctx{"https://example.com/a", "ua"};
  const auto full = new_analyzer_selection(0);
  // Stays non-const because its analyzers are run further down; the XML list is just asked which
  // rows it has.
  auto html_list = build_analyzer_list(full, false, false, ctx, builtin_analyzer_factories());
  EXPECT_TRUE(has(html_list, AnalyzerId::content));
  EXPECT_TRUE(has(html_list, AnalyzerId::url));
  EXPECT_TRUE(has(html_list, AnalyzerId::metadata));
  const auto xml_list = build_analyzer_list(full, true, false, ctx, builtin_analyzer_factories());
  EXPECT_TRUE(has(xml_list, AnalyzerId::url));
  EXPECT_FALSE(has(xml_list, AnalyzerId::content));
  EXPECT_FALSE(has(xml_list, AnalyzerId::metadata));

  auto page = doc(testing::read_fixture("content/article.html"));
  const auto page_url = url("https://shop.example.com/notes/field-notes");
  // Rows without a case fall to the default and are skipped, so an analyzer added to the registry
  // is not compared here until it gets a case of its own.
  for (auto& entry : html_list) {
    std::vector<WarningOutput> direct;
    switch (entry.id) {
      case AnalyzerId::content: {
        // Built from the defaults, so the comparison below also fails if the registry sets the
        // analyzer up with other values.
        ContentAnalyzer c = CONTENT_ANALYZER_DEFAULTS;
        direct = c.analyze(page, page_url);
        break;
      }
      case AnalyzerId::url: {
        UrlAnalyzer u = new_url_analyzer();
        direct = u.analyze(page, page_url);
        break;
      }
      case AnalyzerId::metadata: {
        MetadataAnalyzer m;
        direct = m.analyze(page, page_url);
        break;
      }
      default:
        continue;
    }
    SCOPED_TRACE(std::string(analyzer_name(entry.id)));
    const auto boxed = entry.analyzer->analyze(page, page_url);
    ASSERT_TRUE(boxed.has_value());
    EXPECT_EQ(*boxed, direct);
    // Two empty lists would be equal too; this makes sure the fixture really draws issues from the
    // analyzer being compared.
    EXPECT_FALSE(direct.empty());
  }

  const auto& steps = builtin_page_steps();
  ASSERT_TRUE(static_cast<bool>(steps.links));
  const auto run = steps.links(page, page_url);
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->section.has_value());
  // analyze_links returns the issues and leaves the links it found in the record, so the issue
  // comparison has to run before links.links is compared with the section.
  LinkAnalyzer links = new_link_analyzer();
  EXPECT_EQ(run->issues, analyze_links(links, page, page_url));
  EXPECT_EQ(*run->section, links.links);
  EXPECT_EQ(run->section->size(), 10u);  // nine anchors and one onclick target
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
