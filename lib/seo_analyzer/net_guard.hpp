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

#include "platform/dns_resolver.hpp"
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
using LookupAnswer = tl::expected<std::vector<SocketAddress>, std::string>;
using LookupFn = std::function<LookupAnswer(const std::string& host, std::uint16_t port)>;
// The same by callback: `done` runs exactly once, on any thread, and no thread waits
// meanwhile.
using AsyncLookupFn =
    std::function<void(const std::string& host, std::uint16_t port, std::function<void(LookupAnswer)> done)>;

// The system resolver (getaddrinfo); an IP-literal host is answered at once.
tl::expected<std::vector<SocketAddress>, std::string> system_lookup(const std::string& host, std::uint16_t port);

// The system's lookup by callback: c-ares over the machine's settings
// (platform::DnsResolver::system()); none when it could not be set up.
std::shared_ptr<const AsyncLookupFn> system_lookup_async();
// The lookup of a c-ares resolver (its own servers, say) as an AsyncLookupFn.
AsyncLookupFn dns_lookup(platform::DnsResolver resolver);

// Immutable, shared by every connection of the client holding it. `forbidden` is the
// address test (is_forbidden_ip); tests replace lookup, time-out and test.
struct GuardedResolver {
  // A lookup that blocks, run on one of the guard's lookup threads; when set it is used
  // instead of `lookup_async` (tests set it to a table of their own).
  std::shared_ptr<const LookupFn> lookup;
  // A lookup by callback that holds no thread while it waits; new_guarded_resolver sets
  // the system's (and `lookup` to system_lookup only when c-ares could not be set up).
  std::shared_ptr<const AsyncLookupFn> lookup_async;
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
using GuardedAnswer = tl::expected<std::vector<SocketAddress>, NetGuardError>;
GuardedAnswer guarded_lookup(const GuardedResolver& resolver, const std::string& host, std::uint16_t port);
// The same by callback: `done` runs exactly once, by the time-out at the latest, on the
// lookup's or the shared timer's thread (keep it quick). With `lookup_async` no thread
// waits for the answer.
void guarded_lookup_async(const GuardedResolver& resolver, const std::string& host, std::uint16_t port,
                          std::function<void(GuardedAnswer)> done);
// The HTTP client's resolver hooks over guarded_lookup and guarded_lookup_async; a
// refusal's text is the NetGuardError's display text.
platform::ResolverHook guarded_resolve(GuardedResolver resolver);
platform::AsyncResolverHook guarded_resolve_async(GuardedResolver resolver);

// Guard off: `config` unchanged. Guard on: no proxy, the guarded resolver (a new one
// unless given) as both resolver hooks, and the same address test on every connect as a
// backstop.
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
// The same by callback, the lookup by guarded_lookup_async (`done` as there; at once,
// here, when no lookup is needed).
void check_resolved_target_async(std::string_view url_text, const GuardedResolver& resolver,
                                 std::function<void(tl::expected<platform::Url, NetGuardError>)> done);

// "5s", "250ms", "1s 500ms": the short notation of the lookup time-out in log lines.
std::string short_duration_text(std::chrono::nanoseconds d);

}  // namespace corvane::seo_analyzer
