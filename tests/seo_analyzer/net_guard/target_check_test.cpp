// URL target checks, and guarded HTTP clients against a server on 127.0.0.1 reached
// through test names (the lookup hook maps them; the address test lets 127.0.0.1 pass).
#include <gtest/gtest.h>

#include "seo_analyzer/net_guard.hpp"
#include "support/http_test_server.hpp"

namespace corvane::seo_analyzer {
namespace {

using platform::IpAddress;
using Kind = NetGuardError::Kind;

// Checks the address guard in three layers. A URL is first judged by its text alone, then with its
// host looked up through a hook that answers from fixed names, and last inside a real HTTP client
// that follows redirects on a local server. The two lookup tests replace the resolver's lookup
// function, so no name leaves the process, and the client test also swaps the address test to let
// the local server through. A refusal carries a kind, a display text and, where an address is at
// fault, the address, and the tests compare these to tell which layer refused.
TEST(NetGuardTarget, UrlChecks) {
  struct Case {
    std::string_view name;
    std::string_view url;
    std::optional<Kind> kind;  // nullopt: passes
    // Compared for refused rows only. Where an address is at fault it is the normalised address
    // and not the spelling in the URL.
    std::string_view display;
  };
  const Case cases[] = {
      {"domain_upper_scheme", "HTTP://Example.COM/x", std::nullopt, ""},
      {"localhost_name_passes", "http://localhost:8080/", std::nullopt, ""},
      {"public_v4", "https://8.8.8.8/", std::nullopt, ""},
      {"mapped_public", "http://[::ffff:8.8.8.8]/", std::nullopt, ""},
      {"ftp", "ftp://example.com/", Kind::Scheme, "only http and https URLs can be crawled (got 'ftp')"},
      {"file", "file:///etc/passwd", Kind::Scheme, "only http and https URLs can be crawled (got 'file')"},
      {"mailto", "mailto:a@b.c", Kind::Scheme, "only http and https URLs can be crawled (got 'mailto')"},
      {"loopback_port", "http://127.0.0.1:8080/",
       Kind::ForbiddenAddress, "'127.0.0.1' points at a private or internal address, which the hosted connector does not crawl"},
      {"hex_short_form", "http://0x7f.1/",
       Kind::ForbiddenAddress, "'127.0.0.1' points at a private or internal address, which the hosted connector does not crawl"},
      {"decimal_form", "http://2130706433/",
       Kind::ForbiddenAddress, "'127.0.0.1' points at a private or internal address, which the hosted connector does not crawl"},
      {"octal_form", "http://0251.0376.0251.0376/",
       Kind::ForbiddenAddress, "'169.254.169.254' points at a private or internal address, which the hosted connector does not crawl"},
      {"metadata", "http://169.254.169.254/latest/meta-data/",
       Kind::ForbiddenAddress, "'169.254.169.254' points at a private or internal address, which the hosted connector does not crawl"},
      {"v6_loopback", "http://[::1]/",
       Kind::ForbiddenAddress, "'::1' points at a private or internal address, which the hosted connector does not crawl"},
      {"v6_mapped_private", "http://[::ffff:10.0.0.1]/",
       Kind::ForbiddenAddress, "'::ffff:10.0.0.1' points at a private or internal address, which the hosted connector does not crawl"},
      {"v6_6to4_private", "http://[2002:c0a8:101::]/",
       Kind::ForbiddenAddress, "'2002:c0a8:101::' points at a private or internal address, which the hosted connector does not crawl"},
      {"v6_nat64_private", "http://[64:ff9b::10.0.0.1]/",
       Kind::ForbiddenAddress, "'64:ff9b::a00:1' points at a private or internal address, which the hosted connector does not crawl"},
      {"words", "not a url at all", Kind::InvalidUrl, "'not a url at all' is not a valid absolute URL"},
      {"relative", "/path/only", Kind::InvalidUrl, "'/path/only' is not a valid absolute URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_guarded_url(c.url);
    // Passing rows have no kind, so the loop must go on before *c.kind is read.
    if (!c.kind) {
      EXPECT_TRUE(r) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.kind);
    EXPECT_EQ(r.error().display(), c.display);
  }
  // The address kept in the error is without the brackets and the port of the URL.
  auto v6 = parse_guarded_url("http://[::1]:8080/");
  ASSERT_FALSE(v6);
  EXPECT_EQ(*v6.error().ip(), *IpAddress::parse("::1"));
}

TEST(NetGuardTarget, CheckResolvedTarget) {
  // Records each lookup in order, so that the end of the test can show which URLs caused one and
  // with which port.
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  GuardedResolver r = new_guarded_resolver();
  r.lookup = std::make_shared<const LookupFn>(
      [&](const std::string& host, std::uint16_t port) -> tl::expected<std::vector<SocketAddress>, std::string> {
        asked.emplace_back(host, port);
        // A public address first and a private one second: a check of the first answer alone would
        // let this name pass.
        if (host == "rebind.test") return std::vector<SocketAddress>{{*IpAddress::parse("8.8.8.8"), port}, {*IpAddress::parse("10.1.2.3"), port}};
        return std::vector<SocketAddress>{{*IpAddress::parse("93.184.215.14"), port}};
      });
  EXPECT_TRUE(check_resolved_target("https://example.test/", r));
  EXPECT_TRUE(check_resolved_target("http://example.test:8080/", r));
  auto bad = check_resolved_target("http://rebind.test/", r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().ip()->to_string(), "10.1.2.3");
  // An address written in the URL is refused before the hook is asked, and so is text that is no
  // URL; neither shows up in the list below.
  auto literal = check_resolved_target("http://10.0.0.1/", r);
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error().kind(), Kind::ForbiddenAddress);
  auto words = check_resolved_target("no url", r);
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error(), NetGuardError::invalid_url("no url"));
  // The ports come from the URL: 443 and 80 are the defaults of https and http, and 8080 was
  // written out.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint16_t>>{
                       {"example.test", 443}, {"example.test", 8080}, {"rebind.test", 80}}));
}

// Names of the test world: ok.test is the local server, evil.test answers 127.0.0.2,
// which the address test forbids (only 127.0.0.1 is let through).
GuardedResolver test_world() {
  GuardedResolver r = new_guarded_resolver();
  r.lookup = std::make_shared<const LookupFn>(
      [](const std::string& host, std::uint16_t port) -> tl::expected<std::vector<SocketAddress>, std::string> {
        if (host == "ok.test") return std::vector<SocketAddress>{{*IpAddress::parse("127.0.0.1"), port}};
        if (host == "evil.test") return std::vector<SocketAddress>{{*IpAddress::parse("127.0.0.2"), port}};
        return tl::unexpected(std::string("Name or service not known"));
      });
  r.forbidden = std::make_shared<const std::function<bool(const IpAddress&)>>(
      [](const IpAddress& ip) { return ip.to_string() != "127.0.0.1" && is_forbidden_ip(ip); });
  return r;
}

TEST(GuardedClient, RedirectHopsAreChecked) {
  test::HttpTestServer srv;
  // /hop/n redirects to /hop/n-1 until 0 answers with a body, so n is the number of redirects a
  // request costs.
  srv.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) return res.set_content("end", "text/plain");
    res.status = 302;
    res.set_header("Location", "/hop/" + std::to_string(n - 1));
  });
  const auto redirect_to = [&](const std::string& path, std::string target) {
    // The target is captured by value, because the handler runs long after redirect_to has
    // returned.
    srv.server().Get(path, [target](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", target);
    });
  };
  redirect_to("/to-metadata", "http://169.254.169.254/latest/meta-data/");
  redirect_to("/to-ftp", "ftp://ok.test/file");
  srv.start();
  redirect_to("/to-evil", srv.url_with_host("evil.test", "/hop/0"));

  platform::HttpClientConfig cfg;
  // Two guards work together here. The redirect policy judges the URL in a Location header, while
  // the resolver judges the addresses a name leads to. A name such as evil.test looks harmless to
  // the first and is stopped by the second.
  cfg.redirect = guarded_redirect_policy();
  cfg = apply_guarded_resolver(cfg, true, test_world());
  // Through a proxy the proxy would look the name up, out of reach of the guarded resolver.
  EXPECT_TRUE(cfg.no_proxy);
  auto client = platform::HttpClient::build(cfg);
  ASSERT_TRUE(client);

  auto five = client->get(srv.url_with_host("ok.test", "/hop/5"));
  ASSERT_TRUE(five) << five.error().display();
  EXPECT_EQ(five->status(), 200);
  // Five redirects are the most that pass. The chain holds the first URL and the five that
  // followed, /hop/5 down to /hop/0.
  EXPECT_EQ(five->url_chain.size(), 6u);

  struct Case {
    std::string_view name;
    std::string path;
    platform::HttpErrorKind kind;
    std::string cause;
  };
  // The error kind tells which guard refused: redirect for a target judged by its URL, resolve for
  // a name that passed as a URL but whose address is forbidden.
  const Case cases[] = {
      {"sixth_redirect", "/hop/6", platform::HttpErrorKind::too_many_redirects, "too many redirects"},
      {"to_metadata", "/to-metadata", platform::HttpErrorKind::redirect,
       "'169.254.169.254' points at a private or internal address, which the hosted connector does not crawl"},
      {"to_ftp", "/to-ftp", platform::HttpErrorKind::redirect, "only http and https URLs can be crawled (got 'ftp')"},
      {"to_forbidden_name", "/to-evil", platform::HttpErrorKind::resolve,
       "'evil.test' points at a private or internal address, which the hosted connector does not crawl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->get(srv.url_with_host("ok.test", c.path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().cause, c.cause);
  }

  // The connect backstop refuses a literal forbidden address even without a lookup.
  auto literal = client->get(srv.url("/hop/0").replace(7, 9, "127.0.0.2"));
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error().kind, platform::HttpErrorKind::connect);
}

TEST(GuardedClient, GuardOffLeavesTheBuilderAlone) {
  platform::HttpClientConfig cfg;
  cfg.user_agent = "x";
  const auto same = apply_guarded_resolver(cfg, false);
  EXPECT_FALSE(same.no_proxy);
  EXPECT_FALSE(same.resolver);
  EXPECT_FALSE(same.address_allowed);
  // The same untouched config with the guard on and no resolver given: the default one fills in
  // all three settings.
  const auto guarded = apply_guarded_resolver(cfg, true);
  EXPECT_TRUE(guarded.no_proxy);
  EXPECT_TRUE(guarded.resolver);
  EXPECT_TRUE(guarded.address_allowed);
}

}  // namespace
}  // namespace corvane::seo_analyzer
