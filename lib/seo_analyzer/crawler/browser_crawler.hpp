#pragma once
// The browser crawler's page fetch and sitemap intake.
//
// start_rendered_fetch renders one page in a browser of its own (spa_renderer), then
// fetches the same URL once more with a plain GET for the unrendered HTML, and hands
// back the compact envelope {"__content","__raw_content","__total_load_time_millis",
// "__ttfb_millis"} (no status, no Location). Nothing runs before run(); dropping the
// pending fetch at any point ends its browser. Its lines are plain English info lines
// under kBrowserCrawlerTarget. Mechanism: docs/internals/browser-fetch.md.
// Tested in tests/seo_analyzer/crawler/browser/.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "seo_analyzer/crawler/crawler_state/url_processing.hpp"
#include "seo_analyzer/crawler/sitemap.hpp"
#include "seo_analyzer/spa_renderer.hpp"

namespace corvane::seo_analyzer::crawler {

struct BrowserCrawler;

inline constexpr std::string_view kBrowserCrawlerTarget = "corvane_lib::seo_analyzer::crawler::browser_crawler";

class PendingRenderedFetch {
 public:
  PendingRenderedFetch(std::string url, std::string user_agent, RendererSettings settings);
  PendingRenderedFetch(PendingRenderedFetch&&) noexcept;
  PendingRenderedFetch& operator=(PendingRenderedFetch&&) = delete;
  ~PendingRenderedFetch();  // a live renderer is dropped ("Cleaning up renderer")

  // The whole fetch, once: the envelope text or the renderer's error.
  tl::expected<std::string, RenderError> run();

 private:
  std::string url_;
  std::string user_agent_;
  RendererSettings settings_;
  std::optional<SpaRenderer> renderer_;
};

PendingRenderedFetch start_rendered_fetch(std::string url, std::string user_agent,
                                          RendererSettings settings = default_renderer_settings());

// The rendered fetch as the crawl loop's page fetch (the error as its display text).
RenderedFetch browser_page_fetch(RendererSettings settings = default_renderer_settings());

// The browser kind's sitemap crawl: base domain, robots.txt, the one sitemap (nested ones
// skipped), its page entries queued, then the crawl loop with `fetch`. Every failure
// before the loop is the result: "Invalid sitemap URL", the client's error,
// "HTTP error: 404 Not Found", the reader's error, "{url} is not a sitemap: {why}".
tl::expected<void, std::string> browser_crawl_from_sitemap(BrowserCrawler& crawler, const std::string& sitemap_url,
                                                           const CrawlLoopOptions& options, const RenderedFetch& fetch,
                                                           const SitemapLimits& limits);

}  // namespace corvane::seo_analyzer::crawler
