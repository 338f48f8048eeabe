// Hosted connector benchmarks.
//   BM_CheckCrawlTarget10kDenyList: one check_crawl_target (the guard with an instant table
//     lookup, then the deny-list query) against 10,000 blocked_targets rows on a throw-away
//     PostgreSQL cluster on 127.0.0.1; arg 0 a host that is not listed, 1 a listed parent,
//     2 a public address literal that is not listed (no lookup: the query alone).
//     Target: under 1 ms per check.
//   BM_RateLimiterCheck: rate-limiter decisions per second, 8 threads; arg 0 all threads on
//     one account (mostly refusals), 1 a thousand accounts spread over the threads.
//   scripts/dev bench hosted
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "cli/hosted/db.hpp"
#include "cli/hosted/server.hpp"
#include "support/pg_cluster.hpp"

namespace {

using namespace corvane;
namespace hosted = corvane::cli::hosted;
using seo_analyzer::SocketAddress;

// One cluster and one state for the whole program.
struct DenyListWorld {
  std::unique_ptr<test::PgCluster> cluster;
  std::optional<hosted::HostedToolState> state;
  std::string unavailable;
};

DenyListWorld& world() {
  static DenyListWorld w = [] {
    DenyListWorld out;
    auto cluster = test::PgCluster::start();
    if (!cluster) {
      out.unavailable = cluster.error();
      return out;
    }
    out.cluster = std::move(*cluster);
    auto pool = hosted::connect_database(out.cluster->url(), "bench_hosted");
    if (!pool || !hosted::migrate_schema(*pool, hosted::kHostedSchema)) {
      out.unavailable = "the hosted schema could not be set up";
      return out;
    }
    auto filled = pool->get()->execute(
        "INSERT INTO blocked_targets (host, reason) SELECT 'host' || i || '.example.test', 'bench' "
        "FROM generate_series(1, 10000) AS i ON CONFLICT DO NOTHING");
    if (!filled) {
      out.unavailable = filled.error().message;
      return out;
    }
    cli::hosted::HostedConfig settings;
    settings.data_dir = "/nonexistent-bench-data";
    auto context = std::make_shared<const hosted::HostedContext>(
        hosted::HostedContext{settings, hosted::new_account_client("http://127.0.0.1:9", "bench-key"), *pool});
    hosted::HostedToolState state = hosted::build_hosted_state(context);
    // Every name answers at once with an address only this table lets through; nothing
    // is ever fetched, and no lookup leaves the machine.
    const auto allowed = *platform::IpAddress::parse("127.0.0.2");
    state.resolver.lookup = std::make_shared<const seo_analyzer::LookupFn>(
        [allowed](const std::string&, std::uint16_t port) -> tl::expected<std::vector<SocketAddress>, std::string> {
          return std::vector<SocketAddress>{{allowed, port}};
        });
    state.resolver.forbidden = std::make_shared<const std::function<bool(const platform::IpAddress&)>>(
        [allowed](const platform::IpAddress& ip) { return ip != allowed && seo_analyzer::is_forbidden_ip(ip); });
    out.state = std::move(state);
    return out;
  }();
  return w;
}

void BM_CheckCrawlTarget10kDenyList(benchmark::State& bench) {
  DenyListWorld& w = world();
  if (!w.state) {
    bench.SkipWithError(("PostgreSQL unavailable: " + w.unavailable).c_str());
    return;
  }
  const bool listed = bench.range(0) == 1;
  const char* urls[] = {"https://shop.site.test/page", "https://shop.host5000.example.test/page",
                        "https://8.8.8.8/page"};
  const std::string url = urls[bench.range(0)];
  for (auto _ : bench) {
    auto checked = hosted::check_crawl_target(*w.state, url);
    if (checked.has_value() == listed) {
      bench.SkipWithError("unexpected verdict");
      return;
    }
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_CheckCrawlTarget10kDenyList)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

hosted::RateLimiter& shared_limiter() {
  static hosted::RateLimiter limiter(hosted::kRateLimitCalls, hosted::kRateLimitWindow);
  return limiter;
}

void BM_RateLimiterCheck(benchmark::State& bench) {
  const hosted::RateLimiter& limiter = shared_limiter();
  const bool spread = bench.range(0) == 1;
  std::int64_t account = spread ? 1 + bench.thread_index() : 1;
  std::int64_t admitted = 0;
  for (auto _ : bench) {
    if (spread) account = 1 + (account + 8) % 1000;
    admitted += limiter.check(account, std::chrono::steady_clock::now()) ? 0 : 1;
  }
  bench.SetItemsProcessed(bench.iterations());
  benchmark::DoNotOptimize(admitted);
}
BENCHMARK(BM_RateLimiterCheck)->Arg(0)->Arg(1)->Threads(8)->UseRealTime();

}  // namespace
