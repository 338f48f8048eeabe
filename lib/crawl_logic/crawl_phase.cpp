// The crawl phase. The start URL text is used exactly as configured throughout: it is
// what is queued, logged and handed to robots.txt and the sitemap intake.
#include "crawl_logic/crawl_phase.hpp"

#include <utility>

#include "seo_analyzer/log.hpp"

namespace corvane::crawl_logic {
namespace {

using seo_analyzer::log_dev_info;
using seo_analyzer::log_info;
using seo_analyzer::log_info_with;

constexpr std::string_view kNoBrowser = "JavaScript rendering (--spa) is not available in this build";

CrawlError error(CrawlError::Kind kind, std::string_view text) { return CrawlError{kind, std::string(text)}; }

// Base domain first, then robots.txt of the start origin, then the queue: the loop is
// started last, so no page task can see an unset base domain.
void seed_state(const crawler::CrawlerState& state, const std::string& start_url, std::string domain) {
  state.base_domain->set(std::move(domain));
  state.robots->ensure_robots_loaded(start_url);
  state.url_queue->write([&](auto& queue) { queue.push_back(start_url); });
}

tl::expected<void, CrawlError> crawl_request_kind(crawler::RequestCrawler& rc, const std::string& start_url,
                                                  const CrawlPhaseOptions& options) {
  auto client = crawler::guarded_client(rc);
  if (!client) return tl::make_unexpected(error(CrawlError::Kind::guard_unavailable, client.error()));
  log_info_with("log.fetching_url", {{"url", start_url}});
  auto domain = crawler::url_host_port(start_url);
  if (!domain) return tl::make_unexpected(error(CrawlError::Kind::invalid_url, kInvalidUrl));
  log_info_with("log.extracted_domain", {{"domain", *domain}});
  seed_state(rc.state, start_url, std::move(*domain));
  crawler::process_url_stack(rc.state, std::move(*client), options.loop);
  return {};
}

tl::expected<void, CrawlError> crawl_browser_kind(crawler::BrowserCrawler& bc, const std::string& start_url,
                                                  const CrawlPhaseOptions& options) {
  // Without a page fetch nothing could be crawled: fail before any request is made.
  if (!options.rendered_fetch) {
    return tl::make_unexpected(error(CrawlError::Kind::unavailable, kNoBrowser));
  }
  log_dev_info(kBrowserCrawlerTarget, "BrowserCrawler: Attempting to extract domain from " + start_url);
  std::string domain;
  // Byte comparison on purpose: "FILE://" is not taken for a file URL.
  if (start_url.compare(0, 7, "file://") == 0) {
    log_dev_info(kBrowserCrawlerTarget, "File URL detected: " + start_url);
    domain = "localhost";
  } else {
    auto host = crawler::url_host_port(start_url);
    if (!host) return tl::make_unexpected(error(CrawlError::Kind::invalid_url, kInvalidUrl));
    domain = std::move(*host);
    log_dev_info(kBrowserCrawlerTarget, "Extracted domain: " + domain);
  }
  seed_state(bc.state, start_url, std::move(domain));
  crawler::process_url_stack(bc.state, bc.state.settings->user_agent, options.rendered_fetch, options.loop);
  return {};
}

bool ends_with_xml_ignoring_case(std::string_view text) {
  // Only the last four bytes matter, and no character outside ASCII lower-cases to
  // one of ".xml", so ASCII folding of those bytes equals full lower-casing here.
  if (text.size() < 4) return false;
  const std::string_view tail = text.substr(text.size() - 4);
  constexpr std::string_view kXml = ".xml";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kXml[i]) return false;
  }
  return true;
}

}  // namespace

tl::expected<void, CrawlError> crawl_from_sitemap(crawler::Crawler& crawler, const std::string& url,
                                                  const CrawlPhaseOptions& options) {
  if (std::holds_alternative<crawler::BrowserCrawler>(crawler) && !options.rendered_fetch) {
    return tl::make_unexpected(error(CrawlError::Kind::unavailable, kNoBrowser));
  }
  auto crawled = crawler::crawl_from_sitemap(crawler, url, options.loop, options.rendered_fetch);
  if (!crawled) return tl::make_unexpected(error(CrawlError::Kind::sitemap, crawled.error()));
  return {};
}

bool is_sitemap_start(std::string_view start_url, bool is_sitemap) {
  return is_sitemap || ends_with_xml_ignoring_case(start_url);
}

tl::expected<void, CrawlError> crawl_from_url(crawler::Crawler& crawler, const std::string& start_url,
                                              const CrawlPhaseOptions& options) {
  if (auto* rc = std::get_if<crawler::RequestCrawler>(&crawler)) return crawl_request_kind(*rc, start_url, options);
  return crawl_browser_kind(std::get<crawler::BrowserCrawler>(crawler), start_url, options);
}

tl::expected<void, CrawlError> run_crawl_phase(crawler::Crawler& crawler, const std::string& start_url,
                                               bool is_sitemap, const CrawlPhaseOptions& options,
                                               const SitemapIntake& sitemap_intake) {
  if (is_sitemap_start(start_url, is_sitemap)) {
    if (!is_sitemap) log_info("log.auto_detected_sitemap");
    return sitemap_intake ? sitemap_intake(crawler, start_url, options) : crawl_from_sitemap(crawler, start_url, options);
  }
  return crawl_from_url(crawler, start_url, options);
}

}  // namespace corvane::crawl_logic
