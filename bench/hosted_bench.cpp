<<<<<<< HEAD
// Hosted worker and sweep benchmarks against a throw-away PostgreSQL cluster (started by
// the benchmark, as the tests start theirs) and a fake account service on 127.0.0.1.
//
// BM_ClaimThroughput: 8 worker loops share a queue of jobs whose crawl is empty (the
// fast path: each turn is the maintenance pass, the claim, the finish statement, the
// crawl_finished event and the usage report). Counter claims_per_s.
// BM_Sweep: one real sweep pass over 100 accounts with 50 sessions each, half of them
// past the 30-day retention (deleted, then VACUUM per account). Time per pass.
=======
// Hosted connector benchmarks.
//   BM_CheckCrawlTarget10kDenyList: one check_crawl_target (the guard with an instant table
//     lookup, then the deny-list query) against 10,000 blocked_targets rows on a throw-away
//     PostgreSQL cluster on 127.0.0.1; arg 0 a host that is not listed, 1 a listed parent,
//     2 a public address literal that is not listed (no lookup: the query alone).
//     Target: under 1 ms per check.
//   BM_RateLimiterCheck: rate-limiter decisions per second, 8 threads; arg 0 all threads on
//     one account (mostly refusals), 1 a thousand accounts spread over the threads.
>>>>>>> issue-33
//   scripts/dev bench hosted
#include <benchmark/benchmark.h>

#include <atomic>
<<<<<<< HEAD
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/hosted/sweep.hpp"
#include "cli/hosted/worker.hpp"
#include "platform/time.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "support/hosted_peers.hpp"
#include "support/pg_cluster.hpp"
#include "support/temp_dir.hpp"
=======
#include <memory>
#include <optional>
#include <string>

#include "cli/hosted/db.hpp"
#include "cli/hosted/server.hpp"
#include "support/pg_cluster.hpp"
>>>>>>> issue-33

namespace {

using namespace corvane;
<<<<<<< HEAD
using namespace corvane::cli::hosted;
using platform::PgParam;

platform::PgPool fresh_schema() {
  const auto& pg = test::shared_postgres();
  if (pg.url.empty()) throw std::runtime_error("PostgreSQL unavailable: " + pg.unavailable);
  auto pool = connect_database(pg.url, test::unique_schema_name());
  if (!pool) throw std::runtime_error(pool.error());
  if (auto m = migrate_schema(*pool, kHostedSchema); !m) throw std::runtime_error(m.error());
  return *pool;
}

void run(const platform::PgPool& pool, std::string_view sql, std::initializer_list<PgParam> params = {}) {
  auto conn = pool.get();
  if (!conn || !conn->execute(sql, params)) throw std::runtime_error("statement failed");
}

void BM_ClaimThroughput(benchmark::State& state) {
  constexpr int kWorkers = 8;
  const int jobs = static_cast<int>(state.range(0));
  test::AccountServiceModel service;
  test::TempDir dir;
  std::int64_t claims = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    platform::PgPool pool = fresh_schema();
    run(pool,
        "INSERT INTO jobs (job_id, account_id, client_id, start_url, max_pages, state) SELECT 'j' || n, n, 'c', "
        "'http://site.test/', 1, 'queued' FROM generate_series(1, $1) AS n",
        {PgParam::integer(jobs)});
    WorkerContext ctx = *build_worker_context(pool, new_account_client(service.base(), "sk-bench"), dir.path());
    WorkerOptions options;
    std::atomic<std::int64_t> claimed{0};
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&] {
        for (;;) {
          if (!run_maintenance_pass(ctx, options)) return;
          auto job = claim_next_job(pool);
          if (!job || !*job) return;
          auto conn = pool.get();
          if (!conn) return;
          (void)conn->execute(kFinishSql, {PgParam::text((*job)->job_id), PgParam::integer((*job)->attempts),
                                           PgParam::text(std::nullopt), PgParam::integer(0)});
          (void)insert_event(pool, (*job)->account_id, (*job)->client_id, "crawl_finished",
                             crawl_finished_detail((*job)->job_id, 0, std::nullopt));
          (*job)->pages = 0;
          report_job_usage(ctx, options, **job);
          ++claimed;
        }
      });
    for (auto& t : workers) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    claims += claimed.load();
  }
  state.counters["claims_per_s"] = seconds > 0 ? static_cast<double>(claims) / seconds : 0;
}
BENCHMARK(BM_ClaimThroughput)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sweep(benchmark::State& state) {
  constexpr int kAccounts = 100, kSessions = 50;
  test::AccountServiceModel service;
  for (int a = 1; a <= kAccounts; ++a) service.set_account(a, 30);
  const auto now = std::chrono::system_clock::now();
  std::uint64_t deleted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    platform::PgPool pool = fresh_schema();
    test::TempDir dir;
    for (int a = 1; a <= kAccounts; ++a) {
      std::filesystem::create_directories(dir.path() / std::to_string(a));
      auto db = seo_analyzer::storage::open_crawl_database(dir.path() / std::to_string(a) / "crawl.db");
      if (!db) throw std::runtime_error("crawl database");
      for (int s = 0; s < kSessions; ++s) {
        auto row = seo_analyzer::storage::new_crawl_session_row(fmt::format("s{}", s), "http://site.test/", "26.11.18",
                                                                "{}");
        row.start_time = platform::format_rfc3339(now - std::chrono::hours(24) * (s % 2 ? 40 : 1));
        (void)seo_analyzer::storage::insert_crawl_session(*db, row);
      }
    }
    AccountClient accounts = new_account_client(service.base(), "sk-bench");
    state.ResumeTiming();
    deleted += run_sweep(dir.path(), pool, accounts, now, false).sessions_deleted;
  }
  state.counters["sessions_deleted"] = benchmark::Counter(static_cast<double>(deleted), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Sweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
=======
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
>>>>>>> issue-33

}  // namespace
