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

#include "cli/hosted/connector.hpp"
#include "cli/hosted/db.hpp"
#include "crawl_logic/run_crawl.hpp"
#include "platform/jwt.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fake_account_service.hpp"
#include "support/hosted_peers.hpp"
#include "support/pg_cluster.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane;
namespace hosted = corvane::cli::hosted;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
const int kClientsRun = std::getenv("CORVANE_BENCH_CLIENTS") ? std::atoi(std::getenv("CORVANE_BENCH_CLIENTS")) : kClients;
constexpr auto kRun = std::chrono::seconds(20);
constexpr const char* kResource = "https://mcp.test.invalid/mcp";
constexpr const char* kIssuer = "https://auth.test.invalid";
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
  auto cluster = test::PgCluster::start();
  if (!cluster) {
    state.SkipWithError(cluster.error().c_str());
    return;
  }
  auto pool = hosted::connect_database((*cluster)->url(), "bench_connector");
  if (!pool || !hosted::migrate_schema(*pool, hosted::kHostedSchema)) {
    state.SkipWithError("the hosted schema could not be set up");
    return;
  }
  test::FakeAccountService accounts;
  accounts.respond("/resolve", [](const json& body) -> test::FakeAccountService::Answer {
    const std::int64_t id = body.is_object() ? body.value("account_id", std::int64_t{0}) : 0;
    return {200, json{{"account", {{"id", id}, {"email", "a@test.invalid"}}}, {"hosted", {{"retention_days", 30}}}}.dump()};
  });
  const auto signer = platform::jwt::Es256SigningKey::generate();
  httplib::Server keys;
  const std::string key_set = json{{"keys", json::array({signer.public_jwk("k1")})}}.dump();
  keys.Get("/jwks.json", [&](const httplib::Request&, httplib::Response& res) { res.set_content(key_set, "application/json"); });
  const int keys_port = keys.bind_to_any_port("127.0.0.1");
  std::thread keys_thread([&] { keys.listen_after_bind(); });
  // The checked page, on a server with a thread for every connection the 16 checks keep
  // open (the test site's eight threads would make the checks wait for each other).
  httplib::Server site;
  site.new_task_queue = [] { return new httplib::ThreadPool(64); };
  site.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><html lang=en><head><title>The checked page of the load run</title>"
                    "<meta name=description content='One small page that every client checks.'></head>"
                    "<body><h1>Checked page</h1><a href='/a'>a</a></body></html>",
                    "text/html");
  });
  const int site_port = site.bind_to_any_port("127.0.0.1");
  std::thread site_thread([&] { site.listen_after_bind(); });
  const std::string page_url = "http://" + std::string(test::kSiteHost) + ":" + std::to_string(site_port) + "/";
  test::TempDir data;

  auto config = hosted::HostedConfig::from_map({{"PELTO_HOSTED_RESOURCE", kResource},
                                                {"PELTO_OAUTH_ISSUER", kIssuer},
                                                {"PELTO_ACCOUNT_API_URL", accounts.base()},
                                                {"PELTO_ACCOUNT_API_KEY", "bench-key"},
                                                {"PELTO_HOSTED_DATA_DIR", data.path().string()},
                                                {"DATABASE_URL", (*cluster)->url()}});
  if (!config) {
    state.SkipWithError(config.error().c_str());
    return;
  }
  auto client = hosted::new_account_client(config->account_api_url, config->account_api_key);
  auto cache = std::make_shared<const hosted::JwksCache>(
      "http://127.0.0.1:" + std::to_string(keys_port) + "/jwks.json", platform::HttpClient::default_client());
  auto auth = std::make_shared<const hosted::HostedAuthState>(hosted::HostedAuthState{
      hosted::new_token_verifier(config->issuer, config->resource, cache), client,
      hosted::resource_metadata_url(config->resource), hosted::AuthRejectionLog(*pool), false, {}});
  auto context = std::make_shared<const hosted::HostedContext>(hosted::HostedContext{*config, client, *pool});
  hosted::HostedToolState tool_state = hosted::build_hosted_state(context);
  auto crawl = test::site_test_crawl_options();
  tool_state.resolver = *crawl->guarded_resolver;
  // The hosted politeness delay (500 ms between a check's requests) is left out, so the
  // run measures the connector rather than the wait, and 31 checks fit into 20 s.
  tool_state.run_crawl = [crawl](const seo_analyzer::CrawlConfig& c, const std::optional<std::string>& job) {
    seo_analyzer::CrawlConfig quick = c;
    quick.rate_limit_ms = 0;
    return crawl_logic::run_crawl(quick, job, *crawl);
  };
  tool_state.observe = [](std::string_view) {};
  auto server = std::make_shared<const hosted::HostedMcpServer>(hosted::HostedMcpServer{std::move(tool_state)});

  auto listener = platform::EventHttpServer::bind("127.0.0.1", 0, hosted::hosted_http_settings(config->limits));
  if (!listener) {
    state.SkipWithError(listener.error().c_str());
    return;
  }
  platform::CancelToken shutdown;
  auto router = std::make_unique<hosted::HostedRouter>(*config, auth, server, shutdown);
  const int port = listener->port();
  std::thread serving([&] { (void)listener->serve(router->head_check(), router->handler(), shutdown); });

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
  shutdown.cancel();
  serving.join();
  keys.stop();
  keys_thread.join();
  site.stop();
  site_thread.join();
}
BENCHMARK(BM_HostedConnectorLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
