// Network guard checks that need the URL parser: target checks, the redirect policy and
// the full check with name resolution.
#include "seo_analyzer/net_guard.hpp"

namespace corvane::seo_analyzer {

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

tl::expected<platform::Url, NetGuardError> parse_guarded_url(std::string_view text) {
  auto url = platform::Url::parse(text);
  if (!url) return tl::unexpected(NetGuardError::invalid_url(std::string(text)));
  if (auto ok = check_url_target(*url); !ok) return tl::unexpected(std::move(ok.error()));
  return std::move(*url);
}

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

tl::expected<platform::Url, NetGuardError> check_resolved_target(std::string_view url_text,
                                                                 const GuardedResolver& resolver) {
  auto url = parse_guarded_url(url_text);
  if (!url) return url;
  if (url->host_kind() != platform::HostKind::domain) return url;
  const std::uint16_t port = url->port().value_or(url->scheme() == "https" ? 443 : 80);
  if (auto answer = guarded_lookup(resolver, std::string(url->host().value_or("")), port); !answer)
    return tl::unexpected(std::move(answer.error()));
  return url;
}

}  // namespace corvane::seo_analyzer
