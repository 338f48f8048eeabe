// The html-folder report: page files and index rendered from the built-in templates
// over a small stored session, the page context, and the index figures.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "html_reports_helpers.hpp"
#include "seo_analyzer/output/generators/html_folder.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "support/temp_dir.hpp"

namespace corvane::seo_analyzer::output {
namespace {

using nlohmann::json;
using test::read_text_file;
using test::TempDir;

// Session id that load_pages is asked for. It must be the one in session.json, or SetUp finds no
// pages and stops at its size check.
constexpr const char* kSession = "1765000000-abc123";

// Counts matches that do not overlap, since the search resumes after the whole match. The part
// must not be empty: the step would then be zero and the loop would not advance.
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Loads the stored fixture pages once per test and leaves the writing to the test. The report
// folder is only named here, not created, so a test can check that a failed run left nothing
// behind.
class StoredSessionReport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::open_crawl_database(dir_.file("crawl.db"));
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
    test::store_fixture_session(*db_, "session.json");
    pages_ = test::load_pages(*db_, kSession);
    ASSERT_EQ(pages_.size(), 4u);
  }

  std::string page_file(const std::string& url) const {
    return read_text_file(out() / "pages" / (page_file_stem(url) + ".html"));
  }
  std::filesystem::path out() const { return dir_.file("report"); }

  TempDir dir_;
  std::optional<storage::CrawlDatabase> db_;
  std::vector<PageWithOutputs> pages_;
};

TEST_F(StoredSessionReport, BuiltInTemplatesRenderEscapedPagesAndIndex) {
  // The host decides which pages the index lists, and the empty last argument selects the built-in
  // templates.
  auto written = write_html_report(pages_, out().string(), std::string("www.example.com"), std::nullopt);
  ASSERT_TRUE(written) << written.error().display();

  // Optional manual check: copy the report and its database somewhere they outlive the test.
  if (const char* keep = std::getenv("CORVANE_KEEP_HTML_REPORT")) {
    std::filesystem::copy(out(), keep, std::filesystem::copy_options::recursive |
                                           std::filesystem::copy_options::overwrite_existing);
    // The database is still open, and in SQLite's write-ahead mode recent commits may exist only
    // in the -wal file. Copying crawl.db alone could lose them.
    for (const char* name : {"crawl.db", "crawl.db-wal", "crawl.db-shm"}) {
      // SQLite creates the two companion files only when needed, and copy_file fails on a missing
      // source.
      if (std::filesystem::exists(dir_.file(name))) {
        std::filesystem::copy_file(dir_.file(name), std::filesystem::path(keep) / name,
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
  }

  const auto home = page_file("https://www.example.com/");
  // The CRLF line ends of the template text must reach the written file unchanged.
  EXPECT_TRUE(home.starts_with("<!DOCTYPE html>\r\n"));
  // The title is escaped in the document heading, the fragment and the preview alike.
  EXPECT_NE(home.find("<h1>Tools &amp; &lt;Toys&gt;</h1>"), std::string::npos);
  // One unescaped use of the title anywhere on the page fails this check, beyond the places tested
  // by name.
  EXPECT_EQ(home.find("<Toys>"), std::string::npos);
  EXPECT_NE(home.find(">Tools &amp; &lt;Toys&gt;</a></h2>"), std::string::npos);
  EXPECT_NE(home.find("<div class=\"cv-serp-title\">Tools &amp; &lt;Toys&gt;</div>"), std::string::npos);
  EXPECT_NE(home.find("Hand tools for &lt;b&gt;kids&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(home.find("Author: N/A"), std::string::npos);
  EXPECT_NE(home.find("<title>SEO report: https://www.example.com/</title>"), std::string::npos);
  EXPECT_NE(home.find("<a href=\"../index.html\">"), std::string::npos);
  // Keyword rows: seo audit (7), then audit and seo (5) in byte order, then tools.
  const auto row = [](std::string_view k, std::string_view s) {
    // Builds the complete table row, so that a search for "seo" cannot match inside the "seo
    // audit" row.
    return "<tr><td>" + std::string(k) + "</td><td class=\"cv-num\">" + std::string(s) + "</td></tr>";
  };
  const auto a = home.find(row("seo audit", "7.0")), b = home.find(row("audit", "5.0")),
             c = home.find(row("seo", "5.0")), d = home.find(row("tools", "3.0"));
  // The presence checks come before the order checks because npos is the largest value: a missing
  // last row would otherwise pass as "later".
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  ASSERT_NE(d, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_EQ(home.find("broken"), std::string::npos);
  EXPECT_EQ(home.find("half"), std::string::npos);
  // Issues grouped by severity, messages escaped.
  const auto critical = home.find("cv-sev-critical\">Critical</span> 1"), high = home.find("cv-sev-high\">High</span> 1"),
             medium = home.find("cv-sev-medium\">Medium</span> 1"), low = home.find("cv-sev-low\">Low</span> 1");
  ASSERT_NE(critical, std::string::npos);
  EXPECT_LT(critical, high);
  EXPECT_LT(high, medium);
  EXPECT_LT(medium, low);
  EXPECT_NE(home.find("Title has &lt;b&gt;markup&lt;/b&gt;"), std::string::npos);
  // Only http and https URLs become links or images; others stay text.
  EXPECT_EQ(home.find("href=\"javascript:"), std::string::npos);
  EXPECT_EQ(home.find("src=\"javascript:"), std::string::npos);
  // The address still shows, but as the plain text of the list item with no anchor around it.
  EXPECT_NE(home.find("<li>javascript:alert(2)</li>"), std::string::npos);
  EXPECT_NE(home.find("<span class=\"cv-muted\">javascript:evil()</span>"), std::string::npos);
  EXPECT_NE(home.find("<a href=\"https://docs.example.org/title\""), std::string::npos);
  EXPECT_NE(home.find("<a href=\"https://www.example.com/about\" target=\"_blank\" rel=\"noopener noreferrer\">https://www.example.com/about</a>"),
            std::string::npos);
  EXPECT_NE(home.find("<div class=\"cv-card-noimage\">No image</div>"), std::string::npos);
  // Figures and analyses.
  EXPECT_NE(home.find("<span class=\"cv-score\">85.0</span>"), std::string::npos);
  EXPECT_NE(home.find("<span class=\"cv-score\">92.5</span>"), std::string::npos);
  EXPECT_NE(home.find("<td>3:5</td>"), std::string::npos);
  EXPECT_NE(home.find("<td>N/A</td>"), std::string::npos);
  EXPECT_NE(home.find("<code>&lt;img src=&quot;hero.png&quot;&gt;</code>"), std::string::npos);
  EXPECT_NE(home.find("Internal links (6)"), std::string::npos);

  // A page without stored analysis.
  const auto about = page_file("https://www.example.com/about");
  // The heading and the link text fall back differently. Without an analysis the title variable
  // holds the default "No Title", which the link shows, while the heading reads "N/A".
  EXPECT_NE(about.find("<h1>N/A</h1>"), std::string::npos);
  EXPECT_NE(about.find(">No Title</a></h2>"), std::string::npos);
  EXPECT_NE(about.find("No keyword data for this page."), std::string::npos);
  EXPECT_NE(about.find("No issues were found on this page."), std::string::npos);
  EXPECT_NE(about.find("<span class=\"cv-figure-value\">0</span><span class=\"cv-figure-label\">Words</span>"),
            std::string::npos);

  // A null title, social members all null, one lone warning, field data, an LLM section.
  const auto post = page_file("https://www.example.com/blog/post");
  EXPECT_NE(post.find("<h1>N/A</h1>"), std::string::npos);
  // Here the title is stored as null, so the default "No Title" does not apply and the link text
  // is empty. Compare the /about page above, which has no analysis at all.
  EXPECT_NE(post.find("rel=\"noopener noreferrer\"></a></h2>"), std::string::npos);
  EXPECT_NE(post.find("<div class=\"cv-serp-title\">N/A</div>"), std::string::npos);
  EXPECT_NE(post.find("Social media previews"), std::string::npos);
  // The section is shown because the social members exist, but null values produce no card in it.
  EXPECT_EQ(post.find("<div class=\"cv-card-kind\">"), std::string::npos);
  EXPECT_NE(post.find("One lone warning"), std::string::npos);
  EXPECT_NE(post.find("<div class=\"cv-metric-value\">0.35s</div>"), std::string::npos);
  EXPECT_NE(post.find("<div class=\"cv-metric-rating\">needs improvement</div>"), std::string::npos);
  EXPECT_NE(post.find("collected from 2026-01-01 to 2026-01-28"), std::string::npos);
  EXPECT_NE(post.find("does not pass the Core Web Vitals assessment"), std::string::npos);
  EXPECT_NE(post.find("<li>Add a &lt;h1&gt;</li>"), std::string::npos);
  EXPECT_NE(post.find("<pre class=\"cv-pre\">Line one\nLine &lt;two&gt;</pre>"), std::string::npos);

  // The index: the off-site page counts in total_pages only; the lone warning object
  // of the post is no array and counts as no issue.
  const auto index = read_text_file(out() / "index.html");
  // All four stored pages count here, although the lists further down leave out the one on
  // other.org.
  EXPECT_NE(index.find("<span class=\"figure-value\">4</span><span class=\"figure-label\">Pages analysed</span>"),
            std::string::npos);
  // All four issues come from the home page, the same four that its severity groups show.
  EXPECT_NE(index.find("<span class=\"figure-value\">4</span><span class=\"figure-label\">Issues found</span>"),
            std::string::npos);
  // This agrees with 4 issues over 4 pages; dividing by the three pages of the site would give
  // 1.3.
  EXPECT_NE(index.find("<span class=\"figure-value\">1.0</span>"), std::string::npos);
  EXPECT_EQ(index.find("other.org"), std::string::npos);
  EXPECT_NE(index.find("<a href=\"pages/https___www_example_com_.html\">https://www.example.com/</a></td><td class=\"num\"><span class=\"issues\">4 issues</span>"),
            std::string::npos);
  EXPECT_NE(index.find("<span class=\"issues none\">0 issues</span>"), std::string::npos);
  EXPECT_EQ(count_of(index, "href=\"pages/"), 6u);  // three top pages, three by depth
  EXPECT_NE(index.find("<td>seo audit</td>"), std::string::npos);
  // Being on another host keeps a page out of the index lists only; its own file is still written.
  EXPECT_TRUE(std::filesystem::exists(out() / "pages" / (page_file_stem("https://other.org/x") + ".html")));
}

// The directory holds just index_file.html. Templates are looked up one by one, so a missing file
// falls back to the built-in text rather than failing the report.
TEST_F(StoredSessionReport, ReplacementDirectoryOverridesOneTemplate) {
  TempDir templates;
  test::write_text_file(templates.file("index_file.html"), "pages={{ total_pages }};{% for p in top_pages %}[{{ p.url }}]{% endfor %}");
  auto written = write_html_report(pages_, out().string(), std::string("www.example.com"), templates.path());
  ASSERT_TRUE(written) << written.error().display();
  // The home page leads with its 4 issues. The other two have none and keep their stored order.
  // The total is 4 although three pages are listed.
  EXPECT_EQ(read_text_file(out() / "index.html"),
            "pages=4;[https://www.example.com/][https://www.example.com/about][https://www.example.com/blog/post]");
  // The page files still come from the built-in texts.
  EXPECT_NE(page_file("https://www.example.com/").find("<h1>Tools &amp; &lt;Toys&gt;</h1>"), std::string::npos);
}

TEST_F(StoredSessionReport, BrokenReplacementTemplateWritesNothing) {
  TempDir templates;
  // The loop is never closed, so the template cannot be parsed.
  test::write_text_file(templates.file("page.html"), "{% for x in y %}unclosed");
  auto written = write_html_report(pages_, out().string(), std::nullopt, templates.path());
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().display().starts_with("Could not parse HTML template " + templates.file("page.html").string() + ": "));
  // Templates must be parsed before any folder is created. If that order changed, a broken
  // template would leave a partial report behind.
  EXPECT_FALSE(std::filesystem::exists(out()));
}

TEST(HtmlFolderReport, EmptySessionStillWritesFoldersAndIndex) {
  TempDir dir;
  // Neither "a" nor "a/b" exists yet, so the writer has to create the parent folders as well.
  auto written = write_html_report({}, (dir.path() / "a" / "b").string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "pages"));
  const auto index = read_text_file(dir.path() / "a" / "b" / "index.html");
  // With no pages the average must come out as 0.0 and not as the result of a division by zero.
  EXPECT_NE(index.find("<span class=\"figure-value\">0.0</span>"), std::string::npos);
  EXPECT_NE(index.find("No pages of the site were analysed."), std::string::npos);
}

// Builds a page in memory, without a database, from a URL and pairs of analyzer name and stored
// text. The order of the pairs is kept and matters, because several outputs may share one name;
// all other fields keep their defaults.
PageWithOutputs page_with(std::string url, std::vector<std::pair<std::string, std::string>> outputs) {
  PageWithOutputs p;
  p.page.url = std::move(url);
  for (auto& [name, data] : outputs) {
    storage::AnalyzerOutputRow row;
    row.analyzer_name = std::move(name);
    row.output_data = std::move(data);
    p.outputs.push_back(std::move(row));
  }
  return p;
}

// Feeds one stored analysis at a time to build_page_context and checks a single variable of the
// result, found by its JSON pointer.
TEST(PageContext, ValuesTakenFromTheStoredAnalysis) {
  struct Case {
    std::string name;
    std::string analysis;  // empty: no complete_analysis output
    std::string pointer;
    json expected;  // null with `absent`: the variable is not set
    bool absent = false;
  };
  // The first five cases show what a page without an analysis gets: some variables have defaults,
  // others are left unset. In the rest, a text or score of the wrong kind becomes null, an integer
  // score becomes a float, a negative word count becomes 0, and keyword_analysis passes through as
  // stored. A social member counts as present even when its value is null.
  const Case cases[] = {
      {"no_analysis_title", "", "/title", "No Title"},
      {"no_analysis_words", "", "/total_word_count", 0},
      {"no_analysis_lists", "", "/images", json::array()},
      {"no_analysis_keywords", "", "/keyword_analysis", nullptr, true},
      {"no_analysis_social", "", "/has_social_media", nullptr, true},
      {"title_null", R"({"title":null})", "/title", nullptr},
      {"title_number", R"({"title":5})", "/title", nullptr},
      {"score_integer", R"({"web_vitals_score":85})", "/web_vitals_score", 85.0},
      {"score_text", R"({"web_vitals_score":"85"})", "/web_vitals_score", nullptr},
      {"social_nulls", R"({"twitter_image":null})", "/has_social_media", true},
      {"social_none", R"({"title":"x"})", "/has_social_media", false},
      {"negative_words", R"({"total_word_count":-3})", "/total_word_count", 0},
      {"accessibility_null", R"({"accessibility_analysis":null})", "/has_accessibility_analysis", nullptr, true},
      {"keyword_member_kept", R"({"keyword_analysis":"as stored"})", "/keyword_analysis", "as stored"},
      {"ssl_not_text", R"({"ssl_expiration_date":3})", "/ssl_expiration_date", nullptr},
      {"list_keeps_texts_only", R"({"scripts":["a.js",7,null,"b.js"]})", "/scripts", json::array({"a.js", "b.js"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> outputs;
    // This entry comes first in every case, which also proves that a broken output does not stop
    // the next one of the same name from being used.
    outputs.emplace_back("complete_analysis", "{broken");  // skipped: does not parse
    if (!c.analysis.empty()) outputs.emplace_back("complete_analysis", c.analysis);
    const auto ctx = build_page_context(page_with("https://e.com/", outputs));
    const json::json_pointer ptr(c.pointer);
    if (c.absent) {
      // Unset and null are different results here, so the check is for the key and not for a null
      // value.
      EXPECT_FALSE(ctx.contains(ptr));
    } else {
      // Has to be fatal, since at() throws when the pointer leads nowhere.
      ASSERT_TRUE(ctx.contains(ptr));
      EXPECT_EQ(ctx.at(ptr), c.expected);
      // nlohmann::json treats 85 and 85.0 as equal, so the comparison above cannot tell whether
      // the score was really turned into a float.
      if (c.expected.is_number_float()) {
        EXPECT_TRUE(ctx.at(ptr).is_number_float());
      }
    }
  }
}

TEST(PageContext, WarningsAndLanguageModelOutputs) {
  const auto ctx = build_page_context(page_with(
      "https://e.com/",
      {{"anthropic_analysis", R"({"raw_response":"first"})"}, {"anthropic_analysis", R"({"raw_response":"second"})"},
       {"gemini_analysis", "not json"}, {"warnings", R"([{"message":"a"},{"message":"b"}])"},
       {"warnings", R"({"message":"c"})"}, {"warnings", "oops"}}));
  // The context is const, and operator[] on a const json must not be given a missing key, so this
  // check has to stop the test.
  ASSERT_TRUE(ctx.contains("warnings"));
  // All readable warnings outputs are joined in stored order: the elements of an array one by one,
  // a lone object as a single element. "oops" does not parse and adds nothing.
  EXPECT_EQ(ctx["warnings"], json::parse(R"([{"message":"a"},{"message":"b"},{"message":"c"}])"));
  // Outputs of a language model are not joined; the last one stored wins.
  EXPECT_EQ(ctx["anthropic_analysis"]["raw_response"], "second");
  EXPECT_EQ(ctx["has_anthropic_analysis"], true);
  // An output that does not parse leaves both the data and its has_ flag unset, so the two agree.
  EXPECT_FALSE(ctx.contains("gemini_analysis"));
  EXPECT_FALSE(ctx.contains("has_gemini_analysis"));
  // Only arrays count, with any kind of element: 3 for [1,2,3], 0 for the object and 0 for the
  // text that is no JSON. The context differs, as it does take a lone object into its warnings.
  EXPECT_EQ(count_page_issues(page_with("u", {{"warnings", "[1,2,3]"}, {"warnings", "{}"}, {"warnings", "x"}}).outputs),
            3u);
}

TEST(HtmlFolderReport, OddStoredValuesStillRender) {
  // Warnings that are no objects, a severity outside the four, members of unexpected
  // kinds: the built-in templates guard every lookup, so the page still renders.
  TempDir dir;
  std::vector<PageWithOutputs> pages;
  // The page URL is itself no web address, so the check for "javascript:" links further down
  // covers the page's own link too.
  pages.push_back(page_with(
      "javascript:alert(1)",
      {{"complete_analysis",
        R"({"title":["x"],"accessibility_analysis":{"violations":[{},5]},"web_vitals_score":"fast","images":"a.png",)"
        R"("og_image":"https://e.com/i.png","keyword_analysis":[]})"},
       {"field_vitals", R"({"key":"k","scope":"Everywhere","form_factor":"All"})"},
       {"openai_analysis", "[]"},
       {"warnings", R"([5,"text",{"message":"m","severity":"urgent","link":"data:text/html,x"}])"}}));
  auto written = write_html_report(pages, dir.path().string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(written) << written.error().display();
  const auto page = read_text_file(dir.path() / "pages" / (page_file_stem("javascript:alert(1)") + ".html"));
  // The number, the text and the object with severity "urgent" all end up in the fallback group,
  // which makes 3.
  EXPECT_NE(page.find("cv-sev-other\">Other</span> 3"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"cv-muted\">data:text/html,x</span>"), std::string::npos);
  // An image under https still renders even though the members around it have unexpected kinds.
  EXPECT_NE(page.find("<img class=\"cv-card-image\" src=\"https://e.com/i.png\" alt=\"\">"), std::string::npos);
  EXPECT_EQ(page.find("href=\"javascript:"), std::string::npos);
  EXPECT_EQ(page.find("Real-user Core Web Vitals"), std::string::npos);  // unknown scope: no field data
}

TEST(PageKeywordScores, OrderTiesAndLimit) {
  // The n-gram maps are merged before sorting, so the two-word term with 7 comes first. The tie at
  // 5 is settled by the bytes of the term, not by the order in the text.
  const auto small = page_keyword_scores(json::parse(R"({"ngrams_1":{"seo":5,"audit":5},"ngrams_2":{"seo audit":7}})"));
  const std::vector<KeywordScore> expected = {{"seo audit", 7.0}, {"audit", 5.0}, {"seo", 5.0}};
  EXPECT_EQ(small, expected);

  json many = {{"ngrams_1", json::object()}};
  // Scores run from 0 for "w100" to 59 for "w159". The limit of 50 rows keeps 59 down to 10.
  for (int i = 0; i < 60; ++i) many["ngrams_1"]["w" + std::to_string(100 + i)] = i;
  const auto capped = page_keyword_scores(many);
  ASSERT_EQ(capped.size(), 50u);
  EXPECT_EQ(capped.front().keyword, "w159");
  EXPECT_EQ(capped.back().score, 10.0);
}

TEST(IsSitePage, HostRules) {
  struct Case {
    std::string name;
    std::optional<std::string> site;
    std::string url;
    bool counts;
  };
  // The dot is what separates blog.example.com from badexample.com. Port and scheme play no part.
  // A site host of just "www" has no prefix to remove and is compared whole. With a site host
  // given, a URL without a host never counts.
  const Case cases[] = {
      {"no_site_host", std::nullopt, "not a url", true},
      {"same_host_without_www", "www.example.com", "https://example.com/a", true},
      {"same_host_with_www", "www.example.com", "http://www.example.com:8080/", true},
      {"subdomain", "www.example.com", "https://blog.example.com/", true},
      {"suffix_without_dot", "www.example.com", "https://badexample.com/", false},
      {"other_host", "example.com", "https://example.org/", false},
      {"no_host", "example.com", "mailto:someone@example.com", false},
      {"unparsable", "example.com", "::nope", false},
      {"short_www_host_kept", "www", "https://www/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_site_page(c.site, c.url), c.counts);
  }
}

// Works through both scoring formulas by hand on four pages. The same term adds up across the
// three n-gram sizes, and two analyses of one page count as one page.
TEST(SiteKeywords, SpreadFormulas) {
  std::vector<PageWithOutputs> pages;
  // "rare" stands in two analyses of this page: its total is 2 + 1 = 3 and its largest count 2,
  // but it is still found on one page only.
  pages.push_back(page_with("https://e.com/1", {{"complete_analysis", R"({"ngrams_1":{"every":2,"rare":2}})"},
                                                {"complete_analysis", R"({"ngrams_1":{"rare":1}})"}}));
  pages.push_back(page_with("https://e.com/2", {{"complete_analysis", R"({"ngrams_1":{"every":2,"half":1}})"}}));
  pages.push_back(page_with("https://e.com/3", {{"complete_analysis", R"({"ngrams_2":{"every":2,"half":1}})"}}));
  pages.push_back(page_with("https://e.com/4", {{"complete_analysis", R"({"ngrams_3":{"every":2}})"}}));
  const auto scores = score_site_keywords(pages);
  ASSERT_EQ(scores.size(), 3u);
  auto score_of = [&](std::string_view term) {
    for (const auto& k : scores) {
      if (k.keyword == term) return k.score;
    }
    // No expected score is negative, so a missing term fails the comparison that asks for it.
    return -1.0;
  };
  // Four pages with 2 each make a total of 8, and 8 * 0.7 = 5.6.
  EXPECT_DOUBLE_EQ(score_of("every"), 8 * 0.7);                  // on every page: idf 0
  // ln 4 * 3 + 0.2 is about 4.36. The tolerance allows for rounding in the logarithm.
  EXPECT_NEAR(score_of("rare"), std::log(4.0) * 3 + 0.2, 1e-12);  // one page, total 3, largest 2
  // Found on two of four pages with a total of 2 and a largest count of 1: ln 2 * 2 + 0.1 is about
  // 1.49.
  EXPECT_NEAR(score_of("half"), std::log(2.0) * 2 + 0.1, 1e-12);  // df / N = 0.5 takes the second formula
  // The order is 5.6, 4.36, 1.49, so the term on every page leads despite its idf of 0.
  EXPECT_EQ(scores.front().keyword, "every");
}

// Generated analyses with many distinct n-grams, heading counts, early weights (one
// below zero), counts the table skips, and texts whose names repeat or come unsorted.
std::vector<std::string> generated_analyses(int pages) {
  // The seed starts afresh in every call, so all tests asking for the same number of pages work on
  // the same texts.
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t n) {
    // Relies on unsigned arithmetic wrapping at 32 bits. The low bits of such a generator repeat
    // after short cycles, so the shift drops them. The result lies in 0 to n - 1, and n must not
    // be 0.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  auto word = [&] {
    // Roughly Zipf: small numbers far more often.
    const std::uint32_t r = next(1000) + 1;
    // 400 / r gives "w400" for r = 1, "w1" for r from 201 to 400, and "w0" for anything above 400,
    // more than half of the draws. Multiples of 7 may be moved up by 50 or 100 to add rarer terms.
    return "w" + std::to_string(400 / r + next(3) * (r % 7 == 0 ? 50 : 0));
  };
  std::vector<std::string> out;
  for (int p = 0; p < pages; ++p) {
    json v = json::object();
    for (int n = 1; n <= 3; ++n) {
      json& map = v["ngrams_" + std::to_string(n)] = json::object();
      // Draws 5 to 34 terms per map. A term drawn twice overwrites its earlier count, so a map may
      // end up smaller.
      for (std::uint32_t k = 0, m = 5 + next(30); k < m; ++k) {
        std::string term = word();
        for (int j = 1; j < n; ++j) term += " " + word();
        // The count lies between 1 and 7, since the product is at most 3 * 2.
        map[term] = 1 + next(4) * next(3);
      }
    }
    if (p % 3 == 0) v["heading_counts"] = {{word(), 1 + next(3)}, {word(), 1}};
    if (p % 2 == 0) v["early_position_weight"] = {{word(), 0.1 + next(90) / 100.0}, {word(), 1.0}};
    // Needs more than 17 pages to take effect. Page 17 is odd and has no weights from the line
    // above, so this creates the map.
    if (p == 17) v["early_position_weight"][word()] = -0.5;
    // The strings inside the array must not be mistaken for terms by a reader that scans the text
    // without building a tree.
    if (p % 11 == 0) v["ngrams_1"]["skipped"] = json::array({"counts", "skipped"});
    if (p % 13 == 0) v["ngrams_2"]["w1 w2"] = 2.0;
    out.push_back(v.dump());
  }
  out.push_back(R"({"ngrams_1":{"w9":3,"w1":2,"w9":1,"zero":0,"below":-1,"w\u0031":4},"heading_counts":{"w2":"x"}})");
  out.push_back(R"({"ngrams_3":{"w1 w1 w1":1}, "ngrams_1" : { "w1" : 2 , "w3":1 } })");
  // A valid document whose top level is an array; the last text is no JSON at all. With these four
  // the result holds pages + 4 texts.
  out.push_back(R"([{"ngrams_1":{"w1":9}}])");
  out.push_back("not json");
  return out;
}

// Text that does not parse gives an empty list, so the caller still hands the page to the tally,
// only without analyses.
std::vector<json> parsed_analysis(const std::string& text) {
  std::vector<json> out;
  if (auto v = read_stored_json(text)) out.push_back(std::move(*v));
  return out;
}

// Compares a tally with limited memory against an unlimited one over the same pages. When the
// limit is exceeded the pages must be read again: add all pages, ask needs_second_pass, call
// begin_second_pass, add the same pages once more, then take the scores.
TEST(SiteKeywords, BoundedTallyGivesTheExactRows) {
  const auto texts = generated_analyses(400);
  SiteKeywordTally exact;
  for (const auto& t : texts) exact.add_page(parsed_analysis(t));
  ASSERT_FALSE(exact.needs_second_pass());
  const auto all = exact.scores();
  // Makes sure there are more terms than the limits below allow; with too few, the cases would
  // never overflow and would prove nothing.
  ASSERT_GT(all.size(), 1500u);

  // The stored texts read without a tree count the same.
  SiteKeywordTally from_texts;
  for (const auto& t : texts) from_texts.add_page_texts(std::vector<std::string_view>{t});
  EXPECT_EQ(from_texts.scores(), all);

  struct Case {
    std::size_t limit;
    KeywordTallyLimits limits;
    bool second_pass;
  };
  // The limits range from far below the number of terms to one (1 << 20) that is never reached and
  // so needs no second pass. The row limits include 1200, larger than both memory figures beside
  // it, and one asking for more rows than exist.
  const Case cases[] = {
      {1, {50, 20}, true},      {7, {50, 20}, true},      {40, {200, 60}, true},  {150, {300, 160}, true},
      {500, {600, 100}, true},  {1200, {100, 50}, true},  {40, {1u << 20, 10}, false},
      {all.size() + 5, {10, 10}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", exact terms " + std::to_string(c.limits.exact_terms));
    SiteKeywordTally bounded(c.limit, c.limits);
    for (const auto& t : texts) bounded.add_page(parsed_analysis(t));
    ASSERT_EQ(bounded.needs_second_pass(), c.second_pass);
    if (bounded.needs_second_pass()) {
      // Between the passes the figures are incomplete, so the tally must return nothing rather
      // than rows that look final.
      EXPECT_TRUE(bounded.scores().empty());
      bounded.begin_second_pass();
      // The first pass used parsed trees and this one uses the raw texts, so both readers must
      // find the same terms and counts for the rows to match.
      for (const auto& t : texts) bounded.add_page_texts(std::vector<std::string_view>{t});
    }
    // The rows must equal the beginning of the exact list, ties included. The minimum keeps the
    // iterator inside the list when more rows are asked for than exist.
    const std::vector<KeywordScore> expected(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(c.limit, all.size())));
    EXPECT_EQ(bounded.scores(), expected);
  }
}

// Two readers work directly on the text, one leaving out the n-gram maps and one extracting the
// scores. Both must agree with what the full parse gives.
TEST(PageKeywords, ReadFromTheTextAsFromTheParsedAnalysis) {
  // Covers repeated terms and a repeated map, counts of other kinds, an escaped term, a map nested
  // under another name that must not be counted, an array at the top, and text after the closing
  // brace. The last number is 2^64, one more than an unsigned 64-bit integer can hold.
  std::vector<std::string> cases = {
      R"({"ngrams_1":{"b":3,"a":3,"c":1},"ngrams_2":{"a b":3},"ngrams_3":{"x y z":9},"title":"T"})",
      R"({"ngrams_1":{"a":2,"a":5,"n":-1,"f":2.0,"s":"3","z":0},"ngrams_1":{"late":4},"keyword_analysis":[]})",
      R"({"ngrams_2":{"\u00e9 a":2},"ngrams_3":[],"other":{"ngrams_1":{"deep":1}}})",
      R"([{"ngrams_1":{"a":1}}])", R"({"ngrams_1":{"a":1}} trailing)", "{}", R"({"ngrams_1":{"a":18446744073709551616}})",
  };
  cases.push_back(generated_analyses(3).front());
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const auto tree = read_stored_json(text);
    const auto without = parse_analysis_without_ngrams(text);
    // Both readers must accept and reject the same texts.
    ASSERT_EQ(without.has_value(), tree.has_value());
    if (!tree) continue;
    json expected = *tree;
    // Erasing by name throws on a JSON array, so the maps are removed from objects only. Nested
    // maps stay, as only top-level members are dropped.
    if (expected.is_object()) {
      for (const char* name : {"ngrams_1", "ngrams_2", "ngrams_3"}) expected.erase(name);
    }
    EXPECT_EQ(*without, expected);
    EXPECT_EQ(page_keyword_scores_of_text(text), page_keyword_scores(*tree));
  }
}

TEST(IndexOrder, TopTenByIssuesAndAllByDepth) {
  std::vector<PageWithOutputs> pages;
  for (int i = 0; i < 12; ++i) {
    std::string warnings = "[";
    // Page i gets i % 4 issues, so three pages each have 0, 1, 2 and 3. The comma goes before all
    // but the first object to keep the array valid.
    for (int k = 0; k < i % 4; ++k) warnings += k ? ",{}" : "{}";
    warnings += "]";
    pages.push_back(page_with("https://e.com/p" + std::to_string(i) + "/x", {{"warnings", warnings}}));
  }
  pages.push_back(page_with("https://e.com/", {}));
  pages.push_back(page_with("https://e.com/Z", {}));
  TempDir dir;
  TempDir templates;
  // A small template prints both lists as plain text, with a bar between them, so that the test
  // does not depend on the built-in markup.
  test::write_text_file(templates.file("index_file.html"),
                        "{% for p in top_pages %}{{ p.url }} {{ p.issues }};{% endfor %}|{% for p in sorted_pages %}{{ p.url }};{% endfor %}");
  ASSERT_TRUE(write_html_report(pages, dir.path().string(), std::string("e.com"), templates.path()));
  const auto index = read_text_file(dir.file("index.html"));
  const auto bar = index.find('|');
  // Pages with equal issues keep their input order: p3, p7, p11, where sorting by text would put
  // p11 first. Nine pages have issues, so p0 takes the tenth place ahead of the others without
  // any.
  EXPECT_EQ(index.substr(0, bar),
            "https://e.com/p3/x 3;https://e.com/p7/x 3;https://e.com/p11/x 3;https://e.com/p2/x 2;https://e.com/p6/x 2;"
            "https://e.com/p10/x 2;https://e.com/p1/x 1;https://e.com/p5/x 1;https://e.com/p9/x 1;https://e.com/p0/x 0;");
  // Fewer path levels come first, so the two pages added last lead the list.
  EXPECT_TRUE(index.substr(bar + 1).starts_with("https://e.com/;https://e.com/Z;https://e.com/p0/x;https://e.com/p1/x;"))
      << index.substr(bar + 1);
}

// The tally in hash shares, each share taking every page's figures of its terms, gives
// the single tally's rows in its order (ties by where a term was first met), also when
// the shares' entries together overflow early or late and the pages are read again.
TEST(SiteKeywords, ShardedTallyGivesTheSingleTallysRows) {
  const auto texts = generated_analyses(400);
  SiteKeywordTally single;
  for (const auto& t : texts) single.add_page_texts(std::vector<std::string_view>{t});
  const auto all = single.scores();
  ASSERT_GT(all.size(), 1500u);

  struct Case {
    std::string_view name;
    std::size_t limit;
    KeywordTallyLimits limits;
    bool second_pass;
  };
  // The largest size_t stands for no row limit. There are more than 1500 terms, so a limit of 1500
  // is passed only towards the end of the pages, while 50 is passed almost at once.
  const Case cases[] = {
      {"all_rows_exact", static_cast<std::size_t>(-1), {}, false},
      {"first_rows_exact", 40, {}, false},
      {"overflow_early", 7, {50, 20}, true},
      {"overflow_late_few_candidates", 150, {1500, 100}, true},
      {"overflow_late", 500, {1500, 600}, true},
      {"more_rows_than_terms", all.size() + 5, {160, 160}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShardedKeywordTally sharded(c.limit, c.limits);
    // Feeds all pages in order, used unchanged for both passes. The figures and the split are
    // reused from page to page, so reading and splitting must replace what the previous page left
    // in them.
    auto pass = [&](bool first) {
      PageKeywordFigures figures;
      ShardedKeywordTally::Split split;
      for (std::size_t page = 0; page < texts.size(); ++page) {
        read_keyword_figures(std::vector<std::string_view>{texts[page]}, figures);
        ShardedKeywordTally::split(figures.figures, split);
        // Every share is told about every page, even when none of the page's terms fall to it.
        for (std::size_t share = 0; share < ShardedKeywordTally::kShares; ++share) sharded.add_page(share, split);
        // There are 404 texts, so the last two form a run that is never closed. The result must
        // hold with that run still open. The second pass has no runs.
        if (first && page % 3 == 2) sharded.end_run();  // runs of three pages
      }
    };
    pass(true);
    ASSERT_EQ(sharded.needs_second_pass(), c.second_pass);
    if (sharded.needs_second_pass()) {
      sharded.begin_second_pass();
      pass(false);
    }
    const std::vector<KeywordScore> expected(all.begin(),
                                             all.begin() + static_cast<std::ptrdiff_t>(std::min(c.limit, all.size())));
    EXPECT_EQ(sharded.scores(), expected);
  }
}

// Pages with keyword texts, repeated URLs (their files get "_2", "_3"), a page of another
// host and one whose analysis is no JSON: several threads write the files one thread writes.
std::vector<PageWithOutputs> many_pages() {
  const auto texts = generated_analyses(90);
  std::vector<PageWithOutputs> pages;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // URLs repeat after 40 pages. p1, for example, is used for pages 1, 41 and 81, while p31 first
    // appears at page 71, because page 31 goes to the other host.
    const std::string url = i % 9 == 4 ? "https://other.org/x" : "https://e.com/p" + std::to_string(i % 40) + "/a";
    // A second analysis gives the page a title and one of seven shared terms, so some keywords
    // spread over many pages even where the generated text is unusable.
    const std::string title = R"({"title":"Page )" + std::to_string(i) + R"(","ngrams_1":{"t)" + std::to_string(i % 7) + R"(":2}})";
    pages.push_back(page_with(url, {{"complete_analysis", texts[i]},
                                    {"complete_analysis", title},
                                    {"warnings", i % 3 == 0 ? "[{},{}]" : "[]"}}));
  }
  return pages;
}

// Reads a report folder into a map from relative path to content, so two reports in different
// places can be compared directly.
std::map<std::string, std::string> folder_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string text = read_text_file(e.path());
    // The index carries the time it was written.
    if (const auto at = text.find("Generated"); at != std::string::npos)
      text.erase(at, text.find('\n', at) - at);
    // The path is relative to the root, since the two temporary folders have different names.
    out[std::filesystem::relative(e.path(), root).string()] = std::move(text);
  }
  return out;
}

TEST(HtmlFolderReport, SeveralThreadsWriteTheSameFiles) {
  const auto pages = many_pages();
  TempDir templates;
  // Prints every keyword score and every file name with its issues, which reveals differences the
  // built-in index might not show.
  test::write_text_file(templates.file("index_file.html"),
                        "{{ total_issues }}|{% for k in keyword_analysis %}{{ k.keyword }} {{ k.score }};{% endfor %}|"
                        "{% for p in sorted_pages %}{{ p.filename }} {{ p.issues }};{% endfor %}");
  for (const bool own_index : {false, true}) {
    SCOPED_TRACE(own_index ? "own index" : "built-in index");
    const std::optional<std::filesystem::path> dir = own_index ? std::optional(templates.path()) : std::nullopt;
    TempDir one, several;
    ASSERT_TRUE(write_html_report(pages, one.path().string(), std::string("e.com"), dir, 1));
    ASSERT_TRUE(write_html_report(pages, several.path().string(), std::string("e.com"), dir, 5));
    const auto a = folder_files(one.path());
    const auto b = folder_files(several.path());
    // One file per page plus the index. Had a repeated URL overwritten an earlier file, the count
    // would be lower.
    EXPECT_EQ(a.size(), pages.size() + 1);
    EXPECT_TRUE(a.contains("pages/" + page_file_stem("https://e.com/p1/a") + "_3.html"));
    // Compares the maps as a plain condition, so a failure does not print the contents of both
    // folders.
    EXPECT_TRUE(a == b);
  }
}

// Two pages whose files cannot be written (a folder stands in their place): the report
// ends with the first one's error in page order, however the threads met them.
TEST(HtmlFolderReport, FirstFailingPageInPageOrderIsTheError) {
  const auto pages = many_pages();
  TempDir dir;
  // In page order p30 comes first at page 30 and p31 only at page 71, so the p30 path must be the
  // one reported.
  const auto first = dir.path() / "pages" / (page_file_stem("https://e.com/p30/a") + ".html");
  const auto later = dir.path() / "pages" / (page_file_stem("https://e.com/p31/a") + ".html");
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(later);
  // The folder is used for both runs; the blocking directories stay in place, and neither run gets
  // as far as the index.
  for (const unsigned threads : {1u, 5u}) {
    SCOPED_TRACE(threads);
    auto written = write_html_report(pages, dir.path().string(), std::string("e.com"), std::nullopt, threads);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().display().find(first.string()), std::string::npos) << written.error().display();
    // The index is written only after all page files have succeeded, so an index never points to a
    // page that failed.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "index.html"));
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::output
