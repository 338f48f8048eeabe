// The callback HTTP client against a local server: outcomes by case, and many slow
// requests in flight at once on its one driver thread.
#include "platform/async_http_client.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_test_server.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Outcome = tl::expected<HttpResponse, HttpError>;

// Turns the callback into a blocking call. The callback holds its own reference to the promise, so
// the promise stays alive even if this function returns while set_value is still finishing on the
// other thread. The wait has no limit of its own: it relies on the client calling back exactly
// once for each request.
Outcome send_and_wait(const AsyncHttpClient& client, HttpRequest request) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  client.send(std::move(request), [promise](Outcome o) { promise->set_value(std::move(o)); });
  return future.get();
}

// The client is declared after the server, so it is destroyed first, while the server still
// exists. It is optional because it can only be built in SetUp.
class AsyncHttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    // Each /slow handler occupies a worker for 300 ms. With 64 workers the 40 requests of the test
    // below can all sleep at the same time instead of queueing in the server. The server takes
    // ownership of the pool.
    s.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Returns the agent, one header and the body joined by "|", so a single comparison shows that
    // all three reached the server.
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent") + "|" + req.get_header_value("X-Key") + "|" + req.body,
                      "text/plain");
    });
    s.Get("/busy", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content(R"({"error":"busy"})", "application/json");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(300ms);
      res.set_content("late", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(100'000, 'x'), "text/plain"); });
    ASSERT_TRUE(server_.start());
    HttpClientConfig config;
    config.user_agent = "test-agent/1";
    auto built = AsyncHttpClient::build(config);
    ASSERT_TRUE(built);
    client_.emplace(std::move(*built));
  }
  test::HttpTestServer server_;
  std::optional<AsyncHttpClient> client_;
};

TEST_F(AsyncHttpClientTest, OutcomesByCase) {
  struct Case {
    const char* name;
    HttpMethod method;
    const char* path;
    // Set only where a case needs its own limit; the 50 ms of the time-out case is well under the
    // 300 ms that /slow sleeps.
    std::optional<std::chrono::milliseconds> timeout;
    // With a cap of 10, the 100,000 bytes of /big come back as ten characters with body_truncated
    // set, and still count as a success.
    std::size_t cap;
    int status;  // 0: an error of `kind`
    HttpErrorKind kind;
    const char* body;
    bool truncated;
  };
  const Case kCases[] = {
      {"post with headers and body", HttpMethod::post, "/echo", std::nullopt, 1000, 200, {}, "test-agent/1|k1|payload", false},
      {"error status with its body", HttpMethod::get, "/busy", std::nullopt, 1000, 503, {}, R"({"error":"busy"})", false},
      {"time-out", HttpMethod::get, "/slow", 50ms, 1000, 0, HttpErrorKind::timeout, "", false},
      {"body cap", HttpMethod::get, "/big", std::nullopt, 10, 200, {}, "xxxxxxxxxx", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.url = server_.url(c.path);
    req.headers = {{"X-Key", "k1"}};
    req.body = "payload";
    req.timeout = c.timeout;
    req.max_body_bytes = c.cap;
    const Outcome out = send_and_wait(*client_, req);
    // An HTTP error status is not an error outcome: the 503 case takes the path below and has its
    // body checked. Only a case with status 0 expects no response at all.
    if (c.status == 0) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, c.kind) << out.error().display();
      continue;
    }
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->status(), c.status);
    EXPECT_EQ(out->body, c.body);
    EXPECT_EQ(out->body_truncated, c.truncated);
  }
  // A scheme the client does not fetch is reported through the callback like other failures, so
  // the same helper can wait for it.
  HttpRequest bad;
  bad.url = "file:///etc/passwd";
  const Outcome refused = send_and_wait(*client_, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::scheme);
}

TEST_F(AsyncHttpClientTest, ManySlowRequestsRunAtOnceWithoutACallerThreadEach) {
  constexpr int kRequests = 40;
  // The callbacks capture these locals by reference, so the test has to wait for the last one
  // before it returns.
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < kRequests; ++i) {
    HttpRequest req;
    req.url = server_.url("/slow");
    client_->send(req, [&](Outcome o) {
      EXPECT_TRUE(o && o->body == "late");
      // The increment is atomic and yields the new value, so exactly one callback sees 40 and the
      // promise is set once.
      if (++done == kRequests) all.set_value();
    });
  }
  // send() returned for all 40 before any answer (each takes 300 ms).
  EXPECT_LT(done.load(), kRequests);
  // The bound turns a lost callback into a test failure instead of a hang.
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  // A request may still be counted for a moment after its callback has run, so the count is
  // polled, for about 20 seconds at most, before it is checked.
  for (int i = 0; i < 4000 && client_->in_flight() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(client_->in_flight(), 0u);
}

}  // namespace
}  // namespace corvane::platform

namespace corvane::platform {
namespace {

// With a resolver hook and an address test, each request runs hop by hop exactly as the
// blocking client runs it: the same outcome, error text and chain for every case, whether
// the hook blocks or answers by callback from another thread.
TEST(AsyncHttpClientGuarded, HopsMatchTheBlockingClient) {
  test::HttpTestServer srv;
  auto& s = srv.server();
  // Echoes the Host header, which shows the name sent on the wire although each accepted name
  // resolves to 127.0.0.1.
  s.Get("/", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.get_header_value("Host"), "text/plain"); });
  s.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization"), "text/plain");
  });
  s.Get(R"(/to/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://" + std::string(req.matches[1]));
    res.set_content(std::string(200'000, 'r'), "text/plain");  // a redirect body is dropped unread
  });
  s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  s.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(50'000, 'b'), "text/plain"); });
  ASSERT_TRUE(srv.start());
  const std::string p = std::to_string(srv.port());
  // Atomic because the hook runs on the test's thread, in the asynchronous client and on the
  // detached threads below.
  std::atomic<int> lookups{0};
  HttpClientConfig cfg;
  cfg.user_agent = "guarded/1";
  // Stands in for DNS, with a different result for each way a lookup can end: an accepted address,
  // a refused one, an empty list and an error.
  cfg.resolver = [&](const std::string& host, std::uint16_t) -> tl::expected<std::vector<IpAddress>, std::string> {
    ++lookups;
    if (host == "site.test" || host == "other.test" || host == "xn--sit-dma.test")
      return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
    if (host == "inside.test") return std::vector<IpAddress>{*IpAddress::parse("127.0.0.2")};
    if (host == "empty.test") return std::vector<IpAddress>{};
    return tl::unexpected("'" + host + "' could not be resolved");
  };
  cfg.address_allowed = [](const IpAddress& ip) { return ip.to_string() != "127.0.0.2"; };
  // The chain limit is what ends the /loop case. Both refusals carry their own text, which the
  // comparison of display() below checks in each client.
  cfg.redirect = RedirectPolicy::custom([](int, const std::string& next, const std::vector<std::string>& chain) {
    if (chain.size() > 3) return RedirectDecision::fail("too many redirects");
    if (next.find("refused") != std::string::npos) return RedirectDecision::fail("the target is refused: " + next);
    return RedirectDecision::follow();
  });
  // Same policy, address test and hook as cfg, but with the blocking resolver cleared so that only
  // the callback form can answer.
  HttpClientConfig by_callback = cfg;
  by_callback.resolver = nullptr;
  by_callback.resolver_async = [hook = cfg.resolver](const std::string& host, std::uint16_t port,
                                                     std::function<void(ResolverAnswer)> done) {
    // The thread is detached, so it copies the hook, host, port and callback; the host reference
    // may not outlive this call. The answer therefore arrives from a thread the client does not
    // own.
    std::thread([hook, host, port, done] { done(hook(host, port)); }).detach();
  };
  auto blocking = HttpClient::build(cfg);
  auto async = AsyncHttpClient::build(cfg);
  auto async_by_callback = AsyncHttpClient::build(by_callback);
  ASSERT_TRUE(blocking && async && async_by_callback);

  // Credentials name a scheme, host and port. The international one uses the ASCII host, so the
  // URL written with a capital accented letter matches only after its host is lowercased and
  // converted.
  const OriginCredentials login{"http", "site.test", static_cast<std::uint16_t>(srv.port()), "user", "pw"};
  const OriginCredentials international{"http", "xn--sit-dma.test", static_cast<std::uint16_t>(srv.port()), "u", "p"};
  // The defaults let a row stop after the url. An empty body skips the check against a literal and
  // leaves only the comparison between clients.
  struct Case {
    std::string_view name;
    std::string url;
    std::size_t cap = kDefaultMaxBodyBytes;
    std::optional<OriginCredentials> credentials = std::nullopt;
    std::string body = {};  // when not empty, what the server answered
  };
  const Case cases[] = {
      {"a name looked up and pinned", "http://site.test:" + p + "/"},
      {"a name the hook refuses", "http://nowhere.test:" + p + "/"},
      {"an empty answer", "http://empty.test:" + p + "/"},
      {"an address the test refuses", "http://inside.test:" + p + "/"},
      {"a refused literal", "http://127.0.0.2:" + p + "/"},
      {"a redirect to another name", "http://site.test:" + p + "/to/other.test:" + p + "/"},
      {"a redirect to a refused name", "http://site.test:" + p + "/to/nowhere.test:" + p + "/"},
      {"a redirect to a refused address", "http://site.test:" + p + "/to/inside.test:" + p + "/"},
      {"a redirect the policy refuses", "http://site.test:" + p + "/to/refused.test:" + p + "/"},
      {"a redirect loop", "http://site.test:" + p + "/loop"},
      {"a redirect to another scheme", "http://site.test:" + p + "/to/x"},
      {"a body over the cap", "http://site.test:" + p + "/big", 1000},
      {"no host", "http://"},
      {"an international name, in ASCII on the wire", "http://sit\u00e9.test:" + p + "/", kDefaultMaxBodyBytes, {},
       "xn--sit-dma.test:" + p},
      {"the request's credentials", "http://site.test:" + p + "/auth", kDefaultMaxBodyBytes, login,
       "Basic dXNlcjpwdw=="},
      {"credentials of an international name", "http://SIT\u00c9.test:" + p + "/auth", kDefaultMaxBodyBytes,
       international, "Basic dTpw"},
      {"credentials of another origin", "http://other.test:" + p + "/auth", kDefaultMaxBodyBytes, login, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    request.max_body_bytes = c.cap;
    request.credentials = c.credentials;
    // The blocking client's outcome is the reference for both asynchronous clients, so most rows
    // need no expected values of their own.
    const Outcome want = blocking->send(request);
    if (!c.body.empty()) {
      ASSERT_TRUE(want) << want.error().display();
      EXPECT_EQ(want->body, c.body);
    }
    for (const AsyncHttpClient* client : {&*async, &*async_by_callback}) {
      SCOPED_TRACE(client == &*async ? "a hook that blocks" : "a hook by callback");
      const Outcome got = send_and_wait(*client, request);
      // Has to be an ASSERT: the lines below read either the error or the response, and that is
      // valid only when both outcomes are of the same kind.
      ASSERT_EQ(got.has_value(), want.has_value()) << (got ? got->body : got.error().display());
      if (!want) {
        EXPECT_EQ(got.error().kind, want.error().kind);
        EXPECT_EQ(got.error().display(), want.error().display());
        continue;
      }
      EXPECT_EQ(got->status(), want->status());
      EXPECT_EQ(got->body, want->body);
      EXPECT_EQ(got->body_truncated, want->body_truncated);
      EXPECT_EQ(got->url_chain, want->url_chain);
      EXPECT_EQ(got->head.url, want->head.url);
      EXPECT_EQ(got->header("Content-Type"), want->header("Content-Type"));
    }
  }
  // Shows that the hook was really consulted; the clients could otherwise agree without having
  // used it.
  EXPECT_GT(lookups.load(), 0);
}

}  // namespace
}  // namespace corvane::platform
