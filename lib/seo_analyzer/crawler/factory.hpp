#pragma once
// The crawler of one crawl session and the HTTP clients the crawl uses. A crawler is a
// RequestCrawler (plain HTTP: the crawl's state and one shared client) or a
// BrowserCrawler (headless browser: the state only), chosen by `is_spa`.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "platform/http_client.hpp"
#include "seo_analyzer/crawl_config.hpp"
#include "seo_analyzer/crawler/crawler_state/url_processing.hpp"
#include "seo_analyzer/crawler/sitemap.hpp"
#include "seo_analyzer/crawler/crawler_state/state.hpp"

namespace corvane::seo_analyzer::crawler {

struct RequestCrawler {
  CrawlerState state;
  // Absent only when the guard is on and the client failed to build.
  std::optional<platform::HttpClient> client;
  bool guarded = false;
};

struct BrowserCrawler {
  CrawlerState state;
};

using Crawler = std::variant<RequestCrawler, BrowserCrawler>;

CrawlerState& crawler_state(Crawler& crawler);
const CrawlerState& crawler_state(const Crawler& crawler);

// Logs the creation lines and builds the crawler of the kind `is_spa` asks for. Never
// fails. `robots_client` replaces the robots client factory (tests).
Crawler create_crawler(const CrawlConfig& config, AnalyzerSelection selection,
                       RobotsClientFactory robots_client = build_robots_client);
RequestCrawler new_request_crawler(const CrawlConfig& config, AnalyzerSelection selection,
                                   RobotsClientFactory robots_client = build_robots_client);

// The crawler client's settings: no redirects followed, 30 s per request (10 s to
// connect), 2 x concurrent_requests idle connections kept 30 s, the crawl's user
// agent; the guarded resolver and no proxy when the guard is on.
platform::HttpClientConfig request_crawler_client_config(const CrawlConfig& config);
// The snippet-preview client's: up to 10 redirects (the guarded policy when guarded),
// 30 s per request (10 s to connect), 2 x concurrent_requests idle connections, the
// crawl's user agent, guarded as above.
platform::HttpClientConfig preview_client_config(const CrawlConfig& config);

// The preview client beside its settings; no client when guarded and the build failed,
// the default client when unguarded and the build failed.
std::pair<std::shared_ptr<const CrawlConfig>, std::optional<platform::HttpClient>> build_http_client(
    std::shared_ptr<const CrawlConfig> config);

inline constexpr std::string_view kGuardUnavailable = "The network guard could not be set up";

// A new handle on the request crawler's client, or kGuardUnavailable.
tl::expected<platform::HttpClient, std::string> guarded_client(const RequestCrawler& crawler);

// A crawl seeded from the sitemap at `sitemap_url` instead of a start page, by the
// crawler's kind (request_crawler, browser_crawler); `fetch` is the browser kind's page
// fetch. The sitemap URL itself is never queued.
tl::expected<void, std::string> crawl_from_sitemap(Crawler& crawler, const std::string& sitemap_url,
                                                   const CrawlLoopOptions& options, const RenderedFetch& fetch,
                                                   const SitemapLimits& limits = {});

}  // namespace corvane::seo_analyzer::crawler
