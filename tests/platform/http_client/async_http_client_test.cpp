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

Outcome send_and_wait(const AsyncHttpClient& client, HttpRequest request) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  client.send(std::move(request), [promise](Outcome o) { promise->set_value(std::move(o)); });
  return future.get();
}

class AsyncHttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.new_task_queue = [] { return new httplib::ThreadPool(64); };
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
    std::optional<std::chrono::milliseconds> timeout;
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
  HttpRequest bad;
  bad.url = "file:///etc/passwd";
  const Outcome refused = send_and_wait(*client_, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::scheme);
}

TEST_F(AsyncHttpClientTest, ManySlowRequestsRunAtOnceWithoutACallerThreadEach) {
  constexpr int kRequests = 40;
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < kRequests; ++i) {
    HttpRequest req;
    req.url = server_.url("/slow");
    client_->send(req, [&](Outcome o) {
      EXPECT_TRUE(o && o->body == "late");
      if (++done == kRequests) all.set_value();
    });
  }
  // send() returned for all 40 before any answer (each takes 300 ms).
  EXPECT_LT(done.load(), kRequests);
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  for (int i = 0; i < 4000 && client_->in_flight() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(client_->in_flight(), 0u);
}

}  // namespace
}  // namespace corvane::platform
