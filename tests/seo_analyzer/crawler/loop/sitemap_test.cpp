// Sitemap reading and the sitemap intake of both crawler kinds against a local site:
// entries, nesting (stack order, each sitemap once), failures with their texts and
// lines, and the size, entry and file limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "loop_helpers.hpp"
#include "seo_analyzer/crawler/browser_crawler.hpp"
#include "seo_analyzer/crawler/factory.hpp"
#include "seo_analyzer/crawler/request_crawler.hpp"
#include "seo_analyzer/crawler/sitemap.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

using testing::CrawlRun;
using testing::Reply;
using testing::SiteServer;

// Runs two tables through parse_sitemap_locs with its default entry limit. The first compares the
// returned entries in document order, and the second holds markup that must give an error instead
// of a list. The element names around <loc> play no part here: <urlset>, <sitemapindex> and a bare
// <u> are read in the same way.
TEST(SitemapLocs, EntriesOfDocuments) {
  struct Case {
    const char* name;
    std::string xml;
    std::vector<std::string> locs;
  };
  // Predefined entities and numeric references are decoded, while an unknown name or a bad number
  // stays as written, so a&nbsp;b&#xZZ;c comes back unchanged. CDATA text is not decoded, but the
  // spaces at its ends are still trimmed. A <loc> that is blank after trimming gives no entry at
  // all, not an empty string.
  const Case kCases[] = {
      {"url_set_with_bom_and_breaks",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<urlset><url><loc>\n   http://127.0.0.1/a\n </loc></url>"
       "<url><loc>http://127.0.0.1/b</loc></url></urlset>",
       {"http://127.0.0.1/a", "http://127.0.0.1/b"}},
      {"index_read_alike", "<sitemapindex><sitemap><loc>http://127.0.0.1/s.xml</loc></sitemap></sitemapindex>",
       {"http://127.0.0.1/s.xml"}},
      // The reader trims each text run, so the spaces beside a reference are lost.
      {"reference_between_spaces", "<urlset><loc>http://127.0.0.1/?a=1 &amp; b=2</loc></urlset>",
       {"http://127.0.0.1/?a=1&b=2"}},
      {"ampersand_three_ways", "<u><loc>x&amp;y&#38;z&#x26;w</loc></u>", {"x&y&z&w"}},
      {"predefined_entities", "<u><loc>&lt;&gt;&apos;&quot;</loc></u>", {"<>'\""}},
      {"other_entity_kept", "<u><loc>a&nbsp;b&#xZZ;c</loc></u>", {"a&nbsp;b&#xZZ;c"}},
      {"raw_ampersand_reaching_semicolon", "<u><loc>http://127.0.0.1/?a=1&b=2;c</loc></u>",
       {"http://127.0.0.1/?a=1&b=2;c"}},
      {"cdata_unchanged", "<u><loc><![CDATA[ http://127.0.0.1/?a=1&b=<2> ]]></loc></u>",
       {"http://127.0.0.1/?a=1&b=<2>"}},
      {"child_element_text_counts", "<u><loc>http://127.0.0.1/<b>x</b></loc></u>", {"http://127.0.0.1/x"}},
      {"empty_self_closing_and_blank_loc", "<u><loc></loc><loc/><loc>  \n\t </loc></u>", {}},
      {"prefix_and_case_not_collected", "<u><image:loc>a</image:loc><LOC>b</LOC><Loc>c</Loc><loc>d</loc></u>", {"d"}},
      {"no_loc_elements", "<urlset><url><lastmod>2024-01-01</lastmod></url></urlset>", {}},
      {"empty_body", "", {}},
      {"open_loc_at_end_dropped", "<u><loc>a</loc><loc>b", {"a"}},
      // A document type is skipped whole: its entities are never defined, let alone read.
      {"dtd_entities_not_expanded",
       "<!DOCTYPE u [<!ENTITY in \"x\"><!ENTITY out SYSTEM \"file:///etc/hostname\">]><u><loc>&in;&out;</loc></u>",
       {"&in;&out;"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto locs = parse_sitemap_locs(c.xml);
    // This must be an ASSERT, because the next line dereferences the result and an error holds no
    // list.
    ASSERT_TRUE(locs.has_value()) << locs.error().display();
    EXPECT_EQ(*locs, c.locs);
  }

  // The raw ampersand case pairs with the one in the first table: in ?a=1&b=2;c a semicolon
  // follows, so the run is kept as an unknown entity, while in ?a=1&b=2 the text ends without one
  // and the whole document is refused.
  const std::pair<const char*, std::string> kBroken[] = {
      {"mismatched_end_tag", "<urlset><loc>http://127.0.0.1/a</loc></url>"},
      {"raw_ampersand_without_semicolon", "<u><loc>http://127.0.0.1/a</loc><loc>http://127.0.0.1/?a=1&b=2</loc></u>"},
      {"unmatched_end_tag", "<loc>a</loc></urlset>"},
  };
  for (const auto& [name, xml] : kBroken) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_sitemap_locs(xml).has_value()) << "the entries before the error are not kept either";
  }
}

TEST(SitemapLocs, EntryLimit) {
  // Starts as true so that the first call has to write false itself; a reader that set the flag
  // just when the limit was passed would fail here.
  bool capped = true;
  EXPECT_EQ(parse_sitemap_locs("<u><loc>a</loc><loc>b</loc></u>", 2, &capped)->size(), 2u);
  EXPECT_FALSE(capped) << "exactly the limit";
  // Past the limit reading stops, so even broken markup after it is not looked at.
  auto locs = parse_sitemap_locs("<u><loc>a</loc><loc>b</loc><loc>c</loc></bad>", 2, &capped);
  ASSERT_TRUE(locs.has_value());
  // The third <loc> is what trips the limit of 2. Its text is not returned, and the stray </bad>
  // after it causes no error, so a capped read counts as a success with a shortened list.
  EXPECT_EQ(*locs, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(capped);
}

TEST(SitemapEntries, NestedSitemapsAndHosts) {
  // For an absolute URL the path decides, without regard to case: sitemap.xml?page=2 is nested
  // although the query follows the suffix, and feed?format=.xml is not, as its .xml stands in the
  // query. The suffix must end the path, so .xml.gz does not count.
  const std::pair<const char*, bool> kNested[] = {
      {"http://127.0.0.1/sitemap.xml", true},
      {"http://127.0.0.1/Sitemap-Posts.XML", true},
      {"http://127.0.0.1/sitemap.xml?page=2", true},
      {"http://127.0.0.1/feed?format=.xml", false},
      {"http://127.0.0.1/sitemap.xml.gz", false},
      {"http://127.0.0.1/page.html", false},
      {"sitemaps/part.XML", true},  // relative: the raw text decides
      {"page", false},
  };
  for (const auto& [entry, nested] : kNested) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(is_nested_sitemap(entry), nested);
  }
  // The host is lower-cased and the port is kept unless it is the scheme's default: 8443 stays
  // with https, 443 is dropped. Brackets around an IPv6 host are kept. Text without a host gives
  // nullopt, which the intakes report as an invalid sitemap URL.
  const std::pair<const char*, std::optional<std::string>> kHosts[] = {
      {"https://Shop.Example.COM:8443/sitemap.xml", "shop.example.com:8443"},
      {"https://Shop.Example.COM:443/sitemap.xml", "shop.example.com"},
      {"http://[::1]:8080/sitemap.xml", "[::1]:8080"},
      {"/sitemap.xml", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, host] : kHosts) {
    SCOPED_TRACE(url);
    EXPECT_EQ(host_with_port(url), host);
  }
  EXPECT_EQ(status_display(404), "404 Not Found");
  EXPECT_EQ(status_display(599), "599 <unknown status code>");
}

// A site with sitemaps; crawls of one page at a time, so the order of page requests
// shows the order of the queue (taken from the back).
struct SitemapSite {
  SitemapSite() { site.start(); }
  std::string url(const std::string& path) const { return site.url(path); }
  // Serves the entries as a <urlset> and returns the exact body, so that a test can compare its
  // length with the logged one. Entries are pasted in unescaped; a URL with an ampersand would
  // have to be escaped by the caller.
  std::string sitemap(const std::string& path, const std::vector<std::string>& locs) {
    std::string xml = "<?xml version=\"1.0\"?>\n<urlset>";
    for (const auto& l : locs) xml += "<url><loc>" + l + "</loc></url>";
    xml += "</urlset>";
    site.set(path, Reply(200, xml, "application/xml"));
    return xml;
  }
  void page(const std::string& path) { site.set(path, Reply(200, testing::html_page(path, {}))); }
  CrawlConfig config() const {
    CrawlConfig c = new_crawl_config(site.url("/sitemap.xml"));
    c.concurrent_requests = 1;
    c.rate_limit_ms = 0;
    // Tests compare gets() with complete lists of paths, so a request for robots.txt would upset
    // them.
    c.ignore_robots = true;
    c.disable_external_links = true;
    return c;
  }
  // GET paths in arrival order.
  std::vector<std::string> gets() const {
    // Other methods are left out, so the expected lists need to name GET requests alone.
    std::vector<std::string> out;
    for (const auto& r : site.requests())
      if (r.method == "GET") out.push_back(r.path);
    return out;
  }
  SiteServer site;
};

// Loop options with the run's runtime and nothing else set.
CrawlLoopOptions loop_options(const CrawlRun& run) {
  CrawlLoopOptions o;
  // The options borrow the runtime through a raw pointer, so the run has to outlive the crawl they
  // are used for.
  o.runtime = run.runtime.get();
  return o;
}

RequestCrawler request_crawler(CrawlRun& run) {
  RequestCrawler rc;
  // The crawler gets a copy of the state, but tests read base_domain and the rows through the run
  // afterwards. The copy therefore has to share what those members point to.
  rc.state = run.state;
  rc.client = testing::test_crawler_client(run.config);
  return rc;
}

// Keeps the order in which the lines were logged and drops those of other targets. The LogCapture
// must exist before the crawl starts, or the early lines are missed.
std::vector<std::string> messages(const LogCapture& logs, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : logs.entries_for(target)) out.push_back(e.message);
  return out;
}

std::size_t count_of(const std::vector<std::string>& lines, std::string_view text) {
  // Matches whole lines, so a message with a variable tail needs a prefix search instead, as the
  // test below does for failed fetches.
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

TEST(RequestSitemapIntake, NestedSitemapsInStackOrderEachOnce) {
  SitemapSite t;
  // The index lists A then B; B lists itself and the index (cycles), A a page twice.
  t.sitemap("/sitemap.xml", {t.url("/a.xml"), t.url("/b.xml"), t.url("/p1")});
  t.sitemap("/a.xml", {t.url("/p2"), t.url("/p2"), t.url("/c.xml")});
  t.sitemap("/b.xml", {t.url("/b.xml"), t.url("/sitemap.xml"), t.url("/p3"), "relative.xml"});
  t.sitemap("/c.xml", {t.url("/p4")});
  // /p4 is served although it must not be fetched: if the visited check failed, it would show up
  // both in the GET list and as a fourth row.
  for (const char* p : {"/p1", "/p2", "/p3", "/p4"}) t.page(p);
  CrawlRun run(t.config());
  run.state.visited->write([&](auto& v) { v.insert(t.url("/p4")); });  // already visited: not queued
  RequestCrawler rc = request_crawler(run);
  LogCapture logs(LogLevel::info);
  ASSERT_TRUE(request_crawl_from_sitemap(rc, t.url("/sitemap.xml"), loop_options(run), {}).has_value());

  EXPECT_EQ(run.state.base_domain->copy(), t.site.host_port());
  // Sitemaps: the index, then B (listed last), then A and A's own C. Pages from the back
  // of the queue [p1, p3, p2, p2]: the second p2 is visited by then.
  EXPECT_EQ(t.gets(), (std::vector<std::string>{"/sitemap.xml", "/b.xml", "/a.xml", "/c.xml", "/p2", "/p3", "/p1"}));
  const auto lines = messages(logs, kKeyedLogTarget);
  // The five are the index, B, relative.xml, A and C. The relative entry counts as nested because
  // its raw text ends in .xml, but having no host it fails before a request, which is why the GET
  // list has just four sitemaps.
  EXPECT_EQ(count_of(lines, "Fetching sitemap..."), 5u) << "the relative entry is tried once and fails";
  EXPECT_EQ(count_of(lines, "Added 1 URLs to stack"), 2u);  // index (p1), B (p3)
  EXPECT_EQ(count_of(lines, "Added 2 URLs to stack"), 1u);  // A: p2 twice
  EXPECT_EQ(count_of(lines, "Added 0 URLs to stack"), 1u);  // C: p4 was visited
  // B is the one with four entries: itself, the index, /p3 and relative.xml. The count is taken
  // before nested or already read sitemaps are sorted out, unlike the "Added" lines, which count
  // queued pages.
  EXPECT_EQ(count_of(lines, "Successfully parsed sitemap. Found 4 URLs"), 1u) << "nested ones count too";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Failed to fetch sitemap: ", 0) == 0; }),
            1);
  // /p1, /p2 and /p3 give a row each; the second queued /p2 adds none.
  EXPECT_EQ(run.rows().size(), 3u);
}

// A sitemap that fails is logged and skipped; when no sitemap at all could be read, the
// intake ends with the first failure, naming its URL (was: an empty crawl that succeeded).
TEST(RequestSitemapIntake, FailuresAreLoggedAndSkipped) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> lines;  // the lines after "Fetching URL: ..."
    std::string error;
  };
  // Byte positions count from zero and point at the offending tag. In the malformed case <urlset>
  // takes 8 bytes, <loc> 5, the URL 18 and </loc> 6, so </url> starts at byte 37 and the body ends
  // at 43. The HTML page is well formed, yet its root element gets it refused.
  const Case kCases[] = {
      {"not_found", Reply(404, "gone"), {"Failed to fetch sitemap: HTTP error 404 Not Found for URL: {url}"},
       "the sitemap {url} could not be fetched: HTTP error 404 Not Found for URL: {url}"},
      {"redirect_not_followed", [] {
         Reply r(301, "");
         r.location = "/elsewhere.xml";
         return r;
       }(),
       {"Failed to fetch sitemap: HTTP error 301 Moved Permanently for URL: {url}"},
       "the sitemap {url} could not be fetched: HTTP error 301 Moved Permanently for URL: {url}"},
      {"malformed",
       Reply(200, "<urlset><loc>http://127.0.0.1/a</loc></url>", "application/xml"),
       {"Successfully fetched content (length: 43 bytes)", "Successfully fetched sitemap (length: 43 bytes)",
        "Parsing sitemap...", "Failed to parse sitemap: XML error at byte 37: end tag </url> does not match <urlset>"},
       "{url} is not a sitemap: XML error at byte 37: end tag </url> does not match <urlset>"},
      {"html_page", Reply(200, "<html><body><p>A page</p></body></html>"),
       {"Successfully fetched content (length: 39 bytes)", "Successfully fetched sitemap (length: 39 bytes)",
        "Parsing sitemap...", "Failed to parse sitemap: its root element is <html>, not <urlset> or <sitemapindex>"},
       "{url} is not a sitemap: its root element is <html>, not <urlset> or <sitemapindex>"},
  };
  // Puts the real URL in for each {url}, since the table is built before a case has its own site.
  // The search resumes after the inserted text, so the loop ends even if that text held the
  // placeholder, and the 5 is the placeholder's length.
  const auto fill = [](std::string text, const std::string& url) {
    for (auto p = text.find("{url}"); p != std::string::npos; p = text.find("{url}", p + url.size()))
      text.replace(p, 5, url);
    return text;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SitemapSite t;
    t.site.set("/sitemap.xml", c.reply);
    CrawlRun run(t.config());
    RequestCrawler rc = request_crawler(run);
    LogCapture logs(LogLevel::info);
    const auto crawled = request_crawl_from_sitemap(rc, t.url("/sitemap.xml"), loop_options(run), {});
    ASSERT_FALSE(crawled.has_value());
    EXPECT_EQ(crawled.error(), fill(c.error, t.url("/sitemap.xml")));
    auto lines = messages(logs, kKeyedLogTarget);
    const auto at = std::find(lines.begin(), lines.end(), "Fetching URL: " + t.url("/sitemap.xml"));
    ASSERT_NE(at, lines.end());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const std::string want = fill(c.lines[i], t.url("/sitemap.xml"));
      // Checks the index before the next line dereferences the iterator: with the "Fetching URL"
      // line at index 1 and i at 0, the wanted line is at index 2, so at least three lines are
      // needed.
      ASSERT_LT(static_cast<std::size_t>(at - lines.begin()) + 1 + i, lines.size());
      EXPECT_EQ(*(at + 1 + static_cast<std::ptrdiff_t>(i)), want);
    }
    EXPECT_TRUE(run.rows().empty());
    // A single GET also proves that the 301 case did not go on to /elsewhere.xml.
    EXPECT_EQ(t.gets(), std::vector<std::string>{"/sitemap.xml"});
  }
}

TEST(RequestSitemapIntake, ErrorsBeforeAnyRequest) {
  SitemapSite t;
  CrawlRun run(t.config());
  RequestCrawler rc = request_crawler(run);
  auto invalid = request_crawl_from_sitemap(rc, "/sitemap.xml", loop_options(run), {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Invalid sitemap URL provided.");
  // Without a client the intake must refuse to go on rather than fetch by other means.
  rc.client.reset();
  auto unguarded = request_crawl_from_sitemap(rc, t.url("/sitemap.xml"), loop_options(run), {});
  ASSERT_FALSE(unguarded);
  EXPECT_EQ(unguarded.error(), "The network guard could not be set up");
  EXPECT_TRUE(t.gets().empty());
  // The second call had a valid URL, so this also fixes the order of steps: the client is checked
  // before the base domain is stored.
  EXPECT_FALSE(run.state.base_domain->copy().has_value());
}

TEST(RequestSitemapIntake, LimitsStopReadingAndTheCrawlGoesOn) {
  SitemapSite t;
  // A chain of sitemaps, each listing one page and the next sitemap.
  for (int i = 0; i < 5; ++i) {
    t.sitemap("/s" + std::to_string(i) + ".xml",
              {t.url("/p" + std::to_string(i)), t.url("/s" + std::to_string(i + 1) + ".xml")});
    t.page("/p" + std::to_string(i));
  }
  t.sitemap("/many.xml", {t.url("/p0"), t.url("/p1"), t.url("/p2"), t.url("/p3")});
  struct Case {
    const char* name;
    std::string start;
    SitemapLimits limits;
    std::size_t pages;
    const char* warning;
  };
  const Case kCases[] = {
      {"files", "/s0.xml", {kMaxSitemapBytes, kMaxSitemapLocs, 3}, 3, "Read 3 sitemap files"},
      {"entries", "/many.xml", {kMaxSitemapBytes, 2, kMaxSitemapFiles}, 2, "lists more than 2 entries"},
      // The body is cut inside the third entry: the two before it are read.
      {"bytes", "/many.xml", {150, kMaxSitemapLocs, kMaxSitemapFiles}, 2, "is larger than 150 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The site is shared by the cases but the run is not: a kept visited set would leave /p0 and
    // /p1 out of the later cases.
    CrawlRun run(t.config());
    RequestCrawler rc = request_crawler(run);
    LogCapture logs(LogLevel::info);
    ASSERT_TRUE(request_crawl_from_sitemap(rc, t.url(c.start), loop_options(run), c.limits).has_value());
    EXPECT_EQ(run.rows().size(), c.pages);
    const auto warnings = messages(logs, kSitemapTarget);
    // Hitting a limit is a warning and not an error: the crawl succeeds with the pages found so
    // far, and the warning is given once.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
  }
}

// The browser kind with a stand-in page fetch (the rendered fetch has tests of its own).
struct BrowserIntake {
  explicit BrowserIntake(SitemapSite& t) : run(t.config()) { crawler.state = run.state; }
  tl::expected<void, std::string> crawl(const std::string& url) {
    // Counts the call and answers without a browser or a request to the site. It captures this, so
    // the object must stay in place while a crawl runs.
    RenderedFetch fetch = [this](const std::string& u, const std::string&) -> tl::expected<std::string, std::string> {
      ++fetches;
      return testing::html_page(u, {});
    };
    return browser_crawl_from_sitemap(crawler, url, loop_options(run), fetch, {});
  }
  CrawlRun run;
  BrowserCrawler crawler;
  // Atomic so that the fetch may be called from a thread other than the one that reads the count.
  std::atomic<int> fetches{0};
};

TEST(BrowserSitemapIntake, OneSitemapNestedOnesSkipped) {
  SitemapSite t;
  const std::string xml = t.sitemap("/sitemap.xml", {t.url("/p1"), t.url("/nested.xml"), t.url("/p2")});
  t.page("/p1");
  t.page("/p2");
  BrowserIntake b(t);
  LogCapture logs(LogLevel::info);
  ASSERT_TRUE(b.crawl(t.url("/sitemap.xml")).has_value());
  EXPECT_EQ(b.fetches.load(), 2);
  EXPECT_EQ(b.run.rows().size(), 2u);
  // The nested entry is counted in "Found 3 URLs" but is neither requested as a sitemap nor queued
  // as a page, which leaves two URLs for the stack.
  EXPECT_EQ(t.site.count("GET", "/nested.xml"), 0);
  const auto lines = messages(logs, kBrowserCrawlerTarget);
  const std::vector<std::string> want = {
      "BrowserCrawler: Attempting to extract domain from " + t.url("/sitemap.xml"),
      "Extracted domain: " + t.site.host_port(),
      "Fetching sitemap...",
      "Successfully fetched sitemap. Content length: " + std::to_string(xml.size()),
      "Parsing sitemap...",
      "Successfully parsed sitemap. Found 3 URLs",
      "Adding URLs to stack...",
      "Skipping nested sitemap in BrowserCrawler (recursion not supported): " + t.url("/nested.xml"),
      "Added 2 new URLs to stack",
  };
  // The crawl loop may log further lines to this target, so just the start of the list is
  // compared; the size check keeps the iterator range below within bounds.
  ASSERT_GE(lines.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
}

TEST(BrowserSitemapIntake, FailuresEndTheCrawl) {
  SitemapSite t;
  t.site.set("/broken.xml", Reply(200, "<urlset><loc>a</loc></url>", "application/xml"));
  // Unlike the request kind, this intake returns the bare cause without naming the sitemap URL.
  // The byte position is again where the wrong end tag starts: 8 + 5 + 1 + 6 = 20.
  const std::pair<std::string, std::string> kCases[] = {
      {"/missing.xml", "HTTP error: 404 Not Found"},
      {"/broken.xml", "XML error at byte 20: end tag </url> does not match <urlset>"},
      {"no host", "Invalid sitemap URL"},
  };
  for (const auto& [path, error] : kCases) {
    SCOPED_TRACE(path);
    BrowserIntake b(t);
    LogCapture logs(LogLevel::info);
    // "no host" is a marker, not a path: it stands for passing the bare "/sitemap.xml", from which
    // no host can be taken.
    auto result = b.crawl(path == "no host" ? "/sitemap.xml" : t.url(path));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
    EXPECT_EQ(b.fetches.load(), 0);
    const auto lines = messages(logs, kBrowserCrawlerTarget);
    // Only the malformed body gets as far as parsing, so the other two cases must not log a parse
    // failure.
    EXPECT_EQ(count_of(lines, "Failed to parse sitemap: " + error), path == "/broken.xml" ? 1u : 0u);
    EXPECT_EQ(count_of(messages(logs, kKeyedLogTarget), translate("log.starting_stack")), 0u) << "no crawl loop ran";
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::crawler
