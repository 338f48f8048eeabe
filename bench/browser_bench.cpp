// Browser crawl and sitemap reading.
//
// BM_SpaCrawl/N: the program itself runs `crawl --spa` of a 20-page site served on
// 127.0.0.1 by this process, at --concurrent-requests N. Counters: wall_s, pages_per_min,
// peak_tree_pss_mib and peak_tree_rss_mib (the program and every browser it started,
// sampled every 100 ms; PSS shares shared pages out fairly, RSS counts them in each
// process), peak_processes.
// BM_ParseSitemapLocs: parse_sitemap_locs of a 50,000-entry URL set. Counters: file_mib,
// peak_growth_mib (peak resident set during one parse in a fresh child process over the
// resident set before it) and growth_per_file (that over the file size).
//   scripts/dev bench browser
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "seo_analyzer/crawler/sitemap.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSitePages = 20;

// "Key:   123 kB" of a /proc status-like file, in KiB; 0 when absent.
long proc_kib(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// Every process below `root` (and root itself), by the parent links in /proc.
std::vector<int> process_tree(int root) {
  std::map<int, int> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    const int pid = std::atoi(name.c_str());
    parent[pid] = static_cast<int>(proc_kib(e.path().string() + "/status", "PPid"));
  }
  std::set<int> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (!tree.count(pid) && tree.count(ppid)) grew = tree.insert(pid).second;
    }
  }
  return {tree.begin(), tree.end()};
}

std::string spa_page(int i) {
  std::string html = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Shell " +
                     std::to_string(i) + "</title></head><body><h1>Page " + std::to_string(i) + "</h1>";
  for (int p = 0; p < 3; ++p) {
    html += "<p>Paragraph " + std::to_string(p) + " of a bench page with ordinary words to analyse.</p>";
  }
  if (i == 0) {
    // Half of the links are static, half inserted by script.
    for (int j = 1; j < kSitePages; j += 2) html += "<a href=\"/p/" + std::to_string(j) + "\">p</a>";
  }
  html += "<script>document.title='Rendered page " + std::to_string(i) + "';";
  if (i == 0) {
    for (int j = 2; j < kSitePages; j += 2) {
      html += "{const a=document.createElement('a');a.href='/p/" + std::to_string(j) +
              "';a.textContent='p';document.body.appendChild(a);}";
    }
  }
  return html + "</script></body></html>";
}

void BM_SpaCrawl(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.Get(R"(/p/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(spa_page(std::atoi(req.matches[1].str().c_str())), "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const auto dir = std::filesystem::temp_directory_path() / ("corvane-spa-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/p/0";
  const std::string program = std::string(CORVANE_BENCH_PROGRAM);
  const std::string conc = std::to_string(concurrency);
  const std::string db = (dir / "crawl.db").string();
  const std::string tmp_env = "TMPDIR=" + dir.string();
  const std::string flags_env = "CORVANE_CHROMIUM_FLAGS=--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1";

  for (auto _ : state) {
    std::filesystem::remove(db);
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      ::putenv(const_cast<char*>(tmp_env.c_str()));
      ::putenv(const_cast<char*>(flags_env.c_str()));
      std::freopen("/dev/null", "w", stdout);
      execl(program.c_str(), program.c_str(), "crawl", url.c_str(), "--spa", "--disable-external-links",
            "--ignore-robots", "--rate-limit", "0", "--concurrent-requests", conc.c_str(), "--db-path", db.c_str(),
            static_cast<char*>(nullptr));
      ::_exit(127);
    }
    long peak_pss = 0, peak_rss = 0;
    std::size_t peak_procs = 0;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
      long pss = 0, rss = 0;
      const auto tree = process_tree(child);
      for (int pid : tree) {
        pss += proc_kib("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss");
        rss += proc_kib("/proc/" + std::to_string(pid) + "/status", "VmRSS");
      }
      peak_pss = std::max(peak_pss, pss);
      peak_rss = std::max(peak_rss, rss);
      peak_procs = std::max(peak_procs, tree.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the crawl failed");
    state.counters["wall_s"] = wall;
    state.counters["pages_per_min"] = kSitePages / wall * 60.0;
    state.counters["peak_tree_pss_mib"] = static_cast<double>(peak_pss) / 1024.0;
    state.counters["peak_tree_rss_mib"] = static_cast<double>(peak_rss) / 1024.0;
    state.counters["peak_processes"] = static_cast<double>(peak_procs);
  }
  server.stop();
  serving.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SpaCrawl)->Arg(4)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

std::string big_sitemap() {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (int i = 0; i < 50'000; ++i) {
    xml += "  <url>\n    <loc>http://127.0.0.1:8080/products/category-" + std::to_string(i % 97) + "/item-" +
           std::to_string(i) + "?ref=sitemap&amp;lang=en</loc>\n    <lastmod>2024-05-01</lastmod>\n"
           "    <changefreq>weekly</changefreq>\n  </url>\n";
  }
  return xml + "</urlset>\n";
}

// Peak memory of one parse, in a child forked before any parse ran, whose peak is reset
// (and whose heap is trimmed) once the text exists. KiB.
long parse_peak_growth_kib(const std::string& xml) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = proc_kib("/proc/self/status", "VmRSS");
    {
      auto locs = corvane::seo_analyzer::crawler::parse_sitemap_locs(xml);
      benchmark::DoNotOptimize(locs);
    }
    const long growth = proc_kib("/proc/self/status", "VmHWM") - before;
    (void)!::write(fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(fds[1]);
  long growth = -1;
  (void)!::read(fds[0], &growth, sizeof growth);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return growth;
}

void BM_ParseSitemapLocs(benchmark::State& state) {
  const std::string xml = big_sitemap();
  const long growth = parse_peak_growth_kib(xml);
  for (auto _ : state) {
    auto locs = corvane::seo_analyzer::crawler::parse_sitemap_locs(xml);
    if (!locs || locs->size() != 50'000) state.SkipWithError("unexpected parse result");
    benchmark::DoNotOptimize(locs);
  }
  state.counters["file_mib"] = static_cast<double>(xml.size()) / (1024.0 * 1024.0);
  state.counters["peak_growth_mib"] = static_cast<double>(growth) / 1024.0;
  state.counters["growth_per_file"] = static_cast<double>(growth) * 1024.0 / static_cast<double>(xml.size());
}
BENCHMARK(BM_ParseSitemapLocs)->Unit(benchmark::kMillisecond);

}  // namespace
