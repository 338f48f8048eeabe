// Page fetch of the request crawler against a local server.
#include "seo_analyzer/crawler/request_crawler.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "seo_analyzer/log.hpp"
#include "support/http_test_server.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

using namespace std::chrono_literals;

// A missing Content-Type counts as text but an empty one does not, and a value with bytes outside
// ASCII counts as text even though it starts with "image/". Letter case plays no role.
TEST(RequestCrawler, TextLikeContentTypes) {
  struct Case {
    std::string_view name;
    std::optional<std::string> type;
    bool text_like;
  };
  const Case cases[] = {
      {"html", "text/html; charset=utf-8", true},  {"upper", "TEXT/HTML", true},
      {"json", "application/json", false},         {"pdf", "application/pdf", false},
      {"svg", "image/svg+xml", true},              {"xhtml", "application/xhtml+xml", true},
      {"png", "image/png", false},                 {"plain", "text/plain", true},
      {"none", std::nullopt, true},                {"empty", "", false},
      {"non_ascii", "image/p\xC3\xA9ng", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::HttpResponseHead head;
    head.status = 200;
    // Adding the header only when a type is given keeps "none" (no header at all) apart from
    // "empty" (a header without a value), which expect opposite answers.
    if (c.type) head.headers.push_back({"Content-Type", *c.type});
    EXPECT_EQ(is_text_like_response(head), c.text_like);
  }
}

// Compares whole strings, so key order, escaping and the absence of "__location" when there is no
// target are all pinned. The durations go in as total first and TTFB second: 12 ms and 3 ms.
TEST(RequestCrawler, EnvelopeForm) {
  EXPECT_EQ(page_envelope("a\"\\\n\x01", std::nullopt, 404, 12ms, 3ms),
            R"({"__content":"a\"\\\n\u0001","__status_code":404,"__total_load_time_millis":12,"__ttfb_millis":3})");
  EXPECT_EQ(page_envelope("é", std::string("/new"), 301, 5ms, 1ms),
            "{\"__content\":\"é\",\"__location\":\"/new\",\"__status_code\":301,\"__total_load_time_millis\":5,\"__ttfb_millis\":1}");
}

// One route per kind of answer, all registered before start(). The client is declared after the
// server and so is destroyed before it.
struct PageServer {
  PageServer() {
    auto& s = srv.server();
    s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      // Nothing is sent until the handler returns, so this sleep is the lower bound of 120 ms that
      // the test sets for the TTFB.
      std::this_thread::sleep_for(120ms);
      res.set_content("<p>caf\xC3\xA9</p>", "text/html; charset=utf-8");
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "/new");
      res.set_content("<a href=/new>moved</a>", "text/html");
    });
    s.Get("/no-location", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    s.Get("/bad-location", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/caf\xC3\xA9");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<h1>not here</h1>", "text/html");
    });
    // Makes a handler that breaks its chunked body off. The first call, at offset 0, writes six
    // bytes; the next sees offset 6 and returns false, so the response ends without its closing
    // chunk and the client reads an incomplete body.
    const auto cut = [](int status) {
      return [status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_chunked_content_provider("text/html", [](size_t offset, httplib::DataSink& sink) {
          if (offset > 0) return false;
          sink.write("<html>", 6);
          return true;
        });
      };
    };
    s.Get("/cut-500", cut(500));
    s.Get("/cut-200", cut(200));
    s.Get("/image", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "image/png");
    });
    s.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      std::string body(kMaxPageBodyBytes - 1, 'a');
      body += "\xC3\xA9";  // cut between its two bytes
      body += std::string(2 * 1024 * 1024, 'b');
      res.set_content(body, "text/plain");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(800ms);
      res.set_content("late", "text/html");
    });
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) { res.set_content("caf\xE9", "text/html"); });
    srv.start();
    platform::HttpClientConfig cfg;
    // With redirects followed, /moved would end at /new, which has no route here, and the 301 with
    // its Location would not reach the test.
    cfg.redirect = platform::RedirectPolicy::none();
    client = platform::HttpClient::build(cfg).value();
  }
  // For fetches that must succeed: a failure is recorded with its text and a null JSON value goes
  // back. Where a failure is expected, the tests call fetch_page directly.
  nlohmann::json fetch(const std::string& path) {
    auto r = fetch_page(srv.url(path), client);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
  }
  test::HttpTestServer srv;
  platform::HttpClient client = platform::HttpClient::default_client();
};

// nlohmann::json keeps object keys sorted, so the expected list must be alphabetical.
std::vector<std::string> keys_of(const nlohmann::json& j) {
  std::vector<std::string> k;
  for (const auto& [key, value] : j.items()) k.push_back(key);
  return k;
}

TEST(RequestCrawler, FetchEnvelopes) {
  PageServer p;
  const std::vector<std::string> four = {"__content", "__status_code", "__total_load_time_millis", "__ttfb_millis"};
  {
    LogCapture logs(LogLevel::info);
    const auto page = p.fetch("/page");
    EXPECT_EQ(keys_of(page), four);
    EXPECT_EQ(page["__status_code"], 200);
    EXPECT_EQ(page["__content"], "<p>caf\xC3\xA9</p>");
    EXPECT_GE(page["__ttfb_millis"].get<std::int64_t>(), 120);
    EXPECT_GE(page["__total_load_time_millis"].get<std::int64_t>(), page["__ttfb_millis"].get<std::int64_t>());
    std::vector<std::string> lines;
    for (const auto& e : logs.entries()) lines.push_back(e.message);
    ASSERT_EQ(lines.size(), 2u);
    // The logged numbers are checked against the envelope's own, so both must report the same
    // measurement.
    EXPECT_EQ(lines[0], "TTFB for " + p.srv.url("/page") + ": " + std::to_string(page["__ttfb_millis"].get<int>()) + " ms");
    EXPECT_EQ(lines[1], "Total load time for " + p.srv.url("/page") + ": " +
                            std::to_string(page["__total_load_time_millis"].get<int>()) + " ms");
  }
  const auto moved = p.fetch("/moved");
  EXPECT_EQ(moved["__status_code"], 301);
  EXPECT_EQ(moved["__location"], "/new");
  EXPECT_EQ(moved["__content"], "<a href=/new>moved</a>");
  for (const char* path : {"/no-location", "/bad-location"}) {
    SCOPED_TRACE(path);
    const auto r = p.fetch(path);
    EXPECT_EQ(r["__status_code"], 302);
    EXPECT_FALSE(r.contains("__location"));
  }
  {
    LogCapture logs(LogLevel::info);
    const auto missing = p.fetch("/missing");
    EXPECT_EQ(missing["__status_code"], 404);
    EXPECT_EQ(missing["__content"], "<h1>not here</h1>");
    EXPECT_EQ(logs.entries().size(), 1u);  // the TTFB line only
  }
  // A body broken off is tolerated for a 500, with empty content, but turns a 200 into an error.
  const auto cut500 = p.fetch("/cut-500");
  EXPECT_EQ(cut500["__status_code"], 500);
  EXPECT_EQ(cut500["__content"], "");
  auto cut200 = fetch_page(p.srv.url("/cut-200"), p.client);
  EXPECT_FALSE(cut200);

  const auto image = p.fetch("/image");
  EXPECT_EQ(image["__status_code"], 200);
  EXPECT_EQ(image["__content"], "");
  EXPECT_EQ(p.fetch("/latin1")["__content"], "caf\xEF\xBF\xBD");
}

TEST(RequestCrawler, BodyCapAndTimeOut) {
  PageServer p;
  const auto huge = p.fetch("/huge");
  const std::string content = huge["__content"];
  // The cap falls after the first byte of the two-byte "é". That half character becomes U+FFFD,
  // three bytes in UTF-8, so the content ends up two bytes longer than the cap.
  ASSERT_EQ(content.size(), kMaxPageBodyBytes - 1 + 3);
  EXPECT_EQ(content.substr(content.size() - 4), "a\xEF\xBF\xBD");

  // The route waits 800 ms, so the 150 ms given here run out first.
  auto slow = fetch_page(p.srv.url("/slow"), p.client, 150ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is_timeout());
  auto refused = fetch_page("http://127.0.0.1:1/", p.client, 500ms);
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace corvane::seo_analyzer::crawler
