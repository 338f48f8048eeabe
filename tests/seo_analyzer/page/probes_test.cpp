// The two network probes as page analysis runs them with the built-in steps and
// analyzers: the registered external-link prober and the TLS step, guarded or not,
// against an HTTP-only server on 127.0.0.1 and a port nobody listens on. Host names
// are answered by test lookups, so nothing leaves the machine.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_test_support.hpp"
#include "seo_analyzer/net_guard.hpp"
#include "seo_analyzer/page/analyzer.hpp"
#include "support/http_test_server.hpp"

namespace corvane::seo_analyzer::page {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An HTTP-only site on 127.0.0.1 counting its requests, and a closed port beside it.
struct LocalSite {
  // The routes are registered before the server starts. Their handlers capture this, so the object
  // must stay where it was built. The closed port is taken from a second server that is started
  // only to obtain a port number and is destroyed when the constructor ends.
  LocalSite() {
    // httplib serves HEAD requests from the GET routes, so this one handler sees both methods, and
    // req.method tells them apart in the count.
    srv.server().Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.set_content("ok", "text/plain");
    });
    srv.server().Get("/missing", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.status = 404;
    });
    srv.start();
    test::HttpTestServer gone;
    gone.start();
    closed_port = gone.port();
  }
  // Runs on the server's threads while the test reads the counts, hence the lock. Keys join method
  // and path, as in "HEAD /missing".
  void count(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    ++hits[req.method + " " + req.path];
  }
  // Indexing the map yields 0 for a request that never came, so a test can ask about it directly.
  int hits_of(const std::string& key) {
    std::lock_guard lock(mutex);
    return hits[key];
  }
  // Declared before the server on purpose: members are destroyed in reverse order, so srv goes
  // first, while the mutex and the map its handlers use still exist.
  std::mutex mutex;
  std::map<std::string, int> hits;
  test::HttpTestServer srv;
  int closed_port = 0;
};

// Lookups answering every name with 127.0.0.1 and recording "host:port" per lookup kind.
struct RecordingLookups {
  // Builds the lookups for one run. The returned functions hold a pointer to this object, so it
  // must outlive the analysis that uses them. With allow_loopback the guard's address test is
  // replaced by one that forbids nothing; otherwise the resolver keeps its own.
  std::shared_ptr<const ProbeLookups> make(bool allow_loopback) {
    auto lookups = std::make_shared<ProbeLookups>();
    lookups->unguarded = answer_loopback("unguarded");
    GuardedResolver resolver = new_guarded_resolver();
    resolver.lookup = std::make_shared<const LookupFn>(answer_loopback("guarded"));
    if (allow_loopback)
      resolver.forbidden =
          std::make_shared<const std::function<bool(const platform::IpAddress&)>>([](const platform::IpAddress&) {
            return false;
          });
    lookups->guarded = std::move(resolver);
    return lookups;
  }
  // The kind is captured by value because the returned function outlives this call. The port is
  // passed through unchanged, so links.test with the site's port really reaches the local server.
  LookupFn answer_loopback(std::string kind) {
    return [this, kind](const std::string& host, std::uint16_t port) {
      {
        // The lock covers only the recording and is released before the answer is built. Probes
        // may look names up from several threads.
        std::lock_guard lock(mutex);
        asked.push_back(kind + " " + host + ":" + std::to_string(port));
      }
      return tl::expected<std::vector<SocketAddress>, std::string>{
          std::vector<SocketAddress>{{*platform::IpAddress::parse("127.0.0.1"), port}}};
    };
  }
  // Returns the "host:port" parts recorded for one kind, in the order they were asked. The space
  // in the prefix test is also what gets cut off: "guarded site.test:80" becomes "site.test:80".
  // An "unguarded" entry does not begin with "guarded ", so the two kinds never mix.
  std::vector<std::string> asked_of(const std::string& kind) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& a : asked)
      if (a.rfind(kind + " ", 0) == 0) out.push_back(a.substr(kind.size() + 1));
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> asked;
};

// Keeps the external-link warnings in page order, which lets the tests index them. A warning
// without a key is skipped before its key is read.
std::vector<WarningOutput> external_link_issues(const PageAnalysis& page) {
  std::vector<WarningOutput> out;
  for (const auto& w : page.warnings)
    if (w.key && w.key->rfind("external_link.", 0) == 0) out.push_back(w);
  return out;
}

// Runs the same page twice under the guard, first with external links on and then with them
// disabled, and checks the issues, the requests that arrived and the lookups made.
TEST(PageProbes, RegisteredProberReportsBrokenLinksOfAGuardedCrawl) {
  // Shared by both runs, so its counts add up. That is why the disabled run still expects one HEAD
  // request for /missing, left over from the first run.
  LocalSite site;
  const std::string port = std::to_string(site.srv.port());
  const std::string missing = "http://links.test:" + port + "/missing";
  const std::string refused = "http://links.test:" + std::to_string(site.closed_port) + "/";
  const std::string healthy = "http://links.test:" + port + "/ok";
  const std::string body = "<html><head><title>Links</title></head><body><a href='/internal'>in</a><a href='" + missing +
                           "'>gone</a><a href='" + refused + "'>closed</a><a href='" + healthy + "'>fine</a></body></html>";
  // An https address on the port of a server that speaks plain HTTP: the TLS step gets a
  // connection but no certificate. The host differs from links.test, which makes the three links
  // external.
  const std::string page_url = "https://site.test:" + port + "/page";

  // The order matters: the disabled run comes second and proves that it added nothing to the
  // count.
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "external links disabled" : "external links on");
    // Fresh for each run, so the lookup counts below start from zero, unlike the site's request
    // counts.
    RecordingLookups lookups;
    auto settings = testing::settings_with_profile(0);
    settings->network_guard = true;
    settings->disable_external_links = disabled;
    settings->probe_lookups = lookups.make(/*allow_loopback=*/true);
    PageAnalysis page = testing::make_page(page_url, "https://site.test", settings);
    ASSERT_TRUE(analyze_page(page, body, {{"content-type", "text/html"}}).has_value());

    const auto issues = external_link_issues(page);
    if (disabled) {
      EXPECT_THAT(issues, IsEmpty());
      EXPECT_EQ(site.hits_of("HEAD /missing"), 1) << "only the first run probes";
    } else {
      // ASSERT because the next lines index the list. The healthy link contributes no issue, so
      // two remain out of three links, in the order they stand on the page.
      ASSERT_EQ(issues.size(), 2u);
      EXPECT_EQ(issues[0].key, "external_link.error_status");
      EXPECT_EQ(issues[0].message, "External link returned error status: " + missing);
      EXPECT_EQ(issues[1].key, "external_link.access_failed");
      // Only the beginning is compared; the wording after "Error: " is left open.
      EXPECT_EQ(issues[1].message.rfind("Failed to access external link: " + refused + ". Error: ", 0), 0u)
          << issues[1].message;
      EXPECT_EQ(site.hits_of("HEAD /missing"), 1);
      // The 404 answer to HEAD is taken as final, with no second attempt by GET.
      EXPECT_EQ(site.hits_of("GET /missing"), 0);
      EXPECT_EQ(site.hits_of("HEAD /ok"), 1);
      // The probed names went through the guarded lookup (a reused connection may skip one).
      const auto guarded = lookups.asked_of("guarded");
      EXPECT_GE(std::count(guarded.begin(), guarded.end(), "links.test:" + port), 1);
    }
    // The TLS step resolved the page's host through the guarded lookup too; the server
    // speaks no TLS, so the handshake fails: no certificate fields and no issue.
    const auto guarded = lookups.asked_of("guarded");
    // Exactly one in both runs: disable_external_links stops the link prober but not the TLS step.
    EXPECT_EQ(std::count(guarded.begin(), guarded.end(), "site.test:" + port), 1);
    EXPECT_THAT(lookups.asked_of("unguarded"), IsEmpty());
    EXPECT_FALSE(page.ssl_expiration_date.has_value());
    EXPECT_FALSE(page.ssl_issuer_name.has_value());
    for (const auto& w : page.warnings) EXPECT_EQ(w.message.find("SSL certificate"), std::string::npos) << w.message;
  }
}

// One page and one loopback link are analysed with the guard on and off, to show that a single
// setting governs both probes.
TEST(PageProbes, NetworkGuardDecidesWhatBothProbesMayReach) {
  struct Case {
    const char* name;
    bool guarded;
    // Compared as whole lists, so an extra lookup of either kind fails the row.
    std::vector<std::string> guarded_lookups, unguarded_lookups;
    int hits;
    bool refused_by_guard;
  };
  LocalSite site;
  const std::string port = std::to_string(site.srv.port());
  const std::string loopback_link = site.srv.url("/ok");
  const std::string body = "<title>Guard</title><a href='" + loopback_link + "'>here</a>";
  const Case cases[] = {
      {"guarded: loopback refused, TLS host through the guarded lookup", true, {"site.test:" + port}, {}, 0, true},
      {"unguarded: loopback probed, TLS host through the plain lookup", false, {}, {"site.test:" + port}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The site is shared by the rows, so each row measures its own requests as a difference: 0
    // with the guard on, 1 with it off.
    const int hits_before = site.hits_of("HEAD /ok");
    RecordingLookups lookups;
    auto settings = testing::settings_with_profile(0);
    settings->network_guard = c.guarded;
    settings->probe_lookups = lookups.make(/*allow_loopback=*/false);  // the guard's own address test
    PageAnalysis page = testing::make_page("https://site.test:" + port + "/page", "https://site.test", settings);
    ASSERT_TRUE(analyze_page(page, body, {{"content-type", "text/html"}}).has_value());

    const auto issues = external_link_issues(page);
    if (c.refused_by_guard) {
      ASSERT_EQ(issues.size(), 1u);
      EXPECT_EQ(issues[0].message,
                "Failed to access external link: " + loopback_link +
                    ". Error: '127.0.0.1' points at a private or internal address, which the hosted connector does "
                    "not crawl");
    } else {
      EXPECT_THAT(issues, IsEmpty());
    }
    EXPECT_EQ(site.hits_of("HEAD /ok") - hits_before, c.hits);
    EXPECT_EQ(lookups.asked_of("guarded"), c.guarded_lookups);
    EXPECT_EQ(lookups.asked_of("unguarded"), c.unguarded_lookups);
    EXPECT_FALSE(page.ssl_expiration_date.has_value());
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::page
