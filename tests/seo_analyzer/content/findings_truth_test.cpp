// Checks whose findings must be true of the page: for each, pages of the kinds real sites
// carry where a plain reading of the rule says something false (nothing may be raised),
// beside pages where the finding is true (raised with the message and parameters it has
// always had).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content_helpers.hpp"
#include "seo_analyzer/analyzers/content.hpp"
#include "seo_analyzer/analyzers/internationalization.hpp"
#include "seo_analyzer/analyzers/links.hpp"
#include "seo_analyzer/analyzers/mobile.hpp"
#include "seo_analyzer/analyzers/performance.hpp"
#include "seo_analyzer/analyzers/security.hpp"
#include "seo_analyzer/analyzers/url.hpp"
#include "seo_analyzer/analyzers/web_vitals.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using testing::describe;
using testing::doc;
using testing::Expected;
using testing::issues_exclude;
using testing::issues_include;
using testing::url;

constexpr const char* kHttpPage = "http://127.0.0.1:8080/blog/post/";

using Run = std::function<std::vector<WarningOutput>(const platform::HtmlDocument&, const platform::Url&)>;

// One row of a table: a page and the findings it must give. Rows are filled by position, so a new
// member placed before an existing one would shift the values of the rows below.
struct Case {
  // Goes into the failure trace, which is how a failing row is told from its neighbours in the
  // same table.
  const char* name;
  std::string html;
  // What the page must raise of the check's key (all of it, in order); empty: nothing.
  std::vector<Expected> raised;
  // Kept last with a default so that most rows can leave it out. Rows that need an https page
  // write the address after the expected list.
  const char* page = kHttpPage;
};

// Every case: exactly the expected issues of `key`, in order, and no other of that key.
void check(const std::string& key, const Run& run, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Attaches the row's name to any failure reported until the end of this turn of the loop. The
    // checks below are non-fatal, so the remaining rows still run after one fails.
    SCOPED_TRACE(c.name);
    auto document = doc(c.html);
    const auto issues = run(document, url(c.page));
    std::vector<WarningOutput> of_key;
    // Picks out the findings of this key in the order the analyzer gave them. Findings of other
    // keys may occur on the page without failing the row.
    for (const auto& w : issues)
      if (w.key == key) of_key.push_back(w);
    // A row without expected findings asserts absence on the full result. A row with some compares
    // the filtered list as a whole, so a finding raised twice fails as surely as a missing one.
    if (c.raised.empty()) {
      EXPECT_TRUE(issues_exclude(issues, {{key, {}}}));
    } else {
      // On failure the whole result is printed, not just the findings of the key, so it shows what
      // the analyzer did raise.
      EXPECT_TRUE(testing::issues_equal(of_key, c.raised)) << describe(issues);
    }
  }
}

// Joins n copies of the word with single spaces, with none at either end; n = 0 gives an empty
// string. The length in bytes is n * (word length + 1) - 1, so words(3, "ab") is "ab ab ab", 8
// bytes.
std::string words(std::size_t n, const std::string& word = "word") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

// Adapts the analyzer to the Run signature. Like the other wrappers here, it builds a new analyzer
// for each page, so nothing stored during one row can reach the next.
std::vector<WarningOutput> content(const platform::HtmlDocument& d, const platform::Url& u) {
  ContentAnalyzer analyzer;
  return analyzer.analyze(d, u);
}

// A tag page: a long menu and tag cloud, then short excerpts.
std::string tag_page() {
  // Sixty entries of four words ("Tag number 7 here") make 240 words, well past the limit of 150
  // if the menu were taken as one paragraph.
  std::string menu = "<nav><ul>";
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    menu += "<li><a href=\"/tag/t" + n + "/\">Tag number " + n + " here</a></li>";
  }
  menu += "</ul></nav>";
  // The two excerpts have 56 words each, 112 together, so even the whole main part with its
  // headings stays under 150. A finding on this page could therefore only come from counting menu
  // text.
  return "<body>" + menu + "<main><h1>Tag: python</h1><article><h2>First post</h2><p>" + words(56, "text") +
         ".</p></article><article><h2>Second post</h2><p>" + words(56, "more") + ".</p></article></main></body>";
}

TEST(TrueFindings, LongParagraphsAreTheBlocksOfThePage) {
  // The limit is 150 words, so the raising rows use 151, one past it. In the second row the
  // article holds 100 + 60 + 100 = 260 words, but the inner paragraph splits them into runs that
  // each stay below the limit. In the nested row, counting both the article and its paragraph
  // would give two findings where one is expected. The snippet is the first ten words followed by
  // "...".
  check("content.long_paragraph", content,
        {
            {"tag_page_of_short_excerpts", tag_page(), {}},
            {"article_text_around_a_paragraph",
             "<body><article>" + words(100) + "<p>" + words(60) + "</p>" + words(100) + "</article></body>", {}},
            {"paragraph_of_151_words_after_the_menu",
             "<body><ul><li>Home</li><li>About</li></ul><p>" + words(151, "long") + "</p></body>",
             {{"content.long_paragraph",
               {{"count", "151"}, {"max", "150"}, {"snippet", words(10, "long") + "..."}}}}},
            {"nested_paragraph_counted_once",
             "<body><article><p>" + words(151, "long") + "</p></article></body>",
             {{"content.long_paragraph",
               {{"count", "151"}, {"max", "150"}, {"snippet", words(10, "long") + "..."}}}}},
            {"body_text_without_blocks", "<body><div>" + words(151, "long") + "</div></body>",
             {{"content.long_paragraph",
               {{"count", "151"}, {"max", "150"}, {"snippet", words(10, "long") + "..."}}}}},
        });
}

// The duplicate check numbers the same blocks.
TEST(TrueFindings, DuplicateParagraphsAreRepeatedBlocks) {
  const std::string para = words(25, "same");  // 124 bytes
  // Positions count from 1 and include headings: title 1, first copy 2, "other" 3, second copy 4,
  // hence pos1 = 2 and pos2 = 4. The short repeats are 49 bytes each and raise nothing although
  // they are identical. In the nested row the article and its paragraph hold the same text, which
  // would look like a repeat if both were blocks.
  check("content.duplicate", content,
        {
            {"nested_paragraph_is_one_block", "<body><article><p>" + para + "</p></article></body>", {}},
            {"short_repeats", "<body><p>" + words(10) + "</p><p>" + words(10) + "</p></body>", {}},
            {"same_paragraph_twice",
             "<body><h1>Title</h1><p>" + para + "</p><p>other</p><p>" + para + "</p></body>",
             {{"content.duplicate", {{"pos1", "2"}, {"pos2", "4"}}}}},
        });
}

TEST(TrueFindings, ShortSentencesEndAtRealSentenceEnds) {
  // The silent rows each contain a point that would cut off a short piece if it ended a sentence,
  // for example "Changed in version 3." with four words. The heading has no full stop of its own,
  // so running it into the text would give "Notes Use it." with 3 words instead of 2. The reported
  // text ends at the first terminator: the closing quote and the second mark of "?!" are left out,
  // and neither yields a finding of its own.
  check("content.short_sentence", content,
        {
            {"version_number", "<body><p>Changed in version 3.4: the function now accepts a path object.</p></body>", {}},
            {"address", "<body><p>The server listens on 192.168.0.1 by default.</p></body>", {}},
            {"domain", "<body><p>Our mirror example.com carries every release of the tool.</p></body>", {}},
            {"decimal_in_brackets", "<body><p>Costs rose (by 2.5 percent) in every single region.</p></body>", {}},
            {"heading_does_not_run_into_the_text",
             "<body><h2>Notes</h2><p>Use it.</p></body>", {{"content.short_sentence", {{"sentence", "Use it."}, {"count", "2"}}}}},
            {"four_words", "<body><p>The cat sat down. It was a warm and sunny day outside.</p></body>",
             {{"content.short_sentence", {{"sentence", "The cat sat down."}, {"count", "4"}}}}},
            {"before_a_closing_quote", "<body><p>He said \"Stop now.\" Then he left the room very quietly.</p></body>",
             {{"content.short_sentence", {{"sentence", "He said \"Stop now."}, {"count", "4"}}}}},
            {"run_of_terminators", "<body><p>Is it done?! Yes it is done and shipped.</p></body>",
             {{"content.short_sentence", {{"sentence", "Is it done?"}, {"count", "3"}}}}},
            {"at_the_end_of_the_text", "<body><p>It works well now. Try it.</p></body>",
             {{"content.short_sentence", {{"sentence", "It works well now."}, {"count", "4"}}},
              {"content.short_sentence", {{"sentence", "Try it."}, {"count", "2"}}}}},
        });
}

TEST(TrueFindings, ReadingEaseKeepsItsSentences) {
  // The point inside "3.4" still ends a sentence for reading ease: two sentences of the
  // words Version (2 syllables), is and out.
  EXPECT_EQ(find_sentences("Version 3.4 is out.").size(), 2u);
  // The prose splitter, by contrast, reads the point between two digits as part of the number. The
  // two functions must stay separate, since merging them would change either this count or the
  // score below.
  EXPECT_EQ(find_prose_sentences("Version 3.4 is out.").size(), 1u);
  // Three words over two sentences and four syllables over three words: 206.835 - 1.5225 - 112.8 =
  // 92.5125. With the single prose sentence the score would be 90.99, so this line pins which
  // splitter the formula uses.
  EXPECT_DOUBLE_EQ(flesch_reading_ease("Version 3.4 is out."), 206.835 - 1.015 * (3.0 / 2.0) - 84.6 * (4.0 / 3.0));
}

std::vector<WarningOutput> i18n(const platform::HtmlDocument& d, const platform::Url& u) {
  // The analyzer comes from a factory and is used through a pointer. The result is dereferenced as
  // well, so the wrapper counts on analyze returning a value.
  auto analyzer = new_internationalization_analyzer();
  return *analyzer->analyze(d, u);
}

TEST(TrueFindings, DateFormatsAreDates) {
  // Wraps the text in a complete page with language and charset, so rows differ in nothing but the
  // sentence under test.
  const auto body = [](const std::string& text) {
    return "<html lang='en'><head><meta charset='utf-8'></head><body><p>" + text + "</p></body></html>";
  };
  // A finding needs two different date formats, so one date beside an address is silent. Dotted
  // numbers count when a four-digit year is among them: 15.01.2024 does, 3.11.10 does not. A
  // number that runs on, as in 2024-01-15-7, is no date, while a full stop or comma after the day
  // does not spoil it. The listed formats need not follow the text: in "iso_and_us" the US date is
  // named first though it stands second.
  check("i18n.multiple_date_formats", i18n,
        {
            {"version_and_address", body("Python 3.11.10 on 192.168.0.1"), {}},
            {"address_and_one_date", body("Served from 10.0.0.1 since 2024-01-15"), {}},
            {"versions_only", body("Upgrade 1.2.3 to 2.0.1 today"), {}},
            {"longer_run_of_numbers", body("Build 2024-01-15-7 and 2024-01-16/3"), {}},
            {"iso_and_us", body("2024-01-15 and 01/16/2024"),
             {{"i18n.multiple_date_formats", {{"formats", "01/16/2024, 2024-01-15"}}}}},
            {"dotted_dates_with_a_year", body("15.01.2024 or 2024.01.16, at the end."),
             {{"i18n.multiple_date_formats", {{"formats", "15.01.2024, 2024.01.16"}}}}},
            {"date_before_a_full_stop", body("Due 2024-01-15. Paid 2024/01/20."),
             {{"i18n.multiple_date_formats", {{"formats", "2024-01-15, 2024/01/20"}}}}},
        });
}

// The analyzer is passed in and keeps the links it has seen in its links member, so reusing one
// across rows would mix the links of several pages.
std::vector<WarningOutput> links(const platform::HtmlDocument& d, const platform::Url& u) {
  LinkAnalyzer analyzer = new_link_analyzer();
  return analyze_links(analyzer, d, u);
}

TEST(TrueFindings, UrlAsAnchorIsAWebAddress) {
  check("link.url_as_anchor", links,
        {
            {"module_title", "<a href=\"/lib/\">http.server — HTTP servers</a>", {}},
            {"tag_http", "<a href=\"/tag/http/\">http</a>", {}},
            {"word_httpd", "<a href=\"/httpd/\">httpd configuration</a>", {}},
            {"http_address", "<a href=\"/a\">http://127.0.0.1/a</a>", {{"link.url_as_anchor", {}}}},
            {"https_address", "<a href=\"/a\">https://127.0.0.1/a</a>", {{"link.url_as_anchor", {}}}},
            {"www_address", "<a href=\"/a\">www.example.org</a>", {{"link.url_as_anchor", {}}}},
        });
}

TEST(TrueFindings, EmptyAnchorTakesTheImageAlt) {
  // An alt text on any image in the link is enough, even when the first image has none. An alt of
  // blanks counts as no text, and an aria-label does not silence this finding.
  check("link.empty_anchor", links,
        {
            {"featured_image", "<a href=\"/post/\"><img src=\"a.png\" alt=\"Getting started with array\"></a>", {}},
            {"second_image_has_the_alt", "<a href=\"/post/\"><img src=\"a.png\"> <img src=\"b.png\" alt=\"Array\"></a>", {}},
            {"image_without_alt", "<a href=\"/post/\"><img src=\"a.png\"></a>", {{"link.empty_anchor", {}}}},
            {"image_with_blank_alt", "<a href=\"/post/\"><img src=\"a.png\" alt=\"  \"></a>", {{"link.empty_anchor", {}}}},
            {"aria_label_only", "<a href=\"/next/\" aria-label=\"Next page\"></a>", {{"link.empty_anchor", {}}}},
            {"nothing_at_all", "<a href=\"/post/\"> </a>", {{"link.empty_anchor", {}}}},
        });
  // The stored anchor text stays the link's own text.
  LinkAnalyzer analyzer = new_link_analyzer();
  auto page = doc("<a href=\"/post/\"><img src=\"a.png\" alt=\"Array\"></a>");
  analyze_links(analyzer, page, url(kHttpPage));
  // Fatal on purpose of the next line: indexing the first link is valid only if one was stored, so
  // the test stops here otherwise.
  ASSERT_EQ(analyzer.links.size(), 1u);
  EXPECT_EQ(analyzer.links[0].anchor_text, "");
}

std::vector<WarningOutput> url_checks(const platform::HtmlDocument& d, const platform::Url& u) {
  UrlAnalyzer analyzer = new_url_analyzer();
  return analyze_url(analyzer, d, u);
}

TEST(TrueFindings, CategoryDepthCountsLevels) {
  // Builds an absolute link on the host and port of the default page, so these are links within
  // the site.
  const auto link = [](const std::string& path) { return "<a href=\"http://127.0.0.1:8080" + path + "\">x</a>"; };
  // Levels are path segments, not slashes, and more than three is too deep. "/category/a/b/" has
  // four slashes but three segments and passes; "/blog/category/a/b/" has four segments, because
  // the part before "category" counts too.
  check("url.category_too_deep", url_checks,
        {
            {"two_levels_with_slashes", link("/category/tutorials/"), {}},
            {"three_levels", link("/category/a/b"), {}},
            {"three_levels_with_slash", link("/category/a/b/"), {}},
            {"four_levels", link("/category/a/b/c"), {{"url.category_too_deep", {}}}},
            {"four_levels_below_a_prefix", link("/blog/category/a/b/"), {{"url.category_too_deep", {}}}},
        });
}

std::vector<WarningOutput> security(const platform::HtmlDocument& d, const platform::Url& u) {
  SecurityAnalyzer analyzer;
  return *analyzer.analyze(d, u);
}

TEST(TrueFindings, InsecureExternalResourceIsExternal) {
  // On the http page a different port makes the resource external: 9090 against 8080. On the https
  // page the same host over http still counts as own, although the scheme differs, so this is
  // looser than the origin comparison in the preconnect test below.
  check("security.resource_insecure_http", security,
        {
            {"own_script_on_http_page", "<script src=\"http://127.0.0.1:8080/app.js\"></script>", {}},
            {"own_stylesheet_on_http_page", "<link rel=\"stylesheet\" href=\"http://127.0.0.1:8080/s.css\">", {}},
            {"own_host_over_http_on_https_page", "<script src=\"http://127.0.0.1/app.js\"></script>", {},
             "https://127.0.0.1/"},
            {"other_host", "<script src=\"http://127.0.0.2/x.js\"></script>", {{"security.resource_insecure_http", {}}}},
            {"other_port", "<script src=\"http://127.0.0.1:9090/x.js\"></script>",
             {{"security.resource_insecure_http", {}}}},
            {"other_host_on_https_page", "<link rel=\"stylesheet\" href=\"http://127.0.0.2/s.css\">",
             {{"security.resource_insecure_http", {}}}, "https://127.0.0.1/"},
        });
  // The page's own host over http on an https page stays mixed content.
  check("security.mixed_content", security,
        {{"own_host_over_http_on_https_page", "<script src=\"http://127.0.0.1/app.js\"></script>",
          {{"security.mixed_content", {{"resource_type", "script"}}}}, "https://127.0.0.1/"}});
}

std::vector<WarningOutput> web_vitals(const platform::HtmlDocument& d, const platform::Url& u) {
  WebVitalsAnalyzer analyzer = new_web_vitals_analyzer();
  return *analyze_web_vitals(analyzer, d, u);
}

TEST(TrueFindings, LcpPreloadIsLookedForInTheDocument) {
  // Each row uses this same image, with its size, eager loading and srcset fixed, so the rows
  // differ only in the link element that may preload it.
  const std::string image = "<img src=\"avatar.png\" width=\"800\" height=\"600\" loading=\"eager\" srcset=\"avatar.png 1x\">";
  // The preload counts wherever it stands in the document, head or body, but its href must name
  // the image: "logo.png" does not help "avatar.png". A prefetch of the right file does not count
  // either.
  check("web_vitals.lcp_missing_preload", web_vitals,
        {
            {"preloaded_in_head",
             "<html><head><link rel=\"preload\" as=\"image\" href=\"avatar.png\"></head><body>" + image + "</body></html>", {}},
            {"preloaded_in_body", "<body><link rel=\"preload\" as=\"image\" href=\"avatar.png\">" + image + "</body>", {}},
            {"no_preload", "<body>" + image + "</body>", {{"web_vitals.lcp_missing_preload", {}}}},
            {"preload_of_another_image",
             "<html><head><link rel=\"preload\" as=\"image\" href=\"logo.png\"></head><body>" + image + "</body></html>",
             {{"web_vitals.lcp_missing_preload", {}}}},
            {"prefetch_is_no_preload",
             "<html><head><link rel=\"prefetch\" href=\"avatar.png\"></head><body>" + image + "</body></html>",
             {{"web_vitals.lcp_missing_preload", {}}}},
        });
}

TEST(TrueFindings, LoopsAreLoopStatements) {
  const auto script = [](const std::string& text) { return "<body><script>" + text + "</script></body>"; };
  // A row for the scanner itself: script text without its tags, and which of the two loop kinds
  // must be found in it.
  struct Loop {
    const char* name;
    std::string text;
    bool for_loop, while_loop;
  };
  // The false rows hide the keywords in comments, in all three kinds of string, after a point as
  // property names, and inside longer words such as "transform". A "<!--" comments out the rest of
  // its line in a script. The loops after a comment and after a string prove that scanning resumes
  // once these end. The while of a do loop counts as a while loop.
  const Loop loops[] = {
      {"word_format", "var format = 'x';", false, false},
      {"words_before_and_information", "var before = 1, information = 2;", false, false},
      {"block_comment", "/* Settings for the page */ var a = 1;", false, false},
      {"line_comment", "var a = 1; // for (each) while (busy)\nvar b = 2;", false, false},
      {"html_comment_line", "<!-- for (old browsers)\nvar b = 2;", false, false},
      {"strings", "var s = \"for (x)\", t = 'while (y)', u = `for (z)`;", false, false},
      {"escaped_quote_in_string", "var s = 'it\\'s for (you)';", false, false},
      {"property_call", "list.for(1); queue.while (2);", false, false},
      {"identifier_containing_for", "transform(x); forEach(y); awhile(z);", false, false},
      {"json_ld", "{\"description\": \"while (true) for (ever) information\"}", false, false},
      {"for_loop", "for (var i = 0; i < 9; i++) {}", true, false},
      {"for_without_space", "for(;;){break;}", true, false},
      {"while_loop", "while(busy) { step(); }", false, true},
      {"do_while", "do { step(); } while (busy);", false, true},
      {"loop_after_comment", "/* setup */ for (const k in o) {}", true, false},
      {"loop_after_string", "var s = 'x'; while (s) s = '';", false, true},
  };
  for (const Loop& l : loops) {
    SCOPED_TRACE(l.name);
    const ScriptLoops found = find_script_loops(l.text);
    EXPECT_EQ(found.for_loop, l.for_loop);
    EXPECT_EQ(found.while_loop, l.while_loop);
  }
  // Runs the same distinction through the analyzer, so it also covers that the page's script text
  // reaches the scanner.
  check("web_vitals.heavy_computation", web_vitals,
        {
            {"comment_and_words", script("/* Settings for the page */ var format = before;"), {}},
            {"for_loop", script("for (var i = 0; i < 9; i++) {}"),
             {{"web_vitals.heavy_computation", {}}}},
        });
  // Each kind found gives its own finding, and the order while, for, setTimeout is part of what is
  // compared. Timers follow a different rule from loops: the name counts even inside a comment.
  check("web_vitals.potential_long_task", web_vitals,
        {
            {"comment_and_words", script("/* Settings for the page */ var format = before;"), {}},
            {"both_loops_and_a_timer", script("while (a) {} for (;;) {} setTimeout(f, 1);"),
             {{"web_vitals.potential_long_task", {{"type", "while"}}},
              {"web_vitals.potential_long_task", {{"type", "for"}}},
              {"web_vitals.potential_long_task", {{"type", "setTimeout"}}}}},
            {"timer_in_a_comment_still_counts", script("// setInterval"),
             {{"web_vitals.potential_long_task", {{"type", "setInterval"}}}}},
        });
}

std::vector<WarningOutput> performance(const platform::HtmlDocument& d, const platform::Url& u) {
  PerformanceAnalyzer analyzer;
  return analyze_performance(analyzer, d, u);
}

TEST(TrueFindings, CacheBustingAcceptsVersionQueries) {
  const auto css = [](const std::string& href) {
    return "<head><link rel=\"stylesheet\" media=\"all\" href=\"" + href + "\"></head>";
  };
  // The parameter name must match in full, at the start of the query or after "&". A plain search
  // for "ver=" would accept "never=1", and one over the whole address would accept "#ver=2", which
  // belongs to the fragment. A hash in the file name does without any query. The reported url is
  // the href as written, query and fragment included.
  check("perf.missing_cache_busting", performance,
        {
            {"ver", css("/wp-includes/css/style.min.css?ver=6.1.9"), {}},
            {"version", css("/s.css?version=2"), {}},
            {"v_later_in_query", css("/s.css?media=all&v=3"), {}},
            {"hash", css("/s.css.0f3a9c2d1b.css"), {}},
            {"no_query", css("/s.css"),
             {{"perf.missing_cache_busting", {{"url", "/s.css"}}}}},
            {"other_parameter", css("/s.css?lang=en"),
             {{"perf.missing_cache_busting", {{"url", "/s.css?lang=en"}}}}},
            {"name_ending_in_ver", css("/s.css?never=1"),
             {{"perf.missing_cache_busting", {{"url", "/s.css?never=1"}}}}},
            {"version_in_the_fragment", css("/s.css?x=1#ver=2"),
             {{"perf.missing_cache_busting", {{"url", "/s.css?x=1#ver=2"}}}}},
        });
}

TEST(TrueFindings, PreconnectLeavesThePagesOwnOriginOut) {
  const auto js = [](const std::string& src) { return "<body><script async src=\"" + src + "?v=1\"></script></body>"; };
  check("perf.missing_preconnect", performance,
        {
            {"own_origin", js("http://127.0.0.1:8080/a.js"), {}},
            {"own_origin_default_port", js("https://127.0.0.1/a.js"), {}, "https://127.0.0.1/"},
            {"other_host", js("http://127.0.0.2/a.js"), {{"perf.missing_preconnect", {{"domain", "127.0.0.2"}}}}},
            {"own_host_other_port", js("http://127.0.0.1:9090/a.js"),
             {{"perf.missing_preconnect", {{"domain", "127.0.0.1"}}}}},
            {"own_host_other_scheme", js("https://127.0.0.1:8080/a.js"),
             {{"perf.missing_preconnect", {{"domain", "127.0.0.1"}}}}},
        });
}

std::vector<WarningOutput> mobile(const platform::HtmlDocument& d, const platform::Url& u) {
  MobileAnalyzer analyzer;
  return analyze_mobile(analyzer, d, u);
}

TEST(TrueFindings, TouchTargetsOfUnknownSize) {
  // Builds the expected finding with its four values as text, in the order width, height, minimum
  // width, minimum height.
  const auto size = [](const char* w, const char* h, const char* mw, const char* mh) {
    return Expected{"mobile.touch_target_size", {{"width", w}, {"height", h}, {"min_width", mw}, {"min_height", mh}}};
  };
  // A size that cannot be read is unknown and raises nothing by itself; "50px" is unreadable as an
  // attribute, though styles do take the unit. One known side that is too small is enough, and the
  // unknown one is then reported as "0". The minimum depends on the element: 44 by 44 for a
  // button, 44 by 32 for an input, so the 30 by 20 input falls short on both sides.
  check("mobile.touch_target_size", mobile,
        {
            {"button_sized_by_a_style_sheet", "<body><button class=\"wp-block-button\">Search</button></body>", {}},
            {"input_sized_by_a_style_sheet", "<body><input type=\"search\" name=\"s\"></body>", {}},
            {"unreadable_attributes", "<body><button width=\"50px\" height=\"auto\">Go</button></body>", {}},
            {"wide_enough_height_unknown", "<body><select style=\"width: 200px\"></select></body>", {}},
            {"small_style_size", "<body><button style=\"width: 20px; height: 20px\">x</button></body>",
             {size("20", "20", "44", "44")}},
            {"small_attributes", "<body><input width=\"30\" height=\"20\"></body>", {size("30", "20", "44", "32")}},
            {"small_width_height_unknown", "<body><button style=\"width: 20px\">x</button></body>",
             {size("20", "0", "44", "44")}},
        });
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
