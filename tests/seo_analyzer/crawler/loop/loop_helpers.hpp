#pragma once
// Local sites for the crawl loop tests: a cpp-httplib server on 127.0.0.x that serves a
// fixed map of pages and counts every request (method, path, arrival time, requests in
// flight at once), and a crawl set-up over a temporary crawl database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "seo_analyzer/crawl_config.hpp"
#include "seo_analyzer/crawler/crawler_state/state.hpp"
#include "seo_analyzer/crawler/crawler_state/url_processing.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace corvane::seo_analyzer::crawler::testing {

using Clock = std::chrono::steady_clock;

struct Reply {
  Reply() = default;
  Reply(int status, std::string body, std::string type = "text/html; charset=utf-8")
      : status(status), body(std::move(body)), type(std::move(type)) {}
  int status = 200;
  std::string body;
  std::string type = "text/html; charset=utf-8";
  std::optional<std::string> location;
  bool head_405 = false;  // HEAD answers 405, GET works
};

struct SeenRequest {
  std::string method;
  std::string path;
  Clock::time_point at;
};

// Unknown paths answer 404 with a short body.
class SiteServer {
 public:
  explicit SiteServer(std::chrono::milliseconds handler_delay = std::chrono::milliseconds(0));
  // Binds 127.0.0.x; falls back to 127.0.0.1 when that address cannot be bound.
  void start(const std::string& address = "127.0.0.1");

  void set(const std::string& path, Reply reply);
  std::string url(const std::string& path) const;  // "http://ADDRESS:PORT/path"
  std::string host_port() const;                    // "ADDRESS:PORT"
  int port() const { return http_.port(); }

  std::vector<SeenRequest> requests() const;
  int count(const std::string& method, const std::string& path) const;
  int max_in_flight() const { return max_in_flight_.load(); }

 private:
  test::HttpTestServer http_;
  std::string address_ = "127.0.0.1";
  std::chrono::milliseconds delay_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> pages_;
  std::vector<SeenRequest> seen_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

// An HTML page with a title, some text and one anchor per href.
std::string html_page(const std::string& title, const std::vector<std::string>& hrefs);

// One crawl over a fresh crawl database: state, session, base domain, runtime.
struct CrawlRun {
  explicit CrawlRun(const CrawlConfig& config, RobotsClientFactory robots = build_robots_client);

  // Sets the base domain, loads the start origin's robots.txt, pushes the start URL.
  void seed(const std::string& start_url, const std::string& base_domain);
  // The request-kind loop on `client` (the crawler client of the config by default).
  void run(std::optional<platform::HttpClient> client = std::nullopt, CrawlLoopOptions options = {});

  std::vector<storage::StoredPage> rows() const;
  std::vector<storage::AnalyzerOutputRow> outputs(std::int64_t page_id) const;
  std::size_t page_results() const;

  CrawlConfig config;
  test::TempDir dir;
  CrawlerState state;
  std::unique_ptr<platform::Runtime> runtime;
};

// The crawler client of a test crawl: the request crawler's settings for `config`.
platform::HttpClient test_crawler_client(const CrawlConfig& config);

// A port on 127.0.0.1 where nothing listens (bound, then closed).
int closed_port();

// One page task set-up: a site on 127.0.0.1 as base domain, robots ignored, and the
// inputs of a task for one URL.
struct TaskSetUp {
  explicit TaskSetUp(CrawlConfig config = new_crawl_config("http://127.0.0.1/")) {
    site.start("127.0.0.1");
    config.url = site.url("/");
    config.ignore_robots = true;
    run = std::make_unique<CrawlRun>(config);
    run->state.base_domain->set(site.host_port());
  }

  PageTaskInputs inputs(const std::string& url, PageFetch fetch = {}) {
    auto client = build_probe_client(*run->state.settings, {});
    EXPECT_TRUE(client.has_value());
    const auto& s = run->state;
    return PageTaskInputs{url,
                          std::move(*client),
                          fetch ? std::move(fetch) : request_page_fetch(test_crawler_client(run->config)),
                          s.settings,
                          s.base_domain,
                          s.content_hashes,
                          s.robots,
                          PageStoreContext{s.database, s.crawl_id, s.segment_rules, s.concurrent_requests, s.settings,
                                           s.pages_not_stored, s.tally},
                          false,
                          {},
                          run->runtime.get(),
                          nullptr};
  }

  std::vector<std::string> keyed_messages(const LogCapture& logs, LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& e : logs.entries_for(kKeyedLogTarget))
      if (e.level == level) out.push_back(e.message);
    return out;
  }

  SiteServer site;
  std::unique_ptr<CrawlRun> run;
};

}  // namespace corvane::seo_analyzer::crawler::testing
