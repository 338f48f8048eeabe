// Page fetch of the request crawler. Tested in tests/seo_analyzer/crawler/request_crawler/.
#include "seo_analyzer/crawler/request_crawler.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "seo_analyzer/crawler/crawler_state/url_processing.hpp"
#include "seo_analyzer/crawler/factory.hpp"
#include "seo_analyzer/crawler/sitemap.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/net_guard.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

using Clock = std::chrono::steady_clock;

// Tells whether a header value can be used as plain text: tab and 0x20 to 0x7E pass, other bytes
// fail. The cast keeps bytes from 0x80 up from comparing as negative numbers. An empty value
// passes.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

// 1,999,999 ns gives 1 ms, and less than 1 ms gives 0.
std::chrono::milliseconds millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);  // the fraction cut off
}

}  // namespace

// Decides from the head alone whether the body is worth reading. A missing or unreadable type
// counts as text, so a page with a bad header is still read; an empty type does not.
// "application/xhtml+xml" and "image/svg+xml" pass by their "xml", "application/json" fails.
bool is_text_like_response(const platform::HttpResponseHead& head) {
  const auto type = platform::find_header(head.headers, "content-type");
  if (!type) return true;
  if (!visible_ascii(*type)) return true;
  std::string lower(*type);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // rfind from position 0 tests the start only, so "text/plain" passes but "text/" further in does
  // not count.
  return lower.find("html") != std::string::npos || lower.find("xml") != std::string::npos ||
         lower.rfind("text/", 0) == 0;
}

std::string page_envelope(const std::string& content, const std::optional<std::string>& location, int status,
                          std::chrono::milliseconds total, std::chrono::milliseconds ttfb) {
  // nlohmann::json keeps object members sorted by name, which is the envelope's order.
  nlohmann::json j = nlohmann::json::object();
  j["__content"] = content;
  // The member is left out, not written as null, when there is no redirect target.
  if (location) j["__location"] = *location;
  j["__status_code"] = status;
  j["__total_load_time_millis"] = total.count();
  j["__ttfb_millis"] = ttfb.count();
  // The replace handler puts U+FFFD in place of bytes that are not UTF-8; the default handler
  // would throw on them. An indent of -1 keeps the envelope on one line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Fails when the request fails or when the body of a 200 to 399 answer breaks off. Other statuses
// come back as a page even with a broken body, so the caller still learns the status.
tl::expected<FetchedPage, platform::HttpError> fetch_page_fields(const std::string& url,
                                                                 const platform::HttpClient& client,
                                                                 std::chrono::milliseconds timeout) {
  // Taken before the request goes out, so the total covers sending, reading the body and decoding
  // it.
  const auto start = Clock::now();
  platform::HttpRequest req;
  req.url = url;
  req.timeout = timeout;
  req.max_body_bytes = kMaxPageBodyBytes;
  // Images, archives, PDF and JSON answers cost only their head.
  req.read_body_if = [](const platform::HttpResponseHead& head) { return is_text_like_response(head); };
  auto r = client.send(req);
  if (!r) return tl::unexpected(std::move(r.error()));
  const auto ttfb = millis(r->ttfb);
  log_info_with("log.ttfb_info", {{"url", url}, {"time", std::to_string(ttfb.count())}});

  FetchedPage out;
  const int status = r->status();
  out.status_code = static_cast<std::uint16_t>(status & 0xFFFF);
  out.ttfb_millis = static_cast<std::uint64_t>(ttfb.count());
  const bool ok_range = status >= 200 && status <= 399;
  if (!ok_range) {
    // The wait is kept as the server's own text, unparsed, and only for the two statuses that ask
    // for a pause.
    if (status == 503 || status == 429) {
      if (const auto after = r->header("retry-after"); after && visible_ascii(*after)) out.retry_after = std::string(*after);
    }
    // A broken body leaves the content at its default here; the status is what counts.
    if (!r->body_error) out.content = platform::utf8_lossy(std::move(r->body));
    out.total_load_time_millis = static_cast<std::uint64_t>(millis(Clock::now() - start).count());
    return out;
  }
  // Part of a page must not pass for the whole one, so in this range a broken body is an error.
  if (r->body_error) return tl::unexpected(std::move(*r->body_error));
  // Only 300 to 399 gets here. The target is kept as sent, so it may be relative to the URL.
  if (status >= 300)
    if (const auto loc = r->header("location"); loc && visible_ascii(*loc)) out.location = std::string(*loc);
  out.content = platform::utf8_lossy(std::move(r->body));
  const auto total = millis(Clock::now() - start);
  out.total_load_time_millis = static_cast<std::uint64_t>(total.count());
  log_info_with("log.load_time_info", {{"url", url}, {"time", std::to_string(total.count())}});
  return out;
}

// The same fetch as fetch_page_fields, packed as envelope text. Absent numbers are written as 0,
// and the retry_after text has no member there.
tl::expected<std::string, platform::HttpError> fetch_page(const std::string& url, const platform::HttpClient& client,
                                                          std::chrono::milliseconds timeout) {
  auto fields = fetch_page_fields(url, client, timeout);
  if (!fields) return tl::unexpected(std::move(fields.error()));
  return page_envelope(fields->content, fields->location, fields->status_code.value_or(0),
                       std::chrono::milliseconds(fields->total_load_time_millis.value_or(0)),
                       std::chrono::milliseconds(fields->ttfb_millis.value_or(0)));
}

// ---- sitemap intake ------------------------------------------------------------------

tl::expected<std::string, std::string> fetch_url_text(const RequestCrawler& crawler, const std::string& url,
                                                      std::chrono::milliseconds timeout, std::size_t max_bytes,
                                                      const platform::CancelToken* cancel) {
  // Comes before the request and its log line: a URL the guard refuses is never sent.
  if (crawler.guarded) {
    if (auto checked = parse_guarded_url(url); !checked) return tl::unexpected(checked.error().display());
  }
  log_info_with("log.fetching_url", {{"url", url}});
  auto client = guarded_client(crawler);
  if (!client) return tl::unexpected(std::move(client.error()));
  // Cancellation is part of a client's settings, not of a request, so a given token needs a client
  // of its own, built on each call. The crawler's client stays as it is.
  if (cancel != nullptr) {
    // The crawler's own settings, with requests a stop cuts short.
    platform::HttpClientConfig config = client->config();
    config.cancel = *cancel;
    auto stoppable = platform::HttpClient::build(std::move(config));
    if (!stoppable) return tl::unexpected(stoppable.error().display());
    client = std::move(*stoppable);
  }

  platform::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  // A longer body is cut at this size and still returned; below, that only brings a warning.
  request.max_body_bytes = max_bytes;
  auto response = client->send(request);
  if (!response) {
    const std::string error = response.error().display();
    log_error_with("log.request_failed", {{"error", error}});
    return tl::unexpected(error);
  }
  const int status = response->status();
  // Stricter than the page fetch: the request crawler's client follows no redirects, so a 301 for
  // a sitemap ends here as an error.
  if (status < 200 || status > 299) {
    return tl::unexpected(translate_with_params("log.http_error", {{"status_code", status_display(status)}, {"url", url}}));
  }
  if (response->body_error) {
    const std::string error = response->body_error->display();
    log_error_with("log.response_text_failed", {{"error", error}});
    return tl::unexpected(error);
  }
  if (response->body_truncated) {
    log_dev_warn(kSitemapTarget,
                 fmt::format("Sitemap {} is larger than {} bytes; only its first {} bytes are read", url, max_bytes,
                             max_bytes));
  }
  std::string body = platform::utf8_lossy(response->body);
  // This is the length after decoding, which can differ from the bytes received where invalid ones
  // were replaced.
  log_info_with("log.content_fetched", {{"length", std::to_string(body.size())}});
  return body;
}

tl::expected<void, std::string> request_crawl_from_sitemap(RequestCrawler& crawler, const std::string& sitemap_url,
                                                           const CrawlLoopOptions& options,
                                                           const SitemapLimits& limits) {
  // Asked for first, so a crawler without a client fails before its state is changed.
  auto client = guarded_client(crawler);
  if (!client) return tl::unexpected(std::move(client.error()));
  log_info_with("log.extracting_domain", {{"url", sitemap_url}});
  auto domain = host_with_port(sitemap_url);
  if (!domain) return tl::unexpected(translate("log.invalid_sitemap_url"));
  log_info_with("log.extracted_domain", {{"domain", *domain}});
  // Must be set before the crawl loop runs, since found links are tested against it: they belong
  // to the site of the sitemap, not of a start page.
  crawler.state.base_domain->set(std::move(*domain));
  crawler.state.robots->ensure_robots_loaded(sitemap_url);

  // Used as a stack: if an index lists sitemaps A and then B, B is read first.
  std::vector<std::string> pending{sitemap_url};
  std::unordered_set<std::string> processed;
  std::size_t fetched = 0;
  // A crawl none of whose sitemaps could be read ends with the first one's cause, not with
  // an empty success.
  bool read_one = false;
  std::optional<std::string> first_failure;
  const auto failed = [&](const std::string& why) {
    if (!first_failure) first_failure = without_colour_markers(why);  // a one-line error, no markers
  };
  while (!pending.empty()) {
    if (options.stop.is_cancelled()) break;  // the loop below then ends at once too
    std::string current = std::move(pending.back());
    pending.pop_back();
    // Stops sitemaps that list each other from going round for ever. Repeats are dropped before
    // the limit test, so they do not use up the file limit.
    if (!processed.insert(current).second) continue;
    // The entry just taken is skipped too, hence the + 1. With max_files 2 and an index listing A
    // and B, the index and B are read, then A is taken with nothing pending: 1 skipped. URLs
    // queued so far are still crawled.
    if (fetched == limits.max_files) {
      log_dev_warn(kSitemapTarget, fmt::format("Read {} sitemap files, the most one crawl reads; {} more are skipped",
                                               limits.max_files, pending.size() + 1));
      break;
    }
    // Counted before the fetch, so sitemaps that fail use up the limit as well.
    ++fetched;
    log_info_with("log.fetching_sitemap", {{"url", current}});
    auto body = fetch_url_text(crawler, current, kSitemapFetchTimeout, limits.max_bytes, &options.stop);
    if (!body) {
      log_error_with("log.sitemap_fetch_failed", {{"error", body.error()}});
      failed(fmt::format("the sitemap {} could not be fetched: {}", current, body.error()));
      continue;
    }
    log_info_with("log.sitemap_fetched", {{"length", std::to_string(body->size())}});
    log_info("log.parsing_sitemap");
    bool capped = false;
    auto entries = parse_sitemap_locs(*body, limits.max_locs, &capped);
    if (!entries) {
      log_error_with("log.sitemap_parse_failed", {{"error", entries.error().display()}});
      failed(fmt::format("{} is not a sitemap: {}", current, entries.error().display()));
      continue;
    }
    // Text can get through the parser and still be no sitemap, so the body is tested again before
    // its entries are used.
    if (auto why = not_a_sitemap_reason(*body)) {
      log_error_with("log.sitemap_parse_failed", {{"error", *why}});
      failed(fmt::format("{} is not a sitemap: {}", current, *why));
      continue;
    }
    // Set even when the sitemap lists nothing: an empty but readable one is no failure.
    read_one = true;
    if (capped) {
      log_dev_warn(kSitemapTarget, fmt::format("Sitemap {} lists more than {} entries; only the first {} are read",
                                               current, limits.max_locs, limits.max_locs));
    }
    log_info_with("log.sitemap_parsed", {{"count", std::to_string(entries->size())}});
    log_info("log.adding_urls_to_stack");
    std::int32_t added = 0;
    for (auto& entry : *entries) {
      // Nested sitemaps go back to the pending list and are not counted as added; only page URLs
      // the crawler state accepts are.
      if (is_nested_sitemap(entry)) {
        pending.push_back(std::move(entry));
      } else if (offer_sitemap_entry(crawler.state, entry)) {
        ++added;
      }
    }
    log_info_with("log.urls_added_to_stack", {{"count", std::to_string(added)}});
  }
  // One readable sitemap outweighs every failure. A stop before the first fetch leaves no cause,
  // so it ends without an error.
  if (!read_one && first_failure) return tl::unexpected(std::move(*first_failure));
  // Runs only after the sitemaps are done, so the queue is filled before the first page is taken.
  // The handle moved here is the local one; the crawler keeps its own.
  process_url_stack(crawler.state, std::move(*client), options);
  return {};
}

}  // namespace corvane::seo_analyzer::crawler
