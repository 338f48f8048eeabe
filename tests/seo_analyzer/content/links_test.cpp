// The link analyzer: the LinkInfo records of a page, each URL and anchor-text issue
// with its near-miss, script links from onclick handlers, and the issue order.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "content_helpers.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/analyzers/links.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using testing::doc;
using testing::Expected;
using testing::issues_equal;
using testing::issues_exclude;
using testing::issues_include;
using testing::url;

// Runs small HTML bodies through the link analyzer and compares both of its results: the issues
// that analyze_links returns and the LinkInfo records left in analyzer.links. Table tests go
// through run, which builds a new analyzer for each body. Tests that depend on analyzer state,
// such as the texts seen so far for a URL, a base_url or a switched-off check, hold their own
// analyzer instead. The last test leaves the analyzer aside and checks a property of platform::Url
// on which its link checks rely.
constexpr const char* kPage = "https://example.com/page";

struct Run {
  std::vector<WarningOutput> issues;
  std::vector<LinkInfo> links;
};

// The analyzer is local to the call, so anchor texts remembered for one body cannot reach the
// next. The records are copied out before it goes away. Several cases turn on the https scheme of
// the default page: a link to http on the same host counts as external there.
Run run(const std::string& body, const char* page_url = kPage) {
  LinkAnalyzer analyzer = new_link_analyzer();
  auto document = doc("<html><body>" + body + "</body></html>");
  Run r;
  r.issues = analyze_links(analyzer, document, url(page_url));
  r.links = analyzer.links;
  return r;
}

TEST(LinkAnalyzer, LinkRecords) {
  struct Case {
    const char* name;
    std::string body;
    // Each record holds the stored URL, the anchor text, whether the link is internal, and whether
    // its path ends in a file extension. The comparison is of whole vectors, so order and number
    // of links count too.
    std::vector<LinkInfo> links;
  };
  // Skipping looks at the href as written, resolving looks at it trimmed. So "#top" is dropped,
  // while " #frag" gets past the skip because of its leading space and resolves to the page URL
  // plus "#frag". In the same way "javascript:" is skipped only in lower case; "JAVASCRIPT:go()"
  // is kept, and parsing then lower-cases its scheme. "docs/a" replaces the last segment of /page
  // and gives /docs/a.
  const Case cases[] = {
      {"no_links", "<p>text</p>", {}},
      {"skipped_targets", "<a href=\"#top\">a</a><a href=\"  \">b</a><a href=\"javascript:void(0)\">c</a>", {}},
      {"javascript_in_capitals_kept", "<a href=\"JAVASCRIPT:go()\">c</a>", {{"javascript:go()", "c", false, false}}},
      {"space_then_fragment", "<a href=\" #frag\">f</a>", {{"https://example.com/page#frag", "f", true, false}}},
      {"relative_resolved", "<a href=\"docs/a\">x <b>y</b></a>", {{"https://example.com/docs/a", "x y", true, false}}},
      {"mailto", "<a href=\"mailto:me@example.com\">m</a>", {{"mailto:me@example.com", "m", false, false}}},
      {"http_on_https_page", "<a href=\"http://example.com/a\">a</a>", {{"http://example.com/a", "a", false, false}}},
      {"www_ignored", "<a href=\"https://www.example.com/a\">a</a>", {{"https://www.example.com/a", "a", true, false}}},
      {"other_host", "<a href=\"https://other.com/\">o</a>", {{"https://other.com/", "o", false, false}}},
      {"file_with_query", "<a href=\"/r/Report.PDF?v=2\">r</a>", {{"https://example.com/r/Report.PDF?v=2", "r", true, true}}},
      {"last_extension", "<a href=\"/a.tar.gz\">t</a>", {{"https://example.com/a.tar.gz", "t", true, true}}},
      {"directory_not_file", "<a href=\"/docs.pdf/\">d</a>", {{"https://example.com/docs.pdf/", "d", true, false}}},
      {"script_links",
       "<button onclick=\"location.href='/a'; window.location.replace(&quot;/b&quot;)\">Go</button>",
       {{"https://example.com/a", "Go", true, false}, {"https://example.com/b", "Go", true, false}}},
      {"href_and_onclick", "<a href=\"/x\" onclick=\"document.location.assign('/y')\">Both</a>",
       {{"https://example.com/x", "Both", true, false}, {"https://example.com/y", "Both", true, false}}},
      {"onclick_fragment_skipped", "<span onclick=\"location = '#x'\">s</span>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An element with both href and onclick yields two records with the same text, the href first,
    // which only an ordered comparison can tell.
    EXPECT_EQ(run(c.body).links, c.links);
  }
}

TEST(LinkAnalyzer, Issues) {
  struct Case {
    const char* name;
    std::string body;
    // The include list need not be complete: a page may raise further issues without failing the
    // case. What must stay away has to be named in exclude.
    std::vector<Expected> include;
    std::vector<Expected> exclude;
  };
  const std::string path2048 = "https://other.com/" + std::string(2048 - 18, 'p');
  // Ports are judged together with their scheme: 80 is reported on http and 443 on https, while
  // https with port 80 raises neither port issue. The anchor rules differ in how they read the
  // text. The generic check trims and ignores case, so "  CLICK HERE  " matches but "click here!"
  // does not. The URL check takes the raw text, so a leading space or "HTTPS" in capitals avoids
  // it. A mailto link skips the URL checks but still has its anchor text judged.
  const Case cases[] = {
      {"mailto_no_url_issues", "<a href=\"mailto:a|b@example.com\"> </a>", {{"link.empty_anchor", {}}},
       {{"link.unsafe_character", {}}, {"link.invalid_url_format", {}}}},
      {"url_2048", "<a href=\"" + path2048 + "\">a</a>", {}, {{"link.url_too_long", {}}}},
      {"url_2049", "<a href=\"" + path2048 + "p\">a</a>", {{"link.url_too_long", {}}}, {}},
      {"unsafe", "<a href=\"https://other.com/a|b^\">a</a>",
       {{"link.unsafe_character", {{"char", "|"}}}, {"link.unsafe_character", {{"char", "^"}}}}, {}},
      {"tracking", "<a href=\"https://other.com/?gclid=1&utm_source=x\">a</a>",
       {{"link.tracking_parameter", {{"param", "utm_source"}}}, {"link.tracking_parameter", {{"param", "gclid"}}}}, {}},
      {"tracking_case_sensitive", "<a href=\"https://other.com/?Gclid=1\">a</a>", {}, {{"link.tracking_parameter", {}}}},
      {"insecure", "<a href=\"http://example.com/a\">a</a>", {{"link.insecure_http", {}}}, {}},
      {"empty_fragment_internal", "<a href=\"/a#\">a</a>", {{"link.empty_fragment", {}}}, {}},
      {"empty_fragment_external", "<a href=\"https://other.com/a#\">a</a>", {}, {{"link.empty_fragment", {}}}},
      {"fragment_not_empty", "<a href=\"/a#x\">a</a>", {}, {{"link.empty_fragment", {}}}},
      {"default_http_port", "<a href=\"http://example.com:80/a\">a</a>",
       {{"link.insecure_http", {}}, {"link.default_http_port", {}}}, {}},
      {"default_https_port", "<a href=\"https://other.com:443/\">a</a>", {{"link.default_https_port", {}}}, {}},
      {"other_port", "<a href=\"https://other.com:8443/\">a</a>", {}, {{"link.default_https_port", {}}}},
      {"http_port_on_https", "<a href=\"https://other.com:80/\">a</a>", {},
       {{"link.default_https_port", {}}, {"link.default_http_port", {}}}},
      {"empty_anchor", "<a href=\"/a\"> <img alt=\" \"> </a>", {{"link.empty_anchor", {}}}, {}},
      {"generic_anchor", "<a href=\"/a\">  CLICK HERE  </a>", {{"link.generic_anchor", {}}}, {}},
      {"generic_read_more", "<a href=\"/a\">Read More</a>", {{"link.generic_anchor", {}}}, {}},
      {"not_generic_with_mark", "<a href=\"/a\">click here!</a>", {}, {{"link.generic_anchor", {}}}},
      {"url_as_anchor", "<a href=\"/a\">https://example.com/a</a>", {{"link.url_as_anchor", {}}}, {}},
      {"www_as_anchor", "<a href=\"/a\">www.example.com</a>", {{"link.url_as_anchor", {}}}, {}},
      {"url_anchor_after_space", "<a href=\"/a\"> https://example.com/a</a>", {}, {{"link.url_as_anchor", {}}}},
      {"url_anchor_in_capitals", "<a href=\"/a\">HTTPS://example.com/a</a>", {}, {{"link.url_as_anchor", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are checked against one run, so a near-miss is tested on the same issues as the
    // expected hits.
    const auto r = run(c.body);
    EXPECT_TRUE(issues_include(r.issues, c.include));
    EXPECT_TRUE(issues_exclude(r.issues, c.exclude));
  }
}

// Five links give three issues. For /x the distinct texts go 1, 2, 2, so the second and third
// links are reported; for /y they go 1, 2, so only the second is. The other page puts the span
// before the anchor, yet the span's two issues come last. Whole lists are compared, so an
// additional issue fails the test as well.
TEST(LinkAnalyzer, InconsistentAnchorsAndOrder) {
  // Second and third links to /x carry two distinct texts; " One" differs from "One".
  EXPECT_TRUE(issues_equal(run("<a href=\"/x\">One</a><a href=\"/x\">Two</a><a href=\"/x\">One</a>"
                               "<a href=\"/y\">One</a><a href=\"/y\"> One</a>")
                               .issues,
                           {{"link.inconsistent_anchor", {}},
                            {"link.inconsistent_anchor", {}},
                            {"link.inconsistent_anchor", {}}}));
  // Link by link; URL issues before anchor issues; anchors before script links.
  EXPECT_TRUE(issues_equal(run("<span onclick=\"location='http://example.com/s'\">click here</span>"
                               "<a href=\"http://other.com/a|\">https://x</a>")
                               .issues,
                           {{"link.unsafe_character", {{"char", "|"}}},
                            {"link.insecure_http", {}},
                            {"link.url_as_anchor", {}},
                            {"link.insecure_http", {}},
                            {"link.generic_anchor", {}}}));
}

// Link by link, a URL's anchor is inconsistent once its links carry two or more distinct
// raw texts, as a plain set of the texts of each URL tells it.
TEST(LinkAnalyzer, InconsistentAnchorAsDistinctTextsOfEachUrl) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // URL, anchor text
  };
  // The two texts have the same length and differ only in their last character, so a comparison by
  // length or by a prefix would take them for one text.
  const std::string long_a = "a text long enough to need its own buffer A";
  const std::string long_b = "a text long enough to need its own buffer B";
  // Short names such as "u" are enough as URLs, because check_anchor_text gets a finished LinkInfo
  // and nothing is parsed on the way. The "urls_apart" case interleaves two URLs to show that the
  // texts of one do not count towards the other.
  const Case cases[] = {
      {"same_text_repeated", {{"u", "A"}, {"u", "A"}, {"u", "A"}}},
      {"second_text_then_first", {{"u", "A"}, {"u", "B"}, {"u", "A"}}},
      {"three_texts", {{"u", "A"}, {"u", "B"}, {"u", "C"}}},
      {"first_repeated_before_second", {{"u", "A"}, {"u", "A"}, {"u", "B"}, {"u", "A"}}},
      {"urls_apart", {{"u", "A"}, {"v", "B"}, {"u", "A"}, {"v", "B"}, {"v", "A"}}},
      {"empty_and_blank_texts", {{"u", ""}, {"u", ""}, {"u", " "}, {"u", ""}}},
      {"long_texts", {{"https://example.com/" + long_a, long_a}, {"https://example.com/" + long_a, long_a},
                      {"https://example.com/" + long_a, long_b}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One analyzer serves all links of a case, since it has to remember the texts of earlier
    // links. A new one per case keeps "u" from carrying texts over from the case before.
    LinkAnalyzer analyzer = new_link_analyzer();
    std::map<std::string, std::set<std::string>> plain;
    for (const auto& [target, text] : c.links) {
      // A new list for each link, so that flagged tells about this link alone and not about an
      // earlier one.
      std::vector<WarningOutput> issues;
      check_anchor_text(analyzer, LinkInfo{target, text, true, false}, issues);
      // Only this key is looked for, because blank texts in the table can raise other anchor
      // issues that the plain model knows nothing about.
      const bool flagged = std::any_of(issues.begin(), issues.end(),
                                       [](const WarningOutput& w) { return w.key == "link.inconsistent_anchor"; });
      auto& texts = plain[target];
      // The text goes into the set before the comparison, so the current link counts itself. With
      // A, B, A the sizes are 1, 2, 2, and the expected flags are no, yes, yes: repeating the
      // first text does not clear the state.
      texts.insert(text);
      EXPECT_EQ(flagged, texts.size() >= 2) << target << " / " << text;
    }
  }
}

TEST(LinkAnalyzer, UnusableBase) {
  LinkAnalyzer analyzer = new_link_analyzer();
  // A base_url that cannot be parsed is not replaced by the page URL passed below. The relative
  // "/a" is then stored unresolved and is the one link reported, while the absolute link keeps its
  // URL. Neither is internal, even the one on the page's own host, as there is no usable base to
  // compare with.
  analyzer.base_url = "not a url";
  auto document = doc("<a href=\"/a\">a</a><a href=\"https://example.com/b\">b</a>");
  const auto issues = analyze_links(analyzer, document, url(kPage));
  EXPECT_TRUE(issues_equal(issues, {{"link.invalid_url_format", {}}}));
  EXPECT_EQ(analyzer.links, (std::vector<LinkInfo>{{"/a", "a", false, false}, {"https://example.com/b", "b", false, false}}));

  // Switching the anchor checks off does more than silence the empty anchor: no text may be
  // recorded in anchor_texts_by_url either.
  LinkAnalyzer off = new_link_analyzer();
  off.anchor_checks_enabled = false;
  auto empty_anchor = doc("<a href=\"/a\"></a>");
  EXPECT_TRUE(analyze_links(off, empty_anchor, url(kPage)).empty());
  EXPECT_TRUE(off.anchor_texts_by_url.empty());
}

// A link's stored address is its target resolved against the page; for an http or https
// one the checks read that parse itself instead of parsing its text again. They may: the
// address parsed again from its text reads the same in every part the record and the
// checks read (the written port aside, which they take from the first parse), on tricky
// targets and on random ones.
TEST(LinkAnalyzer, WebAddressesReadTheSameParsedAgain) {
  // The base has a host in mixed case, a default port, a query and a fragment, so relative targets
  // such as "?" or "#" have something to replace or inherit.
  const auto base = url("https://Example.com:443/dir/page.html?q=1#top");
  // Every part is compared, not just href(), because two parses could print the same text and
  // still divide it differently between, say, user name, host and path.
  const auto same_parts = [](const platform::Url& a, const platform::Url& b) {
    return a.href() == b.href() && a.scheme() == b.scheme() && a.host() == b.host() &&
           a.host_kind() == b.host_kind() && a.port() == b.port() && a.username() == b.username() &&
           a.password() == b.password() && a.path() == b.path() && a.path_segments() == b.path_segments() &&
           a.query() == b.query() && a.fragment() == b.fragment() && a.query_pairs() == b.query_pairs();
  };
  // In "\xBC" "cher.de" the literal is split on purpose: a hex escape takes in all hex digits that
  // follow, and "c" is one, so joined text would change the escape.
  std::vector<std::string> targets = {
      "/a/./b/../c", "/%2e/%2E%2e/x", ".%2e/y", "//Other.COM./p", "HTTP://EXAMPLE.com:80/", "https://a:443/",
      "http://0x7f.1/", "http://[::ffff:1.2.3.4]/", "http://[0:0::1]:8080/", "https://b\xC3\xBC" "cher.de/",
      "https://xn--bcher-kva.de/", "http://u:p@h/", "http://u%3a:p@@h/", "http://h/a b?c d#e f", "?",
      "#", "?#", "http://h/?a='b'&c=%zz", "\\\\h\\p", "http:/h/p", "http:h", "/a\tb\nc", "https://h/%7e;x=1",
      "http://h/\xE2\x82\xAC?\xE2\x82\xAC#\xE2\x82\xAC", "https://h/a/..", "https://h/a/%2e%2e", "http://h:/",
      "http://1.2.3/", "http://h/#a#b", "https://h/?utm_source=x&gclid=", "//h:8443/p?x#",
  };
  // Fragments are chosen to combine into syntax: "%", "2" and "e" in a row make an escaped dot,
  // and "http:" followed by "//" starts an authority.
  constexpr std::string_view kBytes[] = {"/", ".", "..", "%2e", "%", "2", "e", "a", "B", "?", "#", "&", "=",
                                         ":", "@", "\\", " ", "\t", "'", "\"", "<", "~", "\xC3\xA9", "[", "]",
                                         "//", "http:", "https://", "0x", "1", "9", ";", "|", "^", "`", "{"};
  // The fixed seed makes a failing target come back on the next run with the same standard
  // library.
  std::mt19937 rng(61);
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    const int pieces = std::uniform_int_distribution<int>(1, 14)(rng);
    for (int k = 0; k < pieces; ++k) t += kBytes[std::uniform_int_distribution<std::size_t>(0, std::size(kBytes) - 1)(rng)];
    targets.push_back(std::move(t));
  }
  std::size_t web = 0;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const auto written = platform::Url::parse(target, &base);
    // Targets that do not parse, or that resolve to another scheme, are passed over, since the
    // claim covers http and https addresses alone.
    if (!written || (written->scheme() != "http" && written->scheme() != "https")) continue;
    ++web;
    // No base is given this time: the stored address has to stand on its own as an absolute URL.
    const auto again = platform::Url::parse(written->href());
    ASSERT_TRUE(again) << written->href();
    ASSERT_TRUE(same_parts(*written, *again)) << written->href() << " / " << again->href();
  }
  // Guards against an empty success. If most targets were refused above, the loop would compare
  // almost nothing and still pass, so more than half of the random rounds' number must have
  // reached the comparison.
  EXPECT_GT(web, 10000u);
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
