// The local MCP server over streamable HTTP on loopback: 16 clients, each with its own
// session and keep-alive connection, send ping or tools/list back to back for two
// seconds. Reported: requests per second and p99 latency, for our server and, side by
// side under the same load, for a minimal server made with the official TypeScript SDK's
// server classes (bench/sdk_server.mjs; needs node and the SDK that the MCP tests install
// into ~/.cache/corvane-mcp-sdk or $CORVANE_MCP_SDK_DIR). Goals on this machine: at least
// 5,000 requests per second and p99 under 10 ms.
// Run: scripts/dev bench mcp_http
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "cli/mcp/dispatch.hpp"
#include "cli/mcp/http.hpp"
#include "cli/mcp/server.hpp"

namespace {

namespace mcp = corvane::cli::mcp;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr auto kDuration = std::chrono::seconds(2);
constexpr const char* kToken = "bench-token-0123456789";

// The zeros stand when nothing was measured. failures counts failed handshakes as well as failed
// requests.
struct LoadResult {
  double requests_per_second = 0;
  double p99_ms = 0;
  std::size_t failures = 0;
};

const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"bench","version":"1"}}})";

// Each client thread does its own handshake, then sends one request at a time until its two
// seconds are over. The samples are merged after all threads have joined.
LoadResult run_load(int port, const std::string& method) {
  // One list per client, sized before the threads start: each thread appends to its own, so no
  // lock is needed.
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<std::size_t> failures{0};
  std::vector<std::thread> clients;
  // Taken before the threads start, so the rate also covers connecting and handshakes: 32,000
  // requests in 2.05 s give about 15,600 per second.
  const auto start = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop goes on changing it; the rest is by reference and
    // outlives the threads, which are joined below.
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      httplib::Headers headers{{"Authorization", std::string("Bearer ") + kToken},
                               {"Accept", "application/json, text/event-stream"}};
      auto init = client.Post("/mcp", headers, kInit, "application/json");
      // A client without a session stops here, adding one failure and no samples.
      if (!init || init->status != 200) {
        ++failures;
        return;
      }
      headers.emplace("Mcp-Session-Id", init->get_header_value("Mcp-Session-Id"));
      // MCP expects this notification before normal requests; its reply is not looked at.
      client.Post("/mcp", headers, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
      const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"}";
      const auto end = Clock::now() + kDuration;
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        auto res = client.Post("/mcp", headers, body, "application/json");
        // A failed request still leaves a latency sample and counts in the rate, so read the
        // failures beside both figures.
        if (!res || res->status != 200) ++failures;
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  LoadResult r;
  r.failures = failures;
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.requests_per_second = static_cast<double>(all.size()) / seconds;
  // With 10,000 sorted samples this is index 9,900; with 50 it is 49, the slowest.
  r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

// The server runs on a thread of this process. The order matters: bind first to learn the port,
// mount before serving, and load only after the probe.
LoadResult load_ours(const std::string& method) {
  const auto db = std::filesystem::temp_directory_path() / ("corvane-mcp-bench-" + std::to_string(::getpid()) + ".db");
  auto listener = mcp::McpHttpListener::bind("127.0.0.1", 0);
  if (!listener) return {};
  auto server = std::make_shared<const mcp::LocalMcpServer>(mcp::new_local_mcp_server(db.string(), "en"));
  corvane::platform::CancelToken shutdown;
  listener->mount(std::make_shared<mcp::LocalToolServer>(server), kToken, shutdown);
  std::thread serving([&] { (void)listener->serve(shutdown); });
  httplib::Client probe("127.0.0.1", listener->port());
  // Waits until any HTTP reply arrives, sleeping up to 500 times 10 ms, about 5 s in all.
  for (int i = 0; i < 500 && !probe.Get("/healthz"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  LoadResult r = run_load(listener->port(), method);
  // serve uses the listener and token by reference, so it is cancelled and joined before they go
  // out of scope; the database file is removed last.
  shutdown.cancel();
  serving.join();
  std::filesystem::remove(db);
  return r;
}

// Empty when the SDK is not installed or its server reports no port, so the comparison is
// optional.
std::optional<LoadResult> load_sdk(const std::string& method) {
  const char* given = std::getenv("CORVANE_MCP_SDK_DIR");
  const char* home = std::getenv("HOME");
  const std::string sdk = given ? given : std::string(home ? home : "/tmp") + "/.cache/corvane-mcp-sdk";
  if (!std::filesystem::exists(sdk + "/node_modules/@modelcontextprotocol/sdk/package.json")) return std::nullopt;
  const std::string script = std::string(CORVANE_FIXTURES_DIR) + "/../../bench/sdk_server.mjs";
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  // The child's standard output becomes the pipe. If node cannot be started, the child exits with
  // 127 and the parent reads an empty line.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execlp("node", "node", script.c_str(), sdk.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  std::optional<LoadResult> r;
  // A line such as "port 40123" yields 40123 from the sixth character on. Whatever the line says,
  // the child is then stopped and reaped.
  if (line.starts_with("port ")) r = run_load(std::atoi(line.c_str() + 5), method);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return r;
}

void BM_McpHttp(benchmark::State& state, const std::string& method) {
  for (auto _ : state) {
    // The two servers are loaded one after the other, so they do not compete for the processor.
    LoadResult ours = load_ours(method);
    state.counters["req_per_s"] = ours.requests_per_second;
    state.counters["p99_ms"] = ours.p99_ms;
    state.counters["failures"] = static_cast<double>(ours.failures);
    if (auto sdk = load_sdk(method)) {
      state.counters["sdk_req_per_s"] = sdk->requests_per_second;
      state.counters["sdk_p99_ms"] = sdk->p99_ms;
      state.counters["sdk_failures"] = static_cast<double>(sdk->failures);
      // Above 1 means ours is faster: 12,000 against 4,000 gives 3. The test avoids dividing by
      // zero.
      if (sdk->requests_per_second > 0) state.counters["throughput_ratio"] = ours.requests_per_second / sdk->requests_per_second;
    }
  }
}
// One iteration is enough, as each load lasts two seconds by itself. Real time is used because the
// work happens in other threads, which the main thread's CPU time would miss.
BENCHMARK_CAPTURE(BM_McpHttp, ping, std::string("ping"))->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_McpHttp, tools_list, std::string("tools/list"))->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
