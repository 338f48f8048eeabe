#pragma once
// The page fetch of the request crawler: one GET without following redirects, with the
// time to first byte, the total load time, the redirect target and, for text-like
// responses, the body as text, handed back as a page envelope (a compact JSON object
// with the members __content, __location, __status_code, __total_load_time_millis and
// __ttfb_millis, in that order).
#include <chrono>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/http_client.hpp"

namespace corvane::seo_analyzer::crawler {

inline constexpr std::chrono::milliseconds kPageFetchTimeout{30'000};
inline constexpr std::size_t kMaxPageBodyBytes = 10 * 1024 * 1024;

// Fetches `url` on `client` (the crawler client) with a total time-out of `timeout` for
// this request. Fails with the client's error before the head, or when the body of a
// 200-399 answer cannot be read.
tl::expected<std::string, platform::HttpError> fetch_page(const std::string& url, const platform::HttpClient& client,
                                                          std::chrono::milliseconds timeout = kPageFetchTimeout);

// No Content-Type, or one holding a byte outside tab and 0x20-0x7E: true. Otherwise,
// lower-cased, it contains "html" or "xml" or starts with "text/".
bool is_text_like_response(const platform::HttpResponseHead& head);

// The envelope text; `location` only for 300-399 answers.
std::string page_envelope(const std::string& content, const std::optional<std::string>& location, int status,
                          std::chrono::milliseconds total, std::chrono::milliseconds ttfb);

}  // namespace corvane::seo_analyzer::crawler
