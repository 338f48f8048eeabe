// The URL analyzer: the form checks of one link (on and off the page's host) and the
// pagination and depth pass over a page's anchors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content_helpers.hpp"
#include "seo_analyzer/analyzers/url.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using testing::doc;
using testing::Expected;
using testing::issues_equal;
using testing::issues_exclude;
using testing::issues_include;
using testing::url;

// Links to example.com in the table below are on this page's host; those to other.com are off it,
// where the upper-case and trailing-slash checks stay silent.
constexpr const char* kPage = "https://example.com/page";

TEST(UrlAnalyzer, FormChecks) {
  struct Case {
    const char* name;
    std::string link;
    std::vector<Expected> include;
    std::vector<Expected> exclude;
  };
  const std::string seg100(100, 's');
  const std::string seg101(101, 's');
  const std::string v100(100, 'v');
  // 39 + 2 + 60 gives 101 bytes but 100 characters, so the value is over the limit of 100 only
  // when bytes are counted. A cut at byte 40 would split the two-byte letter, which is why the
  // expected report holds just the 39 letters before it.
  const std::string v101 = std::string(39, 'v') + "\xc3\xa9" + std::string(60, 'v');  // é straddles byte 40
  // The part before the value is 21 bytes long, so the link has 2049 bytes in total. Its first
  // 2048 bytes serve as the case one below, which must not be reported.
  const std::string long_link = "https://other.com/?q=" + std::string(2049 - 21, 'q');
  // Starts at 17 bytes and grows by 101 with each round: eleven rounds give 1128, the first size
  // not below 1100. The path is what follows the 17 bytes of scheme and host, so the expected
  // length is 1111.
  std::string long_path = "https://other.com";
  while (long_path.size() < 1100) long_path += "/" + seg100;
  // Limits come in pairs, one case at the limit and one just over it. Segments count without the
  // empty pieces: /a//b/c/d/ has four and passes, /a/b/c/d/e has five. Parameters count by
  // distinct name: a to f with a second "a" make six, a to e with a second "a" make five. The long
  // query is "?" plus "q=" plus 2028 letters, 2031 in all.
  const Case cases[] = {
      {"http", "http://other.com/", {{"url.insecure_http", {}}}, {}},
      {"http_in_capitals", "HTTP://other.com/", {{"url.insecure_http", {}}}, {}},
      {"https", "https://other.com/", {}, {{"url.insecure_http", {}}}},
      {"five_segments", "https://other.com/a/b/c/d/e", {{"url.too_many_segments", {{"count", "5"}, {"max", "4"}}}}, {}},
      {"empty_segments_dropped", "https://other.com/a//b/c/d/", {}, {{"url.too_many_segments", {}}}},
      {"segment_101", "https://other.com/" + seg101, {{"url.segment_too_long", {{"segment", seg101}}}}, {}},
      {"segment_100", "https://other.com/" + seg100, {}, {{"url.segment_too_long", {}}}},
      {"unsafe_in_path", "https://other.com/a|b^c'd|",
       {{"url.unsafe_character", {{"char", "|"}}},
        {"url.unsafe_character", {{"char", "^"}}},
        {"url.unsafe_character", {{"char", "'"}}},
        {"url.unsafe_character", {{"char", "|"}}}},
       {}},
      {"script_link_segment", "javascript:alert('hi')",
       {{"url.unsafe_character", {{"char", "'"}}}, {"url.unsafe_character", {{"char", "'"}}}}, {}},
      {"telephone_link_segments", "tel:+1/555|0100/^1/2/3",
       {{"url.too_many_segments", {{"count", "5"}, {"max", "4"}}},
        {"url.unsafe_character", {{"char", "|"}}},
        {"url.unsafe_character", {{"char", "^"}}}},
       {}},
      {"encoded_by_parser", "https://other.com/a b<c>\"`{}", {}, {{"url.unsafe_character", {}}}},
      {"backslash_removed_by_cleaning", "https:\\/\\/other.com\\/a", {}, {{"url.unsafe_character", {}}}},
      {"upper_case_same_host", "https://example.com/About.html",
       {{"url.contains_uppercase", {{"url", "https://example.com/About.html"}}}}, {}},
      {"upper_case_extension_only", "https://example.com/about.HTML", {}, {{"url.contains_uppercase", {}}}},
      {"upper_case_other_host", "https://other.com/About.html", {}, {{"url.contains_uppercase", {}}}},
      {"escaped_non_ascii_same_host", "https://example.com/caf\xc3\xa9", {{"url.contains_uppercase", {}}}, {}},
      {"trailing_slash_same_host", "https://example.com/blog/",
       {{"url.trailing_slash", {{"url", "https://example.com/blog/"}}}}, {}},
      {"trailing_slash_after_dot", "https://example.com/blog.old/", {}, {{"url.trailing_slash", {}}}},
      {"root_path", "https://example.com/", {}, {{"url.trailing_slash", {}}}},
      {"trailing_slash_other_host", "https://other.com/blog/", {}, {{"url.trailing_slash", {}}}},
      {"index_document", "https://other.com/index.html", {{"url.contains_index", {}}}, {}},
      {"six_distinct_params", "https://other.com/?a=1&b=2&c=3&d=4&e=5&f=6&a=7",
       {{"url.too_many_params", {{"count", "6"}}}}, {}},
      {"five_distinct_params", "https://other.com/?a=1&b=2&c=3&d=4&e=5&a=7", {}, {{"url.too_many_params", {}}}},
      {"value_100", "https://other.com/?v=" + v100, {}, {{"url.param_value_too_long", {}}}},
      {"value_101", "https://other.com/?v=" + v101,
       {{"url.param_value_too_long", {{"param", "v"}, {"value", std::string(39, 'v')}, {"max", "100"}}}}, {}},
      {"tracking", "https://other.com/?utm_source=x", {{"url.tracking_param", {{"name", "utm_source"}}}}, {}},
      {"tracking_in_capitals", "https://other.com/?UTM_SOURCE=x", {}, {{"url.tracking_param", {}}}},
      {"fragment_256", "https://other.com/#" + std::string(256, 'f'), {}, {{"url.fragment_too_long", {}}}},
      {"fragment_257", "https://other.com/#" + std::string(257, 'f'),
       {{"url.fragment_too_long", {{"length", "257"}}}}, {}},
      {"fragment_unsafe", "https://other.com/#a{b}|^'",
       {{"url.fragment_unsafe_char", {{"char", "{"}}},
        {"url.fragment_unsafe_char", {{"char", "}"}}},
        {"url.fragment_unsafe_char", {{"char", "|"}}},
        {"url.fragment_unsafe_char", {{"char", "^"}}},
        {"url.fragment_unsafe_char", {{"char", "'"}}}},
       {}},
      {"total_2049", long_link, {{"url.total_length_exceeded", {{"length", "2049"}}}}, {}},
      {"total_2048", long_link.substr(0, 2048), {}, {{"url.total_length_exceeded", {}}}},
      {"path_too_long", long_path, {{"url.path_length_exceeded", {{"length", std::to_string(long_path.size() - 17)}}}},
       {}},
      {"query_too_long", long_link, {{"url.query_length_exceeded", {{"length", std::to_string(1 + (2049 - 21) + 2)}}}},
       {}},
  };
  // One analyzer serves the whole table. The form check is called directly here, so the page
  // address that decides what is on the same host has to be set by hand; analyze_url sets it
  // itself, as the page test below checks.
  UrlAnalyzer analyzer = new_url_analyzer();
  analyzer.page_url = kPage;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto issues = analyzer.check_url_form(c.link);
    // No value means the link was not judged at all, while an empty list means it was judged and
    // nothing was found. The exclude cases need the second, or they would pass without a check
    // having run.
    ASSERT_TRUE(issues.has_value());
    EXPECT_TRUE(issues_include(*issues, c.include));
    EXPECT_TRUE(issues_exclude(*issues, c.exclude));
  }
  // A relative link and an empty one have no absolute form to judge, so they give no value instead
  // of an empty list.
  EXPECT_FALSE(analyzer.check_url_form("/relative").has_value());
  EXPECT_FALSE(analyzer.check_url_form("").has_value());
}

TEST(UrlAnalyzer, PageAnalysis) {
  struct Case {
    const char* name;
    std::string hrefs;
    std::vector<Expected> expected;
  };
  // Here the whole list has to match, order included. In the case with two passes the page/3 link
  // stands first in the document, yet the insecure link is reported before it: the form checks go
  // over the anchors first and the pagination result follows. Category depth counts the non-empty
  // pieces of the whole path, so /category/a/b/c and /blog/category/a/b/ both have four and are
  // too deep, while /category//a// has two.
  const Case cases[] = {
      {"relative_links_skipped", "<a href=\"/A/B/\"></a><a href=\"\"></a><a href=\"page/2/\"></a>", {}},
      {"pagination_without_first", "<a href=\"https://other.com/page/2/\"></a>", {{"url.pagination_missing_first", {}}}},
      {"pagination_first", "<a href=\"https://other.com/page/1/\"></a><a href=\"https://other.com/page/11\"></a>", {}},
      {"category_too_deep",
       "<a href=\"https://other.com/category/a/b/c\"></a><a href=\"https://other.com/blog/category/a/b/\"></a>",
       {{"url.category_too_deep", {}}, {"url.category_too_deep", {}}}},
      // Three levels or fewer, however many slashes: the empty pieces are no levels.
      {"category_shallow",
       "<a href=\"https://other.com/category/a\"></a><a href=\"https://other.com/category/a/\"></a>"
       "<a href=\"https://other.com/category/a/b\"></a><a href=\"https://other.com/category//a//\"></a>",
       {}},
      {"category_and_page", "<a href=\"https://other.com/category/x/page/2\"></a>",
       {{"url.pagination_missing_first", {}}}},
      {"pass_two_after_pass_one",
       "<a href=\"https://other.com/page/3\"></a><a href=\"http://other.com/\"></a>",
       {{"url.insecure_http", {}}, {"url.pagination_missing_first", {}}}},
      {"mail_link_judged", "<a href=\"mailto:a|b@example.com\"></a>", {{"url.unsafe_character", {{"char", "|"}}}}},
      {"script_link_judged", "<a href=\"javascript:alert('hi')\"></a>",
       {{"url.unsafe_character", {{"char", "'"}}}, {"url.unsafe_character", {{"char", "'"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new analyzer for each case, so no state from the page before can reach the next result.
    UrlAnalyzer analyzer = new_url_analyzer();
    auto document = doc("<html><body>" + c.hrefs + "</body></html>");
    EXPECT_TRUE(issues_equal(analyze_url(analyzer, document, url(kPage)), c.expected));
    // Must come after analyze_url, which is what stores the page's address in the analyzer.
    EXPECT_EQ(analyzer.page_url, std::optional<std::string>(kPage));
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
