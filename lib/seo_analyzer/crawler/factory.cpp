// Crawler factory. Tested in tests/seo_analyzer/crawler/factory/.
#include "seo_analyzer/crawler/factory.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "seo_analyzer/crawler/browser_crawler.hpp"
#include "seo_analyzer/crawler/request_crawler.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/net_guard.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

// Builds the crawler of one crawl session and the HTTP clients it fetches with, and hands a
// sitemap crawl to the routine of the crawler's kind. Client settings are filled in first and get
// the guarded resolver last; one build step then yields the client, the default client or none. A
// request crawler carries its client beside its state, and callers ask guarded_client for it,
// which turns a missing client into an error. A browser crawler holds the state alone.
constexpr std::string_view kLogTarget = "corvane_lib::seo_analyzer::crawler::factory";

// The state's robots cache must exist, so this runs after new_crawler_state. The flag turns round
// on the way: ignore_robots true gives set_respected(false).
void apply_robots_switch(CrawlerState& state, const CrawlConfig& config) {
  state.robots->set_respected(!config.ignore_robots);
  if (config.ignore_robots) log_info("log.robots_ignored");
}

// A failed build: nothing when guarded (never an unguarded stand-in), else the
// facility's default client. The failure itself is not logged.
std::optional<platform::HttpClient> build_or_fallback(platform::HttpClientConfig cfg, bool guarded) {
  auto built = platform::HttpClient::build(std::move(cfg));
  if (built) return *std::move(built);
  if (guarded) return std::nullopt;
  // The default client takes nothing from cfg, so the timeouts, user agent, credentials and
  // redirect policy set by the callers do not reach it.
  return platform::HttpClient::default_client();
}

}  // namespace

CrawlerState& crawler_state(Crawler& crawler) {
  // The explicit reference return type matters: without it the lambda would return a copy of the
  // state, and changes would be lost. The reference is good only while the crawler lives and keeps
  // its kind.
  return std::visit([](auto& c) -> CrawlerState& { return c.state; }, crawler);
}

const CrawlerState& crawler_state(const Crawler& crawler) {
  return std::visit([](const auto& c) -> const CrawlerState& { return c.state; }, crawler);
}

platform::HttpClientConfig request_crawler_client_config(const CrawlConfig& config) {
  platform::HttpClientConfig cfg;
  // A 3xx answer comes back as it is, which lets fetch_page_fields read its status and Location.
  cfg.redirect = platform::RedirectPolicy::none();
  // 10 concurrent requests keep up to 20 idle connections; 0 gives 0, whereas the preview client
  // counts at least 1 and so keeps 2.
  cfg.max_idle_connections = 2 * config.concurrent_requests;
  cfg.idle_timeout = std::chrono::seconds(30);
  cfg.timeout = std::chrono::seconds(30);
  cfg.connect_timeout = std::chrono::seconds(10);
  cfg.user_agent = config.user_agent;
  cfg.credentials = config.credentials;
  cfg.body_budget = config.body_budget;
  return apply_guarded_resolver(std::move(cfg), config.network_guard);
}

platform::HttpClientConfig preview_client_config(const CrawlConfig& config) {
  platform::HttpClientConfig cfg;
  cfg.redirect = config.network_guard ? guarded_redirect_policy() : platform::RedirectPolicy::limited(10);
  // libcurl's own default keeps 5 idle connections: with 20 snippet tasks the rest were
  // reopened on every request and stalled in the peers' listen queues.
  cfg.max_idle_connections = 2 * std::max<std::uint64_t>(config.concurrent_requests, 1);
  cfg.user_agent = config.user_agent;
  cfg.credentials = config.credentials;
  cfg.body_budget = config.body_budget;
  cfg.timeout = std::chrono::seconds(30);
  cfg.connect_timeout = std::chrono::seconds(10);
  return apply_guarded_resolver(std::move(cfg), config.network_guard);
}

RequestCrawler new_request_crawler(const CrawlConfig& config, AnalyzerSelection selection,
                                   RobotsClientFactory robots_client) {
  RequestCrawler c;
  c.client = build_or_fallback(request_crawler_client_config(config), config.network_guard);
  c.state = new_crawler_state(config, std::move(selection), std::move(robots_client));
  apply_robots_switch(c.state, config);
  // Kept beside the client so that fetch_url_text knows to check a URL before it requests it.
  c.guarded = config.network_guard;
  return c;
}

Crawler create_crawler(const CrawlConfig& config, AnalyzerSelection selection, RobotsClientFactory robots_client) {
  log_dev_info(kLogTarget,
               fmt::format("Creating crawler with is_spa={}, disable_external_links={}, use_anthropic_analyzer={}, "
                           "use_deepseek_analyzer={}, use_openai_analyzer={}, use_gemini_analyzer={}, user_agent={}",
                           config.is_spa, config.disable_external_links, config.use_anthropic_analyzer,
                           config.use_deepseek_analyzer, config.use_openai_analyzer, config.use_gemini_analyzer,
                           config.user_agent));
  // Both branches move selection and robots_client, so the browser branch has to return before the
  // request branch is reached.
  if (config.is_spa) {
    log_dev_info(kLogTarget, "Using BrowserCrawler");
    BrowserCrawler b{new_crawler_state(config, std::move(selection), std::move(robots_client))};
    apply_robots_switch(b.state, config);
    return b;
  }
  log_dev_info(kLogTarget, "Using RequestCrawler");
  return new_request_crawler(config, std::move(selection), std::move(robots_client));
}

std::pair<std::shared_ptr<const CrawlConfig>, std::optional<platform::HttpClient>> build_http_client(
    std::shared_ptr<const CrawlConfig> config) {
  // The settings are read through the pointer before the return moves it away. The pointer must
  // not be null.
  auto client = build_or_fallback(preview_client_config(*config), config->network_guard);
  return {std::move(config), std::move(client)};
}

tl::expected<platform::HttpClient, std::string> guarded_client(const RequestCrawler& crawler) {
  if (!crawler.client) return tl::unexpected(std::string(kGuardUnavailable));
  return *crawler.client;
}

tl::expected<void, std::string> crawl_from_sitemap(Crawler& crawler, const std::string& sitemap_url,
                                                   const CrawlLoopOptions& options, const RenderedFetch& fetch,
                                                   const SitemapLimits& limits) {
  // There are only two kinds, so when this finds no request crawler the std::get below finds the
  // browser one. The page fetch is passed on only there.
  if (auto* rc = std::get_if<RequestCrawler>(&crawler)) {
    return request_crawl_from_sitemap(*rc, sitemap_url, options, limits);
  }
  return browser_crawl_from_sitemap(std::get<BrowserCrawler>(crawler), sitemap_url, options, fetch, limits);
}

}  // namespace corvane::seo_analyzer::crawler
