// Whole crawls of small generated sites on 127.0.0.x: what is stored, what is refused,
// the page limit, the requests in flight and the delay between requests, all counted at
// the servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "loop_helpers.hpp"
#include "seo_analyzer/crawler/factory.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

using namespace std::chrono_literals;
using testing::CrawlRun;
using testing::Reply;
using testing::SiteServer;

std::string page_path(int i) { return "/p/" + std::to_string(i); }

// Pages /p/0 .. /p/N-1 in a tree (i links to 2i+1 and 2i+2, and back to /p/0). /p/0 also
// links to a redirect, a missing page, a page refused by robots.txt and an external page;
// /p/3 links to /dup, whose body is byte for byte that of /p/5. /orphan is linked from
// nowhere.
struct TestSite {
  explicit TestSite(int pages, std::string robots = "User-agent: *\nDisallow: /private/\n",
                    std::chrono::milliseconds handler_delay = 10ms)
      : site(handler_delay), external(0ms), pages(pages) {
    external.start("127.0.0.2");
    external.set("/ext/page", Reply{200, "<html><body>elsewhere</body></html>"});
    site.start("127.0.0.1");
    site.set("/robots.txt", Reply{200, std::move(robots), "text/plain"});
    for (int i = 0; i < pages; ++i) {
      Reply page = site_reply(i);
      std::vector<std::string> extra;
      if (i == 0) extra = {"/redirect", "/missing", "/private/secret", external.url("/ext/page")};
      if (i == 3) extra = {"/dup"};
      if (!extra.empty()) page = site_reply(i, extra);
      site.set(page_path(i), page);
    }
    site.set("/dup", site_reply(5));
    Reply moved{301, "<html><body>moved</body></html>"};
    moved.location = "/p/7";
    site.set("/redirect", moved);
    site.set("/missing", Reply{404, "<html><body>not here</body></html>"});
    site.set("/orphan", Reply{200, testing::html_page("Orphan", {})});
  }

  Reply site_reply(int i, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> hrefs{"/p/0"};
    for (int child : {2 * i + 1, 2 * i + 2})
      if (child < pages) hrefs.push_back(page_path(child));
    hrefs.insert(hrefs.end(), extra.begin(), extra.end());
    return Reply{200, testing::html_page("Page " + std::to_string(i), hrefs)};
  }

  CrawlConfig config(std::uint64_t concurrency) const {
    CrawlConfig c = new_crawl_config(site.url("/p/0"));
    c.concurrent_requests = concurrency;
    c.rate_limit_ms = 0;
    c.segments = {{"deep", "/p/1\\d"}, {"pages", "/p/"}};
    return c;
  }

  SiteServer site;
  SiteServer external;
  int pages;
};

std::map<std::string, storage::StoredPage> rows_by_url(const CrawlRun& run) {
  std::map<std::string, storage::StoredPage> out;
  for (auto& row : run.rows()) {
    EXPECT_EQ(out.count(row.url), 0u) << row.url << " stored twice";
    out[row.url] = row;
  }
  return out;
}

TEST(CrawlSite, EveryReachablePageStoredOnceWithinConcurrency) {
  for (std::uint64_t concurrency : {1u, 4u}) {
    SCOPED_TRACE(concurrency);
    TestSite t(30);
    CrawlRun run(t.config(concurrency));
    run.seed(t.site.url("/p/0"), t.site.host_port());
    LogCapture logs(LogLevel::info);
    run.run();

    const auto rows = rows_by_url(run);
    const std::string settings_text =
        R"({"concurrent_requests":)" + std::to_string(concurrency) + R"(,"disable_external_links":false})";
    std::size_t analysed = 0;
    for (int i = 0; i < t.pages; ++i) {
      const std::string url = t.site.url(page_path(i));
      if (i == 5) continue;  // /p/5 and /dup share their content: checked below
      ASSERT_EQ(rows.count(url), 1u) << url;
      const auto& row = rows.at(url);
      EXPECT_EQ(row.status_code, 200);
      EXPECT_EQ(row.crawl_config, settings_text);
      EXPECT_NE(row.html_content.find("Page " + std::to_string(i)), std::string::npos);
      EXPECT_NE(row.response_headers.find("\"content-type\""), std::string::npos);
      EXPECT_TRUE(row.outgoing_links.has_value());
      EXPECT_EQ(row.segment_name, std::optional<std::string>(i >= 10 && i < 20 ? "deep" : "pages"));
      const auto outputs = run.outputs(*row.id);
      ASSERT_FALSE(outputs.empty());
      EXPECT_EQ(outputs.front().analyzer_name, "complete_analysis");
      ++analysed;
    }
    EXPECT_EQ(rows.count(t.site.url("/p/5")) + rows.count(t.site.url("/dup")), 1u) << "duplicate content stored once";
    ++analysed;

    // The redirect and the missing page are analysed and stored with the probe's status.
    ASSERT_EQ(rows.count(t.site.url("/redirect")), 1u);
    EXPECT_EQ(rows.at(t.site.url("/redirect")).status_code, 301);
    EXPECT_EQ(rows.at(t.site.url("/redirect")).redirected_to, std::optional<std::string>(t.site.url("/p/7")));
    ASSERT_EQ(rows.count(t.site.url("/missing")), 1u);
    EXPECT_EQ(rows.at(t.site.url("/missing")).status_code, 404);
    analysed += 2;

    // Refused by robots.txt: recorded, never requested.
    ASSERT_EQ(rows.count(t.site.url("/private/secret")), 1u);
    const auto& blocked = rows.at(t.site.url("/private/secret"));
    EXPECT_EQ(blocked.status_code, 0);
    const auto blocked_outputs = run.outputs(*blocked.id);
    ASSERT_EQ(blocked_outputs.size(), 1u);
    EXPECT_NE(blocked_outputs[0].output_data.find("crawl.blocked_by_robots_txt"), std::string::npos);
    EXPECT_EQ(t.site.count("HEAD", "/private/secret") + t.site.count("GET", "/private/secret"), 0);

    // The external page: one HEAD check stored without content, never fetched.
    ASSERT_EQ(rows.count(t.external.url("/ext/page")), 1u);
    const auto& ext = rows.at(t.external.url("/ext/page"));
    EXPECT_EQ(ext.status_code, 200);
    EXPECT_EQ(ext.html_content, "");
    EXPECT_EQ(ext.response_headers, "{}");
    EXPECT_EQ(ext.outgoing_links, std::nullopt);
    EXPECT_TRUE(run.outputs(*ext.id).empty());
    EXPECT_GE(t.external.count("HEAD", "/ext/page"), 1);
    EXPECT_EQ(t.external.count("GET", "/ext/page"), 0);

    EXPECT_EQ(rows.size(), analysed + 2) << "no other rows";
    EXPECT_EQ(run.page_results(), analysed);
    EXPECT_EQ(t.site.count("GET", "/orphan") + t.site.count("HEAD", "/orphan"), 0);
    // Every analysed page costs one HEAD probe and one fetch.
    EXPECT_EQ(t.site.count("HEAD", "/p/1"), 1);
    EXPECT_EQ(t.site.count("GET", "/p/1"), 1);

    EXPECT_LE(t.site.max_in_flight(), static_cast<int>(concurrency));
    if (concurrency > 1) {
      EXPECT_GE(t.site.max_in_flight(), 2) << "the crawl never ran two pages at once";
    }
    EXPECT_EQ(run.state.active_tasks->load(), 0u);
    EXPECT_TRUE(run.state.url_queue->copy().empty());

    const auto lines = logs.entries_for(kKeyedLogTarget);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().message, "Starting stack processing");
    EXPECT_EQ(lines.back().message, "Stack processing complete. Total pages analyzed: " + std::to_string(analysed));
  }
}

TEST(CrawlSite, PageLimit) {
  struct Case {
    std::string_view name;
    std::uint64_t max_pages;
    std::uint64_t concurrency;
  };
  const Case cases[] = {{"zero", 0, 4}, {"start_page_only", 1, 4}, {"five", 5, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSite t(30);
    CrawlConfig config = t.config(c.concurrency);
    config.max_pages = c.max_pages;
    CrawlRun run(config);
    run.seed(t.site.url("/p/0"), t.site.host_port());
    LogCapture logs(LogLevel::info);
    run.run();

    EXPECT_EQ(run.page_results(), c.max_pages);
    std::size_t analysed_rows = 0;
    for (const auto& row : run.rows()) analysed_rows += row.status_code != 0 && row.outgoing_links.has_value();
    // A ceiling: no task starts once the kept pages and those in flight reach the limit.
    // (was: tasks still running at the limit stored up to concurrency - 1 pages more.)
    EXPECT_EQ(analysed_rows, c.max_pages);
    if (c.max_pages == 0) {
      EXPECT_EQ(t.site.requests().size(), 1u) << "only robots.txt, loaded before the loop";
    }
    EXPECT_TRUE(run.state.url_queue->copy().empty());
    EXPECT_EQ(run.state.active_tasks->load(), 0u);

    std::vector<std::string> keyed;
    for (const auto& e : logs.entries_for(kKeyedLogTarget)) keyed.push_back(e.message);
    const std::string limit = std::to_string(c.max_pages);
    EXPECT_NE(std::find(keyed.begin(), keyed.end(), "Page analysis limit: " + limit), keyed.end());
    EXPECT_EQ(std::count(keyed.begin(), keyed.end(), "Page limit reached (" + limit + " pages). Stopping crawl."), 1);
    EXPECT_EQ(keyed.back(), "Stack processing complete. Total pages analyzed: " + limit);
  }
}

// Our choice: a concurrency of 0 would never take a URL; it runs as 1.
TEST(CrawlSite, ZeroConcurrencyRunsOneAtATime) {
  TestSite t(6);
  CrawlRun run(t.config(0));
  run.seed(t.site.url("/p/0"), t.site.host_port());
  run.run();
  // /p/0-4, one of /p/5 and /dup, /redirect, its target /p/7 (404 here) and /missing.
  EXPECT_EQ(run.page_results(), 9u);
  EXPECT_EQ(t.site.max_in_flight(), 1);
  for (const auto& row : run.rows())
    EXPECT_EQ(row.crawl_config, R"({"concurrent_requests":0,"disable_external_links":false})");
}

TEST(CrawlSite, EmptyQueueFinishesAtOnce) {
  TestSite t(3);
  CrawlRun run(t.config(4));
  run.state.base_domain->set(t.site.host_port());
  LogCapture logs(LogLevel::info);
  run.run();
  std::vector<std::string> keyed;
  for (const auto& e : logs.entries_for(kKeyedLogTarget)) keyed.push_back(e.message);
  EXPECT_EQ(keyed, (std::vector<std::string>{"Starting stack processing",
                                             "No more URLs to process and no active tasks. Finishing...",
                                             "Stack processing complete. Total pages analyzed: 0"}));
  EXPECT_TRUE(t.site.requests().empty());
}

// The wait before each URL is the rate limit, or the robots.txt crawl delay when longer.
// Measured at the server as the gaps between the page tasks' HEAD probes.
TEST(CrawlSite, DelayBetweenRequests) {
  struct Case {
    std::string_view name;
    std::uint64_t rate_limit_ms;
    std::string robots;
    std::chrono::milliseconds expected_gap;
  };
  const Case cases[] = {
      {"rate_limit", 150, "User-agent: *\nDisallow: /private/\n", 150ms},
      {"robots_crawl_delay", 20, "User-agent: *\nCrawl-delay: 0.2\n", 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSite t(6, c.robots, 0ms);
    CrawlConfig config = t.config(4);
    config.rate_limit_ms = c.rate_limit_ms;
    CrawlRun run(config);
    run.seed(t.site.url("/p/0"), t.site.host_port());
    const auto started = testing::Clock::now();
    run.run();

    std::vector<testing::Clock::time_point> probes;
    for (const auto& r : t.site.requests())
      if (r.method == "HEAD") probes.push_back(r.at);
    std::sort(probes.begin(), probes.end());
    ASSERT_GE(probes.size(), 6u);
    // The loop waits before every URL, the first included, so the k-th probe cannot
    // arrive before k + 1 gaps have passed. Arrival times only ever add delay to the
    // sending times, so this bound holds on a loaded machine too.
    for (std::size_t i = 0; i < probes.size(); ++i) {
      EXPECT_GE(probes[i] - started, c.expected_gap * static_cast<int>(i + 1) - 1ms) << "probe " << i;
    }
  }
}

// A guarded crawl reaches the local site through a host name that the test's resolver
// maps to 127.0.0.1 (the only address its test lets through). A link to a private
// address literal is refused by the page task before any request.
TEST(CrawlSite, GuardedCrawl) {
  TestSite t(6);
  GuardedResolver resolver = new_guarded_resolver();
  resolver.lookup = std::make_shared<const LookupFn>(
      [](const std::string& host, std::uint16_t port) -> tl::expected<std::vector<SocketAddress>, std::string> {
        if (host == "site.test") return std::vector<SocketAddress>{{*platform::IpAddress::parse("127.0.0.1"), port}};
        return tl::unexpected(std::string("Name or service not known"));
      });
  resolver.forbidden = std::make_shared<const std::function<bool(const platform::IpAddress&)>>(
      [](const platform::IpAddress& ip) { return ip.to_string() != "127.0.0.1" && is_forbidden_ip(ip); });
  const std::string base = "site.test:" + std::to_string(t.site.port());
  const auto url = [&](const std::string& path) { return "http://" + base + path; };
  t.site.set("/p/2", Reply{200, testing::html_page("Page 2", {"/p/0", "/p/5", "http://10.0.0.1/inside"})});
  // /dup gets content of its own here: with the shared body, whichever of /p/5 and /dup
  // the loop fetched first would be the one stored.
  t.site.set("/dup", Reply{200, testing::html_page("Not a duplicate here", {"/p/0"})});

  CrawlConfig config = t.config(3);
  config.url = url("/p/0");
  config.network_guard = true;
  RobotsClientFactory robots = [resolver](const std::string& ua, bool) -> std::optional<platform::HttpClient> {
    platform::HttpClientConfig cfg;
    cfg.user_agent = ua;
    cfg.redirect = guarded_redirect_policy();
    return platform::HttpClient::build(apply_guarded_resolver(cfg, true, resolver)).value();
  };
  CrawlRun run(config, robots);
  run.seed(url("/p/0"), base);
  auto client = platform::HttpClient::build(
      apply_guarded_resolver(request_crawler_client_config(config), true, resolver));
  ASSERT_TRUE(client.has_value());
  CrawlLoopOptions options;
  options.guarded_resolver = resolver;
  LogCapture logs(LogLevel::info);
  run.run(std::move(*client), options);

  const auto rows = rows_by_url(run);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rows.count(url(page_path(i))), 1u) << i;
  EXPECT_EQ(rows.count(url("/dup")), 1u);
  EXPECT_EQ(rows.count("http://10.0.0.1/inside"), 0u);
  EXPECT_EQ(rows.count(url("/private/secret")), 1u);
  int refusals = 0;
  for (const auto& e : logs.entries_for(kKeyedLogTarget)) {
    if (e.message.find("10.0.0.1") == std::string::npos || e.message.find("Error analyzing page") == std::string::npos)
      continue;
    EXPECT_EQ(e.level, LogLevel::warn);
    ++refusals;
  }
  EXPECT_EQ(refusals, 1);
}

// A user agent that is no valid header value makes every per-URL client fail to build.
// Guarded, each URL is skipped with one warning; unguarded, the default client serves.
TEST(CrawlSite, ProbeClientBuildFailure) {
  for (bool guarded : {true, false}) {
    SCOPED_TRACE(guarded);
    TestSite t(3);
    CrawlConfig config = t.config(4);
    config.network_guard = guarded;
    config.ignore_robots = true;
    set_user_agent(config, "bad\x01" "agent");
    CrawlRun run(config);
    run.state.base_domain->set(t.site.host_port());
    run.state.url_queue->write([&](auto& q) {
      for (int i = 0; i < 3; ++i) q.push_back(t.site.url(page_path(i)));
    });
    CrawlConfig good = config;
    set_user_agent(good, "corvane-test");
    LogCapture logs(LogLevel::info);
    run.run(testing::test_crawler_client(good));

    int warnings = 0;
    for (const auto& e : logs.entries_for(kKeyedLogTarget))
      warnings += e.level == LogLevel::warn && e.message.find("Error analyzing page") != std::string::npos;
    if (guarded) {
      EXPECT_EQ(warnings, 3);
      EXPECT_TRUE(t.site.requests().empty());
      EXPECT_EQ(run.page_results(), 0u);
      EXPECT_EQ(run.state.visited->copy().size(), 3u);
    } else {
      EXPECT_EQ(warnings, 0);
      const auto rows = rows_by_url(run);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(rows.count(t.site.url(page_path(i))), 1u) << i;
    }
    EXPECT_EQ(run.state.active_tasks->load(), 0u);
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::crawler
