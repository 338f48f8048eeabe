// Certificate probe of https pages against a local TLS server.
#include "seo_analyzer/analyzers/certificate_probe.hpp"
#include "seo_analyzer/analyzers/registry.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "support/http_test_server.hpp"
#include "support/test_certificate.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using platform::IpAddress;

// Days before the epoch must round down: -1 is the last second of 1969-12-31, and -14212800 is
// 164.5 days back, noon on 1969-07-20. The other rows cover the leap day of a century year and a
// value far beyond 32 bits.
TEST(CertificateProbe, DateText) {
  struct Case {
    std::int64_t unix_seconds;
    std::string_view date;
  };
  const Case cases[] = {{1924991999, "2030-12-31"}, {0, "1970-01-01"}, {-1, "1969-12-31"},
                        {-14212800, "1969-07-20"}, {951782400, "2000-02-29"}, {253402300799, "9999-12-31"}};
  for (const auto& c : cases) EXPECT_EQ(certificate_date_text(c.unix_seconds).value_or("none"), c.date) << c.unix_seconds;
}

struct Fixture {
  // The certificate has been valid for a day and ends at 2030-12-31 23:59:59 UTC, the date the
  // tests expect back.
  Fixture()
      : cert(test::make_test_certificate(std::time(nullptr) - 86400, 1924991999)),
        server(std::make_unique<httplib::SSLServer>(cert.cert.get(), cert.key.get())) {
    server.start();
    options.tls.trust_pem = cert.ca_pem;
    // Sends any host name to the loopback server and records the request. The lambda holds this,
    // so copies of options still write to this fixture's lookups, and the fixture must stay in
    // place while they are used.
    options.lookup = [this](const std::string& host, std::uint16_t port) -> tl::expected<std::vector<SocketAddress>, std::string> {
      lookups.push_back(host + ":" + std::to_string(port));
      return std::vector<SocketAddress>{{*IpAddress::parse("127.0.0.1"), port}};
    };
  }
  std::string url(const std::string& host = "localhost") const { return server.url_with_host(host, "/page"); }
  // Declared before server because the server's constructor takes the certificate and key from it.
  test::TestCertificate cert;
  test::HttpTestServer server;
  CertificateProbeOptions options;
  std::vector<std::string> lookups;
};

TEST(CertificateProbe, ReadsTheCertificateOfHttpsPages) {
  Fixture f;
  auto r = fetch_certificate_info(f.url(), f.options);
  ASSERT_TRUE(r) << r.error();
  // The result has two layers: the outer one carries an error, the inner one is empty when no
  // certificate could be obtained.
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->expiration_date, "2030-12-31");
  EXPECT_EQ((*r)->issuer_name, "C=FI, OU=Probe + O=Corvane Tests, CN=Corvane Test CA");
  EXPECT_EQ(f.lookups, std::vector<std::string>{"localhost:" + std::to_string(f.server.port())});

  // A URL wrapped in double quotes is accepted too. This run adds the second lookup that the count
  // at the end of the test relies on.
  auto quoted = fetch_certificate_info("\"" + f.url() + "\"", f.options);
  ASSERT_TRUE(quoted && quoted->has_value());

  // Guarded: only what the guarded lookup approved is connected to.
  CertificateProbeOptions guarded = f.options;
  guarded.guarded = true;
  GuardedResolver world = new_guarded_resolver();
  world.lookup = std::make_shared<const LookupFn>(
      [](const std::string& host, std::uint16_t port) -> tl::expected<std::vector<SocketAddress>, std::string> {
        return std::vector<SocketAddress>{{*IpAddress::parse(host == "localhost" ? "127.0.0.1" : "10.0.0.7"), port}};
      });
  // Loopback is exempted because the test server listens there; other addresses still go through
  // the real check.
  world.forbidden = std::make_shared<const std::function<bool(const IpAddress&)>>(
      [](const IpAddress& ip) { return ip.to_string() != "127.0.0.1" && is_forbidden_ip(ip); });
  guarded.resolver = world;
  auto ok = fetch_certificate_info(f.url(), guarded);
  ASSERT_TRUE(ok && ok->has_value());
  auto refused = fetch_certificate_info(f.url("private.test"), guarded);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());
  guarded.resolver.reset();  // the real guard refuses 127.0.0.1 itself
  auto literal = fetch_certificate_info(f.server.url("/"), guarded);
  ASSERT_TRUE(literal);
  EXPECT_FALSE(literal->has_value());
  EXPECT_EQ(f.lookups.size(), 2u);  // the guarded runs never used the plain lookup
}

TEST(CertificateProbe, NothingForOtherSchemesAndFailures) {
  Fixture f;
  for (const std::string url : {"http://localhost/", "ftp://localhost/", "not a url", "mailto:a@b.c"}) {
    SCOPED_TRACE(url);
    auto r = fetch_certificate_info(url, f.options);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  // Unsupported URLs are turned away before any name lookup takes place.
  EXPECT_TRUE(f.lookups.empty());

  CertificateProbeOptions system_trust = f.options;
  system_trust.tls.trust_pem.reset();  // the test CA is unknown to the system store
  auto unknown = fetch_certificate_info(f.url(), system_trust);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());

  int closed_port = 0;
  {
    // The inner scope destroys this server before the probe runs, which leaves a port number where
    // nothing should be listening.
    test::HttpTestServer gone;
    gone.start();
    closed_port = gone.port();
  }
  auto refused = fetch_certificate_info("https://localhost:" + std::to_string(closed_port) + "/", f.options);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
