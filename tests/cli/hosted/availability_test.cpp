// The hosted connector as a program under clients that stall it: `mcp --hosted` (through
// the worker harness, whose check_page reaches the local test site) against real
// PostgreSQL, a key-set server and an account service on 127.0.0.1. A slowloris socket
// is cut at the header deadline, a client address past its connection cap is refused
// while other addresses are served, an account past its calls in flight gets
// too_many_calls while another account is served, and a stalled account service delays
// only the accounts it has to resolve.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "hosted_worker_helpers.hpp"
#include "platform/jwt.hpp"
#include "support/dns_test_server.hpp"
#include "support/fake_account_service.hpp"
#include "support/hosted_peers.hpp"
#include "support/http_test_server.hpp"
#include "support/raw_socket.hpp"

namespace corvane::cli::hosted {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::HostedPgTest;
using corvane::testing::closed_by_server;
using corvane::testing::connect_from;
using corvane::testing::send_text;

constexpr const char* kResource = "https://mcp.test.invalid/mcp";
constexpr const char* kIssuer = "https://auth.test.invalid";
// Accounts from this id on answer /resolve only after a long pause.
constexpr std::int64_t kStalledFrom = 1000;

int banner_port(const std::string& text) {
  const std::string marker = "listening on http://127.0.0.1:";
  auto at = text.find(marker);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + marker.size());
}

// True when bytes (or the end) are waiting on `fd` right now.
bool has_answer(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A tools/call (or other method) that carries the per-request version, so no session is needed.
std::string rpc(const std::string& method, json params = json::object()) {
  params["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                     {"io.modelcontextprotocol/clientCapabilities", json::object()}};
  return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
}

std::string call(const std::string& tool, json arguments = json::object()) {
  return rpc("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
}

// The text of a tool result's only content item.
std::string tool_text(const std::string& body) {
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.contains("result")) return "no result: " + body;
  return j["result"]["content"][0].value("text", std::string());
}

std::string http_request(const std::string& token, const std::string& body) {
  return fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      token, body.size(), body);
}

class ConnectorAvailability : public HostedPgTest {
 protected:
  void SetUp() override {
    HostedPgTest::SetUp();
    keys_.server().Get("/jwks.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"keys", {signer_.public_jwk("k1")}}}.dump(), "application/json");
    });
    ASSERT_TRUE(keys_.start());
    service_.respond("/resolve", [](const json& body) -> test::FakeAccountService::Answer {
      const std::int64_t id = body.is_object() ? body.value("account_id", std::int64_t{0}) : 0;
      const std::string view = json{{"account", {{"id", id}, {"email", "a@test.invalid"}}}}.dump();
      return {200, view, id >= kStalledFrom ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(0)};
    });
    service_.answer("/events", {200, R"({"accepted":0,"skipped":0,"last_id":0})", {}});
  }
  void TearDown() override {
    site_.release();
    connector_.reset();
  }

  std::string token(std::int64_t account) const {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    return signer_.mint({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", "k1"}},
                        {{"iss", kIssuer}, {"aud", kResource}, {"sub", std::to_string(account)},
                         {"exp", now + 600}, {"client_id", "availability"}, {"scope", "audit:read audit:write"}});
  }

  int start(std::map<std::string, std::string> extra) {
    auto env = testing::hosted_env(database_url(), service_.base(), (dir_.path() / "data").string());
    env["PELTO_OAUTH_ISSUER"] = kIssuer;
    env["PELTO_HOSTED_RESOURCE"] = kResource;
    env["PELTO_OAUTH_JWKS_URL"] = keys_.url("/jwks.json");
    for (auto& [k, v] : extra) env[k] = v;
    connector_ = std::make_unique<ChildProcess>(
        CORVANE_WORKER_HARNESS, std::vector<std::string>{"mcp", "--hosted", "--transport", "http", "--bind", "127.0.0.1:0"},
        env, (dir_.path() / fmt::format("connector-{}.txt", ++starts_)).string());
    EXPECT_TRUE(connector_->wait_for_output(std::string("/mcp as ") + kResource + "\n", 30s)) << connector_->output();
    return banner_port(connector_->output());
  }

  // One POST /mcp of `body` as `account` on a fresh connection.
  httplib::Result post(int port, std::int64_t account, const std::string& body) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(60);
    return http.Post("/mcp", {{"Authorization", "Bearer " + token(account)}}, body, "application/json");
  }

  platform::jwt::Es256SigningKey signer_ = platform::jwt::Es256SigningKey::generate();
  corvane::test::HttpTestServer keys_;
  corvane::test::FakeAccountService service_;
  corvane::test::TestSite site_;
  std::unique_ptr<ChildProcess> connector_;
  int starts_ = 0;  // each start writes its own output file
};

TEST_F(ConnectorAvailability, SlowlorisIsCutAtTheHeaderDeadlineAndAnAddressPastItsCapIsRefused) {
  int port = start({{"PELTO_HOSTED_HEADER_TIMEOUT_MS", "500"}});
  ASSERT_NE(port, 0) << connector_->output();

  // A head sent one byte every 50 ms never trips an idle limit; the deadline ends it.
  const int slow = connect_from("127.0.0.2", port);
  ASSERT_GE(slow, 0);
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(300, 'p');
  bool cut = false;
  for (char c : head) {
    if (closed_by_server(slow, 50ms)) {
      cut = true;
      break;
    }
    send_text(slow, std::string(1, c));
  }
  EXPECT_TRUE(cut || closed_by_server(slow, 30s)) << "a trickled head was kept past the header deadline";
  ::close(slow);
  auto during = post(port, 7, rpc("ping"));
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 200) << during->body;

  // Idle connections wait for their head for a minute now, so the cap is what refuses.
  connector_.reset();
  port = start({{"PELTO_HOSTED_HEADER_TIMEOUT_MS", "60000"}, {"PELTO_HOSTED_MAX_CONNECTIONS_PER_ADDRESS", "3"}});
  ASSERT_NE(port, 0) << connector_->output();

  // Four connections from 127.0.0.3 against a share of three: whichever the server takes
  // in last (its loop threads accept side by side, not always in connecting order) is
  // closed unanswered, the other three are answered, while 127.0.0.1 is still served.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(connect_from("127.0.0.3", port));
    ASSERT_GE(idle.back(), 0);
  }
  // "answered" once a whole reply came, "closed" for a close before any byte.
  const auto outcome = [](int fd) -> std::string {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return got.empty() ? "closed" : "cut short: " + got;
      got.append(buffer, static_cast<std::size_t>(n));
      if (got.find("\r\n\r\nok") != std::string::npos) return "answered";
    }
    return "no answer and no close: " + got;
  };
  for (int fd : idle) send_text(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  int answered = 0;
  int refused = 0;
  for (int fd : idle) {
    const std::string seen = outcome(fd);
    if (seen == "answered") {
      ++answered;
    } else if (seen == "closed") {
      ++refused;
    } else {
      ADD_FAILURE() << seen;
    }
  }
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(refused, 1) << "the address past its cap was answered";

  auto served = post(port, 7, rpc("ping"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->body;
  httplib::Client health("127.0.0.1", port);
  auto ok = health.Get("/healthz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
  for (int fd : idle) ::close(fd);
}

TEST_F(ConnectorAvailability, AnAccountPastItsCallsInFlightIsToldToRetryWhileOthersAreServed) {
  const int port = start({{"PELTO_HOSTED_CALLS_PER_ACCOUNT", "2"}});
  ASSERT_NE(port, 0) << connector_->output();
  site_.hold();
  // Two checks of a page that waits: account 7 has its two calls in flight.
  std::vector<std::future<httplib::Result>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::async(std::launch::async, [this, port, i] {
      return post(port, 7, call("check_page", {{"url", site_.url("/hold/" + std::to_string(i + 1))}}));
    }));
  }
  ASSERT_TRUE(testing::wait_until([&] { return site_.requests("/hold/") >= 2; }, 60s)) << connector_->output();

  auto third = post(port, 7, call("list_crawls"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  const json refusal = json::parse(tool_text(third->body), nullptr, false);
  ASSERT_TRUE(refusal.is_object()) << third->body;
  EXPECT_EQ(refusal.value("error", ""), "too_many_calls");
  EXPECT_EQ(refusal.value("retry_after_seconds", 0), 1);
  EXPECT_NE(refusal.value("message", "").find("list_crawls was not started"), std::string::npos) << third->body;
  // The method spelled with an escaped slash is the same tool call, under the same cap.
  std::string escaped = call("list_crawls");
  escaped.replace(escaped.find("tools/call"), 10, "tools\\/call");
  auto escaped_call = post(port, 7, escaped);
  ASSERT_TRUE(escaped_call);
  EXPECT_EQ(json::parse(tool_text(escaped_call->body), nullptr, false).value("error", ""), "too_many_calls")
      << escaped_call->body;

  auto other = post(port, 8, call("list_crawls"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(json::parse(tool_text(other->body), nullptr, false).value("error", ""), "") << other->body;
  for (auto& f : held) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "a held check ended early";

  site_.release();
  for (auto& f : held) {
    auto res = f.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(tool_text(res->body).find("session_id"), std::string::npos) << res->body;
  }
  // The slots are free again.
  auto after = post(port, 7, call("list_crawls"));
  ASSERT_TRUE(after);
  EXPECT_EQ(json::parse(tool_text(after->body), nullptr, false).value("error", ""), "") << after->body;
}

// Four tool threads, one kept for accounts with no call running; two calls per account.
// Accounts 7 and 8 hold three threads with checks of a page that waits (8's second check
// waits in the queue, past the reserve); account 9, with nothing running, is served at
// once from the reserve, and a reading call of account 10 runs on the reading pool. Then
// 7's and 8's clients go away: their calls stop counting at once, and 8's queued check
// is dropped unrun.
TEST_F(ConnectorAvailability, IdleAccountsKeepAShareOfTheToolThreadsAndGivenUpCallsCountUntilTheyEnd) {
  const int port = start({{"PELTO_HOSTED_TOOL_THREADS", "4"},
                          {"PELTO_HOSTED_TOOL_EXTRA_THREADS", "2"},
                          {"PELTO_HOSTED_TOOL_RESERVE_PERCENT", "25"},
                          {"PELTO_HOSTED_CALLS_PER_ACCOUNT", "2"}});
  ASSERT_NE(port, 0) << connector_->output();
  site_.hold();
  const auto check = [this](int n) { return call("check_page", {{"url", site_.url("/hold/" + std::to_string(n))}}); };
  const auto raw_call = [&](std::int64_t account, int n) {
    const int fd = connect_from("127.0.0.1", static_cast<std::uint16_t>(port));
    EXPECT_GE(fd, 0);
    send_text(fd, http_request(token(account), check(n)));
    return fd;
  };
  const int a7_1 = raw_call(7, 100);
  ASSERT_TRUE(testing::wait_until([&] { return site_.requests("/hold/100") >= 1; }, 60s)) << connector_->output();
  const int a7_2 = raw_call(7, 200);
  auto a8_1 = std::async(std::launch::async, [&] { return post(port, 8, check(300)); });
  ASSERT_TRUE(testing::wait_until([&] { return site_.requests("/hold/200") >= 1 && site_.requests("/hold/300") >= 1; },
                                  60s))
      << connector_->output();
  const int a8_2 = raw_call(8, 400);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(site_.requests("/hold/400"), 0) << "a busy account took the reserved thread";

  auto a9 = std::async(std::launch::async, [&] { return post(port, 9, check(500)); });
  EXPECT_TRUE(testing::wait_until([&] { return site_.requests("/hold/500") >= 1; }, 10s))
      << "an account with no call running was not served";
  // Every thread is busy now: two more accounts with no call running get threads of their own.
  auto a11 = std::async(std::launch::async, [&] { return post(port, 11, check(600)); });
  auto a12 = std::async(std::launch::async, [&] { return post(port, 12, check(700)); });
  EXPECT_TRUE(testing::wait_until([&] { return site_.requests("/hold/600") >= 1 && site_.requests("/hold/700") >= 1; },
                                  10s))
      << "an account with no call running waited while every tool thread was busy";
  const auto reading_started = std::chrono::steady_clock::now();
  auto reading = post(port, 10, call("list_crawls"));
  ASSERT_TRUE(reading);
  EXPECT_EQ(json::parse(tool_text(reading->body), nullptr, false).value("error", ""), "") << reading->body;
  EXPECT_LT(std::chrono::steady_clock::now() - reading_started, 10s);

  for (int fd : {a7_1, a7_2, a8_2}) ::close(fd);
  // Account 7's two checks were running: they are told to stop (their crawls' fetches
  // abort) and count against its cap until they have ended, while the site still holds
  // their pages; then both its new calls are taken. Account 8's queued check is dropped
  // unrun (below).
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto r = post(port, 7, call("list_crawls"));
        return r && json::parse(tool_text(r->body), nullptr, false).value("error", "") == "";
      },
      10s));
  auto again = post(port, 7, call("list_crawls"));
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(tool_text(again->body), nullptr, false).value("error", ""), "") << again->body;

  site_.release();
  for (auto* f : {&a8_1, &a9, &a11, &a12}) {
    auto res = f->get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(tool_text(res->body).find("session_id"), std::string::npos) << res->body;
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(site_.requests("/hold/400"), 0) << "a given-up queued check ran";
}

// serp_preview's page fetches hold no tool thread while they wait: more accounts than
// tool threads, each with a call on a held site, leave another account's serp_preview
// of a page that answers served at once, and each account's cap still counts its calls.
TEST_F(ConnectorAvailability, WaitingSnippetFetchesHoldNoToolThread) {
  const int port = start({{"PELTO_HOSTED_TOOL_THREADS", "2"},
                          {"PELTO_HOSTED_READ_THREADS", "2"},
                          {"PELTO_HOSTED_TOOL_RESERVE_PERCENT", "50"},
                          {"PELTO_HOSTED_CALLS_PER_ACCOUNT", "2"}});
  ASSERT_NE(port, 0) << connector_->output();
  site_.hold();
  const auto preview = [this](const std::string& path) { return call("serp_preview", {{"urls", {site_.url(path)}}}); };
  constexpr int kHeld = 5;  // with the sixth below, within the test site's eight threads
  std::vector<std::future<httplib::Result>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::async(std::launch::async, [&, i] { return post(port, 20 + i, preview(fmt::format("/hold/{}", i + 1))); }));
  }
  held.push_back(std::async(std::launch::async, [&] { return post(port, 20, preview("/hold/100")); }));
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (int i = 0; i < kHeld; ++i) {
          if (site_.requests(fmt::format("/hold/{}", i + 1)) < 1) return false;
        }
        return site_.requests("/hold/100") >= 1;
      },
      30s))
      << "every held fetch should be in flight at once on two threads of each pool";
  // Account 20 has two calls in flight: its third is refused, another account is served.
  auto refused = post(port, 20, preview("/"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::parse(tool_text(refused->body), nullptr, false).value("error", ""), "too_many_calls") << refused->body;
  auto other = post(port, 40, preview("/"));
  ASSERT_TRUE(other);
  const json answered = json::parse(tool_text(other->body), nullptr, false);
  EXPECT_EQ(answered.value("count", 0), 1) << other->body;
  for (auto& f : held) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "a held call was answered early";
  // In a batch, the calls after one answered later keep the request's account.
  auto batch = post(port, 41, "[" + preview("/") + "," + call("list_crawls") + "]");
  ASSERT_TRUE(batch);
  const json answers = json::parse(batch->body, nullptr, false);
  ASSERT_TRUE(answers.is_array() && answers.size() == 2) << batch->body;
  EXPECT_EQ(json::parse(answers[0]["result"]["content"][0].value("text", ""), nullptr, false).value("count", 0), 1)
      << batch->body;
  EXPECT_EQ(json::parse(answers[1]["result"]["content"][0].value("text", ""), nullptr, false).value("error", ""), "")
      << batch->body;

  site_.release();
  for (auto& f : held) {
    auto res = f.get();
    ASSERT_TRUE(res);
    const json previews = json::parse(tool_text(res->body), nullptr, false);
    ASSERT_EQ(previews.value("count", 0), 1) << res->body;
    EXPECT_TRUE(previews["previews"][0].value("title", "").starts_with("/hold/")) << res->body;
  }
}

// A running call whose client goes away stops: its fetches in flight are cancelled, no
// further page is fetched, it leaves its tool_call line like any call, and the account's
// next calls are taken once it has ended.
TEST_F(ConnectorAvailability, AGoneCallStopsItsFetchesAndLeavesItsEvent) {
  const int port = start({{"PELTO_HOSTED_CALLS_PER_ACCOUNT", "2"}});
  ASSERT_NE(port, 0) << connector_->output();
  site_.hold();
  const auto preview_of = [this](int from) {
    std::vector<std::string> urls;
    for (int i = 0; i < 4; ++i) urls.push_back(site_.url(fmt::format("/hold/{}", from + i)));
    return call("serp_preview", {{"urls", urls}});
  };
  std::vector<int> fds;
  for (int from : {10, 20}) {
    const int fd = connect_from("127.0.0.1", static_cast<std::uint16_t>(port));
    ASSERT_GE(fd, 0);
    send_text(fd, http_request(token(70), preview_of(from)));
    fds.push_back(fd);
  }
  // Two fetches of each call in flight (the hosted crawl settings' concurrency).
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (int p : {10, 11, 20, 21})
          if (site_.requests(fmt::format("/hold/{}", p)) < 1) return false;
        return true;
      },
      30s))
      << connector_->output();
  for (int fd : fds) ::close(fd);
  const auto cancelled_lines = [&] {
    int n = 0;
    const std::string out = connector_->output();
    for (std::size_t at = out.find(R"("error":"cancelled")"); at != std::string::npos;
         at = out.find(R"("error":"cancelled")", at + 1)) {
      const auto start_of_line = out.rfind('\n', at);
      const std::string line = out.substr(start_of_line + 1, out.find('\n', at) - start_of_line - 1);
      if (line.find(R"("account_id":70)") != std::string::npos && line.find(R"("tool":"serp_preview")") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_TRUE(testing::wait_until([&] { return cancelled_lines() == 2; }, 20s)) << connector_->output();
  // Ended while the site still holds its pages: the account's calls are taken again.
  auto next = post(port, 70, call("list_crawls"));
  ASSERT_TRUE(next);
  EXPECT_EQ(json::parse(tool_text(next->body), nullptr, false).value("error", ""), "") << next->body;
  site_.release();
  std::this_thread::sleep_for(1500ms);  // past the 500-ms pause before a next fetch
  for (int p : {12, 13, 22, 23}) EXPECT_EQ(site_.requests(fmt::format("/hold/{}", p)), 0) << p;
}

// Every URL form takes serp_preview's callback path: with two threads in the reading pool,
// six accounts' previews of held pages, each URL of another form (two with credentials,
// which once took the blocking body), are all in flight at once; meanwhile other accounts'
// serp_preview, start_crawl and check_page of such URLs are served. Each fetch carries
// exactly its own URL's credentials.
TEST_F(ConnectorAvailability, EveryUrlFormTakesTheCallbackPath) {
  corvane::test::DnsTestServer dns({{"site.test", {"127.0.0.1"}}, {"xn--sit-dma.test", {"127.0.0.1"}}}, nullptr);
  const int port = start({{"PELTO_HOSTED_TOOL_THREADS", "2"},
                          {"PELTO_HOSTED_READ_THREADS", "2"},
                          {"PELTO_HOSTED_TOOL_RESERVE_PERCENT", "50"},
                          {"PELTO_HOSTED_CALLS_PER_ACCOUNT", "2"},
                          {"CORVANE_HARNESS_DNS_SERVER", dns.address()}});
  ASSERT_NE(port, 0) << connector_->output();
  const auto with_host = [this](const std::string& authority, const std::string& path) {
    std::string url = site_.url(path);  // http://site.test:PORT/path
    return "http://" + authority + url.substr(url.find(':', 7));
  };
  struct Form {
    const char* name;
    std::string url;
    std::string path;           // the path the site sees
    std::string authorization;  // the header it gets
  };
  const std::vector<Form> forms = {
      {"user and password", with_host("user:pw@site.test", "/hold/1"), "/hold/1", "Basic dXNlcjpwdw=="},
      {"user only", with_host("user@site.test", "/hold/2"), "/hold/2", "Basic dXNlcjo="},
      {"upper-case host", with_host("SITE.TEST", "/hold/3"), "/hold/3", ""},
      {"international name", with_host("sit\u00e9.test", "/hold/4"), "/hold/4", ""},
      {"query and fragment", with_host("site.test", "/hold/6?q=%C3%A9#part"), "/hold/6", ""},
  };
  site_.hold();
  std::vector<std::future<httplib::Result>> held;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const std::string body = call("serp_preview", {{"urls", {forms[i].url}}});
    held.push_back(std::async(std::launch::async, [&, i, body] { return post(port, 20 + static_cast<int>(i), body); }));
  }
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (const auto& f : forms)
          if (site_.requests(f.path) < 1) return false;
        return true;
      },
      15s))
      << "every held fetch should be in flight at once on two reading threads\n" << [&] {
           std::string seen;
           for (const auto& f : forms) seen += fmt::format("{}: {}\n", f.name, site_.requests(f.path));
           return seen;
         }() << connector_->output();

  const std::string now = with_host("user:pw@site.test", "/");
  auto other = post(port, 40, call("serp_preview", {{"urls", {now}}}));
  ASSERT_TRUE(other);
  const json preview = json::parse(tool_text(other->body), nullptr, false);
  ASSERT_EQ(preview.value("count", 0), 1) << other->body;
  EXPECT_EQ(preview["previews"][0].value("title", ""), "home") << other->body;
  EXPECT_EQ(site_.authorization("/"), "Basic dXNlcjpwdw==");
  auto queued = post(port, 41, call("start_crawl", {{"url", with_host("user:pw@site.test", "/a")}}));
  ASSERT_TRUE(queued);
  EXPECT_EQ(json::parse(tool_text(queued->body), nullptr, false).value("state", ""), "queued") << queued->body;
  auto checked = post(port, 42, call("check_page", {{"url", with_host("sit\u00e9.test", "/b")}}));
  ASSERT_TRUE(checked);
  EXPECT_NE(tool_text(checked->body).find("session_id"), std::string::npos) << checked->body;
  for (auto& f : held) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "a held call was answered early";

  site_.release();
  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i].name);
    auto res = held[i].get();
    ASSERT_TRUE(res);
    const json previews = json::parse(tool_text(res->body), nullptr, false);
    ASSERT_EQ(previews.value("count", 0), 1) << res->body;
    EXPECT_EQ(previews["previews"][0].value("title", ""), forms[i].path) << res->body;
    EXPECT_EQ(site_.authorization(forms[i].path), forms[i].authorization);
  }
  EXPECT_EQ(dns.queries("sit\u00e9.test"), 0) << "an international name was looked up as typed";
}

// The threads of a process, from /proc.
int thread_count(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

// Two accounts looping serp_preview over names whose lookups never answer (80 lookups
// waiting at once, more than the lookup and URL-check threads there are) leave other
// accounts' check_page, serp_preview and start_crawl of names that resolve answered as
// when idle, and the waiting lookups hold no thread each.
TEST_F(ConnectorAvailability, NamesThatHangLeaveOtherAccountsLookupsAnswered) {
  corvane::test::DnsTestServer dns({{"site.test", {"127.0.0.1"}}},
                                   [](const std::string& name) { return name.rfind("hang-", 0) == 0; });
  const int port = start({{"CORVANE_HARNESS_DNS_SERVER", dns.address()}});
  ASSERT_NE(port, 0) << connector_->output();
  const int threads_before = thread_count(connector_->pid());

  std::atomic<bool> stop{false};
  std::vector<std::future<void>> loops;
  for (int account : {50, 51}) {
    for (int lane = 0; lane < 4; ++lane) {
      loops.push_back(std::async(std::launch::async, [&, account, lane] {
        for (int round = 0; !stop; ++round) {
          json urls = json::array();
          for (int n = 0; n < 10; ++n) urls.push_back(fmt::format("http://hang-{}-{}-{}-{}.test/", account, lane, round, n));
          auto res = post(port, account, call("serp_preview", {{"urls", urls}}));
          const std::string text = res ? tool_text(res->body) : "";
          if (text.find("rate_limited") != std::string::npos || text.find("too_many_calls") != std::string::npos)
            std::this_thread::sleep_for(1s);
        }
      }));
    }
  }
  // Eight calls of ten names, each lookup an A and an AAAA query.
  ASSERT_TRUE(testing::wait_until([&] { return dns.all_queries() >= 160; }, 30s)) << dns.all_queries();
  const int threads_hanging = thread_count(connector_->pid());

  struct Ask {
    const char* name;
    std::string tool;
    json arguments;
    std::string expect;  // a text the successful reply holds
  };
  for (int round = 0; round < 2; ++round) {
    const std::vector<Ask> asks = {
        {"check_page", "check_page", {{"url", site_.url("/a")}}, "session_id"},
        {"serp_preview", "serp_preview", {{"urls", {site_.url("/b")}}}, "\"title\": \"/b\""},
        {"start_crawl", "start_crawl", {{"url", site_.url("/")}}, "queued"},
    };
    for (std::size_t i = 0; i < asks.size(); ++i) {
      SCOPED_TRACE(fmt::format("{}, round {}", asks[i].name, round));
      auto res = post(port, 60 + round * 10 + static_cast<int>(i), call(asks[i].tool, asks[i].arguments));
      ASSERT_TRUE(res);
      EXPECT_NE(tool_text(res->body).find(asks[i].expect), std::string::npos) << res->body;
    }
  }
  EXPECT_LT(threads_hanging - threads_before, 40) << "the waiting lookups took threads";

  stop = true;
  for (auto& l : loops) l.get();
  EXPECT_GT(dns.queries("site.test"), 0);
}

TEST_F(ConnectorAvailability, AStalledAccountServiceDelaysOnlyTheAccountsItMustResolve) {
  const int port = start({{"PELTO_HOSTED_MAX_CONNECTIONS_PER_ADDRESS", "500"}});
  ASSERT_NE(port, 0) << connector_->output();
  // Account 7 is resolved (and cached) while the service answers at once.
  auto warm = post(port, 7, rpc("ping"));
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->status, 200) << warm->body;

  // 80 uncached accounts, more than the connections the old design had threads for.
  constexpr int kStalled = 80;
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    const int fd = connect_from("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    send_text(fd, http_request(token(kStalledFrom + i), rpc("ping")));
    stalled.push_back(fd);
  }
  ASSERT_TRUE(testing::wait_until([&] { return service_.count("/resolve") >= 8; }, 60s));

  auto cached = post(port, 7, rpc("ping"));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 200) << cached->body;
  int answered = 0;
  for (int fd : stalled) answered += has_answer(fd) ? 1 : 0;
  EXPECT_EQ(answered, 0) << "the cached account was answered only after stalled ones";
  for (int fd : stalled) ::close(fd);
}

}  // namespace
}  // namespace corvane::cli::hosted
