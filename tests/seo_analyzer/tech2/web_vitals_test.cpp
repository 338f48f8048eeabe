/*
 * Checks the web vitals analyzer by feeding it small HTML pages and comparing the issues, resource
 * records, metric records, ratings and scores that result. Many tests go through run, which can
 * hand back the analyzer, since the records live there and not in the returned issue list. Tables
 * of cases drive much of the checking, with SCOPED_TRACE naming the row that fails. The score
 * tests pass the filled analyzer on to page::web_vitals_recommendations, so the analysis has to
 * come first. The last tests reach the same analysis through the registry and through
 * WebVitalsPageAnalyzer, which can also be given a finished run.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "seo_analyzer/analyzers/registry.hpp"
#include "seo_analyzer/analyzers/web_vitals.hpp"
#include "seo_analyzer/page/analyzer.hpp"
#include "tech2_helpers.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using tech2_test::describe;
using tech2_test::has_issue;
using tech2_test::has_key;
using tech2_test::keys_of;
using tech2_test::page_of;
using tech2_test::page_url;
using tech2_test::parse_page;

// Starts from a new analyzer on each call, so no record carries over between pages. A failed
// analysis is noted as a test failure and gives an empty list, and the test goes on. EXPECT is
// needed here because ASSERT returns without a value, which a function returning a vector cannot
// do.
std::vector<WarningOutput> run(const std::string& html, WebVitalsAnalyzer* out = nullptr) {
  WebVitalsAnalyzer a = new_web_vitals_analyzer();
  const auto document = parse_page(html);
  auto result = analyze_web_vitals(a, document, page_url());
  EXPECT_TRUE(result.has_value());
  // Copied after the analysis, which fills in the metrics and resources. The assignment replaces
  // what out held, so one variable can serve several runs in a row.
  if (out) *out = a;
  return result ? *result : std::vector<WarningOutput>{};
}

// A source of n bytes with no dot, slash or scheme. Size estimates grow with the length of the
// source text, so a budget can be met to the byte: 15001 characters raise the script size issue
// and 15000 do not.
std::string chars(std::size_t n) { return std::string(n, 'a'); }
// Zero or negative n gives an empty string, so elements(n) with n below 3 still has its three
// fixed elements.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}
// A document with exactly `n` elements: html, head and body, then n - 3 empty i elements.
std::string elements(int n) { return "<!DOCTYPE html><html><head></head><body>" + repeat("<i></i>", n - 3) + "</body></html>"; }

// Each key the analyzer can raise: a page that raises it (with the message its parameters
// give) and a near-miss page that must not raise it.
struct KeyCase {
  std::string name;
  std::string key;
  // May raise other keys as well: an image of 20001 characters also lacks srcset, for instance.
  std::string page;
  // Holds the parameters already filled in, such as the count in "Found 2 inline event handlers".
  std::string message;
  // Only the absence of key is tested here, so other issues are allowed: photo.avif passes the
  // format check but still has no srcset.
  std::string near_miss;
};

// The size rows sit on both sides of a budget. For images the estimate is ten times the source
// length, so 160001 characters give the 1600010 bytes of the message and exceed the page budget,
// while 160000 give 1600000 and do not. The JavaScript total of Time to Interactive uses the plain
// length, which is why its row needs 1600001 characters.
std::vector<KeyCase> key_cases() {
  // Several rows pin matching rules that are easy to change by accident. loading='LAZY' does not
  // count as lazy, yet font.WOFF2?v=3 passes as WOFF2, and photo.webp?v=2 is not taken for a
  // modern format. An empty height counts as present, data-onclick is no handler, and font-display
  // with a space before the colon counts as missing. The backslashes and quotes around a.png are
  // stripped before the name goes into the message.
  return {
      // resource pass
      {"script_size_over_budget", "web_vitals.script_size_exceeds", "<script async src='" + chars(15001) + "'></script>",
       "Script size exceeds threshold: " + chars(15001), "<script async src='" + chars(15000) + "'></script>"},
      {"script_without_async_or_defer", "web_vitals.script_missing_async_defer", "<script src='a.min.js'></script>",
       "Script missing async or defer attribute: a.min.js", "<script defer src='a.min.js'></script>"},
      {"own_script_not_minified", "web_vitals.script_not_minified", "<script async src='app.js'></script>",
       "Script may not be minified: app.js", "<script async src='https://cdn.other.org/app.js'></script>"},
      {"stylesheet_size_over_budget", "web_vitals.stylesheet_size_exceeds",
       "<link rel='stylesheet' media='all' href='" + chars(10001) + "'>", "Stylesheet size exceeds threshold: " + chars(10001),
       "<link rel='stylesheet' media='all' href='" + chars(10000) + "'>"},
      {"stylesheet_without_media", "web_vitals.stylesheet_missing_media", "<link rel='stylesheet' href='s.min.css'>",
       "Stylesheet missing media attribute: s.min.css", "<link rel='stylesheet' media='all' href='s.min.css'>"},
      {"own_host_stylesheet_not_minified", "web_vitals.stylesheet_not_minified",
       "<link rel='stylesheet' media='all' href='https://example.com/s.css'>",
       "Stylesheet may not be minified: https://example.com/s.css",
       "<link rel='stylesheet' media='all' href='https://cdn.other.org/s.css'>"},
      {"image_size_over_budget", "web_vitals.image_size_exceeds", "<img src='" + chars(20001) + "'>",
       "Image size exceeds threshold: " + chars(20001), "<img src='" + chars(20000) + "'>"},
      {"image_loading_not_exactly_lazy", "web_vitals.image_missing_lazy_loading", "<img src='a.webp' loading='LAZY'>",
       "Image missing loading='lazy' attribute: a.webp", "<img src='a.webp' loading='lazy'>"},
      {"image_without_srcset", "web_vitals.image_missing_srcset", "<img src='a.webp'>",
       "Image missing srcset attribute for responsive loading: a.webp", "<img src='a.webp' srcset='a.webp 1x'>"},
      {"image_query_after_webp", "web_vitals.image_modern_format", "<img src='photo.webp?v=2'>",
       "Image not using a modern format (WebP/AVIF): photo.webp?v=2", "<img src='photo.avif'>"},
      {"font_size_over_budget", "web_vitals.font_size_exceeds",
       "<link rel='preload' as='font' crossorigin href='" + chars(5001) + "'>", "Font size exceeds threshold: " + chars(5001),
       "<link rel='preload' as='font' crossorigin href='" + chars(5000) + "'>"},
      {"font_without_crossorigin", "web_vitals.font_missing_crossorigin", "<link rel='preload' as='font' href='f.woff2'>",
       "Font preload missing crossorigin attribute", "<link rel='preload' as='font' crossorigin href='f.woff2'>"},
      {"font_not_woff2", "web_vitals.font_not_woff2", "<link rel='preload' as='font' crossorigin href='font.ttf'>",
       "Font not using optimal WOFF2 compression format",
       "<link rel='preload' as='font' crossorigin href='font.WOFF2?v=3'>"},
      {"page_resources_over_budget", "web_vitals.total_page_size_exceeds", "<img src='" + chars(160001) + "'>",
       "Total page resource size (1600010 bytes) exceeds recommended threshold", "<img src='" + chars(160000) + "'>"},
      // Largest Contentful Paint
      {"lcp_video_without_preload", "web_vitals.lcp_video_missing_preload", "<video width='10' height='10'></video>",
       "LCP video missing preload attribute", "<video width='10' height='10' preload='auto'></video>"},
      {"lcp_image_without_loading", "web_vitals.lcp_image_missing_loading", "<img src='a.webp' width='10' height='10'>",
       "LCP image missing loading attribute", "<img src='a.webp' width='10' height='10' loading='eager'>"},
      {"lcp_image_without_srcset", "web_vitals.lcp_image_missing_srcset", "<img src='a.webp' width='10' height='10'>",
       "LCP image missing srcset for responsive loading",
       "<img src='a.webp' width='10' height='10' srcset='a.webp 1x'>"},
      {"lcp_heading_without_font_display", "web_vitals.lcp_text_missing_font_display",
       "<h1 width='10' height='10'>Title</h1>", "LCP text element missing font-display strategy",
       "<h1 width='10' height='10' font-display='swap'>Title</h1>"},
      {"lcp_without_preload_hint", "web_vitals.lcp_missing_preload", "<div class='hero' width='10' height='10' href='h.jpg'></div>",
       "LCP element missing preload hint",
       "<div class='hero' width='10' height='10' href='h.jpg'><link rel='preload' href='h.jpg'></div>"},
      // First Input Delay
      {"inline_script_blocks", "web_vitals.found_blocking_scripts", "<script>var a = 1;</script>",
       "Found 1 render-blocking scripts", "<script defer src='a.min.js'></script>"},
      {"inline_handlers", "web_vitals.found_inline_handlers", "<button onclick='go()'>Go</button><div onscroll='s()'></div>",
       "Found 2 inline event handlers", "<div data-onclick='go()'></div>"},
      {"for_loop", "web_vitals.heavy_computation", "<script>for (var i = 0; i < 9; i++) {}</script>",
       "Found potentially heavy computation in inline script", "<script>var format = 1;</script>"},
      // Cumulative Layout Shift
      {"image_without_height", "web_vitals.image_missing_dimensions", "<img src='\\\"a.png\\\"' width='5'>",
       "Image missing explicit dimensions may cause layout shifts: a.png", "<img src='a.png' width='5' height=''>"},
      {"dynamic_container", "web_vitals.dynamic_content_missing_dimensions", "<div id='my-dynamic-box'></div>",
       "Dynamic content container missing minimum dimensions", "<div data-dynamic style='min-height: 80px'></div>"},
      {"font_face_display_with_space", "web_vitals.font_missing_display",
       "<style>@font-face { font-family: x; font-display : swap }</style>", "Custom font missing font-display strategy",
       "<style>@font-face { font-family: x; font-display: swap }</style>"},
      {"data_src_eager", "web_vitals.async_resource_missing_lazy", "<img data-src='a.jpg' loading='eager'>",
       "Asynchronously loaded resource missing loading='lazy' attribute", "<img data-src='a.jpg' loading='lazy'>"},
      // First Contentful Paint
      {"blocking_stylesheet_and_script", "web_vitals.found_blocking_resources",
       "<link rel='stylesheet' href='a.css'><link rel='stylesheet' media='print' href='p.css'><script src='b.js'></script>",
       "Found 2 render-blocking resources: a.css, b.js",
       "<link rel='stylesheet' media='print' href='p.css'><script async src='b.js'></script><script>var x;</script>"},
      {"style_without_hint", "web_vitals.no_critical_css", "<style>.x { color: red }</style>",
       "No critical CSS found for above-the-fold content", "<style>.hero { }</style>"},
      {"blocking_script_from_other_host", "web_vitals.missing_preconnect", "<script src='https://cdn.other.org/a.js'></script>",
       "Missing preconnect hints for critical domains",
       "<link rel='preconnect' href='//cdn.other.org'><script src='https://cdn.other.org/a.js'></script>"},
      // Time to Interactive
      {"script_sources_over_budget", "web_vitals.total_js_size_exceeds", "<script async src='" + chars(1600001) + "'></script>",
       "Total JavaScript size (1600001 bytes) exceeds recommended threshold",
       "<script async src='" + chars(1600000) + "'></script>"},
      {"timer_in_inline_script", "web_vitals.potential_long_task", "<script>setInterval(tick, 10);</script>",
       "Found potentially long task: loop/timer setInterval", "<script>var x = 1;</script>"},
      {"fifty_one_requests", "web_vitals.high_network_requests", repeat("<img src='i.webp'>", 51),
       "High number of network requests (51)", repeat("<img src='i.webp'>", 50)},
      // Total Blocking Time
      {"document_write", "web_vitals.document_write_blocks_parsing", "<script>document.write('x');</script>",
       "Found document.write which blocks parsing", "<script>document.title = 'write';</script>"},
      {"dom_of_1501_elements", "web_vitals.large_dom_size", elements(1501),
       "Large DOM size (1501 elements) may impact performance", elements(1500)},
      {"scripts_on_another_host", "web_vitals.found_third_party_scripts",
       "<script async src='//cdn.other.org/c.min.js'></script><script async src='https://cdn.other.org/d.min.js'></script>",
       "Found 2 third-party scripts: //cdn.other.org/c.min.js, https://cdn.other.org/d.min.js",
       "<script async src='/js/a.min.js'></script><script async src='./b.min.js'></script>"
       "<script async src='js/c.min.js'></script><script async src=''></script>"
       "<script async src='https://example.com/app.min.js'></script>"},
      {"fourth_critical_resource", "web_vitals.critical_resource_late",
       "<link rel='stylesheet' href='critical1.css'><link rel='stylesheet' href='critical2.css'>"
       "<link rel='stylesheet' href='critical3.css'><link rel='stylesheet' href='critical4.css'>",
       "Critical resource loaded late in the sequence: critical4.css",
       "<link rel='stylesheet' href='critical1.css'><link rel='stylesheet' href='critical2.css'>"
       "<link rel='stylesheet' href='critical3.css'><link rel='stylesheet' href='plain4.css'>"},
  };
}

// Goes on after a failed row and prints the issue list of the page concerned. The first half tests
// key and message, the second the key alone, so a near miss that raises the key with some other
// text fails too.
TEST(WebVitalsKeys, EachKeyRaisedByOnePageAndNotByItsNearMiss) {
  for (const KeyCase& c : key_cases()) {
    SCOPED_TRACE(c.name);
    const auto raised = run(c.page);
    EXPECT_TRUE(has_issue(raised, c.key, c.message)) << describe(raised);
    const auto near = run(c.near_miss);
    EXPECT_FALSE(has_key(near, c.key)) << describe(near);
  }
}

// Guards the table and not the analyzer, as no page is analysed here. The catalogue is not read
// either: the 36 is written out by hand, so a new issue key needs both a row in key_cases and a
// new count.
TEST(WebVitalsKeys, TableCoversEveryWebVitalsIssueKeyOfTheCatalogue) {
  // The recommendation keys are texts of the summary, not issues.
  std::vector<std::string> covered;
  for (const KeyCase& c : key_cases()) covered.push_back(c.key);
  EXPECT_EQ(covered.size(), 36u);
  // std::unique compares neighbours only, so equal keys must be brought together first. It returns
  // end() when it dropped nothing, which together with the count means 36 different keys.
  std::sort(covered.begin(), covered.end());
  EXPECT_EQ(std::unique(covered.begin(), covered.end()), covered.end());
}

TEST(WebVitalsResources, ExternalScriptsAndStylesheetsAreNeverReportedAsNotMinified) {
  struct Case {
    const char* name;
    const char* element;
    bool not_minified;
  };
  const Case cases[] = {
      {"other_host_script", "<script async src='https://cdn.other.org/app.js'></script>", false},
      {"own_host_script", "<script async src='https://example.com/app.js'></script>", true},
      {"upper_case_scheme_is_not_external", "<script async src='HTTPS://cdn.other.org/app.js'></script>", true},
      {"http_other_host", "<script async src='http://cdn.other.org/app.js'></script>", false},
      {"minified_name", "<script async src='app.min.js'></script>", false},
      {"quoted_other_host_stylesheet", "<link rel='stylesheet' media='all' href='\"https://cdn.other.org/s.css\"'>", false},
      {"own_host_stylesheet_with_port", "<link rel='stylesheet' media='all' href='https://example.com:8443/s.css'>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto issues = run(c.element);
    // Rows mix scripts and stylesheets but hold one element each, so either key answers for the
    // row.
    EXPECT_EQ(has_key(issues, "web_vitals.script_not_minified") || has_key(issues, "web_vitals.stylesheet_not_minified"),
              c.not_minified)
        << describe(issues);
  }
}

// The same script is recorded twice, and the position in resources tells the records apart. Time
// to Interactive stores the length of "app.js", 6, without issues; the resource pass stores ten
// times that, 60, and attaches the issue.
TEST(WebVitalsResources, AsyncRelativeScriptRaisesOnlyNotMinifiedInThePass) {
  WebVitalsAnalyzer a;
  const auto issues = run("<script async src='app.js'></script>", &a);
  // Ends the test if a record is absent, because the lines below index into the vector.
  ASSERT_EQ(a.resources.size(), 2u);  // Time to Interactive record, then the pass record
  EXPECT_EQ(a.resources[0].estimated_size, 6u);
  EXPECT_TRUE(a.resources[0].issues.empty());
  EXPECT_EQ(a.resources[1].estimated_size, 60u);
  EXPECT_EQ(keys_of(a.resources[1].issues), std::vector<std::string>{"web_vitals.script_not_minified"});
  // The minified name takes just that one issue off the list. This call also overwrites a, so the
  // records of the first run have to be checked before it.
  EXPECT_EQ(run("<script async src='app.min.js'></script>", &a).size(), issues.size() - 1);
}

// An image leaves one record where a script leaves two. Extension and loading value are compared
// by exact case: photo.WEBP with LAZY gets the same three issues as an empty src, which is not
// skipped.
TEST(WebVitalsResources, ImageChecksAndEmptySource) {
  struct Case {
    const char* name;
    const char* element;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"upper_case_webp_and_lazy", "<img src='photo.WEBP' loading='LAZY'>",
       {"web_vitals.image_missing_lazy_loading", "web_vitals.image_missing_srcset", "web_vitals.image_modern_format"}},
      {"png_lazy_with_srcset", "<img src='a.png' loading='lazy' srcset='a.png 1x'>", {"web_vitals.image_modern_format"}},
      {"empty_src", "<img src=''>",
       {"web_vitals.image_missing_lazy_loading", "web_vitals.image_missing_srcset", "web_vitals.image_modern_format"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebVitalsAnalyzer a;
    // The inline style adds no resource record, which the count of one relies on. The returned
    // list is dropped because it also holds issues of the metrics.
    run(std::string("<style>.hero{}</style>") + c.element, &a);
    ASSERT_EQ(a.resources.size(), 1u);
    EXPECT_EQ(a.resources[0].resource_type, "image");
    EXPECT_EQ(keys_of(a.resources[0].issues), c.keys);
  }
  WebVitalsAnalyzer a;
  run("<img src=''>", &a);
  // An empty source is estimated at zero bytes, and its message ends right after the colon and
  // space, as there is no name to print.
  EXPECT_EQ(a.resources[0].estimated_size, 0u);
  EXPECT_EQ(a.resources[0].issues[0].message, "Image missing loading='lazy' attribute: ");
}

// A script adds to the page total twice, by its length and by ten times its length. 93 characters
// plus the 7 of ".min.js" are 100 bytes, giving records of 100 and 1000.
TEST(WebVitalsResources, TotalPageSizeCountsBothEstimatesOfAScript) {
  WebVitalsAnalyzer a;
  run("<script async src='" + chars(93) + ".min.js'></script>", &a);
  ASSERT_EQ(a.resources.size(), 2u);
  EXPECT_EQ(a.resources[0].estimated_size + a.resources[1].estimated_size, 100u + 1000u);
  // 145455 src bytes: 145455 + 1454550 = 1600005, above the budget only with both.
  const auto issues = run("<script async src='" + chars(145448) + ".min.js'></script>");
  EXPECT_TRUE(has_issue(issues, "web_vitals.total_page_size_exceeds",
                        "Total page resource size (1600005 bytes) exceeds recommended threshold"))
      << describe(issues);
}

// The message names no file, so both fonts give issues with the same text. The count of 2 shows
// that equal issues are not merged, and the loop shows that each font's record holds its own
// instead of one record holding both.
TEST(WebVitalsResources, TwoFontsEachRecordTheirOwnCrossoriginIssue) {
  WebVitalsAnalyzer a;
  const auto issues =
      run("<link rel='preload' as='font' href='a.woff2'><link rel='preload' as='font' href='b.woff2'>", &a);
  EXPECT_EQ(tech2_test::count_key(issues, "web_vitals.font_missing_crossorigin"), 2u);
  ASSERT_EQ(a.resources.size(), 2u);
  for (const auto& r : a.resources) EXPECT_EQ(keys_of(r.issues), std::vector<std::string>{"web_vitals.font_missing_crossorigin"});
}

TEST(WebVitalsExternalUrl, DecisionSteps) {
  struct Case {
    const char* name;
    // nullopt stands for an analyzer without a page URL, which is a different case from text that
    // is present but does not parse.
    std::optional<std::string> page;
    const char* url;
    bool external;
  };
  const Case cases[] = {
      {"shorter_than_7_bytes", "https://example.com/", "http:/", false},
      {"relative", "https://example.com/", "js/app.js", false},
      {"protocol_relative", "https://example.com/", "//cdn.other.org/a.js", false},
      {"upper_case_scheme", "https://example.com/", "HTTP://cdn.other.org/a.js", false},
      {"ftp", "https://example.com/", "ftp://other.org/a.js", false},
      {"no_page_url", std::nullopt, "https://example.com/a.js", true},
      {"unparsable_url", "https://example.com/", "https://exa mple.com/a.js", true},
      {"unparsable_page_url", "not a url", "https://example.com/a.js", true},
      {"same_host_other_scheme", "https://example.com/", "http://example.com/a.js", false},
      {"host_case_folded_by_parser", "https://example.com/", "https://EXAMPLE.com/a.js", false},
      {"subdomain", "https://example.com/", "https://www.example.com/a.js", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebVitalsAnalyzer a;
    // Set by hand because no analysis runs here; after analyze_web_vitals it holds the text of the
    // URL that was passed in.
    a.page_url_text = c.page;
    EXPECT_EQ(is_external_url(a, c.url), c.external);
  }
}

// Five records and not six, because a Largest Contentful Paint record exists only when the page
// has a candidate for it. The others are written even without a finding, then rated good with
// value 0.
TEST(WebVitalsMetrics, PlainTextPageGetsFiveRecordsAndNoCriticalCss) {
  WebVitalsAnalyzer a;
  const auto issues = run(tech2_test::read_fixture("plain_text.html"), &a);
  ASSERT_EQ(a.metrics.size(), 5u);
  // Listed in record order: with no Largest Contentful Paint in front, First Input Delay moves up
  // to index 0.
  const char* names[] = {"First Input Delay", "Cumulative Layout Shift", "First Contentful Paint", "Time to Interactive",
                         "Total Blocking Time"};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(a.metrics[i].name, names[i]);
    EXPECT_EQ(a.metrics[i].value, 0.0);
    // First Contentful Paint is the one metric this page does not satisfy, since plain text brings
    // no critical CSS hint. That single issue lowers it to needs_improvement.
    const bool fcp = i == 2;
    EXPECT_EQ(a.metrics[i].rating, fcp ? MetricRating::needs_improvement : MetricRating::good);
    EXPECT_EQ(keys_of(a.metrics[i].issues), fcp ? std::vector<std::string>{"web_vitals.no_critical_css"}
                                                 : std::vector<std::string>{});
  }
  EXPECT_EQ(keys_of(issues), std::vector<std::string>{"web_vitals.no_critical_css"});
  EXPECT_EQ(a.page_url_text, std::optional<std::string>("https://example.com/page"));
}

// The candidate is the element with the largest width times height. On a tie the first stays: 100
// x 50 and 50 x 100 are both 5000, and choosing b.webp would add the loading and srcset issues. A
// width of "100px" counts as zero, so the h2 wins with 3 x 4 = 12, its "+3" being read as 3. In
// the last row each side of the image is beyond 4294967295, and its area must not wrap round to
// less than the video's.
TEST(WebVitalsMetrics, LargestContentfulPaintCandidate) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> lcp_keys;  // empty list with has_record false: no record
    // Tells a missing record from a record without issues, which an empty key list alone could not
    // do.
    bool has_record = true;
  };
  const Case cases[] = {
      {"first_of_equal_areas_wins",
       "<img src='a.webp' width='100' height='50' loading='lazy' srcset='a.webp 1x'>"
       "<img src='b.webp' width='50' height='100'>",
       {"web_vitals.lcp_missing_preload"}},
      {"px_width_counts_as_zero",
       "<img src='a.webp' width='100px' height='500'><h2 width='+3' height='4' font-display>T</h2>",
       {"web_vitals.lcp_missing_preload"}},
      {"larger_later_element_wins", "<h1 width='2' height='2' font-display>T</h1><video width='9' height='9'></video>",
       {"web_vitals.lcp_video_missing_preload", "web_vitals.lcp_missing_preload"}},
      {"img_without_loading_and_srcset_has_three", "<img src='a.webp' width='10' height='10'>",
       {"web_vitals.lcp_image_missing_loading", "web_vitals.lcp_image_missing_srcset", "web_vitals.lcp_missing_preload"}},
      {"banner_class_substring", "<section class='top-banner-x' width='3' height='3'></section>",
       {"web_vitals.lcp_text_missing_font_display", "web_vitals.lcp_missing_preload"}},
      {"no_numeric_dimensions", "<img src='a.webp'><h1>Title</h1>", {}, false},
      {"huge_dimensions_saturate", "<img src='a.webp' width='99999999999' height='99999999999' loading srcset>"
       "<video width='4294967295' height='4294967295'></video>",
       {"web_vitals.lcp_missing_preload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebVitalsAnalyzer a;
    run(c.body, &a);
    ASSERT_FALSE(a.metrics.empty());
    // Without a candidate the list is one record short and its first entry is another metric, so
    // the checks after this block do not apply.
    if (!c.has_record) {
      EXPECT_EQ(a.metrics.size(), 5u);
      EXPECT_NE(a.metrics[0].name, "Largest Contentful Paint");
      continue;
    }
    ASSERT_EQ(a.metrics.size(), 6u);
    EXPECT_EQ(a.metrics[0].name, "Largest Contentful Paint");
    // Attributes count by presence: the image in the last row has loading and srcset without
    // values, and neither issue is expected.
    EXPECT_EQ(keys_of(a.metrics[0].issues), c.lcp_keys);
    // Rows with a record have between one and three issues, all within the range of
    // needs_improvement.
    EXPECT_EQ(a.metrics[0].rating, MetricRating::needs_improvement);
  }
}

// Stylesheets and scripts share one sequence, in which hero.js comes fifth. A name with "critical"
// or "hero" in it marks a resource as critical, and the first three pass, which leaves
// critical-d.css and hero.js. Being async does not exempt the script.
TEST(WebVitalsMetrics, CriticalResourcesFromTheFourthOnAreLate) {
  const auto issues = run(
      "<link rel='stylesheet' href='critical-a.css'><link rel='stylesheet' href='critical-b.css'>"
      "<link rel='stylesheet' href='critical-c.css'><link rel='stylesheet' href='critical-d.css'>"
      "<script async src='/js/hero.js'></script>");
  EXPECT_EQ(tech2_test::count_key(issues, "web_vitals.critical_resource_late"), 2u);
  EXPECT_TRUE(has_issue(issues, "web_vitals.critical_resource_late",
                        "Critical resource loaded late in the sequence: critical-d.css"));
  EXPECT_TRUE(has_issue(issues, "web_vitals.critical_resource_late",
                        "Critical resource loaded late in the sequence: /js/hero.js"));
}

// Blocking scripts give one issue whatever their number, while each loop gives its own. Five
// scripts therefore make 1 + 5 = 6 issues, past the five at which the rating becomes poor.
TEST(WebVitalsMetrics, FiveInlineLoopsMakeFirstInputDelayPoor) {
  WebVitalsAnalyzer a;
  const auto issues = run(repeat("<script>while (busy) {}</script>", 5), &a);
  ASSERT_GE(a.metrics.size(), 2u);
  // Index 0 is First Input Delay because a page of scripts has no element that could give a
  // Largest Contentful Paint record.
  const WebVitalsMetric& fid = a.metrics[0];
  EXPECT_EQ(fid.name, "First Input Delay");
  EXPECT_EQ(fid.rating, MetricRating::poor);
  EXPECT_EQ(keys_of(fid.issues).front(), "web_vitals.found_blocking_scripts");
  EXPECT_EQ(fid.issues.front().message, "Found 5 render-blocking scripts");
  EXPECT_EQ(tech2_test::count_key(fid.issues, "web_vitals.heavy_computation"), 5u);
}

// Pins the order of the returned list: issues of the metrics first, in record order, then those of
// the resource pass. Moving a step in the analyzer breaks this test even if the same issues are
// found.
TEST(WebVitalsMetrics, IssueOrderOfAFixturePage) {
  WebVitalsAnalyzer a;
  const auto issues = run(tech2_test::read_fixture("web_vitals_page.html"), &a);
  // Keys repeat because the resource pass reports per element: two images each lack loading and
  // srcset, and only the second also has the format issue.
  const std::vector<std::string> expected = {
      // Largest Contentful Paint: the 1200 x 600 hero image
      "web_vitals.lcp_image_missing_srcset", "web_vitals.lcp_missing_preload",
      // First Input Delay
      "web_vitals.found_blocking_scripts", "web_vitals.found_inline_handlers", "web_vitals.heavy_computation",
      // Cumulative Layout Shift
      "web_vitals.image_missing_dimensions", "web_vitals.font_missing_display",
      // First Contentful Paint
      "web_vitals.found_blocking_resources", "web_vitals.missing_preconnect",
      // Time to Interactive
      "web_vitals.potential_long_task",
      // Total Blocking Time
      "web_vitals.found_third_party_scripts",
      // resource pass: scripts, stylesheets, images, fonts
      "web_vitals.script_missing_async_defer", "web_vitals.stylesheet_missing_media",
      "web_vitals.image_missing_lazy_loading", "web_vitals.image_missing_srcset",  // hero image
      "web_vitals.image_missing_lazy_loading", "web_vitals.image_missing_srcset", "web_vitals.image_modern_format",
      "web_vitals.font_missing_crossorigin"};
  EXPECT_EQ(keys_of(issues), expected) << describe(issues);
  // Six, since the hero image gives a Largest Contentful Paint record.
  ASSERT_EQ(a.metrics.size(), 6u);
  EXPECT_TRUE(has_issue(issues, "web_vitals.found_blocking_resources",
                        "Found 2 render-blocking resources: https://fonts.other.org/css, https://cdn.other.org/lib.min.js"));
  EXPECT_TRUE(has_issue(issues, "web_vitals.found_third_party_scripts",
                        "Found 1 third-party scripts: https://cdn.other.org/lib.min.js"));
}

// Ratings per metric (absent: no record) and the page score from the summary.
struct ScoreCase {
  std::string name;
  // Placed inside the head element by page_of, so a style hint stays apart from the body under
  // test.
  std::string head;
  std::string body;
  std::vector<std::pair<std::string, MetricRating>> ratings;  // metrics not listed are Good
  // Decides between six and five records. The ratings cannot tell, because a good Largest
  // Contentful Paint is not listed there, as in the row lcp_good.
  bool has_lcp;
  // 100 less 10 for each needs_improvement metric and 20 for each poor one.
  double score;
};

constexpr MetricRating kNi = MetricRating::needs_improvement;
constexpr MetricRating kPoor = MetricRating::poor;
// Counts as a critical CSS hint. Without it First Contentful Paint would have an issue, and a row
// meant to be all good would score 90.
const std::string kHintStyle = "<style>.hero { }</style>";

// The strings below touch few metrics each, so the issues of a row can be counted by hand. One to
// four issues give needs_improvement, and five give poor.
std::vector<ScoreCase> score_cases() {
  // Gives one issue, the absent preload attribute. The link inside the video has the same address
  // as its src and so serves as the preload hint; without it there would be two issues.
  const std::string lcp_video = "<video width='10' height='10' src='v.mp4'><link rel='preload' href='v.mp4'></video>";
  // Adds a Cumulative Layout Shift issue, but having no numeric dimensions it is no Largest
  // Contentful Paint candidate.
  const std::string img_no_dims = "<img>";
  // async keeps the inline script out of the blocking count, so a timer touches Time to
  // Interactive alone. Without it First Input Delay would lose its good rating too.
  const std::string timer = "<script async>setTimeout(f, 1)</script>";
  // async matters here for the same reason, leaving Total Blocking Time as the only metric with an
  // issue.
  const std::string write = "<script async>document.write('x')</script>";
  // Counts in two metrics, as heavy computation for First Input Delay and as a long task for Time
  // to Interactive. Being without async, it is a blocking script as well.
  const std::string loop = "<script>for (;;) {}</script>";
  // In fid_five_issues one handler issue, one blocking issue and three loops make 5, so First
  // Input Delay is poor, while three long tasks leave Time to Interactive at needs_improvement:
  // 100 - 20 - 10 = 70. In the last row three loops and two timers bring Time to Interactive to 5
  // as well. Four poor and two needs_improvement metrics then take off 80 + 20 = 100, so the score
  // is exactly 0.
  return {
      {"all_good_without_lcp", kHintStyle, "<p>text</p>", {}, false, 100},
      {"lcp_good", kHintStyle, "<video width='10' height='10' preload src='v.mp4'><link rel='preload' href='v.mp4'></video>",
       {}, true, 100},
      {"lcp_one_issue", kHintStyle, lcp_video, {{"Largest Contentful Paint", kNi}}, true, 90},
      {"lcp_three_issues_is_its_most", kHintStyle, "<img src='a.webp' width='10' height='10'>",
       {{"Largest Contentful Paint", kNi}}, true, 90},
      {"fid_one_issue", kHintStyle, "<div onclick='go()'></div>", {{"First Input Delay", kNi}}, false, 90},
      {"fid_four_issues", kHintStyle, "<div onclick='go()'></div>" + repeat(loop, 2),
       {{"First Input Delay", kNi}, {"Time to Interactive", kNi}}, false, 80},
      {"fid_five_issues", kHintStyle, "<div onclick='go()'></div>" + repeat(loop, 3),
       {{"First Input Delay", kPoor}, {"Time to Interactive", kNi}}, false, 70},
      {"cls_one_issue", kHintStyle, img_no_dims, {{"Cumulative Layout Shift", kNi}}, false, 90},
      {"cls_four_issues", kHintStyle, repeat(img_no_dims, 4), {{"Cumulative Layout Shift", kNi}}, false, 90},
      {"cls_five_issues", kHintStyle, repeat(img_no_dims, 5), {{"Cumulative Layout Shift", kPoor}}, false, 80},
      {"fcp_one_issue", kHintStyle, "<link rel='stylesheet' media='all' href='/a.min.css'>",
       {{"First Contentful Paint", kNi}}, false, 90},
      {"fcp_three_issues_is_its_most", "", "<link rel='stylesheet' media='all' href='https://cdn.other.org/a.min.css'>",
       {{"First Contentful Paint", kNi}}, false, 90},
      {"tti_one_issue", kHintStyle, timer, {{"Time to Interactive", kNi}}, false, 90},
      {"tti_four_issues", kHintStyle, repeat(timer, 4), {{"Time to Interactive", kNi}}, false, 90},
      {"tti_five_issues", kHintStyle, repeat(timer, 5), {{"Time to Interactive", kPoor}}, false, 80},
      {"tbt_one_issue", kHintStyle, write, {{"Total Blocking Time", kNi}}, false, 90},
      {"tbt_four_issues", kHintStyle, repeat(write, 4), {{"Total Blocking Time", kNi}}, false, 90},
      {"tbt_five_issues", kHintStyle, repeat(write, 5), {{"Total Blocking Time", kPoor}}, false, 80},
      {"one_ni_one_poor", kHintStyle, "<div onclick='go()'></div>" + repeat(img_no_dims, 5),
       {{"First Input Delay", kNi}, {"Cumulative Layout Shift", kPoor}}, false, 70},
      {"four_poor_two_ni_floor_at_zero", kHintStyle,
       "<img src='a.webp' width='10' height='10'><link rel='stylesheet' media='all' href='/a.min.css'>"
       "<div onclick='go()'></div>" + repeat(loop, 3) + repeat(img_no_dims, 5) + repeat(timer, 2) + repeat(write, 5),
       {{"Largest Contentful Paint", kNi},
        {"First Input Delay", kPoor},
        {"Cumulative Layout Shift", kPoor},
        {"First Contentful Paint", kNi},
        {"Time to Interactive", kPoor},
        {"Total Blocking Time", kPoor}},
       true, 0},
  };
}

// Calls the analysis directly, since page_of already gives a parsed document while run takes text.
TEST(WebVitalsScore, EachMetricAtEachRatingBoundary) {
  for (const ScoreCase& c : score_cases()) {
    SCOPED_TRACE(c.name);
    WebVitalsAnalyzer a = new_web_vitals_analyzer();
    const auto document = page_of(c.head, c.body);
    ASSERT_TRUE(analyze_web_vitals(a, document, page_url()).has_value());
    ASSERT_EQ(a.metrics.size(), c.has_lcp ? 6u : 5u);
    for (const WebVitalsMetric& m : a.metrics) {
      SCOPED_TRACE(m.name);
      // A metric that the row does not list has to be good, so a stray issue that lowers some
      // other metric fails the row as well.
      MetricRating expected = MetricRating::good;
      for (const auto& [name, rating] : c.ratings)
        if (name == m.name) expected = rating;
      EXPECT_EQ(m.rating, expected) << describe(m.issues);
    }
    // Works from the records left in a, so it has to follow the analysis.
    const page::WebVitalsSummary summary = page::web_vitals_recommendations(a);
    EXPECT_EQ(summary.score, c.score);
    EXPECT_EQ(summary.metrics.size(), a.metrics.size());
  }
}

// A blocking script from the page's own host gives one issue to First Input Delay and one to First
// Contentful Paint, hence 100 - 10 - 10. Of its two resource records only the one from the
// resource pass has issues, so the script brings one recommendation and the total is 3.
TEST(WebVitalsScore, RecommendationsNameMetricsThenResources) {
  WebVitalsAnalyzer a = new_web_vitals_analyzer();
  const auto document = page_of(kHintStyle, "<script src='a.js'></script>");
  ASSERT_TRUE(analyze_web_vitals(a, document, page_url()).has_value());
  const page::WebVitalsSummary summary = page::web_vitals_recommendations(a);
  // First Input Delay and First Contentful Paint each have one issue; the page's own
  // script is no third-party one.
  EXPECT_EQ(summary.score, 80);
  ASSERT_EQ(summary.recommendations.size(), 3u);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(summary.recommendations[i].rfind("Improve ", 0), 0u) << summary.recommendations[i];
  // The issues of one resource share a single text, joined by a comma and a space.
  EXPECT_EQ(summary.recommendations[2],
            "Optimize script resource: Script missing async or defer attribute: a.js, Script may not be minified: a.js");
  // Searched for and not indexed, so the order of the two metric lines is left open.
  EXPECT_NE(std::find(summary.recommendations.begin(), summary.recommendations.end(),
                      "Improve First Input Delay metric: Found 1 render-blocking scripts"),
            summary.recommendations.end());
}

// Looks the factory up by its AnalyzerId value, builds an analyzer and runs it on a page, which
// shows that the row holds the web vitals analyzer and not just something callable.
TEST(WebVitalsRegistry, DriverStepAndKind17AnalyzerAreBuiltIn) {
  EXPECT_TRUE(static_cast<bool>(builtin_page_steps().web_vitals));
  const AnalyzerFactory& factory = builtin_analyzer_factories().by_row[static_cast<std::size_t>(AnalyzerId::web_vitals)];
  // Ends the test before an empty factory could be called.
  ASSERT_TRUE(static_cast<bool>(factory));
  auto analyzer = factory(AnalyzerBuildContext{"https://example.com/page", "corvane"});
  ASSERT_NE(analyzer, nullptr);
  const auto document = page_of("", "<script src='a.js'></script>");
  auto issues = analyzer->analyze(document, page_url());
  ASSERT_TRUE(issues.has_value());
  EXPECT_TRUE(has_key(*issues, "web_vitals.script_not_minified"));
  // A dynamic_cast to a reference throws std::bad_cast if the factory made another type. record()
  // gives the state of the analysis just done, with five metrics because the page has no Largest
  // Contentful Paint candidate.
  EXPECT_EQ(dynamic_cast<WebVitalsPageAnalyzer&>(*analyzer).record().metrics.size(), 5u);
}

// A run handed over is taken only by the analysis of its own document and URL, once.
TEST(WebVitalsRegistry, HandedRunServesOnlyItsOwnDocumentOnce) {
  const auto handed = page_of("", "<script src='a.js'></script>");
  const auto other = page_of("", "<img src='b.jpg'>");
  // Gives the record and issues of a plain analysis, the yardstick for results that must not come
  // from take_run.
  const auto run_of = [](const platform::HtmlDocument& document, const platform::Url& url) {
    WebVitalsAnalyzer record = new_web_vitals_analyzer();
    auto issues = analyze_web_vitals(record, document, url);
    EXPECT_TRUE(issues.has_value());
    return std::make_pair(record, *issues);
  };
  const auto other_url = *platform::Url::parse("https://other.test/");
  struct Case {
    const char* name;
    // A reference and not a copy, so the first row analyses the very object that was handed over.
    // The documents have to outlive the table.
    const platform::HtmlDocument& analysed;
    const platform::Url& url;
    bool taken;
  };
  // Document and URL are varied one at a time, which shows that a match on just one of them is not
  // enough.
  const Case cases[] = {{"its own", handed, page_url(), true},
                        {"another document", other, page_url(), false},
                        {"another URL", handed, other_url, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new analyzer for each row, so a run that was not taken cannot remain for the next one.
    WebVitalsPageAnalyzer analyzer;
    // The key is a real one, but its text is replaced by words that the analysis does not write
    // for it, so the message tells a handed list from a computed one.
    WarningOutput marker = new_issue("web_vitals.no_critical_css");
    marker.message = "handed over";
    // The record comes from a real run of the handed document, while the issue list is swapped for
    // the marker alone.
    analyzer.take_run(handed, run_of(handed, page_url()).first, {marker});
    const auto first = analyzer.analyze(c.analysed, c.url);
    ASSERT_TRUE(first.has_value());
    // The emptiness test comes first because front() on an empty vector is undefined.
    EXPECT_EQ(!first->empty() && first->front().message == "handed over", c.taken);
    if (!c.taken) {
      // A run that does not fit must not show in the result, which has to equal a fresh analysis
      // of the document and URL asked for.
      EXPECT_EQ(*first, run_of(c.analysed, c.url).second);
    }
    // Once only: after its own document took it, the next analysis runs.
    if (c.taken) {
      // Document and URL are the same as in the first call of this row, so only the earlier use
      // can explain that the marker is gone.
      const auto second = analyzer.analyze(handed, page_url());
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(*second, run_of(handed, page_url()).second);
    }
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
