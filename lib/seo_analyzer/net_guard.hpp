#pragma once
// The network guard: keeps a guarded crawl away from private, internal and other
// special-purpose addresses. Pure target checks (schemes and IP-literal hosts), the
// guarded name resolver (every answer checked, 5 s limit) and the guarded redirect
// policy (every hop checked, at most 5) that make an HTTP client guarded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/http_client.hpp"
#include "platform/ip_address.hpp"
#include "platform/url.hpp"

namespace corvane::seo_analyzer {

class NetGuardError {
 public:
  enum class Kind : std::uint8_t { Scheme, ForbiddenAddress, Unresolvable, InvalidUrl, TooManyRedirects };

  static NetGuardError scheme(std::string scheme);
  static NetGuardError forbidden_address(std::string host, platform::IpAddress ip);
  static NetGuardError unresolvable(std::string host);
  static NetGuardError invalid_url(std::string url);
  static NetGuardError too_many_redirects();

  Kind kind() const { return kind_; }
  // The scheme, host or URL text of the case; empty for TooManyRedirects.
  const std::string& text() const { return text_; }
  const std::optional<platform::IpAddress>& ip() const { return ip_; }

  // The one text callers log or return, e.g. "'10.0.0.1' points at a private or
  // internal address, which the hosted connector does not crawl".
  std::string display() const;
  // Case name and data: Scheme("ftp"), ForbiddenAddress { host: "::1", ip: ::1 }, ...
  std::string debug() const;

  friend bool operator==(const NetGuardError&, const NetGuardError&) = default;

 private:
  NetGuardError(Kind kind, std::string text, std::optional<platform::IpAddress> ip)
      : kind_(kind), text_(std::move(text)), ip_(ip) {}
  Kind kind_;
  std::string text_;
  std::optional<platform::IpAddress> ip_;
};

// The forbidden ranges: private, loopback, link-local, shared, documentation,
// benchmarking, multicast, reserved; IPv4 carried inside IPv6 (mapped, translated,
// NAT64, 6to4) is judged by the IPv4 table.
bool is_forbidden_ipv4(std::uint32_t address);
bool is_forbidden_ipv6(const platform::Ipv6Pieces& segments);
bool is_forbidden_ip(const platform::IpAddress& address);

// Scheme http/https, and an IP-literal host outside the forbidden ranges. Domain names
// pass unresolved; a URL without a host is InvalidUrl.
tl::expected<void, NetGuardError> check_url_target(const platform::Url& url);
// Parses `text` as an absolute URL (InvalidUrl with the text unchanged when it does
// not) and runs check_url_target. Hands the parsed URL back on success.
tl::expected<platform::Url, NetGuardError> parse_guarded_url(std::string_view text);

struct SocketAddress {
  platform::IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};
// A name lookup: the addresses of (host, port), or an error text.
using LookupFn = std::function<tl::expected<std::vector<SocketAddress>, std::string>(const std::string& host,
                                                                                    std::uint16_t port)>;

// The system resolver (getaddrinfo); an IP-literal host is answered at once.
tl::expected<std::vector<SocketAddress>, std::string> system_lookup(const std::string& host, std::uint16_t port);

// Immutable, shared by every connection of the client holding it. `forbidden` is the
// address test (is_forbidden_ip); tests replace lookup, time-out and test.
struct GuardedResolver {
  std::shared_ptr<const LookupFn> lookup;
  std::chrono::nanoseconds timeout{std::chrono::seconds(5)};
  std::shared_ptr<const std::function<bool(const platform::IpAddress&)>> forbidden;
};
GuardedResolver new_guarded_resolver();

// The name lookups of a page analysis's own probes (external links, TLS certificate), set
// in AnalysisSettings::probe_lookups by tests that must stay off the public network.
struct ProbeLookups {
  std::optional<GuardedResolver> guarded;  // guard on, both probes; unset: new_guarded_resolver()
  LookupFn unguarded;                      // guard off, TLS probe only; empty: system_lookup
};

// Runs the lookup under the resolver's time-out (an overdue lookup is abandoned):
// Unresolvable on failure, time-out or an empty answer; ForbiddenAddress at the first
// forbidden address; otherwise the whole answer in its order.
tl::expected<std::vector<SocketAddress>, NetGuardError> guarded_lookup(const GuardedResolver& resolver,
                                                                       const std::string& host, std::uint16_t port);
// The HTTP client's resolver hook over guarded_lookup; a refusal's text is the
// NetGuardError's display text.
platform::ResolverHook guarded_resolve(GuardedResolver resolver);

// Guard off: `config` unchanged. Guard on: no proxy, the guarded resolver (a new one
// unless given), and the same address test on every connect as a backstop.
platform::HttpClientConfig apply_guarded_resolver(platform::HttpClientConfig config, bool guarded);
platform::HttpClientConfig apply_guarded_resolver(platform::HttpClientConfig config, bool guarded,
                                                  GuardedResolver resolver);

// At most 5 redirects; every target must pass check_url_target. A refused hop fails the
// request with the NetGuardError's display text as the cause.
platform::RedirectPolicy guarded_redirect_policy();

// parse_guarded_url, then for a domain host a guarded lookup at the URL's port (or the
// scheme's default); the parsed URL on success.
tl::expected<platform::Url, NetGuardError> check_resolved_target(std::string_view url_text);
tl::expected<platform::Url, NetGuardError> check_resolved_target(std::string_view url_text,
                                                                 const GuardedResolver& resolver);

// "5s", "250ms", "1s 500ms": the short notation of the lookup time-out in log lines.
std::string short_duration_text(std::chrono::nanoseconds d);

}  // namespace corvane::seo_analyzer
