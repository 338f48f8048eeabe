// Whole-crawl benchmark: a 2,000-page site served on 127.0.0.1 by a child process, crawled
// at concurrency 20 with no delay (HEAD probe, fetch, analysis and storage of every page),
// against the same site walked by `wget --recursive --spider` in the same run.
//
// Each crawl runs in a child process of its own. Counters: pages_per_s (ours),
// wget_pages_per_s (distinct pages wget fetched over its time), speed_ratio (ours / wget),
// peak_rss_growth_kib (peak resident set during the crawl minus the resident set before it),
// growth_per_url_b (that growth over the URLs taken from the queue), slope_per_url_b (the
// growth of a full crawl minus that of a quarter-length one, over the extra URLs: the cost
// of one more URL without the fixed costs), peak_queue_len (longest URL queue seen).
//   scripts/dev bench crawl
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/local_site.hpp"
#include "seo_analyzer/crawler/crawler_state/state.hpp"
#include "seo_analyzer/crawler/crawler_state/url_processing.hpp"
#include "seo_analyzer/crawler/factory.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace {

using namespace corvane;
using seo_analyzer::CrawlConfig;
using seo_analyzer::new_crawl_config;
using seo_analyzer::new_analyzer_selection;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 2000;
constexpr std::uint64_t kConcurrency = 20;

std::string page_body(int i) {
  std::string out = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Page " +
                    std::to_string(i) + " of the bench site</title><meta name=\"description\" content=\"Bench page " +
                    std::to_string(i) + "\"></head><body><h1>Bench page " + std::to_string(i) + "</h1>";
  for (int p = 0; p < 4; ++p)
    out += "<p>Paragraph " + std::to_string(p) +
           " of a page that exists to be crawled: it holds ordinary words, a few sentences and "
           "nothing else, so that parsing and analysis have some text to go over.</p>";
  out += "<ul>";
  // The next page keeps every page reachable; the others make a dense link graph.
  for (int step : {1, 7, 13, 101, 389, 997, 1499, 1, 3, 50}) {
    const int j = (i + step) % kPages;
    out += "<li><a href=\"/p/" + std::to_string(j) + "\">page " + std::to_string(j) + "</a></li>";
  }
  return out + "</ul></body></html>";
}

// The site, with a count of the distinct pages fetched with GET since the last ask
// (wget asks for some pages twice).
struct SiteProcess {
  corvane::bench::LocalSiteProcess process;
  int port = 0;

  void start() {
    process.start([](httplib::Server& server) {
      static std::vector<std::string> bodies;
      for (int i = 0; i < kPages; ++i) bodies.push_back(page_body(i));
      static std::mutex mutex;
      static std::set<int> fetched;
      server.Get(R"(/p/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int i = std::stoi(req.matches[1]);
        if (req.method == "GET") {
          std::lock_guard lock(mutex);
          fetched.insert(i);
        }
        if (i >= kPages) return void(res.status = 404);
        res.set_content(bodies[static_cast<std::size_t>(i)], "text/html; charset=utf-8");
      });
      server.Get("/__gets", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        res.set_content(std::to_string(fetched.size()), "text/plain");
        fetched.clear();
      });
    });
    port = process.port();
  }
  bool started() const { return process.started(); }
  std::string url(const std::string& path) const { return process.url(path); }
  long take_get_count() const {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/__gets");
    return res ? std::stol(res->body) : -1;
  }
};

using corvane::bench::reset_peak_rss;
using corvane::bench::status_kib;

struct CrawlFigures {
  double pages = 0;       // records kept by the loop
  double taken = 0;       // URLs taken from the queue (the visited set)
  double seconds = 0;
  double rss_before_kib = 0;
  double peak_kib = 0;
  double peak_queue = 0;  // longest URL queue seen (sampled every 2 ms)
};

// One crawl in a fresh child process, so that each run's peak resident set is its own.
CrawlFigures measure_crawl(const SiteProcess& site, std::optional<std::uint64_t> max_pages) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    CrawlFigures f;
    const auto dir = std::filesystem::temp_directory_path() / ("corvane-crawl-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    CrawlConfig config = new_crawl_config(site.url("/p/0"));
    config.concurrent_requests = kConcurrency;
    config.rate_limit_ms = 0;
    config.max_pages = max_pages;
    auto crawler_state = seo_analyzer::crawler::new_crawler_state(config, new_analyzer_selection(0));
    seo_analyzer::storage::CrawlStorageSettings settings{max_pages, crawler_state.rate_limit,
                                                         static_cast<std::uint32_t>(kConcurrency), false, {}};
    if (!seo_analyzer::storage::init_crawl_storage(settings, config.url, dir / "crawl.db", *crawler_state.database,
                                                   *crawler_state.crawl_id))
      std::_Exit(1);
    auto runtime = platform::Runtime::create().value();
    auto client = platform::HttpClient::build(seo_analyzer::crawler::request_crawler_client_config(config)).value();
    crawler_state.base_domain->set("127.0.0.1:" + std::to_string(site.port));
    crawler_state.robots->ensure_robots_loaded(config.url);
    crawler_state.url_queue->write([&](auto& q) { q.push_back(config.url); });

    f.rss_before_kib = static_cast<double>(status_kib("VmRSS:"));
    reset_peak_rss();
    const auto started = Clock::now();
    seo_analyzer::crawler::CrawlLoopOptions options;
    options.runtime = runtime.get();
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done.load()) {
        const auto n = crawler_state.url_queue->read([](const auto& q) { return q.size(); });
        f.peak_queue = std::max(f.peak_queue, static_cast<double>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    seo_analyzer::crawler::process_url_stack(crawler_state, std::move(client), options);
    done = true;
    sampler.join();
    f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    f.peak_kib = static_cast<double>(status_kib("VmHWM:"));
    f.pages = static_cast<double>(crawler_state.page_results->read([](const auto& v) { return v.size(); }));
    f.taken = static_cast<double>(crawler_state.visited->read([](const auto& v) { return v.size(); }));
    std::filesystem::remove_all(dir);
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

void BM_CrawlLocalSite(benchmark::State& state) {
  static SiteProcess site;
  if (!site.started()) site.start();

  CrawlFigures full, small;
  for (auto _ : state) {
    full = measure_crawl(site, std::nullopt);
    small = measure_crawl(site, kPages / 4);
  }
  (void)site.take_get_count();
  if (full.pages == 0) state.SkipWithError("the crawl stored nothing");
  const double growth_kib = full.peak_kib - full.rss_before_kib;
  const double small_growth_kib = small.peak_kib - small.rss_before_kib;
  // What each further URL costs: the difference of two crawls of different length, so that
  // fixed costs (threads, connection pools, database cache) drop out.
  const double slope_b = (growth_kib - small_growth_kib) * 1024.0 / (full.taken - small.taken);
  const double pages_per_s = full.pages / full.seconds;

  // The plain fetcher over the same site: one connection, no analysis, nothing stored.
  const auto wget_dir = std::filesystem::temp_directory_path() / ("corvane-wget-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(wget_dir);
  const std::string command = "cd '" + wget_dir.string() +
                              "' && wget --recursive --spider --level=inf --no-verbose -e robots=off "
                              "--no-parent '" +
                              site.url("/p/0") + "' >/dev/null 2>&1";
  const auto started = Clock::now();
  const int rc = std::system(command.c_str());
  const double wget_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double wget_pages = static_cast<double>(site.take_get_count());
  std::filesystem::remove_all(wget_dir);
  const double wget_per_s = wget_pages / wget_seconds;

  state.counters["pages"] = full.pages;
  state.counters["urls_taken"] = full.taken;
  state.counters["pages_per_s"] = pages_per_s;
  state.counters["peak_rss_kib"] = full.peak_kib;
  state.counters["peak_rss_growth_kib"] = growth_kib;
  state.counters["growth_per_url_b"] = growth_kib * 1024.0 / full.taken;
  state.counters["peak_queue_len"] = full.peak_queue;
  state.counters["small_urls_taken"] = small.taken;
  state.counters["small_growth_kib"] = small_growth_kib;
  state.counters["slope_per_url_b"] = slope_b;
  state.counters["wget_rc"] = rc;
  state.counters["wget_pages"] = wget_pages;
  state.counters["wget_pages_per_s"] = wget_per_s;
  state.counters["speed_ratio"] = wget_per_s > 0 ? pages_per_s / wget_per_s : 0;
}
BENCHMARK(BM_CrawlLocalSite)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
