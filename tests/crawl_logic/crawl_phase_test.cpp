// The start-URL crawl phase: the base domain and queue it leaves for the loop, its
// errors and their log lines, robots.txt of the start origin, and the mode choice.
// Crawls here have a page limit of 0 unless they use a local site, so the loop starts
// and ends without a request (and, being at its limit, empties the queue). That the
// start URL is queued as configured shows in the run tests' page rows.
#include <gtest/gtest.h>

#include "crawl_logic/crawl_phase.hpp"
#include "crawl_logic_helpers.hpp"

namespace corvane::crawl_logic {
namespace {

using testing::contains;
using testing::keyed_lines;
using testing::text_of;

// Copies of what the phase left behind, so the checks can run after the crawler and its runtime
// are gone.
struct Seeded {
  tl::expected<void, CrawlError> result;
  std::optional<std::string> base_domain;
  crawler::UrlQueue queue;
  std::size_t visited = 0;
};

// Runs the phase for one URL with robots.txt ignored and a page limit of 0, so what remains in the
// state comes from the seeding and not from fetched pages. The spa flag chooses between the
// browser and the request kind.
Seeded seed_only(const std::string& url, bool spa) {
  testing::RunSetup setup;
  CrawlConfig config = setup.config(url);
  config.is_spa = spa;
  config.ignore_robots = true;
  config.max_pages = 0;
  auto crawler = crawler::create_crawler(config, new_analyzer_selection(0));
  CrawlPhaseOptions options;
  options.loop.runtime = setup.runtime.get();
  // A browser crawl is refused without a page fetch, so one has to be present. It returns an error
  // so that an unexpected call could not pass for a fetched page.
  options.rendered_fetch = [](const std::string&, const std::string&) -> tl::expected<std::string, std::string> {
    return tl::unexpected(std::string("no browser in tests"));
  };
  auto result = crawl_from_url(crawler, url, options);
  const auto& state = crawler::crawler_state(crawler);
  // The state belongs to the local crawler, so its values are copied out before both are destroyed
  // at the return.
  return Seeded{result, state.base_domain->copy(), state.url_queue->copy(), state.visited->copy().size()};
}

// The base domain is the lower-cased host plus the port, unless that port is the scheme's default:
// ":443" goes from an https URL while ":8443" stays. International names appear in their ASCII
// form, IPv6 hosts keep their brackets, and a file URL in a browser crawl counts as "localhost".
TEST(CrawlPhase, BaseDomainAndQueue) {
  struct Case {
    const char* name;
    std::string url;
    bool spa;
    std::string domain;
  };
  const Case kCases[] = {
      {"upper_case_www_host", "http://WWW.Example.COM/Some/Path?q=1", false, "www.example.com"},
      {"http_default_port", "http://example.com:80/", false, "example.com"},
      {"https_default_port", "https://example.com:443/a", false, "example.com"},
      {"other_port", "https://example.com:8443/", false, "example.com:8443"},
      {"ipv6_with_port", "http://[::1]:8080/", false, "[::1]:8080"},
      {"idn_host", "https://b\u00FCcher.example/", false, "xn--bcher-kva.example"},
      {"browser_host", "https://Shop.Example.com:444/", true, "shop.example.com:444"},
      {"browser_file_url", "file:///tmp/site/index.html", true, "localhost"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto seeded = seed_only(c.url, c.spa);
    // The streamed part is evaluated just when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(seeded.result.has_value()) << seeded.result.error().display();
    EXPECT_EQ(seeded.base_domain, std::optional<std::string>(c.domain));
    EXPECT_EQ(seeded.visited, 0u) << "the start URL is not marked visited before the loop takes it";
  }
}

// Both kinds refuse a start URL from which no host can be taken, and leave no base domain and no
// queue entry. They differ in what they log first. The lower-case "file:" scheme works in a
// browser crawl, as the table above shows, but "FILE:" does not.
TEST(CrawlPhase, StartUrlWithoutHost) {
  struct Case {
    const char* name;
    std::string url;
    bool spa;
    bool logs_fetching_url;
  };
  const Case kCases[] = {
      {"request_bare_host", "example.com", false, true},
      {"request_file_url_empty_host", "file:///tmp/index.html", false, true},
      {"browser_bare_host", "example.com/page", true, false},
      {"browser_upper_case_file_scheme", "FILE:///tmp/index.html", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    seo_analyzer::LogCapture logs(seo_analyzer::LogLevel::info);
    const auto seeded = seed_only(c.url, c.spa);
    // An ASSERT, since the lines below call error(), which may not be called on a result that
    // holds a value.
    ASSERT_FALSE(seeded.result.has_value());
    EXPECT_EQ(seeded.result.error().display(), "Invalid URL");
    EXPECT_EQ(seeded.result.error().kind, CrawlError::Kind::invalid_url);
    EXPECT_FALSE(seeded.base_domain.has_value());
    EXPECT_TRUE(seeded.queue.empty());
    // Compared with a flag instead of being required: the request kind logs the URL before it
    // finds the host missing, while the browser kind does not write this line at all.
    EXPECT_EQ(contains(keyed_lines(logs), text_of("log.fetching_url", {{"url", c.url}})), c.logs_fetching_url);
    const auto browser = testing::target_lines(logs, kBrowserCrawlerTarget);
    if (c.spa) {
      // Comparing the whole list also shows that no "Extracted domain" line follows the failed
      // attempt.
      EXPECT_EQ(browser, std::vector<std::string>{"BrowserCrawler: Attempting to extract domain from " + c.url});
    }
  }
}

// Both crawls write into one capture, so the order of the four lines is checked across them. Each
// gives an attempt line and then its outcome: a file URL is reported as detected, another URL by
// its domain with the port kept.
TEST(CrawlPhase, BrowserLines) {
  seo_analyzer::LogCapture logs(seo_analyzer::LogLevel::info);
  seed_only("file:///tmp/a.html", true);
  seed_only("https://example.com:8443/", true);
  EXPECT_EQ(testing::target_lines(logs, kBrowserCrawlerTarget),
            (std::vector<std::string>{"BrowserCrawler: Attempting to extract domain from file:///tmp/a.html",
                                      "File URL detected: file:///tmp/a.html",
                                      "BrowserCrawler: Attempting to extract domain from https://example.com:8443/",
                                      "Extracted domain: example.com:8443"}));
}

// A guarded request crawler whose client could not be built (here: a user agent that is
// no header value) ends the phase before anything is logged, queued or fetched.
TEST(CrawlPhase, RequestCrawlerWithoutClient) {
  testing::RunSetup setup;
  CrawlConfig config = setup.config("https://example.com/");
  config.network_guard = true;
  // The literal is split on purpose. A hex escape takes in all hex digits that follow, so
  // "\x01agent" would be read as the escape \x01a and then "gent".
  seo_analyzer::set_user_agent(config, "bad\x01" "agent");
  auto crawler = crawler::create_crawler(config, new_analyzer_selection(0));
  // The capture starts after the crawler is built, so lines written during construction do not
  // count against the phase.
  seo_analyzer::LogCapture logs(seo_analyzer::LogLevel::info);
  // Default options without the set-up's runtime are enough, because the phase must return before
  // it reaches the loop.
  const auto result = crawl_from_url(crawler, config.url, CrawlPhaseOptions{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "The network guard could not be set up");
  EXPECT_EQ(result.error().kind, CrawlError::Kind::guard_unavailable);
  EXPECT_TRUE(keyed_lines(logs).empty());
  EXPECT_FALSE(crawler::crawler_state(crawler).base_domain->copy().has_value());
  EXPECT_TRUE(crawler::crawler_state(crawler).url_queue->copy().empty());
}

// robots.txt of the start origin is loaded before the loop starts, and only when it is
// respected.
TEST(CrawlPhase, RobotsOfTheStartOrigin) {
  // The site is made anew in each round, so the request counts start from zero for both settings.
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore);
    testing::LocalSite site;
    site.set("/robots.txt", {200, "User-agent: *\nCrawl-delay: 0\n", "text/plain"});
    testing::RunSetup setup;
    CrawlConfig config = setup.config(site.url("/"));
    config.ignore_robots = ignore;
    // With no pages allowed, a robots.txt request cannot come from fetching pages; it has to come
    // from the phase's own preparation. The zero count for "/" below confirms that the loop
    // fetched nothing.
    config.max_pages = 0;
    auto crawler = crawler::create_crawler(config, new_analyzer_selection(0));
    CrawlPhaseOptions options;
    options.loop.runtime = setup.runtime.get();
    EXPECT_TRUE(crawl_from_url(crawler, config.url, options).has_value());
    EXPECT_EQ(site.count("/robots.txt"), ignore ? 0 : 1);
    EXPECT_EQ(site.count("/"), 0);
  }
}

// A browser crawl needs a page fetch; without one it fails before any request.
TEST(CrawlPhase, BrowserWithoutPageFetch) {
  // Robots are respected and the page limit is not lowered here, so the total of 0 shows that the
  // refusal comes before robots.txt as well as before the start page.
  testing::LocalSite site;
  testing::RunSetup setup;
  CrawlConfig config = setup.config(site.url("/"));
  config.is_spa = true;
  auto crawler = crawler::create_crawler(config, new_analyzer_selection(0));
  CrawlPhaseOptions options;
  options.loop.runtime = setup.runtime.get();
  // Cleared explicitly, because the options come with a page fetch by default; the sitemap test
  // below relies on that default.
  options.rendered_fetch = nullptr;
  const auto result = crawl_from_url(crawler, config.url, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, CrawlError::Kind::unavailable);
  EXPECT_EQ(site.total(), 0);
  EXPECT_FALSE(crawler::crawler_state(crawler).base_domain->copy().has_value());
}

// Sitemap mode is chosen by the flag or by a URL ending in ".xml" in any case. The detection line
// is written when the ending alone decided, so it is absent once the flag is set. With "?page=2"
// the text no longer ends in ".xml", and the URL is crawled as a page.
TEST(CrawlPhase, ModeChoice) {
  struct Case {
    const char* name;
    std::string url;
    bool is_sitemap;
    bool sitemap_mode;
    bool detection_line;
  };
  const Case kCases[] = {
      {"upper_case_extension", "http://127.0.0.1:9/Sitemap.XML", false, true, true},
      {"flag_without_extension", "http://127.0.0.1:9/urls", true, true, false},
      {"flag_and_extension", "http://127.0.0.1:9/sitemap.xml", true, true, false},
      {"query_after_extension", "http://127.0.0.1:9/sitemap.xml?page=2", false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::RunSetup setup;
    CrawlConfig config = setup.config(c.url);
    // Ignoring robots.txt together with the page limit of 0 keeps the page-mode row from making
    // requests, and the intake below makes none either. Nothing needs to listen at these
    // addresses.
    config.ignore_robots = true;
    config.max_pages = 0;
    auto crawler = crawler::create_crawler(config, new_analyzer_selection(0));
    // Stays empty unless the intake is called, so it tells both whether sitemap mode was chosen
    // and which text was passed on.
    std::optional<std::string> handed;
    SitemapIntake intake = [&](crawler::Crawler&, const std::string& url,
                               const CrawlPhaseOptions&) -> tl::expected<void, CrawlError> {
      handed = url;
      return {};
    };
    CrawlPhaseOptions options;
    options.loop.runtime = setup.runtime.get();
    seo_analyzer::LogCapture logs(seo_analyzer::LogLevel::info);
    // Passing an intake replaces the one the phase would pick for itself, which leaves the choice
    // of mode as the thing under test.
    EXPECT_TRUE(run_crawl_phase(crawler, c.url, c.is_sitemap, options, intake).has_value());
    EXPECT_EQ(handed.has_value(), c.sitemap_mode);
    if (handed) {
      EXPECT_EQ(*handed, c.url) << "the text as configured";
    }
    EXPECT_EQ(contains(keyed_lines(logs), text_of("log.auto_detected_sitemap")), c.detection_line);
    EXPECT_EQ(crawler::crawler_state(crawler).base_domain->copy().has_value(), !c.sitemap_mode)
        << "sitemap mode leaves the seeding to the intake";
  }
}

// The phase hands sitemap mode to the intake of the crawler's kind: a crawl of a sitemap
// that cannot be fetched fails with the intake's error (was: the request kind completed
// on an empty queue), and a browser crawl without page fetch is refused.
TEST(CrawlPhase, SitemapModeRunsTheIntake) {
  // No page is set, so the sitemap URL answers 404. The site is shared by all rows because its
  // port is part of the expected error text.
  testing::LocalSite site;
  struct Case {
    const char* name;
    bool spa;
    bool with_fetch;
    std::optional<CrawlError::Kind> error;
    int requests;
    std::string text;
  };
  const std::string url = site.url("/sitemap.xml");
  // The request kind names the sitemap in its error and the browser kind gives just the HTTP
  // status. The last row's text is empty because texts are compared for sitemap errors alone.
  const Case kCases[] = {
      {"request_kind_fails", false, true, CrawlError::Kind::sitemap, 1,
       "the sitemap " + url + " could not be fetched: HTTP error 404 Not Found for URL: " + url},
      {"browser_kind_fails", true, true, CrawlError::Kind::sitemap, 1, "HTTP error: 404 Not Found"},
      {"browser_kind_without_fetch", true, false, CrawlError::Kind::unavailable, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::RunSetup setup;
    CrawlConfig config = setup.config(site.url("/sitemap.xml"));
    config.is_spa = c.spa;
    config.ignore_robots = true;
    auto crawler = crawler::create_crawler(config, new_analyzer_selection(0));
    CrawlPhaseOptions options;
    options.loop.runtime = setup.runtime.get();
    if (!c.with_fetch) options.rendered_fetch = nullptr;
    // Hits add up over the rows on the shared site, so each row checks the difference from its own
    // starting count.
    const int before = site.total();
    // The flag is false, so the ".xml" ending selects sitemap mode. No intake is passed, which
    // makes the phase use the one that belongs to the crawler's kind.
    const auto result = run_crawl_phase(crawler, config.url, false, options);
    EXPECT_EQ(result.has_value(), !c.error);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.error);
      if (*c.error == CrawlError::Kind::sitemap) {
        EXPECT_EQ(result.error().display(), c.text);
      }
    }
    EXPECT_EQ(site.total() - before, c.requests);
    // After a failed or refused intake nothing may stay queued, or a later loop would crawl URLs
    // from a sitemap that was not read.
    EXPECT_TRUE(crawler::crawler_state(crawler).url_queue->copy().empty());
  }
}

}  // namespace
}  // namespace corvane::crawl_logic
