#pragma once
// The page fetch of the request crawler: one GET without following redirects, with the
// time to first byte, the total load time, the redirect target and, for text-like
// responses, the body as text, handed back as a page envelope (a compact JSON object
// with the members __content, __location, __status_code, __total_load_time_millis and
// __ttfb_millis, in that order).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/http_client.hpp"

namespace corvane::seo_analyzer::crawler {

struct RequestCrawler;
struct CrawlLoopOptions;
struct SitemapLimits;

inline constexpr std::chrono::milliseconds kPageFetchTimeout{30'000};
inline constexpr std::size_t kMaxPageBodyBytes = 10 * 1024 * 1024;

// The fields of a page envelope, decoded. A text that is not an envelope reads as the
// content itself, with every other field absent (see parse_fetched_page).
struct FetchedPage {
  std::string content;
  std::optional<std::uint64_t> ttfb_millis;
  std::optional<std::uint64_t> total_load_time_millis;
  std::optional<std::uint16_t> status_code;  // low 16 bits of the member
  std::optional<std::string> location;
  // The Retry-After header of a 503 or 429 answer; never in the envelope text.
  std::optional<std::string> retry_after;
  friend bool operator==(const FetchedPage&, const FetchedPage&) = default;
};

// Fetches `url` on `client` (the crawler client) with a total time-out of `timeout` for
// this request. Fails with the client's error before the head, or when the body of a
// 200-399 answer cannot be read.
tl::expected<std::string, platform::HttpError> fetch_page(const std::string& url, const platform::HttpClient& client,
                                                          std::chrono::milliseconds timeout = kPageFetchTimeout);
// The same fetch with the envelope's fields handed over as they are, never written to
// JSON text: what the request crawler's page task reads. fetch_page is its envelope.
tl::expected<FetchedPage, platform::HttpError> fetch_page_fields(const std::string& url,
                                                                 const platform::HttpClient& client,
                                                                 std::chrono::milliseconds timeout = kPageFetchTimeout);

// No Content-Type, or one holding a byte outside tab and 0x20-0x7E: true. Otherwise,
// lower-cased, it contains "html" or "xml" or starts with "text/".
bool is_text_like_response(const platform::HttpResponseHead& head);

// The envelope text; `location` only for 300-399 answers.
std::string page_envelope(const std::string& content, const std::optional<std::string>& location, int status,
                          std::chrono::milliseconds total, std::chrono::milliseconds ttfb);

// ---- sitemap intake ------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kSitemapFetchTimeout{30'000};
inline constexpr std::size_t kMaxSitemapBodyBytes = 50u * 1024 * 1024;

// One sitemap body on the crawler's shared client (no redirects followed), read up to
// kMaxSitemapBytes: the guard's refusal, the client's error, the translated
// "log.http_error" text for a status outside 200-299, or the body. Logs its keyed lines.
// With `cancel`, its cancellation cuts the request short.
tl::expected<std::string, std::string> fetch_url_text(const RequestCrawler& crawler, const std::string& url,
                                                      std::chrono::milliseconds timeout = kSitemapFetchTimeout,
                                                      std::size_t max_bytes = kMaxSitemapBodyBytes,
                                                      const platform::CancelToken* cancel = nullptr);

// The request kind's sitemap crawl: base domain, robots.txt, then every sitemap from the
// given one down through nested ones (a stack, each URL once, at most kMaxSitemapFiles),
// their page entries queued; a sitemap that fails (fetch, XML, or a document that is no
// urlset or sitemap index) is logged and skipped. Then the crawl loop. Errors: no shared
// client, no usable host, and no sitemap read at all (the first failure, with its URL).
tl::expected<void, std::string> request_crawl_from_sitemap(RequestCrawler& crawler, const std::string& sitemap_url,
                                                           const CrawlLoopOptions& options,
                                                           const SitemapLimits& limits);

}  // namespace corvane::seo_analyzer::crawler
