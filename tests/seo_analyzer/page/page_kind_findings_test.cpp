// Findings that depend on what a resource is: whose script it is (the page's own host or
// another), what kind of image (vector or raster), and what kind of text body (markup or
// not). Each page runs through the driver with every built-in analyzer.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_test_support.hpp"
#include "seo_analyzer/page/analyzer.hpp"

namespace corvane::seo_analyzer::page {
namespace {

// Collects the distinct keys of the page's warnings and skips those without a key. Repeats
// collapse in the set, so the tests see whether a finding was raised, not how often.
std::set<std::string> keys_of(const PageAnalysis& page) {
  std::set<std::string> keys;
  for (const auto& w : page.warnings)
    if (w.key) keys.insert(*w.key);
  return keys;
}

// Wraps the given markup in a page that already has a doctype, language, charset, title and
// heading. Rows built with it differ only in the inserted element, which ties the expected keys to
// that element.
std::string html_page(const std::string& body) {
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>A page of the site</title></head>"
         "<body><h1>Heading</h1>" +
         body + "</body></html>";
}

// Shared by the PNG row, which must raise these keys, and the SVG rows, which must not. If a key
// is renamed in an analyzer, the PNG row fails, so the SVG rows cannot go on passing against a
// name that no longer exists.
const std::vector<std::string> kRasterImageKeys = {"perf.image_not_optimized", "perf.responsive_image",
                                                   "web_vitals.image_missing_srcset",
                                                   "web_vitals.image_modern_format"};

// Each row states what a resource is through its URL, content type or markup, runs the whole
// analysis and checks which findings appear.
TEST(PageKindFindings, ScriptsImagesAndTextBodies) {
  struct Case {
    const char* name;
    std::string url;
    std::string content_type;
    std::string body;
    // Neither list is exhaustive: a key raised by the page but named in neither is ignored. New
    // analyzers can therefore add findings without touching these rows.
    std::vector<std::string> must;
    std::vector<std::string> must_not;
  };
  const std::string html = "text/html; charset=utf-8";
  const Case cases[] = {
      {"relative_scripts_are_the_sites_own", "http://127.0.0.1:8080/docs/a.html", html,
       html_page("<script src=\"js/app.js\" defer></script><script src=\"../lib.js\" defer></script>"
                 "<script src=\"/x.js\" defer></script>"),
       {},
       {"web_vitals.found_third_party_scripts", "js.third_party_script_blocking", "js.third_party_script_loaded"}},
      {"same_host_absolute_script_is_the_sites_own", "http://127.0.0.1:8080/docs/a.html", html,
       html_page("<script src=\"http://127.0.0.1:8080/static/app.js\" defer></script>"),
       {},
       {"web_vitals.found_third_party_scripts", "js.third_party_script_loaded"}},
      {"another_hosts_script_is_third_party", "http://127.0.0.1:8080/docs/a.html", html,
       html_page("<script src=\"http://localhost:9/widget.js\" async></script>"),
       {"web_vitals.found_third_party_scripts", "js.third_party_script_loaded"},
       {}},
      {"svg_image_is_exempt_from_raster_checks", "http://127.0.0.1:8080/docs/a.html", html,
       html_page("<img src=\"images/diagram.svg\" alt=\"Diagram\" width=\"10\" height=\"10\">"),
       {},
       kRasterImageKeys},
      {"svg_data_url_is_exempt_too", "http://127.0.0.1:8080/docs/a.html", html,
       html_page("<img src=\"data:image/svg+xml;base64,PHN2Zy8+\" alt=\"Icon\" width=\"10\" height=\"10\">"),
       {},
       kRasterImageKeys},
      {"png_image_gets_the_raster_checks", "http://127.0.0.1:8080/docs/a.html", html,
       html_page("<img src=\"images/photo.png\" alt=\"Photo\" width=\"10\" height=\"10\">"), kRasterImageKeys, {}},
      {"python_source_is_not_a_page", "http://127.0.0.1:8080/docs/example.py", "text/x-python",
       "# <title>not a title</title>\nimport os\nprint('<h1>x</h1>')\n",
       {},
       {"meta.missing_title", "content.missing_h1", "content.too_short", "mobile.missing_viewport", "i18n.missing_lang"}},
      {"plain_text_is_not_a_page", "http://127.0.0.1:8080/notes.txt", "text/plain; charset=utf-8",
       "Some notes, no markup at all.\n",
       {},
       {"meta.missing_title", "content.missing_h1", "content.too_short", "mobile.missing_viewport"}},
      {"html_without_title_still_is_audited", "http://127.0.0.1:8080/b.html", html, "<p>no head</p>",
       {"meta.missing_title", "mobile.missing_viewport"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The site address matches the host of the page URLs in the table, and the offline settings
    // keep the probes from opening connections.
    PageAnalysis page = testing::make_page(c.url, "http://127.0.0.1:8080", testing::offline_settings_with_profile());
    // ASSERT ends the whole test at the first row whose analysis fails, because its missing keys
    // would say nothing about the findings.
    ASSERT_TRUE(analyze_page(page, c.body, {{"content-type", c.content_type}}).has_value());
    const std::set<std::string> keys = keys_of(page);
    // EXPECT lets the loop go on, so one run reports each missing or unwanted key of a row.
    for (const auto& key : c.must) EXPECT_TRUE(keys.contains(key)) << "missing " << key;
    for (const auto& key : c.must_not) EXPECT_FALSE(keys.contains(key)) << "raised " << key;
  }
}

// A text body that is not markup is still hashed and kept, so it is stored as fetched.
TEST(PageKindFindings, NonMarkupTextKeepsItsContent) {
  // The page is a stylesheet, a text type that is fetched and stored but has no markup to audit.
  PageAnalysis page =
      testing::make_page("http://127.0.0.1:8080/a.css", "http://127.0.0.1:8080", testing::offline_settings_with_profile());
  const std::string body = "body { color: red }\n";
  ASSERT_TRUE(analyze_page(page, body, {{"content-type", "text/css"}}).has_value());
  // The comparison includes the final newline, so trimming or normalising the body would fail
  // here.
  EXPECT_EQ(page.content, body);
  EXPECT_TRUE(page.content_block.content_hash.has_value());
  // Stricter than the table above: no warning is allowed, including those without a key, which
  // keys_of would drop.
  EXPECT_TRUE(page.warnings.empty());
  EXPECT_TRUE(page_links(page).empty());
}

}  // namespace
}  // namespace corvane::seo_analyzer::page
