// Hosted worker and sweep benchmarks against a throw-away PostgreSQL cluster (started by
// the benchmark, as the tests start theirs) and a fake account service on 127.0.0.1.
//
// BM_ClaimThroughput: 8 worker loops share a queue of jobs whose crawl is empty (the
// fast path: each turn is the maintenance pass, the claim, the finish statement, the
// crawl_finished event and the usage report). Counter claims_per_s.
// BM_Sweep: one real sweep pass over 100 accounts with 50 sessions each, half of them
// past the 30-day retention (deleted, then VACUUM per account). Time per pass.
//   scripts/dev bench hosted
#include <benchmark/benchmark.h>

#include <atomic>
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

namespace {

using namespace corvane;
using namespace corvane::cli::hosted;
using platform::PgParam;

// Sets up empty tables under a schema name of its own on each call, so no iteration sees rows left
// by an earlier one. Any failure throws, so a caller that gets a pool back can rely on the schema
// being migrated.
platform::PgPool fresh_schema() {
  const auto& pg = test::shared_postgres();
  if (pg.url.empty()) throw std::runtime_error("PostgreSQL unavailable: " + pg.unavailable);
  auto pool = connect_database(pg.url, test::unique_schema_name());
  if (!pool) throw std::runtime_error(pool.error());
  if (auto m = migrate_schema(*pool, kHostedSchema); !m) throw std::runtime_error(m.error());
  return *pool;
}

// For setup statements whose result doesn't matter: a missing connection and a failed statement
// both throw, so no measurement starts on half-filled tables.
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
    // Job n belongs to account n, so 2,000 jobs spread over 2,000 accounts and no two share one.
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
        // Each worker takes turns until the queue is drained. A failed maintenance pass, claim or
        // connection also ends its loop, and the other workers carry on with what is left.
        for (;;) {
          if (!run_maintenance_pass(ctx, options)) return;
          // Two different ends: an empty outer value is a failed claim, an empty inner one means
          // no job was left to take.
          auto job = claim_next_job(pool);
          if (!job || !*job) return;
          auto conn = pool.get();
          if (!conn) return;
          (void)conn->execute(kFinishSql, {PgParam::text((*job)->job_id), PgParam::integer((*job)->attempts),
                                           PgParam::text(std::nullopt), PgParam::integer(0), PgParam::text(std::nullopt)});
          (void)insert_event(pool, (*job)->account_id, (*job)->client_id, "crawl_finished",
                             crawl_finished_detail((*job)->job_id, 0, std::nullopt));
          (*job)->pages = 0;
          report_job_usage(ctx, options, **job);
          // Counted at the end of the turn, so a job whose worker stopped halfway adds nothing to
          // the rate.
          ++claimed;
        }
      });
    for (auto& t : workers) t.join();
    // The span runs from before the first thread starts to the last join, so it includes each
    // worker's final, empty claim.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    claims += claimed.load();
  }
  // One rate over all iterations: with 3 runs of 2,000 jobs, up to 6,000 claims divided by the
  // summed worker time, not a mean of three rates.
  state.counters["claims_per_s"] = seconds > 0 ? static_cast<double>(claims) / seconds : 0;
}
// Real time, because the work happens in the worker threads while the benchmark's own thread
// mostly waits in join.
BENCHMARK(BM_ClaimThroughput)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sweep(benchmark::State& state) {
  constexpr int kAccounts = 100, kSessions = 50;
  test::AccountServiceModel service;
  for (int a = 1; a <= kAccounts; ++a) service.set_account(a, 30);
  // Taken once and used both for the session ages and for the sweep, so slow setup can't shift a
  // session across the retention limit.
  const auto now = std::chrono::system_clock::now();
  std::uint64_t deleted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    platform::PgPool pool = fresh_schema();
    test::TempDir dir;
    // The sweep deletes rows, so every iteration builds its databases anew, one crawl.db in a
    // directory named after the account id.
    for (int a = 1; a <= kAccounts; ++a) {
      std::filesystem::create_directories(dir.path() / std::to_string(a));
      auto db = seo_analyzer::storage::open_crawl_database(dir.path() / std::to_string(a) / "crawl.db");
      if (!db) throw std::runtime_error("crawl database");
      for (int s = 0; s < kSessions; ++s) {
        auto row = seo_analyzer::storage::new_crawl_session_row(fmt::format("s{}", s), "http://site.test/", "26.11.18",
                                                                "{}");
        // Odd s is 40 days old and past the 30-day limit, even s is 1 day old and stays: 25 of 50
        // sessions expire per account.
        row.start_time = platform::format_rfc3339(now - std::chrono::hours(24) * (s % 2 ? 40 : 1));
        (void)seo_analyzer::storage::insert_crawl_session(*db, row);
      }
    }
    AccountClient accounts = new_account_client(service.base(), "sk-bench");
    state.ResumeTiming();
    deleted += run_sweep(dir.path(), pool, accounts, now, false).sessions_deleted;
  }
  // Averaged per iteration, so a full sweep shows 100 x 25 = 2,500; a lower figure means that some
  // expired sessions were not deleted.
  state.counters["sessions_deleted"] = benchmark::Counter(static_cast<double>(deleted), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Sweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
