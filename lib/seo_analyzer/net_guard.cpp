// Network guard: the error type, the address tables, the URL checks, the guarded
// resolver and the guarded redirect policy. Tested in tests/seo_analyzer/net_guard/.
#include "seo_analyzer/net_guard.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <condition_variable>
#include <functional>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/runtime/job_threads.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/runtime/timer.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::seo_analyzer {
namespace {

// Refuses crawl targets at three moments: when a URL is parsed, when its name is resolved, and
// when a connection is about to open. URL checks judge the scheme and literal addresses at once
// and let domain names through, so a name is judged when guarded_lookup_async sees its addresses.
// The blocking lookup, both client hooks and the resolved-target checks run through that function.
// There the lookup and a timer race for one shared PendingLookup, and whichever takes its callback
// first gives the answer. Both address tables sit behind the replaceable `forbidden` test for
// lookups and connects, while URL checks call them directly.
constexpr std::string_view kLogTarget = "corvane_lib::seo_analyzer::net_guard";

// Packs octets with the first one highest, so 10, 0, 0, 1 gives 0x0A000001, the order
// is_forbidden_ipv4 unpacks. Each octet is widened before shifting because a bare uint8_t promotes
// to signed int, where a first octet of 128 or more would reach the sign bit.
std::uint32_t v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | std::uint32_t{d};
}

}  // namespace

// The constructor is private, so an error is built through these factories, which keep kind and
// data in step: an address is stored for ForbiddenAddress and for no other kind.
NetGuardError NetGuardError::scheme(std::string scheme) { return {Kind::Scheme, std::move(scheme), std::nullopt}; }
NetGuardError NetGuardError::forbidden_address(std::string host, platform::IpAddress ip) {
  return {Kind::ForbiddenAddress, std::move(host), ip};
}
NetGuardError NetGuardError::unresolvable(std::string host) { return {Kind::Unresolvable, std::move(host), std::nullopt}; }
NetGuardError NetGuardError::invalid_url(std::string url) { return {Kind::InvalidUrl, std::move(url), std::nullopt}; }
NetGuardError NetGuardError::too_many_redirects() { return {Kind::TooManyRedirects, {}, std::nullopt}; }

// The text reaches users through the resolver hooks and the redirect policy. TooManyRedirects
// carries no data, so it breaks out to the final return, which also gives the function a value on
// every path.
std::string NetGuardError::display() const {
  switch (kind_) {
    case Kind::Scheme: return fmt::format("only http and https URLs can be crawled (got '{}')", text_);
    case Kind::ForbiddenAddress:
      return fmt::format("'{}' points at a private or internal address, which the hosted connector does not crawl", text_);
    case Kind::Unresolvable: return fmt::format("'{}' could not be resolved", text_);
    case Kind::InvalidUrl: return fmt::format("'{}' is not a valid absolute URL", text_);
    case Kind::TooManyRedirects: break;
  }
  return "too many redirects";
}

// The stored text goes between the quotes as it is, without escaping. A ForbiddenAddress without
// an address would print an empty ip field instead of dereferencing an empty optional.
std::string NetGuardError::debug() const {
  switch (kind_) {
    case Kind::Scheme: return fmt::format("Scheme(\"{}\")", text_);
    case Kind::ForbiddenAddress:
      return fmt::format("ForbiddenAddress {{ host: \"{}\", ip: {} }}", text_, ip_ ? ip_->to_string() : std::string());
    case Kind::Unresolvable: return fmt::format("Unresolvable(\"{}\")", text_);
    case Kind::InvalidUrl: return fmt::format("InvalidUrl(\"{}\")", text_);
    case Kind::TooManyRedirects: break;
  }
  return "TooManyRedirects";
}

bool is_forbidden_ipv4(std::uint32_t address) {
  const auto a = static_cast<std::uint8_t>(address >> 24);
  const auto b = static_cast<std::uint8_t>(address >> 16);
  const auto c = static_cast<std::uint8_t>(address >> 8);
  return a == 0                                     // 0.0.0.0/8 "this network"
         || a == 10                                 // 10.0.0.0/8 private
         || (a == 100 && b >= 64 && b <= 127)       // 100.64.0.0/10 shared (CGN)
         || a == 127                                // 127.0.0.0/8 loopback
         || (a == 169 && b == 254)                  // 169.254.0.0/16 link-local, cloud metadata
         || (a == 172 && b >= 16 && b <= 31)        // 172.16.0.0/12 private
         || (a == 192 && b == 0 && c == 0)          // 192.0.0.0/24 IETF protocol assignments
         || (a == 192 && b == 0 && c == 2)          // 192.0.2.0/24 TEST-NET-1
         || (a == 192 && b == 168)                  // 192.168.0.0/16 private
         || (a == 198 && (b == 18 || b == 19))      // 198.18.0.0/15 benchmarking
         || (a == 198 && b == 51 && c == 100)       // 198.51.100.0/24 TEST-NET-2
         || (a == 203 && b == 0 && c == 113)        // 203.0.113.0/24 TEST-NET-3
         || a >= 224;                               // multicast, reserved, broadcast
}

// Splits the eight 16-bit pieces into 16 octets, high byte first, because embedded IPv4 addresses
// are read by octet while prefixes are easier to compare by piece. An address that matches no row
// is allowed, so a new special range has to be added here to be refused.
bool is_forbidden_ipv6(const platform::Ipv6Pieces& s) {
  std::uint8_t o[16];
  for (std::size_t i = 0; i < 8; ++i) {
    o[2 * i] = static_cast<std::uint8_t>(s[i] >> 8);
    o[2 * i + 1] = static_cast<std::uint8_t>(s[i]);
  }
  const auto tail_v4 = [&] { return is_forbidden_ipv4(v4_of(o[12], o[13], o[14], o[15])); };
  const bool first4_zero = s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0;
  // The rows exclude each other; an embedded IPv4 row never falls through.
  if (first4_zero && s[4] == 0 && s[5] == 0xffff) return tail_v4();  // ::ffff:0:0/96 mapped
  // Refused whole, without looking at the tail: an old-style compatible address is rejected even
  // when the IPv4 address inside it is public.
  if (first4_zero && s[4] == 0 && s[5] == 0) return true;            // ::/96 (::, ::1, compat)
  if (first4_zero && s[4] == 0xffff && s[5] == 0) return tail_v4();  // ::ffff:0:0:0/96 translated
  // For 64:ff9b:1:a00:0:100:: octets 6, 7, 9 and 10 are 10, 0, 0, 1, so it is refused. An address
  // under this prefix passes only if both readings pass.
  if (s[0] == 0x64 && s[1] == 0xff9b && s[2] == 1)                   // 64:ff9b:1::/48 local NAT64
    // RFC 6052 2.2: with a /48 prefix the IPv4 address sits in octets 6, 7, 9, 10
    // (octet 8 is reserved); the last 32 bits are checked too.
    return is_forbidden_ipv4(v4_of(o[6], o[7], o[9], o[10])) || tail_v4();
  if (s[0] == 0x64 && s[1] == 0xff9b && s[2] == 0 && s[3] == 0 && s[4] == 0 && s[5] == 0) return tail_v4();  // NAT64
  // The IPv4 address follows the 16-bit prefix directly: 2002:a00:1:: has 10, 0, 0, 1 in octets 2
  // to 5 and is refused.
  if (s[0] == 0x2002) return is_forbidden_ipv4(v4_of(o[2], o[3], o[4], o[5]));  // 6to4
  // The mask keeps the top seven bits, so both fc and fd prefixes match: 0xfd12 & 0xfe00 is
  // 0xfc00.
  if ((s[0] & 0xfe00) == 0xfc00) return true;                                   // fc00::/7 unique local
  // Ten-bit prefixes: 0xfebf & 0xffc0 is still 0xfe80, so link-local runs from fe80 to febf and
  // site-local from fec0 to feff.
  if ((s[0] & 0xffc0) == 0xfe80 || (s[0] & 0xffc0) == 0xfec0) return true;      // link-local, site-local
  if (s[0] >= 0xff00) return true;                                              // multicast
  if (s[0] == 0x2001 && s[1] == 0x0db8) return true;                            // documentation
  if (s[0] == 0x3fff && s[1] < 0x1000) return true;                             // 3fff::/20 documentation
  if (s[0] == 0x2001 && s[1] == 2 && s[2] == 0) return true;                    // benchmarking
  if (s[0] == 0x100 && s[1] == 0 && s[2] == 0 && s[3] == 0) return true;        // discard-only
  // The 0xfff0 masks match /28 blocks, so second pieces 0x10 to 0x1f and 0x20 to 0x2f are both
  // covered; a second piece of 0 is Teredo.
  if (s[0] == 0x2001 && (s[1] == 0 || (s[1] & 0xfff0) == 0x10 || (s[1] & 0xfff0) == 0x20)) return true;  // Teredo, ORCHID
  return false;
}

bool is_forbidden_ip(const platform::IpAddress& address) {
  return address.is_v4() ? is_forbidden_ipv4(address.v4_value()) : is_forbidden_ipv6(address.v6_segments());
}

// Blocks for as long as getaddrinfo does and has no time limit of its own; the guarded path
// therefore runs it on a lookup thread against a timer.
tl::expected<std::vector<SocketAddress>, std::string> system_lookup(const std::string& host, std::uint16_t port) {
  if (const auto ip = platform::IpAddress::parse(host)) return std::vector<SocketAddress>{{*ip, port}};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type; asking for stream
  // sockets avoids those repeats.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // No service name is passed, so the ports in the results are not used and the caller's port is
  // attached to each address below.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return tl::unexpected(std::string(gai_strerror(rc)));
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::array<std::uint8_t, 4> b{};
      // sin_addr is in network byte order, so its bytes in memory are already the octets in
      // reading order and need no swapping.
      std::memcpy(b.data(), &in->sin_addr, 4);
      out.push_back({platform::IpAddress::v4(b), port});
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      out.push_back({platform::IpAddress::v6(b), port});
    }
  }
  ::freeaddrinfo(res);
  // Results of other families are skipped, so the list can be empty even on success; judged()
  // turns that into Unresolvable.
  return out;
}

// The returned function owns the resolver it was given. The DNS answer holds bare addresses, so
// the port is captured and joined to each one, keeping the answer's order; an error text is passed
// on unchanged.
AsyncLookupFn dns_lookup(platform::DnsResolver resolver) {
  return [resolver = std::move(resolver)](const std::string& host, std::uint16_t port,
                                          std::function<void(LookupAnswer)> done) {
    resolver.lookup(host, [port, done = std::move(done)](platform::DnsAnswer answer) {
      if (!answer) return done(tl::unexpected(std::move(answer.error())));
      std::vector<SocketAddress> out;
      out.reserve(answer->size());
      for (const auto& ip : *answer) out.push_back({ip, port});
      done(std::move(out));
    });
  };
}

std::shared_ptr<const AsyncLookupFn> system_lookup_async() {
  // Set up once, on the first call, and safe when several threads arrive together. A failure is
  // kept as well: later calls return the same null pointer without a new attempt or a second
  // warning.
  static const auto lookup = []() -> std::shared_ptr<const AsyncLookupFn> {
    const auto& system = platform::DnsResolver::system();
    if (!system) {
      log_dev_warn(kLogTarget, "name lookups wait on threads: " + system.error());
      return nullptr;
    }
    return std::make_shared<const AsyncLookupFn>(dns_lookup(*system));
  }();
  return lookup;
}

// Exactly one of the two lookups is set. Setting `lookup` beside a working `lookup_async` would
// send every query to the blocking threads, because the blocking one takes precedence.
GuardedResolver new_guarded_resolver() {
  GuardedResolver r;
  r.lookup_async = system_lookup_async();
  if (!r.lookup_async) r.lookup = std::make_shared<const LookupFn>(&system_lookup);
  r.forbidden = std::make_shared<const std::function<bool(const platform::IpAddress&)>>(&is_forbidden_ip);
  return r;
}

// Takes the largest whole unit first and passes on the remainder: 1500 ms gives 1 s, leaves 500 ms
// and prints "1s 500ms". Units with a zero count are left out, so zero needs its own return to
// avoid an empty text; negative durations share it.
std::string short_duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d <= nanoseconds::zero()) return "0s";
  std::string out;
  auto rest = d;
  const auto add = [&](auto unit, std::string_view suffix) {
    const auto n = duration_cast<decltype(unit)>(rest);
    if (n.count() > 0) {
      if (!out.empty()) out += ' ';
      out += fmt::format("{}{}", n.count(), suffix);
      rest -= n;
    }
  };
  add(hours(1), "h");
  add(minutes(1), "m");
  add(seconds(1), "s");
  add(milliseconds(1), "ms");
  add(microseconds(1), "us");
  add(nanoseconds(1), "ns");
  return out;
}

namespace {

// The threads that run the lookups that block (a table of a test's, or the system
// resolver when c-ares could not be set up): one more per waiting lookup up to 32, the
// rest queued, so a resolver that hangs holds a bounded number of threads whatever the
// number of lookups; a queued lookup whose caller gave up is skipped.
platform::JobThreads& lookup_threads() {
  static auto* threads = new platform::JobThreads(32, 0);  // never destroyed: detached threads use it
  return *threads;
}

// One guarded lookup in flight: answered once, by the lookup or by the time-out,
// whichever comes first. The caller's callback leaves with the answer, so the time-out
// that fires later holds only this.
struct PendingLookup {
  // Guards `done` alone. The other fields are filled in before the object is shared and do not
  // change afterwards, so they are read without the lock.
  std::mutex mutex;
  std::function<void(GuardedAnswer)> done;
  std::string host;
  std::chrono::nanoseconds timeout{};
  std::shared_ptr<const std::function<bool(const platform::IpAddress&)>> forbidden;

  // The callback, once; empty when the lookup was answered already.
  std::function<void(GuardedAnswer)> take() {
    std::lock_guard lock(mutex);
    return std::exchange(done, nullptr);
  }
  // Only a hint for skipping queued work: the time-out may still win right after it returns false,
  // so whoever delivers an answer must go through take().
  bool answered() {
    std::lock_guard lock(mutex);
    return !done;
  }
};

// Turns a raw lookup result into the guarded one. The resolver's own error text goes to the debug
// log, and the returned error names just the host.
GuardedAnswer judged(const PendingLookup& p, LookupAnswer answer) {
  if (!answer) {
    log_debug(kLogTarget, fmt::format("lookup of '{}' failed: {}", p.host, answer.error()));
    return tl::unexpected(NetGuardError::unresolvable(p.host));
  }
  if (answer->empty()) return tl::unexpected(NetGuardError::unresolvable(p.host));
  for (const auto& a : *answer)
    if ((*p.forbidden)(a.ip)) return tl::unexpected(NetGuardError::forbidden_address(p.host, a.ip));
  return std::move(*answer);
}

}  // namespace

// The callback moves into the shared state, and everything the timer and lookup need is copied
// there or captured by value, since both may run after this call has returned and its reference
// arguments are gone.
void guarded_lookup_async(const GuardedResolver& resolver, const std::string& host, std::uint16_t port,
                          std::function<void(GuardedAnswer)> done) {
  auto pending = std::make_shared<PendingLookup>();
  pending->done = std::move(done);
  pending->host = host;
  pending->timeout = resolver.timeout;
  // A resolver without an address test gets the standard one, so leaving the field unset does not
  // switch the check off.
  pending->forbidden = resolver.forbidden ? resolver.forbidden : new_guarded_resolver().forbidden;
  // take() comes before judged(), so an answer that arrives after the time-out is dropped without
  // being checked or logged.
  const auto answer = [pending](LookupAnswer got) {
    if (auto finish = pending->take()) finish(judged(*pending, std::move(got)));
  };
  // Rounded up to whole milliseconds so the wait is never shorter than asked: 1500 us waits 2 ms,
  // where truncation would give 1 ms, and 500 us would become no wait at all.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(resolver.timeout);
  // Armed before the lookup starts, so the limit also counts time spent queued for a lookup
  // thread. It is not cancelled on an early answer; it then finds no callback and returns.
  platform::TimerQueue::shared().after(wait, [pending] {
    auto finish = pending->take();
    if (!finish) return;
    log_debug(kLogTarget,
              fmt::format("lookup of '{}' timed out after {}", pending->host, short_duration_text(pending->timeout)));
    finish(tl::unexpected(NetGuardError::unresolvable(pending->host)));
  });

  std::shared_ptr<const LookupFn> blocking = resolver.lookup;
  std::shared_ptr<const AsyncLookupFn> by_callback = resolver.lookup_async;
  // Only when both lookups are missing is the standard pair used; the caller's own time-out and
  // address test stay in force.
  if (!blocking && !by_callback) {
    GuardedResolver fallback = new_guarded_resolver();
    blocking = fallback.lookup;
    by_callback = fallback.lookup_async;
  }
  if (blocking) {
    // On a lookup thread, so that a resolver that hangs cannot hold the caller past the
    // time-out.
    lookup_threads().post([pending, blocking, answer, host, port] {
      // A lookup that timed out while queued is skipped here, so it does not tie up a thread on a
      // result nobody waits for.
      if (pending->answered()) return;
      answer((*blocking)(host, port));
    });
    return;
  }
  (*by_callback)(host, port, answer);
}

// Blocks the calling thread until the callback delivers. The wait is bounded even if the lookup
// never answers, because the time-out then delivers Unresolvable.
GuardedAnswer guarded_lookup(const GuardedResolver& resolver, const std::string& host, std::uint16_t port) {
  return platform::wait_for_callback<GuardedAnswer>(
      [&](auto done) { guarded_lookup_async(resolver, host, port, std::move(done)); });
}

namespace {

// Converts to the HTTP client's answer type: ports are dropped, address order is kept, and the
// typed error becomes its display text, so the error kind is no longer available past this point.
tl::expected<std::vector<platform::IpAddress>, std::string> hook_answer(GuardedAnswer answer) {
  if (!answer) return tl::unexpected(answer.error().display());
  std::vector<platform::IpAddress> ips;
  ips.reserve(answer->size());
  for (const auto& a : *answer) ips.push_back(a.ip);
  return ips;
}

}  // namespace

// The hook holds its own copy of the resolver, so it stays usable after the caller's is gone; the
// lookups and the test inside are shared, not duplicated.
platform::ResolverHook guarded_resolve(GuardedResolver resolver) {
  return [resolver = std::move(resolver)](const std::string& host, std::uint16_t port) {
    return hook_answer(guarded_lookup(resolver, host, port));
  };
}

platform::AsyncResolverHook guarded_resolve_async(GuardedResolver resolver) {
  return [resolver = std::move(resolver)](const std::string& host, std::uint16_t port,
                                          std::function<void(platform::ResolverAnswer)> done) {
    guarded_lookup_async(resolver, host, port,
                         [done = std::move(done)](GuardedAnswer answer) { done(hook_answer(std::move(answer))); });
  };
}

// Returns early so that an unguarded client does not set up a resolver it will not use.
platform::HttpClientConfig apply_guarded_resolver(platform::HttpClientConfig config, bool guarded) {
  if (!guarded) return config;
  return apply_guarded_resolver(std::move(config), true, new_guarded_resolver());
}

platform::HttpClientConfig apply_guarded_resolver(platform::HttpClientConfig config, bool guarded,
                                                  GuardedResolver resolver) {
  if (!guarded) return config;
  // Through a proxy, the proxy could resolve the target name itself, and the checks here would see
  // the proxy's address instead of the target's.
  config.no_proxy = true;
  // Taken before `resolver` is moved away below, with the same fallback as in
  // guarded_lookup_async, so lookup and connect apply one test.
  auto forbidden = resolver.forbidden ? resolver.forbidden : new_guarded_resolver().forbidden;
  // Backstop: libcurl connects only to the pinned answer, but every address it is about
  // to connect to (IP-literal hosts included) is tested once more.
  config.address_allowed = [forbidden](const platform::IpAddress& ip) { return !(*forbidden)(ip); };
  // The first hook takes a copy and the second takes the original by move; swapping these two
  // lines would leave the asynchronous hook with an emptied resolver.
  config.resolver_async = guarded_resolve_async(resolver);
  config.resolver = guarded_resolve(std::move(resolver));
  return config;
}

// Touches no network. A passing domain name is not yet cleared, since its addresses are judged
// later by the guarded resolver.
tl::expected<void, NetGuardError> check_url_target(const platform::Url& url) {
  const auto scheme = url.scheme();
  if (scheme != "http" && scheme != "https") return tl::unexpected(NetGuardError::scheme(std::string(scheme)));
  switch (url.host_kind()) {
    case platform::HostKind::domain: return {};
    case platform::HostKind::ipv4: {
      const auto ip = platform::IpAddress::v4(url.ipv4().value_or(0));
      if (is_forbidden_ipv4(ip.v4_value())) return tl::unexpected(NetGuardError::forbidden_address(ip.to_string(), ip));
      return {};
    }
    case platform::HostKind::ipv6: {
      const auto ip = platform::IpAddress::v6(url.ipv6().value_or(platform::Ipv6Pieces{}));
      if (is_forbidden_ipv6(ip.v6_segments())) return tl::unexpected(NetGuardError::forbidden_address(ip.to_string(), ip));
      return {};
    }
    case platform::HostKind::none:
    case platform::HostKind::empty:
    case platform::HostKind::opaque: break;
  }
  // http(s) URLs always have a domain or IP host after parsing; anything else has none.
  return tl::unexpected(NetGuardError::invalid_url(url.href()));
}

// The two failures quote different text: input that does not parse is reported as given, while a
// parsed URL without a usable host is reported by its parsed form.
tl::expected<platform::Url, NetGuardError> parse_guarded_url(std::string_view text) {
  auto url = platform::Url::parse(text);
  if (!url) return tl::unexpected(NetGuardError::invalid_url(std::string(text)));
  if (auto ok = check_url_target(*url); !ok) return tl::unexpected(std::move(ok.error()));
  return std::move(*url);
}

// Judges each hop before it is followed. The count is tested first, so a sixth redirect reports
// too many redirects even if its target is also forbidden. A hop to a domain name passes here and
// depends on the client's guarded resolver.
platform::RedirectPolicy guarded_redirect_policy() {
  return platform::RedirectPolicy::custom(
      [](int, const std::string& next, const std::vector<std::string>& chain) -> platform::RedirectDecision {
        // The chain holds the URLs requested so far: six of them means five redirects
        // were followed already.
        if (chain.size() >= 6) return platform::RedirectDecision::fail(NetGuardError::too_many_redirects().display());
        if (auto ok = parse_guarded_url(next); !ok) return platform::RedirectDecision::fail(ok.error().display());
        return platform::RedirectDecision::follow();
      });
}

tl::expected<platform::Url, NetGuardError> check_resolved_target(std::string_view url_text) {
  return check_resolved_target(url_text, new_guarded_resolver());
}

namespace {

// An explicit port wins; otherwise https gives 443 and anything else 80. Callers have already run
// parse_guarded_url, so the other scheme can only be http.
std::uint16_t port_of(const platform::Url& url) { return url.port().value_or(url.scheme() == "https" ? 443 : 80); }

}  // namespace

tl::expected<platform::Url, NetGuardError> check_resolved_target(std::string_view url_text,
                                                                 const GuardedResolver& resolver) {
  auto url = parse_guarded_url(url_text);
  if (!url) return url;
  // A literal address was already judged while parsing, so only a domain needs a lookup. The
  // resolved addresses are used for the verdict and then discarded; the caller gets back just the
  // URL.
  if (url->host_kind() != platform::HostKind::domain) return url;
  if (auto answer = guarded_lookup(resolver, std::string(url->host().value_or("")), port_of(*url)); !answer)
    return tl::unexpected(std::move(answer.error()));
  return url;
}

void check_resolved_target_async(std::string_view url_text, const GuardedResolver& resolver,
                                 std::function<void(tl::expected<platform::Url, NetGuardError>)> done) {
  auto url = parse_guarded_url(url_text);
  // Parse errors and literal addresses are answered on the caller's thread before this function
  // returns, so `done` must cope with running inside the call.
  if (!url || url->host_kind() != platform::HostKind::domain) return done(std::move(url));
  // Host and port are copied out first because the URL is moved into the callback in the same call
  // that passes them.
  const std::string host(url->host().value_or(""));
  const std::uint16_t port = port_of(*url);
  guarded_lookup_async(resolver, host, port,
                       [url = std::move(*url), done = std::move(done)](GuardedAnswer answer) mutable {
                         if (!answer) return done(tl::unexpected(std::move(answer.error())));
                         done(std::move(url));
                       });
}

}  // namespace corvane::seo_analyzer
