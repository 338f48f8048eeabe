/*
 * Runs the performance analysis over small HTML pages and compares the issues it raises with exact
 * expectations. A page string is wrapped in a head or body, parsed, and analysed together with a
 * page URL. The tests then look at the returned issues, or at the resource list left on the
 * analyzer object. Order matters in many of them: key lists are compared as vectors, so a step
 * that moves within the analysis breaks a test even when the same issues come out. The last test
 * leaves the analysis aside and calls the preload lookup directly on chosen elements.
 */
#include <gtest/gtest.h>

#include "seo_analyzer/analyzers/analyzer_fixture_helpers.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "seo_analyzer/analyzers/performance.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using fixtures::KeyCase;
using fixtures::keys_of;

std::vector<WarningOutput> run(std::string_view html, std::string_view url = "https://shop.example/") {
  PerformanceAnalyzer analyzer;
  const auto document = fixtures::parse_page(html);
  return analyze_performance(analyzer, document, fixtures::page_url(url));
}

// Placement decides which checks fire. The same plain script raises the blocking and preload-hint
// keys in head, but in body it serves as the near miss for the preload hint.
std::string body(std::string_view inner) { return "<html><head></head><body>" + std::string(inner) + "</body></html>"; }
std::string head(std::string_view inner) { return "<html><head>" + std::string(inner) + "</head><body></body></html>"; }

// A row gives its name, the key, the message parameters, a page that raises the key and a near
// miss that does not. The near miss may still raise other keys, so a row speaks for its own key
// alone.
TEST(Performance, EveryKeyRaisedByOnePageAndSparedByItsNearMiss) {
  // Three counted stylesheets, one short of the four that raise perf.critical_path. Setting media
  // keeps perf.stylesheet_media out of the way.
  const std::string sheets3 = R"(<link rel="stylesheet" href="/1.css" media="all"><link rel="stylesheet" href="/2.css" media="all">)"
                              R"(<link rel="stylesheet" href="/3.css" media="all">)";
  // Several near misses pin exact matching rules. defer="false" still counts as deferred, because
  // presence of the attribute is what matters. type="Module" is not taken for "module". Classes on
  // the image itself do not exempt it from lazy loading, while a wrapper with class site-header
  // does. In critical_path, three sheets plus /a.js give 4 and the inline script adds nothing; the
  // near miss defers the script and adds a stylesheet link without href, so the count stays below
  // four.
  const std::vector<KeyCase> cases = {
      {"preload_hint", "perf.script_preload_hint", {{"url", "/a.js"}}, head(R"(<script src="/a.js"></script>)"),
       body(R"(<script src="/a.js"></script>)")},
      {"blocking", "perf.script_blocking", {{"url", "/a.js"}}, head(R"(<script src="/a.js"></script>)"),
       head(R"(<script src="/a.js" defer="false"></script>)")},
      {"module", "perf.module_async", {{"url", "/m.js"}}, body(R"(<script type="module" src="/m.js"></script>)"),
       body(R"(<script type="Module" src="/m.js"></script><script type="module" src="/n.js" async></script>)")},
      {"critical_script", "perf.critical_script_preload", {{"url", "/js/jquery.min.js"}},
       "<html><head><link rel=\"preload\" href=\"/js/jquery.min.js\"></head><body>"
       "<script src=\"/js/jquery.min.js\" async></script></body></html>",
       body(R"(<link rel="preload" href="/js/jquery.min.js"><script src="/js/jquery.min.js" async></script>)")},
      {"stylesheet_media", "perf.stylesheet_media", {{"url", "/s.css"}}, head(R"(<link rel="stylesheet" href="/s.css">)"),
       head(R"(<link rel="stylesheet" href="/s.css" media="all">)")},
      {"critical_css", "perf.critical_css_preload", {{"url", "/assets/bootstrap.min.css"}},
       head(R"(<link rel="stylesheet" href="/assets/bootstrap.min.css" media="all">)"),
       head(R"(<link rel="preload" href="/assets/bootstrap.min.css"><link rel="stylesheet" href="/assets/bootstrap.min.css" media="all">)"
            R"(<link rel="stylesheet" href="/assets/Bootstrap.css" media="all">)")},
      {"print", "perf.print_stylesheet", {{"url", "/p.css"}}, head(R"(<link rel="stylesheet" href="/p.css" media="print">)"),
       head(R"(<link rel="stylesheet" href="/p.css" media="print screen">)")},
      {"lazy", "perf.lazy_load_image", {{"url", "/a.webp"}}, body(R"(<div class="shot"><img src="/a.webp" class="hero header"></div>)"),
       body(R"(<div class="site-header"><img src="/a.webp"></div><img src="/b.webp" loading="lazy">)")},
      {"responsive", "perf.responsive_image", {{"url", "/a.webp"}}, body(R"(<img src="/a.webp">)"),
       body(R"(<img src="/a.webp" srcset=""><img src="/b.webp" sizes="50vw">)")},
      {"dimensions", "perf.image_dimensions", {{"url", "/a.webp"}}, body(R"(<img src="/a.webp" width="10">)"),
       body(R"(<img src="/a.webp" width="" height="">)")},
      {"font_crossorigin", "perf.font_crossorigin", {{"url", "/f/icons.woff2?v=2"}},
       head(R"(<link rel="preload" as="font" href="/f/icons.woff2?v=2">)"),
       head(R"(<link rel="preload" as="font" href="/f/icons.woff2?v=2" crossorigin>)")},
      {"font_format", "perf.font_format", {{"url", "/f/icons.ttf"}}, head(R"(<link rel="preload" as="font" href="/f/icons.ttf">)"),
       head(R"(<link rel="preload" as="font" href="/f/ICONS.WOFF2#x">)")},
      {"font_display", "perf.font_display", {{"url", "/f.woff2"}},
       head(R"(<style>body { margin: 0 }</style><link rel="preload" as="font" href="/f.woff2" crossorigin>)"),
       head(R"(<style>@font-face { font-display: swap }</style><style>x</style><link rel="preload" as="font" href="/f.woff2">)")},
      {"critical_path", "perf.critical_path", {{"count", "4"}},
       head(sheets3 + R"(<script src="/a.js"></script><script>inline()</script>)"),
       head(sheets3 + R"(<script src="/a.js" defer></script><script>inline()</script><link rel="stylesheet">)")},
      {"missing_preload", "perf.missing_preload", {{"url", "/js/jquery.min.js"}},
       body(R"(<script src="/js/jquery.min.js" async></script>)"),
       "<html><head></head><body><div><link rel=\"prefetch\" href='\"/js/jquery.min.js\"'></div>"
       "<script src=\"/js/jquery.min.js\" async></script></body></html>"},
      {"preconnect", "perf.missing_preconnect", {{"domain", "cdn.example.net"}},
       body(R"(<link rel="dns-prefetch" href="//cdn.example.net"><script src="https://cdn.example.net/a.js" async></script>)"),
       body(R"(<link rel="dns-prefetch" href="https://cdn.example.net/"><script src="https://cdn.example.net/a.js" async></script>)")},
      {"cache_busting", "perf.missing_cache_busting", {{"url", "/app.css.0f3a9c2.css"}},
       head(R"(<link rel="stylesheet" href="/app.css.0f3a9c2.css" media="all">)"),
       head(R"(<link rel="stylesheet" href="/app.css.0f3a9c2d1b.css" media="all"><script src="/app.js?v=3" async></script>)"
            R"(<link rel="stylesheet" href="https://fonts.example/css2?family=Inter" media="all">)")},
      {"font_woff2", "perf.font_not_woff2", {{"url", "/f/icons.ttf"}}, head(R"(<link rel="preload" as="font" href="/f/icons.ttf">)"),
       head(R"(<link rel="preload" as="font" href="/f/icons.woff2">)")},
      {"image_format", "perf.image_not_optimized", {{"url", "x.png"}}, body(R"(<img src="x.png">)"),
       body(R"(<img src="data:image/png;base64,AA"><img src="/a.avif"><img src="/b.webp">)")},
      {"image_format_short", "perf.image_not_optimized", {{"url", "data"}}, body(R"(<img src="data">)"),
       body(R"(<img src="data:">)")},
  };
  // The row's URL is handed on to run, so a row can choose another page address and still gets its
  // own analyzer.
  fixtures::check_key_cases(cases, [](const std::string& html, std::string_view url) { return run(html, url); });
}

// The first three keys come from the per-element step for the script. The missing-preload and
// cache-busting keys come from later passes, which is why they close the list.
TEST(Performance, HeavyHeadScriptRaisesItsIssuesInStepOrder) {
  // The URL carries neither a version query nor a hash, hence the cache-busting key at the end.
  // The next page adds ?v=1 to its URLs and loses that key.
  const auto issues = run(head(R"(<script src="/js/jquery.min.js"></script>)"));
  EXPECT_EQ(keys_of(issues), (std::vector<std::string>{
                                 "perf.script_preload_hint",
                                 "perf.script_blocking",
                                 "perf.critical_script_preload",
                                 "perf.missing_preload",
                                 "perf.missing_cache_busting",
                             }));
  // Four head blockers with it: counted once in step 5, after the per-element steps.
  const auto four = run(head(R"(<script src="/js/jquery.min.js?v=1"></script><script src="/b.js?v=1"></script>)"
                             R"(<link rel="stylesheet" href="/c.css?v=1" media="all"><link rel="stylesheet" href="/d.css?v=1" media="all">)"));
  // Two scripts and two stylesheets make four blockers. /b.js repeats the hint and blocking keys
  // but not the critical-script key, since it names no heavy library. perf.critical_path lands
  // after both scripts' keys and before perf.missing_preload.
  EXPECT_EQ(keys_of(four), (std::vector<std::string>{
                               "perf.script_preload_hint", "perf.script_blocking", "perf.critical_script_preload",
                               "perf.script_preload_hint", "perf.script_blocking", "perf.critical_path",
                               "perf.missing_preload",
                           }));
}

// Uses complete key lists instead of counts, so an extra issue from an unrelated step fails the
// test as well.
TEST(Performance, HeroImageAndFontsFollowTheirSteps) {
  // The site-header wrapper suppresses the lazy-load key, leaving the missing srcset or sizes, the
  // missing dimensions, the unversioned URL and the jpg format.
  EXPECT_EQ(keys_of(run(body(R"(<div class="site-header"><img src="hero.jpg"></div>)"))),
            (std::vector<std::string>{"perf.responsive_image", "perf.image_dimensions", "perf.missing_cache_busting",
                                      "perf.image_not_optimized"}));
  // With srcset, both dimensions and a webp source in place, the unversioned URL is all that
  // remains. Lazy loading inside the header raises nothing.
  EXPECT_EQ(keys_of(run(body(R"(<div class="site-header"><img src="x.webp" loading="lazy" srcset="x.webp 1x" width="1" height="1"></div>)"))),
            std::vector<std::string>{"perf.missing_cache_busting"});
  // One ttf preload is reported for its format twice, under two keys from different steps. The
  // unversioned font URL brings no cache-busting key, and a page without a style element brings no
  // font-display key.
  EXPECT_EQ(keys_of(run(head(R"(<link rel="preload" as="font" href="/f/icons.ttf">)"))),
            (std::vector<std::string>{"perf.font_crossorigin", "perf.font_format", "perf.font_not_woff2"}));
}

// Foreign hosts are gathered across resources before reporting, so two scripts from one host lead
// to one issue.
TEST(Performance, PreconnectOncePerHostAndNeverForRelativeUrls) {
  // Both URLs are versioned and the elements are otherwise complete, so the whole result can be
  // required to be empty rather than just free of the preconnect key.
  EXPECT_TRUE(run(body(R"(<script src="/a.js?v=1" async></script><link rel="stylesheet" href="/s.css?v=2" media="all">)"))
                  .empty());
  // Three absolute URLs but two hosts: cdn.example.net appears twice and shop.example is the page
  // itself, which leaves one issue.
  const auto issues = run(body(R"(<script src="https://cdn.example.net/a.js?v=1" async></script>)"
                               R"(<script src="https://cdn.example.net/b.js?v=1" async></script>)"
                               R"(<script src="https://shop.example/c.js?v=1" async></script>)"));
  // The page's own origin (https://shop.example) needs no preconnect.
  EXPECT_EQ(keys_of(issues), (std::vector<std::string>{"perf.missing_preconnect"}));
  // The domain parameter is the bare host, without scheme or path.
  EXPECT_EQ(issues[0].message,
            new_issue_with_params("perf.missing_preconnect", {{"domain", "cdn.example.net"}}).message);
}

// Checks which URL shapes count as versioned, one image per page so that the expected count is
// either 0 or 1.
TEST(Performance, CacheBustingPatternCases) {
  struct Case {
    std::string_view name;
    std::string_view src;
    bool busted;
  };
  // The parameter name must start right after ? or &: "?ver=3" and "&version=6.1" match, while
  // "?never=1" does not, although it contains "ver=". For hash segments, the ten lower-case digits
  // of 0f3a9c2d1b pass, the seven of 0f3a9c2 are too few, and the eight of 0F3A9C2D fail because
  // they are upper case.
  constexpr Case kCases[] = {
      {"version_query", "/app.js?v=3", true},         {"hash_segment", "/app.css.0f3a9c2d1b.css", true},
      {"plain", "/app.js", false},                    {"ver_query", "/app.js?ver=3", true},
      {"version_later_in_query", "/style.min.css?media=all&version=6.1", true},
      {"other_query", "/app.js?lang=en", false},      {"name_ending_in_ver", "/app.js?never=1", false},
      {"seven_hex_digits", "/app.css.0f3a9c2.css", false}, {"upper_hex", "/app.js.0F3A9C2D.js", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    // An img is always looked at, whatever its URL names.
    const auto issues = run(body("<img src=\"" + std::string(c.src) + "\">"));
    // Counts a single key because these images also lack dimensions and srcset and so raise other
    // issues.
    EXPECT_EQ(fixtures::count_key(issues, "perf.missing_cache_busting"), c.busted ? 0u : 1u);
  }
}

// Keeps its own analyzer instead of calling run, since the resource list is read from the object
// after the analysis.
TEST(Performance, ResourcesRecordCleanedUrlsInCollectionOrder) {
  PerformanceAnalyzer analyzer;
  // The page lists image, script, stylesheet, font; the records come out as script, stylesheet,
  // image, font. Collection goes kind by kind, not in document order. The image source holds
  // literal quotes and two backslashes, because a raw string does no escaping.
  const auto document = fixtures::parse_page(body(R"(<img src='"/i\\mg.png"'><script src="/lib/jquery-3.7.1.min.js" defer></script>)"
                                                  R"(<link rel="stylesheet" href="/s.css"><link rel="preload" as="font" href="/f.woff2">)"));
  analyze_performance(analyzer, document, fixtures::page_url("https://shop.example/"));
  const auto& r = analyzer.resources;
  // Stops here if the size is off, as the indexing below would otherwise run past the end.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].kind, "js");
  EXPECT_TRUE(r[0].is_defer);
  // The versioned file name jquery-3.7.1.min.js is recognised as a heavy library, and defer does
  // not change that.
  EXPECT_TRUE(r[0].is_critical);
  EXPECT_EQ(r[1].kind, "css");
  EXPECT_EQ(r[2].kind, "img");
  // Quotes and backslashes are removed from the attribute text before it is stored.
  EXPECT_EQ(r[2].url, "/img.png");
  // An absent loading attribute is recorded as "eager" rather than left empty.
  EXPECT_EQ(r[2].loading, "eager");
  EXPECT_EQ(r[3].kind, "font");
  EXPECT_FALSE(r[3].is_critical);
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers

namespace corvane::seo_analyzer::analyzers {
namespace {

// The lookup starts from the parent of the element it is given and searches that subtree, so the
// result depends on which element is passed, not just on the URL.
TEST(Performance, PreloadLinkSearchesOnlyTheParentSubtree) {
  const auto document = fixtures::parse_page(
      R"(<html><head><link rel="preload" href="/a.js"></head><body><script src="/a.js"></script>)"
      R"(<div><link rel="preload" href="/b.js"><p><script src="/b.js"></script></p></div></body></html>)");
  // Matches come in document order: index 0 is the script directly in body, index 1 the one inside
  // the p.
  const auto scripts = document.select(fixed_selector("script"));
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_FALSE(has_preload_link(scripts[0], "/a.js"));  // the link is in head, not in body
  EXPECT_FALSE(has_preload_link(scripts[1], "/b.js"));  // in the div, outside the p
  EXPECT_TRUE(has_preload_link(*scripts[1].parent(), "/b.js"));  // the p's parent is the div
  // The parent of head is html, whose subtree contains the link.
  EXPECT_TRUE(has_preload_link(*document.root().select_first(fixed_selector("head")), "/a.js"));
  EXPECT_FALSE(has_preload_link(document.root(), "/a.js"));  // no parent element
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
