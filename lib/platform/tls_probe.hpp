#pragma once
// Reads the certificate a TLS server presents: TCP connect to given addresses, then a
// TLS handshake with full verification (system trust store, host name check, SNI).
// Blocking; connect and handshake each have a bounded time-out.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ip_address.hpp"

namespace corvane::platform {

struct TlsProbeOptions {
  std::chrono::milliseconds connect_timeout{10'000};    // per address tried
  std::chrono::milliseconds handshake_timeout{10'000};  // handshake and certificate read
  // PEM roots to trust instead of the system store (tests only).
  std::optional<std::string> trust_pem;
};

struct PeerCertificate {
  std::int64_t not_after_unix = 0;  // seconds since the epoch, UTC
  // RDNs in certificate order as "CN=..., O=...", multi-valued RDNs joined by " + ";
  // "<X509Error: Invalid X.509 name>" when a value is not text.
  std::string issuer;
};

enum class TlsProbeStep : std::uint8_t {
  setup,               // the TLS context could not be made
  tcp_connect,         // no address accepted (or none given)
  handshake,           // handshake, certificate or host-name verification failed
  certificate_access,  // the peer certificate could not be taken or encoded
  no_certificate,      // the server sent none
  certificate_parse,   // the certificate's DER does not parse
};

struct TlsProbeFailure {
  TlsProbeStep step = TlsProbeStep::setup;
  std::string error;  // the network or TLS library's text
};

// `host` is the name to verify and send as SNI (an IP literal is verified as an address
// and sends no SNI); `addresses` are tried in order at `port`.
tl::expected<PeerCertificate, TlsProbeFailure> probe_tls_certificate(const std::string& host, std::uint16_t port,
                                                                     const std::vector<IpAddress>& addresses,
                                                                     const TlsProbeOptions& options = {});

}  // namespace corvane::platform
