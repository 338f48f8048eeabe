/*
 * Asks the Chrome UX Report API for one record and sorts the answer into one of the outcome types.
 * new_crux_client fixes the endpoint and time-outs; fetch_crux_record sends the request, turns a
 * transport failure into Failed and hands status and body to query_crux_record, which does no I/O
 * itself. That function chooses the outcome from the status and the error body, and has
 * parse_crux_record read a successful one. JSON is walked through null-tolerant lookups, so an
 * unexpected shape ends in an empty field or an outcome, not an exception.
 */
#include "seo_analyzer/field_vitals/crux.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "platform/unicode.hpp"
#include "platform/url.hpp"
#include "platform/json.hpp"

#ifndef CORVANE_CRUX_API_BASE
#error "CORVANE_CRUX_API_BASE must be set by the build"
#endif

namespace corvane::seo_analyzer::field_vitals {

namespace {

using nlohmann::json;

std::optional<json> parse_json(std::string_view body) {
  json v = platform::json_or_discarded(body);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Null in gives null out, so lookups can be nested without a test at each step; a non-object
// counts as having no members. The pointer returned points into the caller's document and is valid
// only as long as that lives.
const json* member(const json* object, std::string_view name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

std::optional<double> parse_decimal(std::string_view text) {
  text = platform::trim_white_space(text);
  // from_chars accepts no leading plus sign, so it is removed here: "+0.12" reads as 0.12.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end must be the end of the text, otherwise "0.12s" would pass as 0.12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::string status_text(int status) {
  const auto phrase = platform::reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

// Looks for a known rejection reason in the entries of error.details. Entries that are no objects,
// or whose reason is missing or no string, are passed over, so one odd entry does not hide a later
// match.
bool names_rejected_key(const json& body) {
  const json* details = member(member(&body, "error"), "details");
  if (details == nullptr || !details->is_array()) return false;
  for (const auto& d : *details) {
    const json* reason = member(&d, "reason");
    if (reason == nullptr || !reason->is_string()) continue;
    const auto& text = reason->get_ref<const std::string&>();
    if (std::find(std::begin(kCruxKeyRejectionReasons), std::end(kCruxKeyRejectionReasons), text) !=
        std::end(kCruxKeyRejectionReasons)) {
      return true;
    }
  }
  return false;
}

// A transport failure as host and reason: never the request URL (its query holds the
// key), and the key itself cut out should a library message ever quote it.
std::string transport_failure_text(const CruxClient& client, const platform::HttpError& error) {
  const auto url = platform::Url::parse(client.endpoint);
  const std::string host = url && url->host() ? std::string(*url->host()) : std::string("the Chrome UX Report API");
  std::string cause = error.cause;
  if (!client.api_key.empty()) {
    for (auto pos = cause.find(client.api_key); pos != std::string::npos; pos = cause.find(client.api_key, pos)) {
      cause.replace(pos, client.api_key.size(), "***");
    }
  }
  const std::string_view what = error.is_timeout() ? "timed out" : "failed";
  return fmt::format("request to {} {}: {}", host, what, cause);
}

}  // namespace

std::string_view default_crux_api_base() { return CORVANE_CRUX_API_BASE; }

CruxClient new_crux_client(std::string api_key, std::string_view api_base,
                           const std::optional<platform::CancelToken>& cancel) {
  platform::HttpClientConfig config;
  config.timeout = kCruxTimeout;
  config.connect_timeout = kCruxConnectTimeout;
  config.cancel = cancel;
  auto built = platform::HttpClient::build(config);
  // A failed build falls back to the default client, so the pointer in the result is never null.
  auto http = built ? std::make_shared<const platform::HttpClient>(*std::move(built))
                    : std::make_shared<const platform::HttpClient>(platform::HttpClient::default_client());
  // Trailing slashes are dropped because the path appended below begins with one; a base with and
  // without a final "/" gives the same endpoint.
  std::string base(api_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return CruxClient{std::move(api_key), base + "/v1/records:queryRecord", std::move(http)};
}

// Works byte by byte on UTF-8: "a+b" becomes "a%2Bb", and "é" (bytes C3 A9) becomes "%C3%A9".
std::string url_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The unsigned value matters twice: isalnum is undefined for negative arguments, and a
    // negative char would index outside kHex. The test below 0x80 keeps letters of a non-ASCII
    // locale from passing unescaped.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += ch;
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

json crux_request_body(const CruxTarget& target, FormFactor form_factor) {
  json body = json::object();
  // The member name tells the API whether the value is a whole origin or a single page.
  body[target.scope == Scope::origin ? "origin" : "url"] = target.value;
  switch (form_factor) {
    case FormFactor::phone: body["formFactor"] = "PHONE"; break;
    case FormFactor::desktop: body["formFactor"] = "DESKTOP"; break;
    case FormFactor::tablet: body["formFactor"] = "TABLET"; break;
    // No formFactor member is sent at all in this case.
    case FormFactor::all: break;
  }
  return body;
}

CruxOutcome fetch_crux_record(const CruxClient& client, const CruxTarget& target, FormFactor form_factor) {
  platform::HttpRequest request;
  request.method = platform::HttpMethod::post;
  // The key is encoded because a "&" or "+" in it would otherwise change the meaning of the query.
  request.url = client.endpoint + "?key=" + url_encode_component(client.api_key);
  request.body = crux_request_body(target, form_factor).dump();
  request.headers.push_back({"Content-Type", "application/json"});
  request.max_body_bytes = kCruxMaxBodyBytes;
  const auto answer = client.client->send(request);
  if (!answer) return crux::Failed{transport_failure_text(client, answer.error())};
  // A body that failed half-way counts as empty.
  const std::string_view body = answer->body_error ? std::string_view() : std::string_view(answer->body);
  // The status still counts when the body was lost: a 404 stays NotFound, while a 200 becomes
  // Failed because an empty body holds no record.
  return query_crux_record(answer->status(), body, target, form_factor);
}

CruxOutcome query_crux_record(int status, std::string_view body, const CruxTarget& target, FormFactor form_factor) {
  const auto api_message = crux_error_message(body);
  const std::string message = api_message ? *api_message : status_text(status);
  // Tested before the switch because a rejected key may come with a status, such as 400, that the
  // switch would report as an ordinary failure. The caller ends its run on Unauthorized but
  // carries on after Failed.
  if (status < 200 || status > 299) {
    if (const auto parsed = parse_json(body); parsed && names_rejected_key(*parsed)) {
      return crux::Unauthorized{message};
    }
  }
  switch (status) {
    case 400: {
      const std::string text = api_message.value_or("");
      // A 400 may also mean that there is no record, and only the message tells. It is lower-cased
      // first, so "No data" and "no data" both become NotFound.
      const std::string folded = platform::to_lower(text);
      if (folded.find("not found") != std::string::npos || folded.find("no data") != std::string::npos) {
        return crux::NotFound{};
      }
      return crux::Failed{text};
    }
    case 401:
    case 403: return crux::Unauthorized{message};
    case 404: return crux::NotFound{};
    case 429: return crux::RateLimited{};
    default: break;
  }
  if (status >= 200 && status <= 299) {
    if (auto record = parse_crux_record(body, target, form_factor)) return crux::Found{*std::move(record)};
    return crux::Failed{"the response contained no usable record"};
  }
  // Reached by non-2xx statuses the switch does not name. A 500 without an API message reads "500
  // Internal Server Error".
  return crux::Failed{message};
}

std::optional<std::string> crux_error_message(std::string_view body) {
  const auto parsed = parse_json(body);
  if (!parsed) return std::nullopt;
  const json* message = member(member(&*parsed, "error"), "message");
  if (message == nullptr || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

// Only invalid JSON or a missing "record" gives nothing. Absent metrics or dates leave their
// fields empty, so a returned row may hold no metric at all.
std::optional<FieldVitals> parse_crux_record(std::string_view body, const CruxTarget& target, FormFactor form_factor) {
  const auto parsed = parse_json(body);
  if (!parsed) return std::nullopt;
  const json* record = member(&*parsed, "record");
  if (record == nullptr) return std::nullopt;
  FieldVitals row;
  // The value asked for is the fallback; a string key in the answer replaces it, "url" being
  // preferred to "origin".
  row.key = target.value;
  if (const json* key = member(record, "key")) {
    const json* chosen = member(key, "url");
    if (chosen == nullptr) chosen = member(key, "origin");
    if (chosen != nullptr && chosen->is_string()) row.key = chosen->get<std::string>();
  }
  const json* metrics = member(record, "metrics");
  row.lcp_ms = metric_p75(metrics, "largest_contentful_paint");
  row.inp_ms = metric_p75(metrics, "interaction_to_next_paint");
  row.cls = metric_p75(metrics, "cumulative_layout_shift");
  row.fcp_ms = metric_p75(metrics, "first_contentful_paint");
  row.ttfb_ms = metric_p75(metrics, "experimental_time_to_first_byte");
  const json* period = member(record, "collectionPeriod");
  row.period_first = period_date(period, "firstDate");
  row.period_last = period_date(period, "lastDate");
  // Scope and form factor are taken from the request, not read from the answer.
  row.scope = target.scope;
  row.form_factor = form_factor;
  return row;
}

// The percentile may be a JSON number or a decimal string: 2500 and "0.05" both give a double.
// Anything else, or a missing step on the way, gives nothing.
std::optional<double> metric_p75(const json* metrics, std::string_view name) {
  const json* p75 = member(member(member(metrics, name), "percentiles"), "p75");
  if (p75 == nullptr) return std::nullopt;
  if (p75->is_number()) return p75->get<double>();
  if (p75->is_string()) return parse_decimal(p75->get_ref<const std::string&>());
  return std::nullopt;
}

// All three parts must be present as non-negative integers, or there is no date: 2024, 3 and 7
// give "2024-03-07", while a day of 7.0 is refused.
std::optional<std::string> period_date(const json* collection_period, std::string_view name) {
  const json* date = member(collection_period, name);
  std::uint64_t parts[3] = {};
  const char* names[3] = {"year", "month", "day"};
  for (int i = 0; i < 3; ++i) {
    const json* v = member(date, names[i]);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
      parts[i] = v->get<std::uint64_t>();
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      parts[i] = static_cast<std::uint64_t>(v->get<std::int64_t>());
    } else {
      return std::nullopt;
    }
  }
  return fmt::format("{:04}-{:02}-{:02}", parts[0], parts[1], parts[2]);
}

}  // namespace corvane::seo_analyzer::field_vitals
