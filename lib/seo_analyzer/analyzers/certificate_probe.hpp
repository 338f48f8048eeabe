#pragma once
// The TLS certificate probe of HTML pages: connects to an https page's host, verifies
// its certificate (system trust store, host name, SNI) and reports its expiry date and
// issuer. Blocking; meant for the page analysis running on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/tls_probe.hpp"
#include "seo_analyzer/net_guard.hpp"

namespace corvane::seo_analyzer::analyzers {

// The probe's result (expiration_date "%Y-%m-%d" UTC, issuer_name "C=US, O=..., CN=..."),
// defined with the page steps in seo_analyzer/analyzers/registry.hpp.
struct CertificateInfo;

struct CertificateProbeOptions {
  // Guard on: the host is resolved with the guarded lookup and only the addresses it
  // returned are tried; a refused name or literal is a connection failure.
  bool guarded = false;
  std::optional<GuardedResolver> resolver;  // guarded lookups; default new_guarded_resolver()
  LookupFn lookup;                          // unguarded lookups; default system_lookup
  platform::TlsProbeOptions tls;            // 10 s connect, 10 s handshake
};

// Nothing for a URL that is not https or has no host, and for unreachable hosts and
// failed handshakes (both logged); an error text when the TLS client cannot be set up,
// the certificate cannot be taken, or its date is out of range.
tl::expected<std::optional<CertificateInfo>, std::string> fetch_certificate_info(
    std::string_view page_url, const CertificateProbeOptions& options = {});

// "%Y-%m-%d" of the UTC day holding `unix_seconds` (days before 1970 included).
std::optional<std::string> certificate_date_text(std::int64_t unix_seconds);

}  // namespace corvane::seo_analyzer::analyzers
