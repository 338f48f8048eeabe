#pragma once
// Blocking HTTP/1.1 and HTTP/2 client over libcurl. One `HttpClient` owns one connection
// cache; copies share it and may be used from many threads at once. Only http and https
// are ever spoken; redirects are followed by this code (never by libcurl), hop by hop,
// as the client's `RedirectPolicy` decides. Every request has a total and a connect
// time-out and a body cap.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/body_budget.hpp"
#include "platform/ip_address.hpp"
#include "platform/runtime/cancel.hpp"

namespace corvane::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The first value of header `name`, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);
// The Content-Length the headers declare: none when absent, not all digits or too large
// for 64 bits.
std::optional<std::uint64_t> declared_content_length(const HttpHeaders& headers);

// `bytes` as UTF-8 text, each ill-formed or cut-off sequence replaced by U+FFFD (one
// per maximal subpart, as Unicode recommends).
std::string utf8_lossy(std::string_view bytes);
// The same, taking the bytes over: well-formed text comes back without a copy.
std::string utf8_lossy(std::string&& bytes);

// `bytes` in the character set `charset` (a label such as "utf-8" or "ISO-8859-1",
// ASCII case ignored) as UTF-8 text, undecodable input replaced; an unknown label
// reads as UTF-8, as utf8_lossy does.
std::string decode_text(std::string_view bytes, std::string_view charset);

// The standard reason phrase of a status code ("Service Unavailable" for 503), if any.
std::optional<std::string_view> reason_phrase(int status);

enum class HttpErrorKind : std::uint8_t {
  build,           // the client or request could not be set up (bad header value, ...)
  invalid_url,     // the URL does not parse or has no host
  scheme,          // a scheme other than http or https
  resolve,         // name resolution failed or the resolver hook refused the name
  connect,         // no connection could be made (refused, unreachable, refused address)
  timeout,         // the total or connect time-out expired
  tls,             // TLS handshake or certificate failure
  redirect,        // the redirect policy refused a hop
  too_many_redirects,
  body,            // the body could not be read after the head arrived
  other,
};

// The cause of a request ended by its client's cancellation or its own stop (kind other).
inline constexpr std::string_view kRequestCancelledCause = "the request was cancelled";

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  std::string url;
  // The cause in plain text: libcurl's message, or the hook's own error text (for a
  // resolver or redirect refusal this is the text the hook returned, unchanged).
  std::string cause;

  // "error sending request for url (URL): CAUSE" and similar; one text per kind.
  std::string display() const;
  bool is_timeout() const { return kind == HttpErrorKind::timeout; }
  // Connection failures include name-resolution failures.
  bool is_connect() const { return kind == HttpErrorKind::connect || kind == HttpErrorKind::resolve; }
  // The way to the server failed (connection refused or reset, time-out, the connection
  // closed before the answer was read), so the same request may well work a moment later.
  // Refusals (resolver hook, address test, redirect policy) and URL, TLS and set-up
  // errors are not.
  bool is_transport() const;
};

// What a redirect callback decides for one hop.
struct RedirectDecision {
  enum class Action : std::uint8_t { follow, stop, fail };
  Action action = Action::stop;
  std::string error;  // the failure text for Action::fail

  static RedirectDecision follow() { return {Action::follow, {}}; }
  static RedirectDecision stop() { return {Action::stop, {}}; }
  static RedirectDecision fail(std::string text) { return {Action::fail, std::move(text)}; }
};

// Called with the redirect status, the absolute target URL and the URLs requested so
// far in this chain (the first request's URL first, the one that redirected last).
using RedirectCallback =
    std::function<RedirectDecision(int status, const std::string& next_url, const std::vector<std::string>& chain)>;

class RedirectPolicy {
 public:
  static RedirectPolicy none();
  // Follows up to `max_redirects` hops to http or https targets; the next one fails the
  // request with too_many_redirects, a hop to another scheme fails it with `redirect`.
  static RedirectPolicy limited(std::size_t max_redirects);
  // Hops the callback allows are still refused when their scheme is not http or https.
  static RedirectPolicy custom(RedirectCallback callback);

  // The decision for one hop, scheme check included.
  RedirectDecision decide(int status, const std::string& next_url, const std::vector<std::string>& chain) const;
  bool follows_none() const { return kind_ == Kind::none; }

 private:
  enum class Kind : std::uint8_t { none, limited, custom };
  Kind kind_ = Kind::none;
  std::size_t max_ = 0;
  RedirectCallback callback_;
};

// Name lookup hook: the addresses of `host` for a connection to `port`, or an error text
// that fails the request (kind resolve, cause = that text). Called for every new
// connection to a host that is not an IP literal; the answer is pinned for that
// connection, so libcurl never does a lookup of its own.
using ResolverAnswer = tl::expected<std::vector<IpAddress>, std::string>;
using ResolverHook = std::function<ResolverAnswer(const std::string& host, std::uint16_t port)>;
// The same by callback: `done` runs exactly once, on any thread. AsyncHttpClient prefers
// it to ResolverHook, so that no thread waits on the lookup; HttpClient waits for it when
// it has no ResolverHook.
using AsyncResolverHook =
    std::function<void(const std::string& host, std::uint16_t port, std::function<void(ResolverAnswer)> done)>;
// Connect backstop: asked for every address libcurl is about to connect to, literal
// hosts included; false refuses the connection.
using AddressTest = std::function<bool(const IpAddress&)>;

inline constexpr std::size_t kDefaultMaxBodyBytes = 10 * 1024 * 1024;

// A user name and password for one origin, sent (as HTTP Basic) only with requests to
// that scheme, host and port, redirect hops included: URLs themselves then need no
// user-info part, so logs and stored URLs never show it.
struct OriginCredentials {
  std::string scheme;  // "http" or "https"
  std::string host;    // as a URL serialises it (lower case, IPv6 in brackets)
  std::uint16_t port = 0;
  std::string username;  // decoded
  std::string password;  // decoded
};

struct HttpClientConfig {
  std::optional<std::string> user_agent;  // absent: no User-Agent header
  HttpHeaders default_headers;
  RedirectPolicy redirect = RedirectPolicy::limited(10);
  std::chrono::milliseconds timeout{30'000};          // whole request, redirects included
  std::chrono::milliseconds connect_timeout{10'000};  // each connection attempt
  // Idle connections kept for reuse (0: connections are never reused) and the idle time
  // after which a pooled connection is closed.
  std::optional<std::size_t> max_idle_connections;
  std::optional<std::chrono::seconds> idle_timeout;
  bool no_proxy = false;  // true: no proxy at all, environment settings ignored
  ResolverHook resolver;
  AsyncResolverHook resolver_async;
  AddressTest address_allowed;
  std::optional<OriginCredentials> credentials;
  // When set, a request in progress ends within about a second of the token's
  // cancellation, with an error of kind other ("the request was cancelled").
  std::optional<CancelToken> cancel;
  // Body bytes kept in HttpResponse::body are drawn from this budget under its key
  // before they are stored (see BodyBudget); a transfer that gets none in time ends with
  // a body_error. None: only the body cap bounds them.
  std::optional<BodyAllowance> body_budget;
};

// POST sends HttpRequest::body; a 301, 302 or 303 answer to it is followed with a GET
// without the body (as browsers do), a 307 or 308 with the same POST.
enum class HttpMethod : std::uint8_t { get, head, post };

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
  std::string url;  // the URL that gave this response
};

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  HttpHeaders headers;  // beyond the client's own
  std::string body;     // sent with POST only; give its Content-Type in `headers`
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's total time-out; 0: none
  // Longest wait for the next received byte (whole seconds, at least 1); absent: no such limit.
  std::optional<std::chrono::seconds> read_timeout;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;  // reading stops there, silently
  // Streams the final response's body: every chunk goes here instead of into
  // HttpResponse::body, with no cap of its own; returning false stops the transfer
  // (without a body_error). The caller keeps its own count and limit.
  std::function<bool(std::string_view chunk)> body_sink;
  // Asked once the final response head is known; false: no byte of the body is read.
  std::function<bool(const HttpResponseHead&)> read_body_if;
  // This request's credentials instead of the client's (sent on the same terms), so
  // one client can serve requests for many origins' logins. Taken by the hop-by-hop
  // chains: HttpClient and a guarded AsyncHttpClient.
  std::optional<OriginCredentials> credentials;
  // Replaces the client's body budget for this request.
  std::optional<BodyAllowance> body_budget;
  // Once stop is asked for, the request ends (within about a second) with an error of
  // kind other, "the request was cancelled", as on the client's cancellation.
  std::stop_token stop;
};

struct HttpResponse {
  HttpResponseHead head;
  std::vector<std::string> url_chain;  // every URL requested, the final one last
  std::string body;
  bool body_read = false;       // false when read_body_if declined or for HEAD
  bool body_truncated = false;  // the body cap cut it
  std::optional<HttpError> body_error;  // the body failed after the head arrived
  std::chrono::nanoseconds ttfb{0};     // request start to the final response head
  std::chrono::nanoseconds total{0};    // request start to the end of the body
  // The body's bytes in the body budget, when there was one: they count until this goes.
  std::shared_ptr<BodyBudget::Hold> body_hold;

  int status() const { return head.status; }
  std::optional<std::string_view> header(std::string_view name) const { return find_header(head.headers, name); }
};

class HttpClient {
 public:
  // Fails with kind build when a header value (the user agent included) holds a control
  // character other than tab, or libcurl cannot be set up.
  static tl::expected<HttpClient, HttpError> build(HttpClientConfig config);
  // Default settings: no user agent, up to 10 redirects, 30 s total, 10 s connect.
  static HttpClient default_client();

  // Errors before the final response head are returned; a body failure after it is
  // reported in HttpResponse::body_error.
  tl::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;
  tl::expected<HttpResponse, HttpError> get(std::string url) const;
  tl::expected<HttpResponse, HttpError> head(std::string url) const;
  // POST of `body` with the given content type.
  tl::expected<HttpResponse, HttpError> post(std::string url, std::string body, std::string content_type) const;

  const HttpClientConfig& config() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::platform
