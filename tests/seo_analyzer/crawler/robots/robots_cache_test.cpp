// The per-crawl robots.txt cache against a local server. Several origins are reached
// on one server through test host names that the client's resolver hook maps to
// 127.0.0.1; the server answers by Host header.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "seo_analyzer/crawler/robots.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "support/http_test_server.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

using namespace std::chrono_literals;
using platform::IpAddress;

// Counts requests per host, so a test can tell how often each origin was asked. Fill `answers` and
// `delay` before srv.start(): the handler reads them on server threads, and the mutex covers
// `hits` only.
struct RobotsServer {
  // robots.txt body or status per host name (without port).
  std::map<std::string, std::pair<int, std::string>> answers;
  std::mutex mutex;
  std::map<std::string, int> hits;
  std::chrono::milliseconds delay{0};
  // Declared last so that it is destroyed first, while the maps and the mutex its handlers use
  // still exist.
  test::HttpTestServer srv;

  RobotsServer() {
    srv.server().Get("/robots.txt", [this](const httplib::Request& req, httplib::Response& res) {
      std::string host = req.get_header_value("Host");
      // "site.test:8080" becomes "site.test", the form of the keys in `answers`; with no colon,
      // find gives npos and the whole text stays.
      host = host.substr(0, host.find(':'));
      {
        // The lock ends before the sleep, so overlapping requests are counted as they arrive and
        // do not wait out each other's delay.
        std::lock_guard lock(mutex);
        ++hits[host];
      }
      if (delay > 0ms) std::this_thread::sleep_for(delay);
      const auto it = answers.find(host);
      // A host without an entry, such as "missing.test", is a 404. The cast lets a void handler
      // assign and return in one statement.
      if (it == answers.end()) return void(res.status = 404);
      // For a 302 the second half of the pair is the Location value, not a body.
      if (it->second.first == 302) {
        res.status = 302;
        res.set_header("Location", it->second.second);
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "text/plain");
    });
    srv.server().Get("/moved-robots.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("user-agent: *\ndisallow: /moved\n", "text/plain");
    });
  }
  // operator[] adds a zero for a host that was not asked, so 0 comes back without a lookup check.
  int hits_of(const std::string& host) {
    std::lock_guard lock(mutex);
    return hits[host];
  }
  std::string url(const std::string& host, const std::string& path = "/") { return srv.url_with_host(host, path); }
};

// The factory keeps the `built` pointer, so the flag must outlive the cache that holds the
// factory. It is set on a call, which shows whether a client was asked for at all.
RobotsClientFactory test_factory(bool* built = nullptr) {
  return [built](const std::string& ua, bool) -> std::optional<platform::HttpClient> {
    if (built) *built = true;
    platform::HttpClientConfig cfg;
    cfg.user_agent = ua;
    cfg.timeout = 2s;
    cfg.redirect = platform::RedirectPolicy::limited(5);
    cfg.resolver = [](const std::string&, std::uint16_t) -> tl::expected<std::vector<IpAddress>, std::string> {
      return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
    };
    return platform::HttpClient::build(cfg).value();
  };
}

TEST(RobotsLocation, OriginKeysAndRobotsUrls) {
  struct Case {
    std::string_view name, url;
    std::optional<std::string> key, robots;
  };
  const Case cases[] = {
      {"http_default", "http://Example.com/a?b#c", "http://example.com:80", "http://example.com/robots.txt"},
      {"http_explicit_80", "http://example.com:80/x", "http://example.com:80", "http://example.com/robots.txt"},
      {"https", "https://example.com/x", "https://example.com:443", "https://example.com/robots.txt"},
      {"https_8443", "https://user:pw@example.com:8443/x", "https://example.com:8443", "https://example.com:8443/robots.txt"},
      {"ipv6", "http://[::1]:8080/", "http://[::1]:8080", "http://[::1]:8080/robots.txt"},
      {"ftp", "ftp://example.com/", std::nullopt, std::nullopt},
      {"mailto", "mailto:a@example.com", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parse result is dereferenced unchecked, so each row needs a URL that parses; the ftp and
    // mailto ones do and still have no location.
    const auto loc = robots_location(*platform::Url::parse(c.url));
    EXPECT_EQ(loc ? std::optional(loc->origin_key) : std::nullopt, c.key);
    EXPECT_EQ(loc ? std::optional(loc->robots_url) : std::nullopt, c.robots);
  }
}

// Eight threads ask about one origin, four for a public path and four for a private one; all must
// be judged by the rules of a single request.
TEST(RobotsCache, FetchedOncePerOriginUnderConcurrency) {
  RobotsServer s;
  s.answers["site.test"] = {200, "user-agent: *\ndisallow: /private\n"};
  // Keeps the first request under way while the other threads arrive; without it the entry could
  // be stored before they ask, and the overlap would go untested.
  s.delay = 150ms;
  s.srv.start();
  RobotsCache cache("ExampleBot/1.0", false, test_factory());
  std::atomic<int> allowed{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const bool ok = cache.robots_allows(s.url("site.test", i % 2 ? "/private/x" : "/public"));
      ++(ok ? allowed : refused);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.hits_of("site.test"), 1);
  EXPECT_EQ(allowed.load(), 4);
  EXPECT_EQ(refused.load(), 4);
  // Another origin of the same host (http without port and with the default port are
  // one origin; another port is another).
  EXPECT_TRUE(cache.cached_robots_rules(s.url("site.test", "/x")));
  EXPECT_FALSE(cache.cached_robots_rules(s.url("other.test", "/x")));
}

TEST(RobotsCache, FailedAndMissingFilesAllowEverythingAndAreAskedOnce) {
  RobotsServer s;
  s.answers["gone.test"] = {410, ""};
  // The bodies of the 500 and the 503 forbid everything, so an allowed answer shows that the body
  // of a failed request is not used as rules.
  s.answers["broken.test"] = {500, "user-agent: *\ndisallow: /\n"};
  s.answers["unavailable.test"] = {503, "user-agent: *\ndisallow: /\n"};
  s.answers["moved.test"] = {302, "/moved-robots.txt"};
  s.srv.start();
  RobotsCache cache("ExampleBot/1.0", false, test_factory());
  LogCapture logs(LogLevel::info);
  for (const std::string host : {"missing.test", "gone.test", "broken.test", "unavailable.test"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(cache.robots_allows(s.url(host, "/anything")));
    EXPECT_TRUE(cache.robots_allows(s.url(host, "/else")));
    // Two questions, one request: the outcome is stored even for a failure, as an entry whose rule
    // list is empty.
    EXPECT_EQ(s.hits_of(host), 1);
    const auto rules = cache.cached_robots_rules(s.url(host, "/"));
    ASSERT_TRUE(rules);
    EXPECT_TRUE((*rules)->rules.empty());
  }
  EXPECT_FALSE(cache.robots_allows(s.url("moved.test", "/moved/x")));  // redirect followed
  std::vector<std::string> lines;
  for (const auto& e : logs.entries_for(kKeyedLogTarget)) lines.push_back(e.message);
  const auto robots = [&](const std::string& host) { return s.url(host, "/robots.txt"); };
  // The lines come in the order of the questions above. A 404 or 410 is reported as having no
  // file, a 500 or 503 as a failed fetch, yet both allow everything.
  const std::vector<std::string> want = {
      "No robots.txt at " + robots("missing.test") + " (HTTP 404); all URLs are allowed",
      "No robots.txt at " + robots("gone.test") + " (HTTP 410); all URLs are allowed",
      "Could not fetch robots.txt from " + robots("broken.test") +
          " (HTTP 500 Internal Server Error); crawling as if all URLs are allowed",
      "Could not fetch robots.txt from " + robots("unavailable.test") +
          " (HTTP 503 Service Unavailable); crawling as if all URLs are allowed",
      "Loaded robots.txt from " + robots("moved.test"),
  };
  EXPECT_EQ(lines, want);

  // Unreachable: a port nobody listens on.
  int closed_port = 0;
  {
    // A server started and then destroyed yields a port number that was in use a moment ago and is
    // now closed.
    test::HttpTestServer gone;
    gone.start();
    closed_port = gone.port();
  }
  EXPECT_TRUE(cache.robots_allows("http://down.test:" + std::to_string(closed_port) + "/x"));
  // Other schemes and texts that are no URL: allowed, nothing stored.
  EXPECT_TRUE(cache.robots_allows("ftp://site.test/x"));
  EXPECT_TRUE(cache.robots_allows("mailto:a@site.test"));
  EXPECT_TRUE(cache.robots_allows("not a url"));
  EXPECT_FALSE(cache.cached_robots_rules("ftp://site.test/x"));
}

TEST(RobotsCache, SizeCapCutsTheFile) {
  RobotsServer s;
  std::string body = "user-agent: *\n";
  const std::string tail = "disallow: /abcdef\n";
  // Places the cut: the first line has 14 bytes, "disallow: /ab" 13 and the line break 1, so the
  // filler is the cap minus 28. The body then stands 13 bytes below the cap, which leaves room for
  // just "disallow: /ab" of the next line.
  body += std::string(kMaxRobotsBytes - body.size() - std::string("disallow: /ab").size() - 1, '#') + "\n";
  body += tail;                   // cut after "disallow: /ab"
  body += "disallow: /late\n";    // beyond the cap
  // The subtraction is unsigned, so the body must be shorter than 600,000 bytes at this point;
  // raising kMaxRobotsBytes near that number means raising it too.
  body += std::string(600'000 - body.size(), '#');
  s.answers["big.test"] = {200, body};
  s.srv.start();
  RobotsCache cache("ExampleBot/1.0", false, test_factory());
  // "/abx" is refused only by the shortened rule "/ab"; the full "/abcdef" would not match it.
  EXPECT_FALSE(cache.robots_allows(s.url("big.test", "/abx")));
  EXPECT_TRUE(cache.robots_allows(s.url("big.test", "/late")));
}

// The delay in use is the larger of the base delay and the robots value capped at 60 s: 120 s
// gives 60 s, 0.5 s beats a base of 50 ms, and 0 s leaves the 50 ms.
TEST(RobotsCache, CrawlDelayIsCappedWhenUsed) {
  RobotsServer s;
  s.answers["slow.test"] = {200, "user-agent: *\ncrawl-delay: 120\n"};
  s.answers["half.test"] = {200, "user-agent: *\ncrawl-delay: 0.5\n"};
  s.answers["zero.test"] = {200, "user-agent: *\ncrawl-delay: 0\n"};
  s.srv.start();
  RobotsCache cache("ExampleBot/1.0", false, test_factory());
  LogCapture logs(LogLevel::info);
  // Not loaded yet: the base delay.
  EXPECT_EQ(cache.effective_crawl_delay(s.url("slow.test"), 50ms), 50ms);
  // The loading order here is also the order of the log lines expected below.
  for (const std::string host : {"slow.test", "half.test", "zero.test"}) cache.ensure_robots_loaded(s.url(host));
  EXPECT_EQ((*cache.cached_robots_rules(s.url("slow.test")))->crawl_delay, 120s);  // stored as written
  EXPECT_EQ(cache.effective_crawl_delay(s.url("slow.test", "/x"), 50ms), 60s);
  // The cap limits the robots value only; a base delay of 90 s stays.
  EXPECT_EQ(cache.effective_crawl_delay(s.url("slow.test", "/x"), 90s), 90s);
  EXPECT_EQ(cache.effective_crawl_delay(s.url("half.test"), 50ms), 500ms);
  EXPECT_EQ(cache.effective_crawl_delay(s.url("zero.test"), 50ms), 50ms);
  std::vector<std::string> delay_lines;
  for (const auto& e : logs.entries_for(kKeyedLogTarget))
    if (e.message.find("Crawl-delay") != std::string::npos) delay_lines.push_back(e.message);
  const std::vector<std::string> want = {
      "robots.txt at " + s.url("slow.test", "/robots.txt") + " sets Crawl-delay: 120s; capping the delay at 60s",
      "robots.txt at " + s.url("half.test", "/robots.txt") +
          " sets Crawl-delay: 0.5s; using it as the minimum delay for this host",
      "robots.txt at " + s.url("zero.test", "/robots.txt") +
          " sets Crawl-delay: 0s; using it as the minimum delay for this host",
  };
  EXPECT_EQ(delay_lines, want);
}

// The file forbids everything and asks for 5 s, so "allowed" and 50 ms can only come from not
// using it. Even the client factory must stay uncalled.
TEST(RobotsCache, IgnoredRobotsFetchNothing) {
  RobotsServer s;
  s.answers["site.test"] = {200, "user-agent: *\ndisallow: /\ncrawl-delay: 5\n"};
  s.srv.start();
  bool built = false;
  RobotsCache cache("ExampleBot/1.0", false, test_factory(&built));
  EXPECT_TRUE(cache.set_respected(false));
  cache.ensure_robots_loaded(s.url("site.test"));
  EXPECT_TRUE(cache.robots_allows(s.url("site.test", "/x")));
  EXPECT_EQ(cache.effective_crawl_delay(s.url("site.test"), 50ms), 50ms);
  EXPECT_EQ(s.hits_of("site.test"), 0);
  EXPECT_FALSE(built);
}

TEST(RobotsCache, GuardedCacheRefusesPrivateOriginsWithoutARequest) {
  RobotsServer s;
  // If a request went out, this rule would turn the answers below to false.
  s.answers["127.0.0.1"] = {200, "user-agent: *\ndisallow: /\n"};
  s.srv.start();
  RobotsCache cache("ExampleBot/1.0", true);  // the real guarded robots client
  EXPECT_TRUE(cache.robots_allows(s.srv.url("/x")));
  EXPECT_TRUE(cache.robots_allows("http://[::1]:" + std::to_string(s.srv.port()) + "/x"));
  EXPECT_EQ(s.hits_of("127.0.0.1"), 0);
  ASSERT_TRUE(cache.cached_robots_rules(s.srv.url("/x")));

  // No client at all (guarded build failed): treated as having no robots.txt.
  RobotsCache no_client("Bad\nAgent", true);
  EXPECT_FALSE(no_client.robots_client());
  EXPECT_TRUE(no_client.robots_allows("http://example.test/x"));
}

TEST(RobotsCache, RecordBlockedStoresAPageWithTheIssue) {
  // The process id keeps test runs side by side from sharing one file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("robots_blocked_" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  storage::DatabaseSlot db;
  storage::SessionSlot session;
  // Nothing open: only logged.
  record_robots_blocked("https://site.test/private", db, session, "{}", std::nullopt);

  auto opened = storage::open_crawl_database(path);
  ASSERT_TRUE(opened) << opened.error().display();
  const std::string id = storage::new_session_id();
  // The version given to the session row is the one expected on the stored page, though
  // record_robots_blocked is not passed it.
  ASSERT_TRUE(storage::insert_crawl_session(*opened, storage::new_crawl_session_row(id, "https://site.test/", "26.11.18", "{}")));
  db.value = *opened;
  session.value = id;
  record_robots_blocked("https://site.test/private", db, session, "{\"max_pages\":null}", std::string("blog"));
  auto pages = storage::load_session_pages(*opened, id);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 1u);
  const auto& page = pages->front();
  EXPECT_EQ(page.url, "https://site.test/private");
  // The page was not requested, so its status is 0 and not an HTTP code.
  EXPECT_EQ(page.status_code, 0);
  EXPECT_EQ(page.crawl_config, "{\"max_pages\":null}");
  EXPECT_EQ(page.app_version, "26.11.18");
  EXPECT_EQ(page.segment_name, "blog");
  auto outputs = storage::load_analyzer_outputs(*opened, *page.id);
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_EQ(outputs->front().analyzer_name, "warnings");
  EXPECT_NE(outputs->front().output_data.find("crawl.blocked_by_robots_txt"), std::string::npos);
  // The slot holds a second handle to the same database; both must go before the file is removed,
  // since some systems refuse to delete an open file.
  db.value.reset();
  opened = storage::open_crawl_database(":memory:");  // lets go of the file
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace corvane::seo_analyzer::crawler
