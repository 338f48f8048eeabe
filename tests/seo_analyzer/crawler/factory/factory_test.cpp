// Crawler state, crawler factory and the clients of a crawl.
#include "seo_analyzer/crawler/factory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "seo_analyzer/log.hpp"
#include "support/http_test_server.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

using namespace std::chrono_literals;

// Checks how a crawl configuration becomes crawler state, a request or browser crawler, and HTTP
// clients. Most tests start from new_crawl_config(), change a few fields and inspect what the
// factory functions build; the last one sends real requests to a local server to see how redirects
// and the User-Agent header are handled. The network guard runs through all of them: it changes
// the client settings, and it decides whether a client that cannot be built is replaced or
// withheld. This constant is the log target under which the factory's own lines are looked up.
constexpr std::string_view kFactoryTarget = "corvane_lib::seo_analyzer::crawler::factory";

TEST(CrawlerState, Construction) {
  CrawlConfig cfg = new_crawl_config("https://site.test/");
  cfg.rate_limit_ms = 1500;
  auto st = new_crawler_state(cfg, new_analyzer_selection(2));
  // 1500 ms is one whole second plus 500,000,000 ns, so the part below a second must survive the
  // conversion.
  EXPECT_EQ(st.rate_limit, 1s + 500000000ns);
  EXPECT_FALSE(st.max_pages);
  EXPECT_EQ(st.concurrent_requests, 20u);
  EXPECT_FALSE(st.segment_rules);
  EXPECT_FALSE(get_crawl_id(st));
  EXPECT_EQ(st.active_tasks->load(), 0u);
  EXPECT_TRUE(st.robots->respected());
  EXPECT_EQ(st.robots->user_agent(), cfg.user_agent);
  EXPECT_FALSE(st.robots->guarded());
  EXPECT_EQ(st.settings->user_agent, cfg.user_agent);
  EXPECT_EQ(st.settings->analyzer_selection.profile, 2);
  // The id is filled in after construction through the pointer the state holds; get_crawl_id()
  // gives nothing before that and the new value afterwards.
  st.crawl_id->value = "1765000000-abcdef";
  EXPECT_EQ(get_crawl_id(st), "1765000000-abcdef");

  cfg.segments = {{"blog", "^/blog/"}, {"shop", "/shop"}};
  cfg.network_guard = true;
  auto with_rules = new_crawler_state(cfg, new_analyzer_selection(0));
  ASSERT_TRUE(with_rules.segment_rules);
  EXPECT_EQ(with_rules.segment_rules->size(), 2u);
  // Rules keep the order of the configuration, so index 1 is the second segment.
  EXPECT_EQ(with_rules.segment_rules->at(1).first, "shop");
  EXPECT_TRUE(with_rules.robots->guarded());
  EXPECT_TRUE(with_rules.settings->network_guard);
  // One pattern that does not compile drops the whole set: the two valid rules before it are lost
  // as well, and the state looks as if no segments were configured.
  cfg.segments.push_back({"broken", "(unclosed"});
  EXPECT_FALSE(new_crawler_state(cfg, new_analyzer_selection(0)).segment_rules);
}

std::vector<std::string> lines_for(const LogCapture& logs, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : logs.entries_for(target)) out.push_back(e.message);
  return out;
}

TEST(CrawlerFactory, KindsAndRobotsSwitch) {
  struct Case {
    std::string_view name;
    bool is_spa, guarded, ignore_robots;
  };
  const Case cases[] = {
      {"request", false, false, false},
      {"request_guarded_ignoring_robots", false, true, true},
      {"browser_guarded", true, true, false},
      {"browser_ignoring_robots", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrawlConfig cfg = new_crawl_config("https://site.test/");
    cfg.is_spa = c.is_spa;
    cfg.network_guard = c.guarded;
    cfg.ignore_robots = c.ignore_robots;
    // The capture has to be in place before create_crawler(), which logs while it builds.
    LogCapture logs(LogLevel::info);
    auto crawler = create_crawler(cfg, new_analyzer_selection(0));
    EXPECT_EQ(std::holds_alternative<BrowserCrawler>(crawler), c.is_spa);
    EXPECT_EQ(crawler_state(crawler).robots->respected(), !c.ignore_robots);
    const auto lines = lines_for(logs, kFactoryTarget);
    // Exactly two lines are expected under the factory's target even when robots.txt is ignored,
    // because that notice goes to kKeyedLogTarget and is counted separately below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], fmt::format("Creating crawler with is_spa={}, disable_external_links=false, "
                                    "use_anthropic_analyzer=false, use_deepseek_analyzer=false, "
                                    "use_openai_analyzer=false, use_gemini_analyzer=false, user_agent={}",
                                    c.is_spa, cfg.user_agent));
    EXPECT_EQ(lines[1], c.is_spa ? "Using BrowserCrawler" : "Using RequestCrawler");
    int ignored = 0;
    for (const auto& e : logs.entries_for(kKeyedLogTarget))
      ignored += e.message == "Ignoring robots.txt rules (--ignore-robots)" ? 1 : 0;
    EXPECT_EQ(ignored, c.ignore_robots ? 1 : 0);
    // get_if gives null for a browser crawler, so the client checks run only for the two request
    // cases.
    if (auto* rc = std::get_if<RequestCrawler>(&crawler)) {
      EXPECT_EQ(rc->guarded, c.guarded);
      EXPECT_TRUE(guarded_client(*rc));
    }
  }
}

TEST(CrawlerFactory, ClientSettings) {
  CrawlConfig cfg = new_crawl_config("https://site.test/");
  auto crawler_cfg = request_crawler_client_config(cfg);
  EXPECT_TRUE(crawler_cfg.redirect.follows_none());
  // Twice the concurrency: the default of 20 gives 40, and the 0 set below gives 0.
  EXPECT_EQ(crawler_cfg.max_idle_connections, 40u);
  EXPECT_EQ(crawler_cfg.idle_timeout, 30s);
  EXPECT_EQ(crawler_cfg.timeout, 30s);
  EXPECT_EQ(crawler_cfg.user_agent, cfg.user_agent);
  EXPECT_FALSE(crawler_cfg.no_proxy);
  EXPECT_FALSE(crawler_cfg.resolver);
  cfg.concurrent_requests = 0;
  EXPECT_EQ(request_crawler_client_config(cfg).max_idle_connections, 0u);
  cfg.network_guard = true;
  const auto guarded = request_crawler_client_config(cfg);
  // With the guard on, the client resolves names and checks addresses itself. A proxy would make
  // the connection in its place, so the address check would no longer see the real target.
  EXPECT_TRUE(guarded.no_proxy);
  EXPECT_TRUE(guarded.resolver);
  EXPECT_TRUE(guarded.address_allowed);
}

TEST(CrawlerFactory, ClientsAgainstALocalServer) {
  test::HttpTestServer srv;
  std::vector<std::string> agents;
  std::mutex mutex;
  // /hop/n answers with n redirects in a row and then a 200: /hop/2 leads to /hop/1, then /hop/0.
  // The number in the path thus sets how many redirects a client must follow.
  srv.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      // Handlers run on the server's threads, so the shared list is locked while it grows.
      std::lock_guard lock(mutex);
      agents.push_back(req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "<none>");
    }
    const int n = std::stoi(req.matches[1]);
    if (n == 0) return res.set_content("end", "text/html");
    res.status = 302;
    res.set_header("Location", "/hop/" + std::to_string(n - 1));
  });
  srv.start();

  CrawlConfig cfg = new_crawl_config(srv.url("/"));
  auto crawler = new_request_crawler(cfg, new_analyzer_selection(0));
  auto client = guarded_client(crawler);
  ASSERT_TRUE(client);
  auto r = client->get(srv.url("/hop/1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 302);  // the crawler client hands 3xx answers back unchanged
  EXPECT_EQ(agents.back(), cfg.user_agent);

  // Unlike the crawler's client, this one follows redirects, and the two requests below find its
  // limit: ten hops end in a 200, the eleventh is an error.
  auto [settings, preview] = build_http_client(std::make_shared<const CrawlConfig>(cfg));
  ASSERT_TRUE(preview);
  EXPECT_EQ(settings->url, cfg.url);
  auto ten = preview->get(srv.url("/hop/10"));
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->status(), 200);
  auto eleven = preview->get(srv.url("/hop/11"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, platform::HttpErrorKind::too_many_redirects);

  // A user agent with a line feed cannot be sent: unguarded crawls fall back to the
  // default client (no User-Agent, redirects followed); guarded ones get no client.
  CrawlConfig bad = cfg;
  bad.user_agent = "Bot\nInjected: 1";
  auto fallback = new_request_crawler(bad, new_analyzer_selection(0));
  ASSERT_TRUE(fallback.client);
  // Reaching the 200 takes two redirects, which shows that this is not the crawler's usual client;
  // that one would have returned the first 302.
  auto followed = fallback.client->get(srv.url("/hop/2"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(agents.back(), "<none>");
  bad.network_guard = true;
  auto none = new_request_crawler(bad, new_analyzer_selection(0));
  EXPECT_FALSE(none.client);
  // The missing client comes back as an error text, so a guarded crawl stops here instead of going
  // on with a client that lacks the address check.
  auto refused = guarded_client(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The network guard could not be set up");
  // Only the client half of the pair is tested: with the guard on, the preview client has no
  // fallback either.
  EXPECT_FALSE(build_http_client(std::make_shared<const CrawlConfig>(bad)).second);
}

}  // namespace
}  // namespace corvane::seo_analyzer::crawler
