// Load on the hosted connector over loopback: 16 clients, each with its own account and
// keep-alive connection, for 20 s, alternating tools/list and the rate-limited check_page
// on a local page. The connector is the real router (authentication with ES256 tokens
// and a warm key set, the account cache, the MCP service, the tool bodies) on a
// throw-away PostgreSQL cluster, with a fake account service and key-set server.
// Reported: requests per second, p99 latency, failures (anything but the limiter's
// refusals) and accounts whose first refusal was not their 31st check_page call; the last
// two must be 0.
//   scripts/dev bench hosted_connector
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/hosted_bench_peers.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fake_account_service.hpp"
#include "support/hosted_peers.hpp"

namespace {

using namespace corvane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
const int kClientsRun = std::getenv("CORVANE_BENCH_CLIENTS") ? std::atoi(std::getenv("CORVANE_BENCH_CLIENTS")) : kClients;
constexpr auto kRun = std::chrono::seconds(20);
constexpr const char* kResource = bench::kHostedResource;
constexpr const char* kIssuer = bench::kHostedIssuer;
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"bench","version":"1"}}})";

void BM_HostedConnectorLoad(benchmark::State& state) {
  // As in the program: the tool calls enter this runtime, their crawls run on it.
  auto runtime = platform::Runtime::create();
  if (!runtime) {
    state.SkipWithError("no runtime");
    return;
  }
  auto entered = (*runtime)->enter();
  // The checked page, on a server with a thread for every connection the 16 checks keep
  // open (the test site's eight threads would make the checks wait for each other).
  bench::LoopbackServer site(64);
  site.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><html lang=en><head><title>The checked page of the load run</title>"
                    "<meta name=description content='One small page that every client checks.'></head>"
                    "<body><h1>Checked page</h1><a href='/a'>a</a></body></html>",
                    "text/html");
  });
  const int site_port = site.start();
  const std::string page_url = "http://" + std::string(test::kSiteHost) + ":" + std::to_string(site_port) + "/";

  bench::HostedBenchPeers peers;
  auto up = peers.start({.schema = "bench_connector",
                         .resolve =
                             [](std::int64_t id) {
                               json body = bench::account_body(id);
                               body["hosted"] = {{"retention_days", 30}};
                               return test::FakeAccountService::Answer{200, body.dump(), {}};
                             },
                         // The hosted politeness delay (500 ms between a check's requests) is
                         // left out, so the run measures the connector rather than the wait, and
                         // 31 checks fit into 20 s.
                         .crawl_delay = false});
  if (!up) {
    state.SkipWithError(up.error().c_str());
    return;
  }
  peers.serve();
  const int port = peers.port();
  const auto& signer = peers.signer();

  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string check = json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                                 {"params", {{"name", "check_page"}, {"arguments", {{"url", page_url}}}}}}
                                .dump();
  std::mutex mu;
  std::vector<double> latencies_ms;
  std::string first_failure;
  std::atomic<long> failures{0}, refusals{0}, wrong_first_refusal{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < kClientsRun; ++i) {
      clients.emplace_back([&, i] {
        const std::string token = signer.mint(
            {{"alg", "ES256"}, {"typ", "JWT"}, {"kid", "k1"}},
            {{"iss", kIssuer}, {"aud", kResource}, {"sub", std::to_string(100 + i)}, {"exp", now + 3600},
             {"client_id", "bench"}, {"scope", "audit:read audit:write"}});
        httplib::Client http("127.0.0.1", port);
        http.set_keep_alive(true);
        http.set_tcp_nodelay(true);
        http.set_read_timeout(60);
        httplib::Headers headers{{"Authorization", "Bearer " + token}};
        // A session as real clients open one: initialize, then the initialized notification.
        auto init = http.Post("/mcp", headers, kInitialize, "application/json");
        if (!init || init->status != 200) {
          ++failures;
          return;
        }
        // The hosted transport keeps no sessions; the SDK clients send the version instead.
        headers.emplace("MCP-Protocol-Version", "2025-11-25");
        (void)http.Post("/mcp", headers, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
        std::vector<double> mine;
        int checks = 0, first_refusal = 0;
        for (int n = 0; Clock::now() - start < kRun; ++n) {
          const bool is_check = n % 2 == 1;
          const auto t0 = Clock::now();
          auto res = http.Post("/mcp", headers, is_check ? check : list, "application/json");
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          if (std::getenv("CORVANE_BENCH_TRACE")) std::fprintf(stderr, "%s %.1f ms\n", is_check ? "check" : "list", mine.back());
          if (!res || res->status != 200) {
            ++failures;
            continue;
          }
          if (!is_check) {
            if (res->body.find("\"tools\"") == std::string::npos) ++failures;
            continue;
          }
          ++checks;
          std::string error;
          try {
            const json reply = json::parse(res->body);
            error = json::parse(reply.at("result").at("content").at(0).at("text").get<std::string>()).value("error", "");
          } catch (const std::exception&) {
            error = "unreadable reply";
          }
          if (error == "rate_limited") {
            ++refusals;
            if (first_refusal == 0) first_refusal = checks;
          } else if (!error.empty()) {
            ++failures;
            std::lock_guard lock(mu);
            if (first_failure.empty()) first_failure = res->body;
          }
        }
        if (first_refusal != 31) ++wrong_first_refusal;
        std::lock_guard lock(mu);
        latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies_ms.begin(), latencies_ms.end());
    state.counters["req_per_s"] = static_cast<double>(latencies_ms.size()) / seconds;
    state.counters["p99_ms"] = latencies_ms.empty() ? 0 : latencies_ms[latencies_ms.size() * 99 / 100];
    state.counters["requests"] = static_cast<double>(latencies_ms.size());
    state.counters["failures"] = static_cast<double>(failures.load());
    state.counters["refusals"] = static_cast<double>(refusals.load());
    if (!first_failure.empty()) state.SetLabel("first failure: " + first_failure.substr(0, 300));
    state.counters["wrong_first_refusal"] = static_cast<double>(wrong_first_refusal.load());
  }
}
BENCHMARK(BM_HostedConnectorLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
