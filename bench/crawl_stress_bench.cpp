// Long crawls of the program itself, again and again, to catch faults that show only now
// and then (a crash after thousands of pages). Opt-in and long: not part of any test run.
//
// BM_LongCrawlStress/C: the program (CORVANE_STRESS_PROGRAM, else this build's corvane;
// point it at an AddressSanitizer or ThreadSanitizer build to have the fault named) runs
// `crawl` of a generated site of CORVANE_STRESS_PAGES pages (default 40,000; the varied
// text of bench/site_page.hpp) served by nginx on 127.0.0.1, at --concurrent-requests C,
// no delay, external links off, into a fresh database each time. Runs follow each other
// until CORVANE_STRESS_RUNS runs (default 3) or CORVANE_STRESS_SECONDS seconds (default
// 3,600) have passed, whichever comes first; one run is killed after
// CORVANE_STRESS_RUN_SECONDS (default 3,600). A run that ends by a signal, exits non-zero,
// is killed, or stores fewer pages than the site holds fails the benchmark; its folder
// (database, log, standard error with the sanitizer's report) is kept and named. A run
// whose standard error holds a sanitizer report fails too, also when the program went on
// (UBSan and TSan report and continue by default). Each crawl runs in its folder, so with
// CORVANE_STRESS_CORES=1 (core size limit lifted for the crawl) and the kernel's default
// core_pattern "core" a crash leaves its core dump there, for gdb.
// Counters: runs, clean_runs, pages (stored over all runs), pages_per_s (of the clean runs).
//   scripts/dev bench crawl_stress
//   CORVANE_STRESS_PROGRAM=build-asan/bin/corvane CORVANE_STRESS_RUNS=10 scripts/dev bench crawl_stress
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_env.hpp"
#include "bench/nginx_site.hpp"
#include "platform/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using corvane::bench::NginxSite;

using corvane::bench::env_number;

std::string program() { return corvane::bench::program_from_env("CORVANE_STRESS_PROGRAM", CORVANE_BENCH_PROGRAM); }

// The generated site, written on first use and removed at exit.
struct GeneratedSite {
  fs::path root = fs::temp_directory_path() / ("corvane-stress-site-" + std::to_string(::getpid()));
  GeneratedSite() {
    corvane::bench::write_generated_site(root, static_cast<int>(env_number("CORVANE_STRESS_PAGES", 40'000, 10'000'000)));
  }
  ~GeneratedSite() { fs::remove_all(root); }
};

const fs::path& site_root() {
  static const GeneratedSite site;
  return site.root;
}

struct RunOutcome {
  bool exited = false;
  int code = 0;     // exit code, or the signal that ended the run
  bool killed = false;
  double seconds = 0;
  long long pages = -1;
  bool sanitizer_report = false;
};

// Whether the file holds a report of AddressSanitizer, ThreadSanitizer or UBSan. Read
// line by line: a run that went on after its reports can leave a long file.
bool holds_sanitizer_report(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("ERROR: AddressSanitizer") != std::string::npos ||
        line.find("WARNING: ThreadSanitizer") != std::string::npos ||
        line.find("ERROR: ThreadSanitizer") != std::string::npos ||  // its SEGV report
        line.find("runtime error:") != std::string::npos)
      return true;
  }
  return false;
}

long long stored_pages(const fs::path& db) {
  corvane::platform::SqliteOpenOptions options;
  options.create = false;
  options.read_only = true;
  auto conn = corvane::platform::SqliteConnection::open(db.string(), options);
  if (!conn) return -1;
  auto statement = conn->prepare("SELECT count(*) FROM pages WHERE status_code = 200");
  if (!statement) return -1;
  auto row = statement->step();
  if (!row || !*row) return -1;
  auto count = statement->int64(0);
  return count ? *count : -1;
}

// One crawl in `dir`, standard output and error into files there.
RunOutcome run_crawl(const NginxSite& site, const fs::path& dir, int concurrency, std::chrono::seconds limit) {
  RunOutcome out;
  const std::string exe = program();
  const std::string url = site.url("/p/0.html");
  const std::string conc = std::to_string(concurrency);
  const std::string db = (dir / "crawl.db").string();
  const std::string log = (dir / "crawl.log").string();
  const auto started = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    // The folder of the run is where a core dump of the kernel's default pattern lands.
    if (::chdir(dir.c_str()) != 0) std::_Exit(126);
    if (env_number("CORVANE_STRESS_CORES", 0, 1) == 1) {
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      (void)::setrlimit(RLIMIT_CORE, &unlimited);
    }
    const int o = ::open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execl(exe.c_str(), exe.c_str(), "crawl", url.c_str(), "--concurrent-requests", conc.c_str(), "--rate-limit", "0",
            "--disable-external-links", "--db-path", db.c_str(), "--log-file", log.c_str(),
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (Clock::now() - started > limit && !out.killed) {
      out.killed = true;
      ::kill(child, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  out.exited = WIFEXITED(status);
  out.code = out.exited ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
  out.pages = stored_pages(dir / "crawl.db");
  out.sanitizer_report = holds_sanitizer_report(dir / "stderr.txt");
  return out;
}

void BM_LongCrawlStress(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  const long pages = env_number("CORVANE_STRESS_PAGES", 40'000, 10'000'000);
  const long max_runs = env_number("CORVANE_STRESS_RUNS", 3, 100'000);
  const auto budget = std::chrono::seconds(env_number("CORVANE_STRESS_SECONDS", 3'600, 30L * 86'400));
  const auto run_limit = std::chrono::seconds(env_number("CORVANE_STRESS_RUN_SECONDS", 3'600, 86'400));
  if (::access(program().c_str(), X_OK) != 0) return state.SkipWithError("the program to stress is not there");
  NginxSite site;
  if (!site.start(site_root())) return state.SkipWithError("nginx (Debian nginx-light) did not start");

  double runs = 0, clean = 0, stored = 0, clean_pages = 0, clean_seconds = 0;
  std::string failure;
  for (auto _ : state) {
    const auto started = Clock::now();
    for (long i = 0; i < max_runs && Clock::now() - started < budget; ++i) {
      const fs::path dir = fs::temp_directory_path() /
                           ("corvane-stress-run-" + std::to_string(::getpid()) + "-c" + std::to_string(concurrency) +
                            "-" + std::to_string(i));
      fs::remove_all(dir);
      fs::create_directories(dir);
      const RunOutcome r = run_crawl(site, dir, concurrency, run_limit);
      ++runs;
      if (r.pages > 0) stored += static_cast<double>(r.pages);
      const bool ok = r.exited && r.code == 0 && !r.killed && r.pages >= pages && !r.sanitizer_report;
      std::cerr << "run " << i << " at concurrency " << concurrency << ": "
                << (r.killed ? "killed after the time limit"
                             : r.exited ? "exit " + std::to_string(r.code) : "signal " + std::to_string(r.code))
                << ", " << r.pages << " pages, " << r.seconds << " s"
                << (r.sanitizer_report ? ", sanitizer report on standard error" : "")
                << (ok ? "" : ", kept in " + dir.string())
                << std::endl;
      if (ok) {
        ++clean;
        clean_pages += static_cast<double>(r.pages);
        clean_seconds += r.seconds;
        fs::remove_all(dir);  // a 40,000-page database takes several GB
      } else if (failure.empty()) {
        failure = "run " + std::to_string(i) + " failed: see " + dir.string();
      }
    }
  }
  state.counters["runs"] = runs;
  state.counters["clean_runs"] = clean;
  state.counters["pages"] = stored;
  state.counters["pages_per_s"] = clean_seconds > 0 ? clean_pages / clean_seconds : 0;
  if (!failure.empty()) state.SkipWithError(failure.c_str());
}
BENCHMARK(BM_LongCrawlStress)->Arg(20)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
