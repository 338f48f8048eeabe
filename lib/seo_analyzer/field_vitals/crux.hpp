#pragma once
// The Chrome UX Report query: the field record of one origin or one page URL from the
// API's records:queryRecord method, asked with the user's own key, turned into an
// outcome (found, no data, quota exhausted, key rejected, or failed with a text).
//
// The key travels only in the request's query string. Failure texts name the host and
// the reason, never the request URL, so the key cannot reach a log line. Answers are
// read up to kCruxMaxBodyBytes; the client has a 20 s total and 10 s connect time-out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "seo_analyzer/field_vitals/field_vitals.hpp"

namespace corvane::seo_analyzer::field_vitals {

// The build's default API base address (public HTTPS host, no trailing "/").
std::string_view default_crux_api_base();

inline constexpr std::size_t kCruxMaxBodyBytes = std::size_t{1} << 20;
inline constexpr std::chrono::milliseconds kCruxTimeout{20'000};
inline constexpr std::chrono::milliseconds kCruxConnectTimeout{10'000};

struct CruxClient {
  std::string api_key;  // unchanged
  std::string endpoint;  // base + "/v1/records:queryRecord"
  std::shared_ptr<const platform::HttpClient> client;
};

struct CruxTarget {
  Scope scope = Scope::url;
  std::string value;  // the page URL, or scheme://host[:port] for an origin
};

namespace crux {
struct Found {
  FieldVitals record;
};
struct NotFound {};
struct RateLimited {};
struct Unauthorized {
  std::string text;
};
struct Failed {
  std::string text;
};
}  // namespace crux
using CruxOutcome = std::variant<crux::Found, crux::NotFound, crux::RateLimited, crux::Unauthorized, crux::Failed>;

// The seven error reasons that mean the key was rejected (compared exactly).
inline constexpr std::string_view kCruxKeyRejectionReasons[] = {
    "API_KEY_INVALID",         "API_KEY_EXPIRED",           "SERVICE_DISABLED",
    "CONSUMER_INVALID",        "API_KEY_SERVICE_BLOCKED",   "API_KEY_IP_ADDRESS_BLOCKED",
    "API_KEY_HTTP_REFERRER_BLOCKED"};

// Never fails: a client that cannot be built falls back to the HTTP client's default.
// `api_base` is the service's base address (scheme and host, no trailing "/"). With
// `cancel`, its cancellation cuts a query in flight short.
CruxClient new_crux_client(std::string api_key, std::string_view api_base = default_crux_api_base(),
                           const std::optional<platform::CancelToken>& cancel = std::nullopt);

// Letters, digits and "-._~" kept; every other byte as %XX (upper-case hex).
std::string url_encode_component(std::string_view text);

// The request body: {"origin"|"url": value[, "formFactor": "PHONE"|"DESKTOP"|"TABLET"]}.
nlohmann::json crux_request_body(const CruxTarget& target, FormFactor form_factor);

// One POST; every failure is an outcome. Blocks the calling thread.
CruxOutcome fetch_crux_record(const CruxClient& client, const CruxTarget& target, FormFactor form_factor);

// Pure: the outcome of one answer.
CruxOutcome query_crux_record(int status, std::string_view body, const CruxTarget& target, FormFactor form_factor);
// "error"."message" when it is a string.
std::optional<std::string> crux_error_message(std::string_view body);
std::optional<FieldVitals> parse_crux_record(std::string_view body, const CruxTarget& target, FormFactor form_factor);
std::optional<double> metric_p75(const nlohmann::json* metrics, std::string_view name);
std::optional<std::string> period_date(const nlohmann::json* collection_period, std::string_view name);

}  // namespace corvane::seo_analyzer::field_vitals
