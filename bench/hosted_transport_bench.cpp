// The hosted connector's memory under unauthenticated bodies, over loopback: the real
// router on the event-driven server (ES256 tokens, key set, account cache, MCP service) on
// a throw-away PostgreSQL cluster with a fake account service and key-set server. 128
// clients at once each send POST /mcp with a body of 4 MiB - 1 (one shared buffer, so the
// clients add no memory of their own), first without a token, then with a forged one.
// Reported per round: the process RSS before and at its peak (sampled every 5 ms), the
// 401 answers and the clients that met a reset instead. Goal: the peak stays within a few
// MB of the start (no body is taken in before its token passed) and every client reads
// its 401.
//   scripts/dev bench hosted_transport
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli/hosted/connector.hpp"
#include "cli/hosted/db.hpp"
#include "platform/jwt.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fake_account_service.hpp"
#include "support/pg_cluster.hpp"
#include "support/raw_socket.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
namespace hosted = corvane::cli::hosted;
using nlohmann::json;

constexpr int kClients = 128;
constexpr std::size_t kBody = (std::size_t{4} << 20) - 1;
constexpr const char* kResource = "https://mcp.test.invalid/mcp";
constexpr const char* kIssuer = "https://auth.test.invalid";

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Round {
  long rss_before_kib = 0;
  long rss_peak_kib = 0;
  int answered_401 = 0;
  int resets = 0;
  double seconds = 0;
};

// kClients clients at once, each sending `head` and then `body`, then reading its answer.
Round flood(int port, const std::string& head, const std::string& body) {
  Round round;
  round.rss_before_kib = rss_kib();
  std::atomic<bool> done{false};
  std::atomic<long> peak{round.rss_before_kib};
  std::thread sampler([&] {
    while (!done) {
      const long now = rss_kib();
      long seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::atomic<int> answered{0}, resets{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // From addresses of their own: the per-address cap (64) would refuse half of them.
      const std::string source = fmt::format("127.3.{}.{}", i / 200, i % 200 + 1);
      const int fd = corvane::testing::connect_from(source.c_str(), static_cast<std::uint16_t>(port));
      if (fd < 0) {
        ++resets;
        return;
      }
      const bool sent = corvane::testing::send_all(fd, head) && corvane::testing::send_all(fd, body);
      const auto seen = corvane::testing::read_answer(fd);
      ::close(fd);
      if (!sent) ++resets;
      if (seen.status == 401) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(100ms);
  done = true;
  sampler.join();
  round.rss_peak_kib = peak.load();
  round.answered_401 = answered.load();
  round.resets = resets.load();
  return round;
}

void BM_HostedUnauthenticatedBodies(benchmark::State& state) {
  auto runtime = platform::Runtime::create();
  if (!runtime) return state.SkipWithError("no runtime");
  auto entered = (*runtime)->enter();
  auto cluster = test::PgCluster::start();
  if (!cluster) return state.SkipWithError(cluster.error().c_str());
  auto pool = hosted::connect_database((*cluster)->url(), "bench_transport");
  if (!pool || !hosted::migrate_schema(*pool, hosted::kHostedSchema)) {
    return state.SkipWithError("the hosted schema could not be set up");
  }
  test::FakeAccountService accounts;
  accounts.respond("/resolve", [](const json& body) -> test::FakeAccountService::Answer {
    const std::int64_t id = body.is_object() ? body.value("account_id", std::int64_t{0}) : 0;
    return {200, json{{"account", {{"id", id}, {"email", "a@test.invalid"}}}}.dump()};
  });
  const auto signer = platform::jwt::Es256SigningKey::generate();
  httplib::Server keys;
  const std::string key_set = json{{"keys", json::array({signer.public_jwk("k1")})}}.dump();
  keys.Get("/jwks.json", [&](const httplib::Request&, httplib::Response& res) { res.set_content(key_set, "application/json"); });
  const int keys_port = keys.bind_to_any_port("127.0.0.1");
  std::thread keys_thread([&] { keys.listen_after_bind(); });
  test::TempDir data;

  auto config = hosted::HostedConfig::from_map({{"PELTO_HOSTED_RESOURCE", kResource},
                                                {"PELTO_OAUTH_ISSUER", kIssuer},
                                                {"PELTO_ACCOUNT_API_URL", accounts.base()},
                                                {"PELTO_ACCOUNT_API_KEY", "bench-key"},
                                                {"PELTO_HOSTED_DATA_DIR", data.path().string()},
                                                {"DATABASE_URL", (*cluster)->url()}});
  if (!config) return state.SkipWithError(config.error().c_str());
  auto client = hosted::new_account_client(config->account_api_url, config->account_api_key);
  auto cache = std::make_shared<const hosted::JwksCache>(
      "http://127.0.0.1:" + std::to_string(keys_port) + "/jwks.json", platform::HttpClient::default_client());
  auto auth = std::make_shared<const hosted::HostedAuthState>(hosted::HostedAuthState{
      hosted::new_token_verifier(config->issuer, config->resource, cache), client,
      hosted::resource_metadata_url(config->resource), hosted::AuthRejectionLog(*pool), false, {}});
  auto context = std::make_shared<const hosted::HostedContext>(hosted::HostedContext{*config, client, *pool});
  hosted::HostedToolState tool_state = hosted::build_hosted_state(context);
  tool_state.observe = [](std::string_view) {};
  auto server = std::make_shared<const hosted::HostedMcpServer>(hosted::HostedMcpServer{std::move(tool_state)});
  auto listener = platform::EventHttpServer::bind("127.0.0.1", 0, hosted::hosted_http_settings(config->limits));
  if (!listener) return state.SkipWithError(listener.error().c_str());
  platform::CancelToken shutdown;
  auto router = std::make_unique<hosted::HostedRouter>(*config, auth, server, shutdown);
  const int port = listener->port();
  std::thread serving([&] { (void)listener->serve(router->head_check(), router->handler(), shutdown); });

  const std::string body(kBody, ' ');
  const auto head = [&](const std::string& authorization) {
    return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n{}"
                       "Content-Length: {}\r\n\r\n",
                       authorization, kBody);
  };
  // A forged token that parses: a real header and payload under a signature of another key.
  const auto other = platform::jwt::Es256SigningKey::generate();
  const std::string forged = other.mint({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", "k1"}},
                                        {{"iss", kIssuer}, {"aud", kResource}, {"sub", "5"}, {"exp", 4102444800}});
  for (auto _ : state) {
    const Round none = flood(port, head(""), body);
    const Round bad = flood(port, head("Authorization: Bearer " + forged + "\r\n"), body);
    state.counters["no_token_rss_before_mb"] = static_cast<double>(none.rss_before_kib) / 1024;
    state.counters["no_token_rss_peak_mb"] = static_cast<double>(none.rss_peak_kib) / 1024;
    state.counters["no_token_401"] = none.answered_401;
    state.counters["no_token_resets"] = none.resets;
    state.counters["no_token_s"] = none.seconds;
    state.counters["forged_rss_peak_mb"] = static_cast<double>(bad.rss_peak_kib) / 1024;
    state.counters["forged_401"] = bad.answered_401;
    state.counters["forged_resets"] = bad.resets;
    state.counters["forged_s"] = bad.seconds;
  }
  shutdown.cancel();
  serving.join();
  keys.stop();
  keys_thread.join();
}
BENCHMARK(BM_HostedUnauthenticatedBodies)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
