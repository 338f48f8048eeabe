// The two analyzers inside the page driver with the analyzers built into the program:
// the web vitals summary for every profile, and the registered runs whose equal messages
// the driver keeps once.
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/page/analyzer.hpp"
#include "support/offline_probes.hpp"
#include "tech2_helpers.hpp"

namespace corvane::seo_analyzer::page {
namespace {

using tech2_test::count_key;
using tech2_test::describe;

PageAnalysis analysed(const std::string& body, AnalyzerSelection selection) {
  auto settings = std::make_shared<AnalysisSettings>();
  settings->analyzer_selection = std::move(selection);
  test::keep_probes_offline(*settings);
  auto page = new_page_analysis("https://example.com/page", "https://example.com", true, true, "utf-8", settings);
  EXPECT_TRUE(page.has_value());
  EXPECT_TRUE(analyze_page(*page, body, HeaderMap{}).has_value());
  return std::move(*page);
}

AnalyzerSelection full() { return new_analyzer_selection(0); }
AnalyzerSelection without(std::set<AnalyzerKind> disabled) {
  AnalyzerSelection s = new_analyzer_selection(0);
  s.disabled = std::move(disabled);
  return s;
}

TEST(Tech2Driver, EqualMessagesOfOneRunEnterWarningsOnce) {
  const std::string body =
      "<!DOCTYPE html><html><head><style>.hero{}</style>"
      "<link rel='preload' as='font' href='a.woff2'><link rel='preload' as='font' href='b.woff2'></head>"
      "<body><nav><a href='/a'>A</a><a href='/b'>B</a></nav></body></html>";
  // Performance (kind 10) off: it runs first and raises the same font message under its own key.
  const PageAnalysis page = analysed(body, without({10}));
  EXPECT_EQ(count_key(page.warnings, "web_vitals.font_missing_crossorigin"), 1u) << describe(page.warnings);
  EXPECT_EQ(count_key(page.warnings, "mobile.touch_target_spacing"), 1u) << describe(page.warnings);
  EXPECT_EQ(count_key(page.warnings, "mobile.media_query_missing"), 6u);  // six different messages
}

TEST(Tech2Driver, SummaryForEveryProfileIssuesOnlyWithTheirKinds) {
  const std::string body = "<!DOCTYPE html><html><head></head><body><img src='a.png'></body></html>";
  // Performance (kind 10) off in both: its image-dimensions message equals the web vitals one.
  const PageAnalysis on = analysed(body, without({10}));
  const PageAnalysis off = analysed(body, without({10, 13, 17}));
  for (const PageAnalysis* page : {&on, &off}) {
    EXPECT_EQ(page->web_vitals_metrics.size(), 5u);
    // Cumulative Layout Shift (no dimensions) and First Contentful Paint (no style element).
    EXPECT_EQ(page->web_vitals_score, 80.0);
    ASSERT_EQ(page->web_vitals_recommendations.size(), 3u);
    EXPECT_EQ(page->web_vitals_recommendations[2],
              "Optimize image resource: Image missing loading='lazy' attribute: a.png, "
              "Image missing srcset attribute for responsive loading: a.png, "
              "Image not using a modern format (WebP/AVIF): a.png");
  }
  EXPECT_TRUE(tech2_test::has_key(on.warnings, "web_vitals.image_missing_dimensions"));
  EXPECT_TRUE(tech2_test::has_key(on.warnings, "mobile.missing_viewport"));
  for (const auto& w : off.warnings) {
    const std::string key = w.key.value_or("");
    EXPECT_NE(key.rfind("web_vitals.", 0), 0u) << key;
    EXPECT_NE(key.rfind("mobile.", 0), 0u) << key;
  }
}

TEST(Tech2Driver, XmlPagesGetTheSummaryButNoRegisteredRun) {
  const PageAnalysis page = analysed("<urlset><url><loc>https://example.com/</loc></url></urlset>",
                                     full());
  EXPECT_FALSE(page.web_vitals_metrics.empty());
  for (const auto& w : page.warnings) {
    const std::string key = w.key.value_or("");
    EXPECT_NE(key.rfind("mobile.", 0), 0u) << key;
    EXPECT_NE(key.rfind("web_vitals.", 0), 0u) << key;
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::page
