/*
 * Fetches pages through a rendering browser and feeds a sitemap's pages to the crawl loop. A
 * PendingRenderedFetch owns the renderer for one URL: run() starts it, loads the page, adds the
 * plain GET's HTML and returns all of it as JSON text. browser_page_fetch wraps that in a callable
 * of the shape the loop expects. browser_crawl_from_sitemap prepares the crawler's shared state,
 * reads and checks the sitemap, queues its entries and only then runs the loop with the fetch it
 * was given.
 */
#include "seo_analyzer/crawler/browser_crawler.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "seo_analyzer/crawler/factory.hpp"
#include "seo_analyzer/crawler/sitemap.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

using Clock = std::chrono::steady_clock;

void info(std::string_view text) { log_dev_info(kBrowserCrawlerTarget, text); }

// The unrendered HTML: the default client (30 s, 10 s to connect, its own redirect
// handling), any status. None when the request or its body fails.
std::optional<std::string> fetch_unrendered_html(const std::string& url, const std::string& user_agent) {
  platform::HttpRequest request;
  request.url = url;
  request.headers.push_back({"User-Agent", user_agent});
  // The status is not looked at, so the HTML of a 404 page is returned like that of any other.
  auto response = platform::HttpClient::default_client().send(request);
  if (!response) {
    info(fmt::format("Could not fetch unrendered HTML for {}: {}", url, response.error().display()));
    return std::nullopt;
  }
  // A body that broke off is dropped whole, so partial HTML is not passed on as the page's source.
  if (response->body_error) return std::nullopt;
  return platform::utf8_lossy(response->body);
}

}  // namespace

PendingRenderedFetch::PendingRenderedFetch(std::string url, std::string user_agent, RendererSettings settings)
    : url_(std::move(url)), user_agent_(std::move(user_agent)), settings_(std::move(settings)) {}
PendingRenderedFetch::PendingRenderedFetch(PendingRenderedFetch&&) noexcept = default;
PendingRenderedFetch::~PendingRenderedFetch() = default;

// Every path that created a renderer resets it before returning; the destructor only matters when
// run() is left some other way.
tl::expected<std::string, RenderError> PendingRenderedFetch::run() {
  info(fmt::format("Creating SPA renderer for URL: {}", url_));
  auto renderer = new_spa_renderer(user_agent_, settings_);
  if (!renderer) return tl::make_unexpected(std::move(renderer.error()));
  // Kept in the member rather than a local, so that the renderer's life is tied to this object.
  renderer_.emplace(std::move(*renderer));
  info("SPA renderer created successfully");
  // Started after the renderer exists, so the browser's start-up is not part of the reported load
  // time.
  const auto started = Clock::now();

  info(fmt::format("Fetching SPA content from: {}", url_));
  auto page = renderer_->load_page(url_);
  if (!page) {
    renderer_.reset();
    return tl::make_unexpected(std::move(page.error()));
  }
  info(fmt::format("SPA response received successfully (length: {})", page->html.size()));
  // Taken before the plain GET below, which would otherwise lengthen the page's load time.
  const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  info(fmt::format("Total load time for {}: {} ms", url_, total.count()));

  // The browser is still up while the plain GET runs.
  std::optional<std::string> raw = fetch_unrendered_html(url_, user_agent_);

  // The HTML is moved out of `page` here, so its size has to be logged before this point.
  nlohmann::json envelope = {
      {"__ttfb_millis", static_cast<std::uint64_t>(page->ttfb.count())},
      {"__total_load_time_millis", static_cast<std::uint64_t>(total.count())},
      {"__content", std::move(page->html)},
  };
  // When the plain GET failed the member is left out, not set to empty text; a reader must allow
  // for its absence.
  if (raw) envelope["__raw_content"] = std::move(*raw);
  // Object members come out in byte order of their names; invalid UTF-8 cannot occur
  // (both texts are decoded), replacing is only the safe choice.
  std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  renderer_.reset();
  return text;
}

PendingRenderedFetch start_rendered_fetch(std::string url, std::string user_agent, RendererSettings settings) {
  return PendingRenderedFetch(std::move(url), std::move(user_agent), std::move(settings));
}

RenderedFetch browser_page_fetch(RendererSettings settings) {
  // The lambda keeps its own settings and copies them into each fetch, so it can be called
  // repeatedly, with a new browser for every page.
  return [settings = std::move(settings)](const std::string& url,
                                          const std::string& user_agent) -> tl::expected<std::string, std::string> {
    auto fetched = start_rendered_fetch(url, user_agent, settings).run();
    if (!fetched) return tl::unexpected(fetched.error().display());
    return std::move(*fetched);
  };
}

tl::expected<void, std::string> browser_crawl_from_sitemap(BrowserCrawler& crawler, const std::string& sitemap_url,
                                                           const CrawlLoopOptions& options, const RenderedFetch& fetch,
                                                           const SitemapLimits& limits) {
  info(fmt::format("BrowserCrawler: Attempting to extract domain from {}", sitemap_url));
  auto domain = host_with_port(sitemap_url);
  if (!domain) return tl::unexpected(std::string("Invalid sitemap URL"));
  info(fmt::format("Extracted domain: {}", *domain));
  // The domain and robots rules are put in the shared state before the sitemap is requested, so
  // they stay set even if a later step fails.
  crawler.state.base_domain->set(std::move(*domain));
  crawler.state.robots->ensure_robots_loaded(sitemap_url);

  info("Fetching sitemap...");
  platform::HttpClientConfig config;
  config.user_agent = crawler.state.settings->user_agent;
  auto built = platform::HttpClient::build(std::move(config));
  // If the configured client cannot be built the crawl goes on with the default one, and the
  // settings in `config` do not apply to this request.
  const platform::HttpClient client = built ? std::move(*built) : platform::HttpClient::default_client();
  platform::HttpRequest request;
  request.url = sitemap_url;
  request.max_body_bytes = limits.max_bytes;
  auto response = client.send(request);
  if (!response) return tl::unexpected(response.error().display());
  const int status = response->status();
  // Checked before the body error, so a 404 whose body also broke off is reported as the HTTP
  // error. A redirect status that ends up here fails too.
  if (status < 200 || status > 299) return tl::unexpected("HTTP error: " + status_display(status));
  if (response->body_error) return tl::unexpected(response->body_error->display());
  // Reaching the size cap is not a failure: the part that was read goes on to the parser.
  if (response->body_truncated) {
    info(fmt::format("Sitemap is larger than {} bytes; only its first {} bytes are read", limits.max_bytes,
                     limits.max_bytes));
  }
  const std::string body = platform::utf8_lossy(response->body);

  info(fmt::format("Successfully fetched sitemap. Content length: {}", body.size()));
  info("Parsing sitemap...");
  bool capped = false;
  auto entries = parse_sitemap_locs(body, limits.max_locs, &capped);
  if (!entries) {
    info(fmt::format("Failed to parse sitemap: {}", entries.error().display()));
    return tl::unexpected(entries.error().display());
  }
  // Asked only after parsing succeeded, so malformed text gives the parser's error and well-formed
  // text of another kind gives this one. Nothing has been queued yet in either case.
  if (auto why = not_a_sitemap_reason(body)) return tl::unexpected(fmt::format("{} is not a sitemap: {}", sitemap_url, *why));
  if (capped) {
    info(fmt::format("Sitemap lists more than {} entries; only the first {} are read", limits.max_locs,
                     limits.max_locs));
  }
  info(fmt::format("Successfully parsed sitemap. Found {} URLs", entries->size()));
  info("Adding URLs to stack...");
  std::uint32_t added = 0;
  for (const auto& entry : *entries) {
    if (is_nested_sitemap(entry)) {
      info(fmt::format("Skipping nested sitemap in BrowserCrawler (recursion not supported): {}", entry));
    } else if (offer_sitemap_entry(crawler.state, entry)) {
      // Counts only the entries offer_sitemap_entry accepted: of 10 entries with 2 nested sitemaps
      // and 3 refused, 5 are added.
      ++added;
    }
  }
  info(fmt::format("Added {} new URLs to stack", added));
  // Runs even when no entry was added. The success returned afterwards covers the sitemap intake
  // only and says nothing about how the pages fared.
  process_url_stack(crawler.state, crawler.state.settings->user_agent, fetch, options);
  return {};
}

}  // namespace corvane::seo_analyzer::crawler
