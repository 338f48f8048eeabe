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
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/hosted_bench_peers.hpp"
#include "platform/jwt.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/raw_socket.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

constexpr int kClients = 128;
constexpr std::size_t kBody = (std::size_t{4} << 20) - 1;
constexpr const char* kResource = bench::kHostedResource;
constexpr const char* kIssuer = bench::kHostedIssuer;

using bench::rss_kib;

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
  bench::HostedBenchPeers peers;
  if (auto up = peers.start({.schema = "bench_transport"}); !up) return state.SkipWithError(up.error().c_str());
  peers.serve();
  const int port = peers.port();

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
}
BENCHMARK(BM_HostedUnauthenticatedBodies)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
