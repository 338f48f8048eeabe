// TLS certificate probe. The probe opens its own connection, independent of the HTTP
// client that fetched the page, and keeps nothing between calls.
// Tested in tests/seo_analyzer/analyzers/certificate_probe/.
#include "seo_analyzer/analyzers/certificate_probe.hpp"

#include <fmt/format.h>

#include "seo_analyzer/analyzers/registry.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/utils/unescape_quoted.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

}  // namespace

// Works in whole days and integer arithmetic, without the C library's time functions. For 0
// seconds: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, which gives
// 1970-01-01.
std::optional<std::string> certificate_date_text(std::int64_t unix_seconds) {
  // Floor division, so that 1969-12-31T23:00:00Z is day -1.
  std::int64_t days = unix_seconds / 86400;
  // C++ division truncates toward zero: -3600 / 86400 is 0 with remainder -3600, so the day must
  // be lowered to -1.
  if (unix_seconds % 86400 < 0) --days;
  // Days to proleptic Gregorian civil date (H. Hinnant's days_from_civil inverse).
  const std::int64_t z = days + 719468;
  // An era is 400 years or 146097 days. The adjustment for negative z makes this a floor division
  // too, which keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day at the end of the counted year.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year.
  if (m <= 2) ++y;
  if (y < -9999 || y > 9999) return std::nullopt;
  // The sign is written apart because the padding width would count it: year -44 gives -0044, not
  // -044.
  if (y < 0) return fmt::format("-{:04}-{:02}-{:02}", -y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

tl::expected<std::optional<CertificateInfo>, std::string> fetch_certificate_info(std::string_view page_url,
                                                                                const CertificateProbeOptions& options) {
  const auto url = platform::Url::parse(utils::unescape_quoted(page_url));
  if (!url || url->scheme() != "https") return std::nullopt;
  const auto host_view = url->host();
  if (!host_view || host_view->empty()) return std::nullopt;
  const std::string host(*host_view);
  const std::uint16_t port = url->port().value_or(443);
  const std::string addr = fmt::format("{}:{}", host, port);

  // Logs the failure and returns a successful but empty result, so an unreachable host is not an
  // error to the caller.
  auto connect_failed = [&](const std::string& error) -> tl::expected<std::optional<CertificateInfo>, std::string> {
    log_warn_with("log.warn.tcp_connection_failed", {{"addr", addr}, {"error", error}});
    return std::nullopt;
  };

  std::string bare = host;
  // An IPv6 literal carries brackets in a URL, which address parsing and lookup do not take; the
  // logged addr keeps them.
  if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  std::vector<platform::IpAddress> addresses;
  if (options.guarded) {
    // Connect only to what the guarded lookup approved: a second, unguarded lookup
    // could get another answer (DNS rebinding) and reach a private address.
    const auto resolver = options.resolver.value_or(new_guarded_resolver());
    // A literal address needs no lookup, so the forbidden test is applied to it directly;
    // otherwise it would bypass the guard.
    if (const auto ip = platform::IpAddress::parse(bare)) {
      const auto& forbidden = resolver.forbidden ? *resolver.forbidden : *new_guarded_resolver().forbidden;
      if (forbidden(*ip)) return connect_failed(NetGuardError::forbidden_address(ip->to_string(), *ip).display());
      addresses.push_back(*ip);
    } else {
      auto answer = guarded_lookup(resolver, bare, port);
      if (!answer) return connect_failed(answer.error().display());
      for (const auto& a : *answer) addresses.push_back(a.ip);
    }
  } else {
    auto answer = options.lookup ? options.lookup(bare, port) : system_lookup(bare, port);
    if (!answer) return connect_failed(answer.error());
    for (const auto& a : *answer) addresses.push_back(a.ip);
    // A lookup can succeed with an empty list; that is reported as a connection failure before any
    // probing.
    if (addresses.empty()) return connect_failed("the name resolved to no address");
  }

  // Receives the host name together with the addresses chosen above, so the connection uses those
  // and not a fresh lookup.
  auto cert = platform::probe_tls_certificate(bare, port, addresses, options.tls);
  if (!cert) {
    const auto& f = cert.error();
    // Failures that concern the remote host or its certificate are logged and give an empty
    // result. Setup and certificate access leave the switch and become the returned error.
    switch (f.step) {
      case platform::TlsProbeStep::tcp_connect: return connect_failed(f.error);
      case platform::TlsProbeStep::handshake:
        log_warn_with("log.warn.tls_handshake_failed", {{"host", host}, {"error", f.error}});
        return std::nullopt;
      case platform::TlsProbeStep::no_certificate:
        log_warn_with("log.warn.no_peer_certificate", {{"host", host}});
        return std::nullopt;
      case platform::TlsProbeStep::certificate_parse:
        log_error_with("log.error.certificate_parse_failed", {{"host", host}, {"error", f.error}});
        return std::nullopt;
      case platform::TlsProbeStep::setup:
      case platform::TlsProbeStep::certificate_access: break;
    }
    return tl::unexpected(f.error);
  }
  auto date = certificate_date_text(cert->not_after_unix);
  if (!date) return tl::unexpected(std::string("Invalid timestamp from certificate"));
  return CertificateInfo{*date, cert->issuer};
}

}  // namespace corvane::seo_analyzer::analyzers
