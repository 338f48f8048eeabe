// Page storage of the crawl, without the network: one analysed page of the crawl
// benchmark's generated site stored again and again into a fresh crawl database, as the
// page task stores it (page row, "complete_analysis" and "warnings").
//   BM_StorePage/threads:N  N page tasks storing at once; items are stored pages. The
//                           per-page time with 1 thread is what the database's lock
//                           holds; with 8 the rate shows how far storage scales.
//   scripts/dev bench store
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/offline_settings.hpp"
#include "bench/site_page.hpp"
#include "platform/allocator.hpp"
#include "seo_analyzer/crawler/crawler_state/storage.hpp"
#include "seo_analyzer/net_guard.hpp"
#include "seo_analyzer/page/analyzer.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace {

using namespace corvane::seo_analyzer;
namespace fs = std::filesystem;

// As the program does at start (cli/main.cpp): the figures are the program's.
const bool kAllocatorTuned = (corvane::platform::tune_allocator(), true);

SharedAnalysisSettings settings() { return corvane::bench::offline_analysis_settings(); }

constexpr int kMaxThreads = 8;

struct Fixture {
  fs::path dir;
  crawler::PageStoreContext context;
  std::vector<page::PageAnalysis> pages;  // one per thread: storing lends a page's n-gram maps out
  std::string html;
  page::HeaderMap headers{{"content-type", "text/html; charset=utf-8"}};
};

std::unique_ptr<Fixture> make_fixture() {
  auto f = std::make_unique<Fixture>();
  f->dir = fs::temp_directory_path() / ("corvane-store-bench-" + std::to_string(::getpid()));
  fs::remove_all(f->dir);
  fs::create_directories(f->dir);
  f->html = corvane::bench::site_page_body(7, 2000);
  auto shared = settings();
  for (int i = 0; i < kMaxThreads; ++i) {
    auto p = page::new_page_analysis("http://127.0.0.1:8080/p/7.html", "http://127.0.0.1:8080", true, true, "utf-8",
                                     shared);
    if (!p || !page::analyze_page(*p, f->html, f->headers)) std::abort();
    f->pages.push_back(std::move(*p));
  }
  f->context.database = std::make_shared<storage::DatabaseSlot>();
  f->context.crawl_id = std::make_shared<storage::SessionSlot>();
  f->context.concurrent_requests = 20;
  f->context.settings = shared;
  f->context.pages_not_stored = std::make_shared<std::atomic<std::uint64_t>>(0);
  const storage::CrawlStorageSettings stored{std::nullopt, {}, 20, true, {}};
  if (!storage::init_crawl_storage(stored, "http://127.0.0.1:8080/p/0.html", f->dir / "crawl.db", *f->context.database,
                                   *f->context.crawl_id))
    std::abort();
  return f;
}

std::unique_ptr<Fixture> fixture;

void BM_StorePage(benchmark::State& state) {
  if (state.thread_index() == 0) fixture = make_fixture();
  // Google Benchmark starts the timed loop of all threads together, after every set-up.
  for (auto _ : state) {
    crawler::store_analysed_page(fixture->pages[static_cast<std::size_t>(state.thread_index())], "http://127.0.0.1:8080/p/7.html", fixture->html, fixture->headers, 200,
                                 fixture->context);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    if (fixture->context.pages_not_stored->load() != 0) state.SkipWithError("pages were not stored");
    const fs::path dir = fixture->dir;
    fixture.reset();  // closes the database before its folder goes
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_StorePage)->Threads(1)->Threads(kMaxThreads)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
