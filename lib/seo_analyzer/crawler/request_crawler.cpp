// Page fetch of the request crawler. Tested in tests/seo_analyzer/crawler/request_crawler/.
#include "seo_analyzer/crawler/request_crawler.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "seo_analyzer/log.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

using Clock = std::chrono::steady_clock;

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

std::chrono::milliseconds millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);  // the fraction cut off
}

}  // namespace

bool is_text_like_response(const platform::HttpResponseHead& head) {
  const auto type = platform::find_header(head.headers, "content-type");
  if (!type) return true;
  if (!visible_ascii(*type)) return true;
  std::string lower(*type);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("html") != std::string::npos || lower.find("xml") != std::string::npos ||
         lower.rfind("text/", 0) == 0;
}

std::string page_envelope(const std::string& content, const std::optional<std::string>& location, int status,
                          std::chrono::milliseconds total, std::chrono::milliseconds ttfb) {
  // nlohmann::json keeps object members sorted by name, which is the envelope's order.
  nlohmann::json j = nlohmann::json::object();
  j["__content"] = content;
  if (location) j["__location"] = *location;
  j["__status_code"] = status;
  j["__total_load_time_millis"] = total.count();
  j["__ttfb_millis"] = ttfb.count();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

tl::expected<std::string, platform::HttpError> fetch_page(const std::string& url, const platform::HttpClient& client,
                                                          std::chrono::milliseconds timeout) {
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

  const int status = r->status();
  const bool ok_range = status >= 200 && status <= 399;
  if (!ok_range) {
    const std::string body = r->body_error ? std::string() : platform::utf8_lossy(r->body);
    return page_envelope(body, std::nullopt, status, millis(Clock::now() - start), ttfb);
  }
  if (r->body_error) return tl::unexpected(std::move(*r->body_error));
  std::optional<std::string> location;
  if (status >= 300)
    if (const auto loc = r->header("location"); loc && visible_ascii(*loc)) location = std::string(*loc);
  std::string body = platform::utf8_lossy(r->body);
  const auto total = millis(Clock::now() - start);
  log_info_with("log.load_time_info", {{"url", url}, {"time", std::to_string(total.count())}});
  return page_envelope(body, location, status, total, ttfb);
}

}  // namespace corvane::seo_analyzer::crawler
