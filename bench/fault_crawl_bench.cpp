// Crawls of the program itself against a site that has bad minutes: how many pages a crawl
// stores when its server goes away for a while, flaps, answers 503 or 429 for a window, or
// never comes back, and how long the crawl takes. Opt-in and long (minutes per case): not
// part of any test run.
//
// BM_FaultCrawl/<case>: the program (CORVANE_FAULT_PROGRAM, else this build's corvane)
// runs `crawl` of a generated site of CORVANE_FAULT_PAGES pages (default 5,001; the
// varied text of bench/site_page.hpp) served by a child process on 127.0.0.1, at the
// default concurrency, --rate-limit 0, external links off, into a fresh database. The
// site's trouble is timed from its first request, starting at CORVANE_FAULT_START_MS
// (default 1,000: a whole crawl of the site takes some 5-10 s on an 8-core machine):
//   outage_10s, outage_120s  connections refused from the start on, for 10 or 120 s
//   flapping                  refused for 2 s in every 10 s (from the start on in each)
//   busy_503, busy_429        every answer 503 (or 429) from the start on for 5 s, with
//                             "Retry-After: 2"; busy_503_bare without the header
//   dead                      refused from the start on, for good
// CORVANE_FAULT_CASES (a comma list of case names) picks cases; all by default.
// Counters: pages (200 rows stored), busy_rows (rows stored as 503 or 429), exit code,
// seconds. The last line of the crawl goes to standard error.
//   unshare -rn sh -c 'ip link set lo up; build/bench/bench_fault_crawl'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_env.hpp"
#include "bench/nginx_site.hpp"
#include "bench/site_page.hpp"
#include "platform/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using corvane::bench::env_number;

std::string program() { return corvane::bench::program_from_env("CORVANE_FAULT_PROGRAM", CORVANE_BENCH_PROGRAM); }

struct Fault {
  const char* name;
  enum class Kind { refused, flapping, busy } kind;
  double start_s = 1;    // from the first request (CORVANE_FAULT_START_MS replaces it)
  double length_s = 0;   // 0: for good
  int status = 503;      // busy answers
  bool retry_after = true;
};

const Fault kFaults[] = {
    {"outage_10s", Fault::Kind::refused, 1, 10},
    {"outage_120s", Fault::Kind::refused, 1, 120},
    {"flapping", Fault::Kind::flapping, 1, 2},
    {"busy_503", Fault::Kind::busy, 1, 5, 503, true},
    {"busy_503_bare", Fault::Kind::busy, 1, 5, 503, false},
    {"busy_429", Fault::Kind::busy, 1, 5, 429, true},
    {"dead", Fault::Kind::refused, 1, 0},
};

// The site in a child process: pages made on request, and the fault applied by time.
class FaultSite {
 public:
  void start(Fault fault, int pages) {
    fault.start_s = static_cast<double>(env_number("CORVANE_FAULT_START_MS", 1'000, 3'600'000)) / 1000.0;
    port_ = corvane::bench::free_loopback_port();
    pid_ = ::fork();
    if (pid_ == 0) {
      serve(fault, pages);
      std::_Exit(0);
    }
    for (int i = 0; i < 500; ++i) {
      httplib::Client c("127.0.0.1", port_);
      if (c.Get("/alive")) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~FaultSite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve(const Fault& fault, int pages) {
    std::atomic<bool> began{false};
    std::atomic<std::int64_t> began_at{0};
    const auto since = [&]() -> double {
      if (!began) return -1;
      return std::chrono::duration<double>(Clock::now().time_since_epoch()).count() - began_at / 1e6;
    };
    const auto busy = [&] {
      const double t = since();
      return fault.kind == Fault::Kind::busy && t >= fault.start_s && t < fault.start_s + fault.length_s;
    };
    const auto refusing = [&] {
      const double t = since();
      if (t < 0) return false;
      if (fault.kind == Fault::Kind::flapping) {
        const double in_period = std::fmod(t, 10.0);
        return in_period >= fault.start_s && in_period < fault.start_s + fault.length_s;
      }
      if (fault.kind != Fault::Kind::refused || t < fault.start_s) return false;
      return fault.length_s == 0 || t < fault.start_s + fault.length_s;
    };
    for (;;) {
      httplib::Server server;
      server.new_task_queue = [] { return new httplib::ThreadPool(64); };
      server.set_keep_alive_timeout(2);
      server.set_tcp_nodelay(true);
      server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      });
      server.Get("/alive", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
      server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/alive" && !began.exchange(true))
          began_at = static_cast<std::int64_t>(
              std::chrono::duration<double>(Clock::now().time_since_epoch()).count() * 1e6);
        if (busy()) {
          res.status = fault.status;
          if (fault.retry_after) res.set_header("Retry-After", "2");
          res.set_content("busy", "text/plain");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
      server.Get(R"(/p/(\d+)\.html)", [pages](const httplib::Request& req, httplib::Response& res) {
        res.set_content(corvane::bench::site_page_body(std::stoi(req.matches[1]) % pages, pages), "text/html");
      });
      if (!server.bind_to_port("127.0.0.1", port_)) std::_Exit(3);
      std::thread listener([&] { server.listen_after_bind(); });
      while (!refusing()) std::this_thread::sleep_for(20ms);
      server.stop();
      listener.join();
      while (refusing()) std::this_thread::sleep_for(20ms);
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

struct Counts {
  long long ok = -1, busy = -1;
};

Counts stored_rows(const fs::path& db) {
  Counts out;
  corvane::platform::SqliteOpenOptions options;
  options.create = false;
  options.read_only = true;
  auto conn = corvane::platform::SqliteConnection::open(db.string(), options);
  if (!conn) return out;
  for (auto [sql, slot] : {std::pair{"SELECT count(*) FROM pages WHERE status_code = 200", &out.ok},
                           std::pair{"SELECT count(*) FROM pages WHERE status_code IN (503, 429)", &out.busy}}) {
    auto statement = conn->prepare(sql);
    if (!statement) continue;
    if (auto row = statement->step(); row && *row) *slot = statement->int64(0).value_or(-1);
  }
  return out;
}

std::string last_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

bool wanted(const char* name) {
  const char* list = std::getenv("CORVANE_FAULT_CASES");
  if (list == nullptr || *list == '\0') return true;
  const std::string text = std::string(",") + list + ",";
  return text.find(std::string(",") + name + ",") != std::string::npos;
}

void BM_FaultCrawl(benchmark::State& state) {
  const Fault& fault = kFaults[state.range(0)];
  state.SetLabel(fault.name);
  if (!wanted(fault.name)) return state.SkipWithError("not in CORVANE_FAULT_CASES");
  const int pages = static_cast<int>(env_number("CORVANE_FAULT_PAGES", 5'001, 1'000'000));
  const std::string exe = program();
  if (::access(exe.c_str(), X_OK) != 0) return state.SkipWithError("the program is not there");
  for (auto _ : state) {
    FaultSite site;
    site.start(fault, pages);
    const fs::path dir = fs::temp_directory_path() / ("corvane-fault-" + std::to_string(::getpid()) + "-" + fault.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string db = (dir / "crawl.db").string();
    const std::string url = site.url("/p/0.html");
    const auto started = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      const int o = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(o, 2);
      ::execl(exe.c_str(), exe.c_str(), "crawl", url.c_str(), "--rate-limit", "0", "--disable-external-links",
              "--db-path", db.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const Counts rows = stored_rows(dir / "crawl.db");
    state.counters["pages"] = static_cast<double>(rows.ok);
    state.counters["busy_rows"] = static_cast<double>(rows.busy);
    state.counters["exit"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    state.counters["seconds"] = seconds;
    std::cerr << fault.name << ": " << rows.ok << " pages, " << rows.busy << " stored as 503/429, exit "
              << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ", " << seconds << " s; last line: "
              << last_line(dir / "out.txt") << std::endl;
    fs::remove_all(dir);
  }
}

}  // namespace

BENCHMARK(BM_FaultCrawl)->DenseRange(0, static_cast<int>(std::size(kFaults)) - 1)->Iterations(1)->Unit(benchmark::kSecond);
