#pragma once
// The crawl phase of a run: chooses sitemap or start-URL mode and runs the page crawl.
// Start-URL mode sets the crawl's base domain to the start URL's host text, loads the
// start origin's robots.txt, queues the start URL and runs the crawl loop of the
// crawler's kind; the loop therefore always starts with the base domain set. Sitemap
// mode hands everything to the sitemap intake. Tested in tests/crawl_logic/.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "seo_analyzer/crawler/browser_crawler.hpp"
#include "seo_analyzer/crawler/crawler_state/url_processing.hpp"
#include "seo_analyzer/crawler/factory.hpp"

namespace corvane::crawl_logic {

namespace crawler = seo_analyzer::crawler;

// The error a crawl run ends with; callers show or store display().
struct CrawlError {
  enum class Kind : std::uint8_t {
    database_init,      // the crawl database could not be initialised (nothing was fetched)
    not_stored,         // pages or the session's end could not be written to the crawl database
    invalid_url,        // the start URL is no URL or has no host
    guard_unavailable,  // the request crawler has no HTTP client (guarded build failed)
    sitemap,            // the sitemap intake failed
    unavailable,        // this build cannot crawl in the requested way
    url_required,       // the caller had no start URL (see url_required_error)
    unfetched,          // the start URL (or every sitemap) could not be fetched at all
    interrupted,        // stopped from outside (Ctrl+C, a lost lease); what was stored is kept
  };
  Kind kind = Kind::invalid_url;
  std::string message;
  const std::string& display() const { return message; }
};

inline constexpr std::string_view kInvalidUrl = "Invalid URL";
inline constexpr std::string_view kBrowserCrawlerTarget = crawler::kBrowserCrawlerTarget;

struct CrawlPhaseOptions {
  // Runtime, semantic step and (tests) guarded resolver of the crawl loop.
  crawler::CrawlLoopOptions loop;
  // The browser crawler's page fetch: headless Chromium by default. Empty: a browser
  // crawl ends at once with an `unavailable` error, before any request.
  crawler::RenderedFetch rendered_fetch = crawler::browser_page_fetch();
};

// The sitemap intake: seeds the crawl from the sitemap at `url` and runs the loop.
using SitemapIntake = std::function<tl::expected<void, CrawlError>(crawler::Crawler& crawler, const std::string& url,
                                                                   const CrawlPhaseOptions& options)>;
// The sitemap intake of the crawler's kind; its failures are `sitemap` errors (a browser
// crawl without page fetch: `unavailable`).
tl::expected<void, CrawlError> crawl_from_sitemap(crawler::Crawler& crawler, const std::string& url,
                                                  const CrawlPhaseOptions& options);

// `is_sitemap`, or the whole start URL text ends in ".xml" without regard to case
// (a query or fragment after it keeps the mode off).
bool is_sitemap_start(std::string_view start_url, bool is_sitemap);

// Start-URL mode of either kind. Errors: kInvalidUrl; the guarded_client text for a
// request crawler without client; `unavailable` for a browser crawl without fetch.
tl::expected<void, CrawlError> crawl_from_url(crawler::Crawler& crawler, const std::string& start_url,
                                              const CrawlPhaseOptions& options);

// The whole phase: mode choice (logging "log.auto_detected_sitemap" when the URL text
// alone chose sitemap mode), then the intake or crawl_from_url.
tl::expected<void, CrawlError> run_crawl_phase(crawler::Crawler& crawler, const std::string& start_url,
                                               bool is_sitemap, const CrawlPhaseOptions& options,
                                               const SitemapIntake& sitemap_intake = crawl_from_sitemap);

}  // namespace corvane::crawl_logic
