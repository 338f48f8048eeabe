// External link prober against a local server.
#include "seo_analyzer/analyzers/external_links.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/html.hpp"
#include "support/http_test_server.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using namespace std::chrono_literals;

TEST(ExternalLinks, WhichTargetsAreExternal) {
  ExternalLinkAnalyzer a;
  a.base_url = "https://www.example.com/dir/page";
  struct Case {
    std::string_view name, href;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"same_host", "/other", std::nullopt},
      {"www_dropped", "http://example.com:8080/x", std::nullopt},
      {"relative_same", "sub/page", std::nullopt},
      {"other_host", "https://other.org/a", "https://other.org/a"},
      {"subdomain_is_external", "https://blog.example.com/", "https://blog.example.com/"},
      {"escaped_markup", "\\\"https://other.org/q\\\"", "https://other.org/q"},
      {"mailto", "mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a.extract_external_link(c.href), c.target);
  }
  // Without a base URL there is nothing to resolve against, so even a relative link is returned as
  // it stands.
  ExternalLinkAnalyzer no_base;
  EXPECT_EQ(no_base.extract_external_link("/x"), "/x");
}

// The handlers run on server threads, hence the mutex around the hit counts. srv is the last
// member and so is destroyed first, while the map and mutex its handlers use still exist.
struct ProbeServer {
  ProbeServer() {
    // /status/HEAD/GET: answers HEAD and GET with the given statuses.
    srv.server().Get(R"(/status/(\d+)/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      // The library serves HEAD through Get handlers as well, so one route can answer both:
      // /status/405/200 gives 405 to HEAD and 200 to GET.
      res.status = std::stoi(req.matches[req.method == "HEAD" ? 1 : 2]);
      res.set_content("body", "text/plain");
    });
    srv.server().Get("/slow-head", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      // Delays HEAD alone, well past the 1200 ms time-out used below, so that a following GET can
      // still succeed at once.
      if (req.method == "HEAD") std::this_thread::sleep_for(2500ms);
      res.set_content("ok", "text/plain");
    });
    srv.server().Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      const int n = std::stoi(req.matches[1]);
      // /hop/n takes n redirects to reach its end: /hop/2 leads to /hop/1, then /hop/0, which
      // answers with a body.
      if (n == 0) return res.set_content("end", "text/plain");
      res.status = 302;
      res.set_header("Location", "/hop/" + std::to_string(n - 1));
    });
    srv.start();
  }
  void count(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    ++hits[req.method + " " + req.path];
  }
  // Indexing the map yields 0 for a request that did not arrive.
  int hits_of(const std::string& key) {
    std::lock_guard lock(mutex);
    return hits[key];
  }
  std::mutex mutex;
  std::map<std::string, int> hits;
  test::HttpTestServer srv;
};

// A 405 or a timed-out HEAD is retried with GET, and the link passes if that works. 404 and 500
// are reported straight from HEAD. Ten redirects are accepted and eleven are not, which is why
// /hop/10 is missing from the expected issues and /hop/11 is there.
TEST(ExternalLinks, HeadThenGetFallback) {
  ProbeServer p;
  const auto u = [&](const std::string& path) { return p.srv.url(path); };
  int closed_port = 0;
  {
    test::HttpTestServer gone;
    gone.start();
    closed_port = gone.port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  ExternalProbeOptions opt;
  opt.timeout = 1200ms;  // wide enough for a loaded machine; the slow HEAD takes twice as long
  const std::vector<std::string> targets = {
      u("/status/200/200"), u("/status/405/200"), u("/status/404/200"), u("/status/500/200"), u("/status/403/404"),
      u("/slow-head"),      refused,              u("/hop/11"),         "mailto:a@b.c",      u("/hop/10")};
  const auto issues = check_external_links("ProbeBot/1.0", targets, opt);
  std::vector<std::pair<std::string, std::string>> got;
  // The first parameter of both issue kinds is the link itself, so this pair identifies the
  // outcome for one target.
  for (const auto& i : issues) got.emplace_back(i.key, i.params.front().second);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"external_link.error_status", u("/status/404/200")},
      {"external_link.error_status", u("/status/500/200")},
      {"external_link.error_status", u("/status/403/404")},
      {"external_link.access_failed", refused},
      {"external_link.access_failed", u("/hop/11")},
      {"external_link.access_failed", "mailto:a@b.c"},
  };
  // Also checks the order: issues follow the order of the targets, whichever probe finishes first.
  EXPECT_EQ(got, want);
  for (const auto& i : issues)
    if (i.key == "external_link.access_failed") {
      ASSERT_EQ(i.params.size(), 2u);
      EXPECT_EQ(i.params[1].first, "error");
      EXPECT_FALSE(i.params[1].second.empty());
    }
  EXPECT_EQ(p.hits_of("GET /status/405/200"), 1);
  EXPECT_EQ(p.hits_of("GET /status/404/200"), 0);  // reported from HEAD alone
  EXPECT_EQ(p.hits_of("GET /status/500/200"), 0);
  EXPECT_EQ(p.hits_of("GET /status/200/200"), 0);
  EXPECT_EQ(p.hits_of("GET /slow-head"), 1);  // the HEAD time-out falls back to GET
  EXPECT_EQ(p.hits_of("GET /hop/11"), 0);     // too many redirects: no GET
}

// Links without href and links to the page's own host take no place among the ten. The loop adds
// twelve external links with n running from 0 to 10 and then 0 again, so there are more than ten
// distinct targets.
TEST(ExternalLinks, AnalyzeProbesTheFirstTenExternalTargets) {
  ProbeServer p;
  ExternalLinkAnalyzer a;
  a.user_agent = "ProbeBot/1.0";
  std::string html = "<a href=/internal>x</a><a href='https://site.test/also-internal'>y</a><a>no href</a>";
  for (int i = 0; i < 12; ++i) html += "<a href='" + p.srv.url("/status/404/404?n=" + std::to_string(i % 11)) + "'>e</a>";
  const auto doc = platform::HtmlDocument::parse(html);
  const auto issues = a.analyze(doc, *platform::Url::parse("https://site.test/page"));
  // analyze takes the page URL as the base for deciding which links are external.
  EXPECT_EQ(a.base_url, "https://site.test/page");
  ASSERT_TRUE(issues);
  ASSERT_EQ(issues->size(), 10u);
  EXPECT_EQ((*issues)[0].key, "external_link.error_status");
  EXPECT_EQ((*issues)[0].message, "External link returned error status: " + p.srv.url("/status/404/404?n=0"));
  // The recorded path leaves out the query, so the requests for different n add up under one key.
  EXPECT_EQ(p.hits_of("HEAD /status/404/404"), 10);

  ExternalLinkAnalyzer internal_only;
  EXPECT_TRUE(internal_only.analyze_hrefs({"/a", "http://www.site.test:81/b"}, "https://site.test/").empty());
}

TEST(ExternalLinks, GuardedCrawlRefusesInternalTargets) {
  ProbeServer p;
  ExternalProbeOptions opt;
  opt.guarded = true;
  // The test server sits on loopback, which a guarded crawl refuses. The refusal shows up as an
  // access failure with its reason, and the hit count below proves that no HEAD request was sent.
  const auto issues = check_external_links("ProbeBot/1.0", {p.srv.url("/status/200/200")}, opt);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].key, "external_link.access_failed");
  EXPECT_EQ(issues[0].params[1].second,
            "'127.0.0.1' points at a private or internal address, which the hosted connector does not crawl");
  EXPECT_EQ(p.hits_of("HEAD /status/200/200"), 0);
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
