// Whole-crawl benchmark against a real web server: nginx (Debian nginx-light, bench/nginx_site.hpp)
// started by the benchmark on a free 127.0.0.1 port with its own configuration and prefix in a
// temporary folder (never the system service), serving
//   BM_CrawlGeneratedSite  a generated site of 2,000 pages (CORVANE_BENCH_PAGES) of about 30 KB
//                          of varied text (bench/site_page.hpp) with 20 links each;
//   BM_CrawlDocsTree       a real documentation tree, CORVANE_BENCH_DOCS_TREE or the Debian
//                          postgresql-doc-15 HTML folder (skipped when neither is there).
// Each benchmark crawls the site with ours (concurrency 20 or CORVANE_BENCH_CONCURRENCY, no
// delay, external links off: HEAD probe, fetch, analysis and storage of every page, in a child
// process of its own) and with `wget --recursive --spider`, alternating, two rounds each
// (CORVANE_BENCH_ROUNDS). Counters (the faster of the rounds for times, the later one for
// request counts):
//   pages, pages_per_s, cpu_ms_per_page, sys_ms_per_page (its kernel share), peak_rss_kib   ours
//   first_tenth_pages_per_s, last_tenth_pages_per_s   the rate over the first and the last
//                          tenth of the pages stored (does the crawl slow down as it grows?)
//   db_bytes_per_page      the crawl database's size, closed, over the pages stored
//   wget_pages, wget_pages_per_s, wget_cpu_ms_per_page, wget_peak_rss_kib
//   speed_ratio            our pages per second over wget's
//   requests, get_requests, wget_requests, wget_get_requests   from nginx's access log
//   growth_per_url_b, slope_per_url_b, peak_queue_len          memory per URL: peak resident
//                          set growth over the URLs taken, and the growth of a full crawl
//                          minus that of a quarter-length one over the extra URLs
//   load_avg_1m            the machine's load when the benchmark started
//   BM_QueuedUrlMemory/N   heap bytes the crawl state holds per URL waiting in its queue, each
//                          URL offered N times
//   BM_CrawlTwiceIntoOneDatabase  the generated site (20,000 pages unless CORVANE_BENCH_PAGES
//                          says) crawled twice into one database: for each crawl the bytes
//                          it sent to storage over the bytes the file grew by
//                          (*_write_amplification), and the bytes passed to write calls over
//                          them; CORVANE_BENCH_CACHE_KIB gives the crawls a smaller SQLite page
//                          cache. Mind the disk: some 180 KB a page and crawl.
//   scripts/dev bench crawl
//   CORVANE_BENCH_PAGES=100000 CORVANE_BENCH_ROUNDS=1 scripts/dev bench crawl --benchmark_filter=Generated
//   CORVANE_BENCH_PAGES=100000 scripts/dev bench crawl --benchmark_filter=Twice   (about 36 GB)
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/local_site.hpp"
#include "bench/nginx_site.hpp"
#include "bench/site_page.hpp"
#include "platform/allocator.hpp"
#include "seo_analyzer/crawler/crawler_state/state.hpp"
#include "seo_analyzer/crawler/crawler_state/url_processing.hpp"
#include "seo_analyzer/crawler/factory.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;
using seo_analyzer::CrawlConfig;
using seo_analyzer::new_analyzer_selection;
using seo_analyzer::new_crawl_config;
using Clock = std::chrono::steady_clock;

// As the program does at start (cli/main.cpp): the figures are the program's.
const bool kAllocatorTuned = (corvane::platform::tune_allocator(), true);

constexpr int kDefaultPages = 2000;
constexpr std::uint64_t kDefaultConcurrency = 20;

// CORVANE_BENCH_PAGES sets the generated site's size (100,000 for the long run).
int site_pages() {
  const char* text = std::getenv("CORVANE_BENCH_PAGES");
  const long v = text ? std::strtol(text, nullptr, 10) : 0;
  return v > 0 && v <= 10'000'000 ? static_cast<int>(v) : kDefaultPages;
}

// CORVANE_BENCH_CONCURRENCY overrides the crawl's concurrency, to see where it saturates.
std::uint64_t concurrency() {
  const char* text = std::getenv("CORVANE_BENCH_CONCURRENCY");
  const long v = text ? std::strtol(text, nullptr, 10) : 0;
  return v > 0 ? static_cast<std::uint64_t>(v) : kDefaultConcurrency;
}
// CORVANE_BENCH_ROUNDS sets the rounds of each side (1 for the long run).
int rounds() {
  const char* text = std::getenv("CORVANE_BENCH_ROUNDS");
  const long v = text ? std::strtol(text, nullptr, 10) : 0;
  return v > 0 && v <= 100 ? static_cast<int>(v) : 2;
}


// ---- the two crawlers ----------------------------------------------------------------------

using corvane::bench::NginxSite;
using corvane::bench::reset_peak_rss;
using corvane::bench::status_kib;

struct CrawlFigures {
  double pages = 0;       // records kept by the loop
  double taken = 0;       // URLs taken from the queue (the visited set)
  double seconds = 0;
  double cpu_seconds = 0;
  double sys_seconds = 0;  // the kernel's share of cpu_seconds
  double rss_before_kib = 0;
  double peak_kib = 0;
  double peak_queue = 0;  // longest URL queue seen (sampled every 2 ms)
  double first_tenth_seconds = 0;  // until a tenth of the final page count was stored
  double last_tenth_seconds = 0;   // from nine tenths to the end of the loop
  double db_bytes = 0;             // the closed database file
  double write_bytes = 0;          // what the crawl sent to storage (/proc/self/io)
  double write_calls_bytes = 0;    // what it passed to write calls ("wchar")
};

// A field of /proc/self/io ("write_bytes:", "wchar:").
double io_counter(const char* field) {
  std::ifstream in("/proc/self/io");
  std::string name;
  double value = 0;
  while (in >> name >> value)
    if (name == field) return value;
  return 0;
}

double sys_seconds(const rusage& u) {
  return static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One crawl in a fresh child process, so that each run's peak resident set is its own.
// With `keep_dir` the database is made (or found) there and kept; `cache_kib` sets its
// page cache (0: the program's own).
CrawlFigures measure_crawl(const NginxSite& site, const std::string& start_path,
                           std::optional<std::uint64_t> max_pages, std::uint64_t expected_pages,
                           const fs::path& keep_dir = {}, long cache_kib = 0) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    CrawlFigures f;
    const auto dir = !keep_dir.empty() ? keep_dir
                                       : fs::temp_directory_path() / ("corvane-crawl-bench-" + std::to_string(::getpid()));
    if (keep_dir.empty()) fs::remove_all(dir);
    fs::create_directories(dir);
    CrawlConfig config = new_crawl_config(site.url(start_path));
    config.concurrent_requests = concurrency();
    config.rate_limit_ms = 0;
    config.max_pages = max_pages;
    config.disable_external_links = true;
    auto crawler_state = seo_analyzer::crawler::new_crawler_state(config, new_analyzer_selection(0));
    seo_analyzer::storage::CrawlStorageSettings settings{max_pages, crawler_state.rate_limit,
                                                         static_cast<std::uint32_t>(concurrency()), true, {}};
    if (!seo_analyzer::storage::init_crawl_storage(settings, config.url, dir / "crawl.db", *crawler_state.database,
                                                   *crawler_state.crawl_id))
      std::_Exit(1);
    if (cache_kib > 0) {
      std::shared_lock lock(crawler_state.database->mutex);
      const bool set = crawler_state.database->value->with_connection(
          [&](auto& conn) { return conn.execute("PRAGMA cache_size=-" + std::to_string(cache_kib)).has_value(); });
      if (!set) std::_Exit(1);
    }
    auto runtime = platform::Runtime::create().value();
    auto client = platform::HttpClient::build(seo_analyzer::crawler::request_crawler_client_config(config)).value();
    crawler_state.base_domain->set("127.0.0.1:" + std::to_string(site.port()));
    crawler_state.robots->ensure_robots_loaded(config.url);
    crawler_state.url_queue->write([&](auto& q) { q.push_back(config.url); });

    // (seconds, pages kept) whenever the count moved; reserved up front so that it adds
    // nothing to the peak resident set as it fills
    std::vector<std::pair<double, std::size_t>> progress;
    progress.reserve(static_cast<std::size_t>(max_pages.value_or(expected_pages)) + 1);
    f.rss_before_kib = static_cast<double>(status_kib("VmRSS:"));
    reset_peak_rss();
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const double written_before = io_counter("write_bytes:");
    const double wchar_before = io_counter("wchar:");
    const auto started = Clock::now();
    seo_analyzer::crawler::CrawlLoopOptions options;
    options.runtime = runtime.get();
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done.load()) {
        const auto n = crawler_state.url_queue->read([](const auto& q) { return q.size(); });
        f.peak_queue = std::max(f.peak_queue, static_cast<double>(n));
        const auto kept = crawler_state.page_results->read([](const auto& v) { return v.size(); });
        if ((progress.empty() || progress.back().second != kept) && progress.size() < progress.capacity())
          progress.emplace_back(std::chrono::duration<double>(Clock::now() - started).count(), kept);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    seo_analyzer::crawler::process_url_stack(crawler_state, std::move(client), options);
    done = true;
    sampler.join();
    f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    f.cpu_seconds = cpu_seconds(after) - cpu_seconds(before);
    f.sys_seconds = sys_seconds(after) - sys_seconds(before);
    f.peak_kib = static_cast<double>(status_kib("VmHWM:"));
    f.pages = static_cast<double>(crawler_state.page_results->read([](const auto& v) { return v.size(); }));
    f.taken = static_cast<double>(crawler_state.visited->read([](const auto& v) { return v.size(); }));
    const auto total = static_cast<std::size_t>(f.pages);
    for (const auto& [at, kept] : progress) {
      if (f.first_tenth_seconds == 0 && kept * 10 >= total) f.first_tenth_seconds = at;
      if (kept * 10 < total * 9) f.last_tenth_seconds = f.seconds - at;
    }
    {
      // The last handle goes: the database checkpoints its log into the file and closes.
      std::unique_lock lock(crawler_state.database->mutex);
      crawler_state.database->value.reset();
    }
    std::error_code size_error;
    f.db_bytes = static_cast<double>(fs::file_size(dir / "crawl.db", size_error));
    // The closing checkpoint's writes count too: they are the log's pages reaching the file.
    ::sync();
    f.write_bytes = io_counter("write_bytes:") - written_before;
    f.write_calls_bytes = io_counter("wchar:") - wchar_before;
    if (keep_dir.empty()) fs::remove_all(dir);
    (void)!::write(fds[1], &f, sizeof(f));
    std::_Exit(0);  // the runtime's threads are not joined: only the figures matter here
  }
  ::close(fds[1]);
  CrawlFigures f;
  if (::read(fds[0], &f, sizeof(f)) != sizeof(f)) f = CrawlFigures{};
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return f;
}

struct WgetFigures {
  double seconds = 0, cpu_seconds = 0, peak_kib = 0;
  int rc = -1;
};

// The plain fetcher over the same site: one connection, no analysis, nothing stored.
WgetFigures measure_wget(const NginxSite& site, const std::string& start_path) {
  const auto dir = fs::temp_directory_path() / ("corvane-wget-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string url = site.url(start_path);
  WgetFigures f;
  const auto started = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(dir.c_str()) != 0) std::_Exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("wget", "wget", "--recursive", "--spider", "--level=inf", "--no-verbose", "-e", "robots=off",
             "--no-parent", url.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  f.cpu_seconds = cpu_seconds(usage);
  f.peak_kib = static_cast<double>(usage.ru_maxrss);
  f.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  fs::remove_all(dir);
  return f;
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// `expected_pages` sizes the progress record of each crawl (more pages are measured too,
// without the tenths).
void crawl_beside_wget(benchmark::State& state, NginxSite& site, const std::string& start_path,
                       std::uint64_t expected_pages) {
  const double load = load_average();
  CrawlFigures best, small;
  WgetFigures wget_best;
  NginxSite::Requests ours, theirs;
  double wget_pages = 0;
  for (auto _ : state) {
    (void)site.take_requests();
    for (int round = 0, n = rounds(); round < n; ++round) {
      const CrawlFigures f = measure_crawl(site, start_path, std::nullopt, expected_pages);
      ours = site.take_requests();
      if (best.seconds == 0 || f.seconds < best.seconds) best = f;
      const WgetFigures w = measure_wget(site, start_path);
      theirs = site.take_requests();
      if (wget_best.seconds == 0 || w.seconds < wget_best.seconds) wget_best = w;
    }
    const std::uint64_t quarter = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(best.pages) / 4);
    small = measure_crawl(site, start_path, quarter, expected_pages);
    (void)site.take_requests();
  }
  if (best.pages == 0) return state.SkipWithError("the crawl stored nothing");
  // wget fetches each HTML page with GET once (and probes the rest with HEAD).
  wget_pages = theirs.gets;
  const double pages_per_s = best.pages / best.seconds;
  const double wget_per_s = wget_pages / wget_best.seconds;
  const double growth_kib = best.peak_kib - best.rss_before_kib;
  const double small_growth_kib = small.peak_kib - small.rss_before_kib;

  state.counters["load_avg_1m"] = load;
  state.counters["pages"] = best.pages;
  state.counters["urls_taken"] = best.taken;
  state.counters["seconds"] = best.seconds;
  state.counters["pages_per_s"] = pages_per_s;
  state.counters["first_tenth_pages_per_s"] =
      best.first_tenth_seconds > 0 ? best.pages / 10 / best.first_tenth_seconds : 0;
  state.counters["last_tenth_pages_per_s"] = best.last_tenth_seconds > 0 ? best.pages / 10 / best.last_tenth_seconds : 0;
  state.counters["db_bytes_per_page"] = best.db_bytes / best.pages;
  state.counters["cpu_ms_per_page"] = 1000.0 * best.cpu_seconds / best.pages;
  state.counters["sys_ms_per_page"] = 1000.0 * best.sys_seconds / best.pages;
  state.counters["peak_rss_kib"] = best.peak_kib;
  state.counters["requests"] = ours.all;
  state.counters["get_requests"] = ours.gets;
  state.counters["growth_per_url_b"] = growth_kib * 1024.0 / best.taken;
  state.counters["slope_per_url_b"] =
      best.taken > small.taken ? (growth_kib - small_growth_kib) * 1024.0 / (best.taken - small.taken) : 0;
  state.counters["peak_queue_len"] = best.peak_queue;
  state.counters["wget_rc"] = wget_best.rc;
  state.counters["wget_pages"] = wget_pages;
  state.counters["wget_seconds"] = wget_best.seconds;
  state.counters["wget_pages_per_s"] = wget_per_s;
  state.counters["wget_cpu_ms_per_page"] = wget_pages > 0 ? 1000.0 * wget_best.cpu_seconds / wget_pages : 0;
  state.counters["wget_peak_rss_kib"] = wget_best.peak_kib;
  state.counters["wget_requests"] = theirs.all;
  state.counters["wget_get_requests"] = theirs.gets;
  state.counters["speed_ratio"] = wget_per_s > 0 ? pages_per_s / wget_per_s : 0;
}

void BM_CrawlGeneratedSite(benchmark::State& state) {
  static const fs::path root = [] {
    const fs::path r = fs::temp_directory_path() / ("corvane-bench-site-" + std::to_string(::getpid()));
    corvane::bench::write_generated_site(r, site_pages());
    return r;
  }();
  NginxSite site;
  if (!site.start(root)) {
    fs::remove_all(root);
    return state.SkipWithError("nginx (Debian nginx-light) did not start");
  }
  crawl_beside_wget(state, site, "/p/0.html", static_cast<std::uint64_t>(site_pages()));
  fs::remove_all(root);
}
BENCHMARK(BM_CrawlGeneratedSite)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_CrawlDocsTree(benchmark::State& state) {
  const char* env = std::getenv("CORVANE_BENCH_DOCS_TREE");
  const fs::path root = env ? fs::path(env) : fs::path("/usr/share/doc/postgresql-doc-15/html");
  if (!fs::exists(root / "index.html"))
    return state.SkipWithError("no documentation tree: install postgresql-doc-15 or set CORVANE_BENCH_DOCS_TREE");
  NginxSite site;
  if (!site.start(fs::canonical(root))) return state.SkipWithError("nginx (Debian nginx-light) did not start");
  crawl_beside_wget(state, site, "/index.html", 20'000);
}
BENCHMARK(BM_CrawlDocsTree)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Write amplification: the generated site (CORVANE_BENCH_PAGES; 20,000 here unless set)
// crawled twice into one database, each crawl in a process of its own; for each, the bytes
// it sent to storage (/proc/self/io write_bytes, the closing checkpoint and a sync
// included) over the bytes the database file grew by. CORVANE_BENCH_CACHE_KIB gives the
// crawls a smaller SQLite page cache, which brings out at a smaller size what a cache
// outgrown by the database does at a larger one.
void BM_CrawlTwiceIntoOneDatabase(benchmark::State& state) {
  const char* pages_text = std::getenv("CORVANE_BENCH_PAGES");
  const int pages = pages_text ? site_pages() : 20'000;
  const char* cache_text = std::getenv("CORVANE_BENCH_CACHE_KIB");
  const long cache_kib = cache_text ? std::strtol(cache_text, nullptr, 10) : 0;
  const fs::path root = fs::temp_directory_path() / ("corvane-bench-twice-site-" + std::to_string(::getpid()));
  const fs::path db_dir = fs::temp_directory_path() / ("corvane-bench-twice-db-" + std::to_string(::getpid()));
  corvane::bench::write_generated_site(root, pages);
  fs::remove_all(db_dir);
  NginxSite site;
  if (!site.start(root)) {
    fs::remove_all(root);
    return state.SkipWithError("nginx (Debian nginx-light) did not start");
  }
  const double load = load_average();
  CrawlFigures first, second;
  double size_before_second = 0;
  for (auto _ : state) {
    first = measure_crawl(site, "/p/0.html", std::nullopt, static_cast<std::uint64_t>(pages), db_dir, cache_kib);
    size_before_second = first.db_bytes;
    second = measure_crawl(site, "/p/0.html", std::nullopt, static_cast<std::uint64_t>(pages), db_dir, cache_kib);
  }
  fs::remove_all(db_dir);
  fs::remove_all(root);
  if (first.pages == 0 || second.pages == 0) return state.SkipWithError("a crawl stored nothing");
  const double added_second = second.db_bytes - size_before_second;
  state.counters["load_avg_1m"] = load;
  state.counters["pages"] = first.pages;
  state.counters["second_pages"] = second.pages;
  state.counters["first_db_mib"] = first.db_bytes / 1048576.0;
  state.counters["second_added_mib"] = added_second / 1048576.0;
  state.counters["first_written_mib"] = first.write_bytes / 1048576.0;
  state.counters["second_written_mib"] = second.write_bytes / 1048576.0;
  state.counters["first_write_amplification"] = first.db_bytes > 0 ? first.write_bytes / first.db_bytes : 0;
  state.counters["second_write_amplification"] = added_second > 0 ? second.write_bytes / added_second : 0;
  state.counters["first_write_calls_per_added"] = first.db_bytes > 0 ? first.write_calls_bytes / first.db_bytes : 0;
  state.counters["second_write_calls_per_added"] = added_second > 0 ? second.write_calls_bytes / added_second : 0;
  state.counters["first_pages_per_s"] = first.pages / first.seconds;
  state.counters["second_pages_per_s"] = second.pages / second.seconds;
  state.counters["first_peak_rss_kib"] = first.peak_kib;
  state.counters["second_peak_rss_kib"] = second.peak_kib;
}
BENCHMARK(BM_CrawlTwiceIntoOneDatabase)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Heap bytes (mallinfo2, every arena) the crawl state holds per URL waiting in its
// queue: 100,000 distinct same-site URLs of the generated site's form offered as pages
// offer them, 20 at a time, without a crawl (a crawl's resident set also holds pages in
// analysis, the database's cache and the allocator's free memory). The argument is how
// often each URL is offered while it waits: 20 is about what a crawl of the generated
// site queues per stored page at its peak.
void BM_QueuedUrlMemory(benchmark::State& state) {
  constexpr int kUrls = 100'000;
  const auto copies = static_cast<int>(state.range(0));
  double per_url = 0;
  double peak_queue = 0;
  for (auto _ : state) {
    CrawlConfig config = new_crawl_config("http://127.0.0.1:8080/p/0.html");
    config.disable_external_links = true;
    auto crawler_state = seo_analyzer::crawler::new_crawler_state(config, new_analyzer_selection(0));
    crawler_state.base_domain->set("127.0.0.1:8080");
    std::vector<std::vector<std::string>> batches(kUrls / 20);
    for (int i = 0; i < kUrls; ++i) {
      batches[static_cast<std::size_t>(i / 20)].push_back("http://127.0.0.1:8080/p/" + std::to_string(i) +
                                                          ".html#section-" + std::to_string(i % 7));
    }
    // Blocks above the allocator's mapping threshold (the queue's table of numbers) are
    // mapped, outside uordblks.
    const auto heap_bytes = [] {
      const auto m = ::mallinfo2();
      return m.uordblks + m.hblkhd;
    };
    const auto before = heap_bytes();
    for (int c = 0; c < copies; ++c) {
      for (const auto& found : batches) seo_analyzer::crawler::offer_found_urls(crawler_state, found);
    }
    const auto after = heap_bytes();
    peak_queue = static_cast<double>(crawler_state.url_queue->read([](const auto& q) { return q.size(); }));
    per_url = static_cast<double>(after - before) / peak_queue;
  }
  state.counters["queued_urls"] = peak_queue;
  state.counters["heap_bytes_per_queued_url"] = per_url;
}
BENCHMARK(BM_QueuedUrlMemory)->Arg(1)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
