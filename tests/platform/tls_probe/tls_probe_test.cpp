// TLS certificate probe against a local TLS server with a certificate made here.
#include "platform/tls_probe.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "support/http_test_server.hpp"
#include "support/test_certificate.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kEnd2030 = 1924991999;  // 2030-12-31T23:59:59Z

// A running HTTPS server on this machine with its own fresh certificate. The certificate is valid
// from a day ago, so even the server that expired an hour ago has a start date before its end
// date.
struct TlsServer {
  explicit TlsServer(std::int64_t not_after)
      : cert(test::make_test_certificate(std::time(nullptr) - 86400, not_after)),
        http(std::make_unique<httplib::SSLServer>(cert.cert.get(), cert.key.get())) {
    http.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    http.start();
  }
  // Must stay declared before `http`: members are initialised in this order, and the server is
  // built from the certificate and key held here.
  test::TestCertificate cert;
  test::HttpTestServer http;
};

// The probe receives the addresses apart from the host name, so a case can use a name such as
// other.test and still reach the local server.
const std::vector<IpAddress> kLoopback{*IpAddress::parse("127.0.0.1")};

TEST(TlsProbe, ReadsExpiryAndIssuer) {
  TlsServer srv(kEnd2030);
  TlsProbeOptions opt;
  // The test authority is unknown to the machine, so the handshake passes only when its
  // certificate is given here. The `unknown_issuer` case below shows the result without it.
  opt.trust_pem = srv.cert.ca_pem;
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto r = probe_tls_certificate(host, static_cast<std::uint16_t>(srv.http.port()), kLoopback, opt);
    ASSERT_TRUE(r) << r.error().error;
    EXPECT_EQ(r->not_after_unix, kEnd2030);
    EXPECT_EQ(r->issuer, "C=FI, OU=Probe + O=Corvane Tests, CN=Corvane Test CA");
  }
}

// The TCP connection succeeds in each case, so the error must name the handshake step and carry
// the reason for the refusal.
TEST(TlsProbe, VerificationFailuresAreHandshakeFailures) {
  TlsServer good(kEnd2030);
  TlsServer expired(std::time(nullptr) - 3600);
  struct Case {
    std::string_view name;
    TlsServer* server;
    std::string host;
    bool trust_test_ca;
    std::string_view error_part;
  };
  const Case cases[] = {
      {"unknown_issuer", &good, "localhost", false, "unable to get local issuer certificate"},
      {"expired", &expired, "localhost", true, "certificate has expired"},
      {"other_host_name", &good, "other.test", true, "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsProbeOptions opt;
    if (c.trust_test_ca) opt.trust_pem = c.server->cert.ca_pem;
    auto r = probe_tls_certificate(c.host, static_cast<std::uint16_t>(c.server->http.port()), kLoopback, opt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, TlsProbeStep::handshake);
    EXPECT_NE(r.error().error.find(c.error_part), std::string::npos) << r.error().error;
  }
}

TEST(TlsProbe, ConnectAndHandshakeAreBounded) {
  int closed_port = 0;
  {
    // The inner scope destroys the server before the probe runs, which leaves a port number that
    // was just in use and no longer has a listener.
    test::HttpTestServer gone;
    gone.start();
    closed_port = gone.port();
  }
  auto refused = probe_tls_certificate("localhost", static_cast<std::uint16_t>(closed_port), kLoopback);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, TlsProbeStep::tcp_connect);

  // With no address to try there is nothing to connect to, and this is reported as a failed
  // connect.
  auto none = probe_tls_certificate("localhost", 443, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().step, TlsProbeStep::tcp_connect);

  // A listener that never accepts: the kernel completes the TCP handshake, the TLS
  // handshake then waits for a server that never speaks.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one; `getsockname` below writes the chosen
  // port back into `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  TlsProbeOptions opt;
  opt.handshake_timeout = 200ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto silent = probe_tls_certificate("localhost", ntohs(addr.sin_port), kLoopback, opt);
  // Far more than the 200 ms limit, so a slow machine passes while a probe that ignores its
  // timeout does not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ::close(fd);
  // Checked after the socket is closed, so a failure here does not leave it open.
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().step, TlsProbeStep::handshake);
}

}  // namespace
}  // namespace corvane::platform
