// What follows a crawl, at growing sizes: the program (this build's corvane, or
// CORVANE_BENCH_PROGRAM) crawls the generated site of bench/site_page.hpp served by nginx on
// 127.0.0.1 (bench/nginx_site.hpp) at each size of CORVANE_BENCH_SIZES (default
// "2000,20000"; add 100000 where the disk allows, about 20 GB a session) into a fresh
// database, twice when the disk allows a second session (CORVANE_BENCH_DIFF=0: never), and
// then reads it back, each read in a fresh process with the database's pages dropped from
// the system's cache first (fsync and POSIX_FADV_DONTNEED on the file and its log), so that
// each is a cold first read:
//   issues --summary, the first MCP call of query_issues, issues_summary, page_report and
//   compare_crawls (one server each), and diff of the two sessions.
// With CORVANE_BENCH_BASELINE naming another build, its reads of the same database follow
// each of ours (a database this build wrote read by one that ignores the pages' summaries).
// One line per size and program, so that a cost growing faster than the pages shows:
//   pages, pages/s, CPU ms per page, peak RSS and database bytes per page of the crawl;
//   wall seconds and peak RSS of each read.
// CORVANE_BENCH_DB names a database already crawled: its first two sessions are read as
// above, nothing is crawled (for a build's reads of a kept database).
// Temporary files go to CORVANE_BENCH_DIR (default the system's temporary folder); with
// CORVANE_BENCH_KEEP=1 the database of the last size stays there (its path is printed).
//   CORVANE_BENCH_SIZES=2000,20000 build/bench/bench_reading_scale
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/nginx_site.hpp"
#include "platform/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using corvane::bench::NginxSite;

std::string env_text(const char* name, std::string fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::string(text) : fallback;
}

std::vector<long> sizes() {
  std::vector<long> out;
  std::stringstream in(env_text("CORVANE_BENCH_SIZES", "2000,20000"));
  std::string item;
  while (std::getline(in, item, ',')) {
    const long v = std::strtol(item.c_str(), nullptr, 10);
    if (v > 0 && v <= 10'000'000) out.push_back(v);
  }
  return out;
}

struct Outcome {
  int rc = -1;
  double seconds = 0, cpu_seconds = 0, peak_mib = 0;
  std::string out;  // standard output, when kept
};

double cpu_of(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs the program to its end with standard input and error closed to /dev/null; the
// standard output kept when asked, else dropped.
Outcome run(std::vector<std::string> args, bool keep_output) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const auto started = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    ::dup2(keep_output ? fds[1] : null, 1);
    ::close(fds[0]);
    ::close(fds[1]);
    auto argv = argv_of(args);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  Outcome o;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) o.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  o.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  o.cpu_seconds = cpu_of(usage);
  o.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  o.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// One MCP call on a fresh stdio server: the wall time of the tool call alone (the
// server's start and the hand-shake left out) and the server's peak RSS.
Outcome first_mcp_call(const std::string& program, const fs::path& db, const std::string& tool,
                       const std::string& arguments) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::dup2(null, 2);
    for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    std::vector<std::string> args{program, "mcp", "--db-path", db.string()};
    auto argv = argv_of(args);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  FILE* in = ::fdopen(from_child[0], "r");
  const auto send = [&](const std::string& line) {
    const std::string l = line + "\n";
    if (::write(to_child[1], l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::abort();
  };
  // The answer to request `id`: the line that names it.
  const auto answer = [&](int id) {
    std::string line;
    char* got = nullptr;
    std::size_t cap = 0;
    const std::string tag = fmt::format("\"id\":{}", id);
    while (::getline(&got, &cap, in) > 0) {
      line = got;
      if (line.find(tag) != std::string::npos) break;
      line.clear();
    }
    std::free(got);
    return line;
  };
  send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
       R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  answer(1);
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  Outcome o;
  const auto started = Clock::now();
  send(fmt::format(R"({{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", tool,
                   arguments));
  o.out = answer(2);
  o.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  {
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) o.peak_mib = std::stod(line.substr(6)) / 1024.0;
    }
  }
  ::close(to_child[1]);
  std::fclose(in);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  o.cpu_seconds = cpu_of(usage);
  o.rc = o.out.find("\"isError\":true") == std::string::npos && !o.out.empty() ? 0 : 1;
  return o;
}

// The database file and its log out of the system's cache: written out first, since a
// dirty page cannot be dropped.
void drop_cache(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const int fd = ::open((db.string() + suffix).c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

std::uintmax_t db_bytes(const fs::path& db) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto n = fs::file_size(db.string() + suffix, ec);
    if (!ec) total += n;
  }
  return total;
}

std::uintmax_t free_bytes(const fs::path& dir) {
  struct statvfs s {};
  if (::statvfs(dir.c_str(), &s) != 0) return 0;
  return static_cast<std::uintmax_t>(s.f_bavail) * s.f_frsize;
}

struct Session {
  std::string id;
  double pages = 0;
};

std::vector<Session> sessions_of(const fs::path& db) {
  std::vector<Session> out;
  corvane::platform::SqliteOpenOptions options;
  options.create = false;
  options.read_only = true;
  auto conn = corvane::platform::SqliteConnection::open(db.string(), options);
  if (!conn) return out;
  auto st = conn->prepare(
      "SELECT m.crawl_session_id, (SELECT count(*) FROM pages p WHERE p.crawl_session_id = m.crawl_session_id) "
      "FROM crawl_metadata m ORDER BY m.id");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(Session{*st->text(0), static_cast<double>(*st->int64(1))});
  }
  return out;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void print_reads(const std::string& label, long size, const std::string& program, const fs::path& db,
                 const std::vector<Session>& sessions, const std::string& start_url,
                 benchmark::State* state) {
  const std::string& a = sessions.front().id;
  struct Read {
    std::string name;
    Outcome o;
  };
  std::vector<Read> reads;
  const auto cold = [&](std::string name, auto f) {
    drop_cache(db);
    reads.push_back(Read{std::move(name), f()});
  };
  cold("issues --summary", [&] { return run({program, "issues", "--db-path", db.string(), "--session-id", a, "--summary"}, false); });
  cold("query_issues", [&] {
    return first_mcp_call(program, db, "query_issues", fmt::format(R"({{"session_id":"{}","limit":100}})", a));
  });
  cold("issues_summary",
       [&] { return first_mcp_call(program, db, "issues_summary", fmt::format(R"({{"session_id":"{}"}})", a)); });
  cold("page_report", [&] {
    return first_mcp_call(program, db, "page_report", fmt::format(R"({{"session_id":"{}","url":"{}"}})", a, start_url));
  });
  if (sessions.size() > 1) {
    const std::string& b = sessions[1].id;
    cold("compare_crawls", [&] {
      return first_mcp_call(program, db, "compare_crawls",
                            fmt::format(R"({{"base_session":"{}","compare_session":"{}"}})", a, b));
    });
    cold("diff", [&] { return run({program, "diff", "--db-path", db.string(), a, b}, false); });
  }
  std::string line = fmt::format("{:>8} {:<9}", size, label);
  for (const auto& r : reads) {
    line += fmt::format(" | {} {:.2f} s {:.0f} MiB{}", r.name, r.o.seconds, r.o.peak_mib, r.o.rc == 0 ? "" : " FAILED");
    if (state != nullptr) {
      std::string key = r.name;
      for (char& ch : key) ch = ch == ' ' || ch == '-' ? '_' : ch;
      state->counters[fmt::format("{}_{}_s", size, key)] = r.o.seconds;
      state->counters[fmt::format("{}_{}_mib", size, key)] = r.o.peak_mib;
    }
  }
  std::cout << line << std::endl;
}

void BM_ReadingAtScale(benchmark::State& state) {
  const std::string program = env_text("CORVANE_BENCH_PROGRAM", CORVANE_BENCH_PROGRAM);
  const std::string baseline = env_text("CORVANE_BENCH_BASELINE", "");
  const bool want_diff = env_text("CORVANE_BENCH_DIFF", "1") != "0";
  const bool keep = env_text("CORVANE_BENCH_KEEP", "0") == "1";
  const fs::path work = fs::path(env_text("CORVANE_BENCH_DIR", fs::temp_directory_path().string())) /
                        ("corvane-reading-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    std::cout << "load average at start: " << load_average() << std::endl;
    if (const std::string kept = env_text("CORVANE_BENCH_DB", ""); !kept.empty()) {
      const auto sessions = sessions_of(kept);
      if (sessions.empty()) return state.SkipWithError("no crawl session in CORVANE_BENCH_DB");
      std::string start_url;
      {
        corvane::platform::SqliteOpenOptions options;
        options.create = false;
        options.read_only = true;
        auto conn = corvane::platform::SqliteConnection::open(kept, options);
        auto st = conn ? conn->prepare("SELECT start_url FROM crawl_metadata ORDER BY id") : tl::make_unexpected(conn.error());
        if (st && *st->step()) start_url = *st->text(0);
      }
      const auto size = static_cast<long>(sessions.front().pages);
      print_reads("ours", size, program, kept, sessions, start_url, &state);
      if (!baseline.empty()) print_reads("baseline", size, baseline, kept, sessions, start_url, nullptr);
      continue;
    }
    for (const long size : sizes()) {
      fs::remove_all(work);  // the database a size before kept
      fs::create_directories(work);
      const fs::path root = work / "site";
      corvane::bench::write_generated_site(root, static_cast<int>(size));
      NginxSite site;
      if (!site.start(root)) {
        fs::remove_all(work);
        return state.SkipWithError("nginx (Debian nginx-light) did not start");
      }
      const fs::path db = work / "crawl.db";
      const std::string start_url = site.url("/p/0.html");
      const auto crawl = [&] {
        return run({program, "crawl", start_url, "--db-path", db.string(), "--max-pages", std::to_string(size),
                    "--rate-limit", "0", "--concurrent-requests", "20", "--disable-external-links"},
                   false);
      };
      const Outcome first = crawl();
      auto sessions = sessions_of(db);
      if (first.rc != 0 || sessions.empty()) {
        std::cout << size << ": the crawl failed (exit " << first.rc << ")" << std::endl;
        continue;
      }
      const double pages = sessions.front().pages;
      const std::uintmax_t bytes = db_bytes(db);
      std::cout << fmt::format("{:>8} crawl     | {:.0f} pages, {:.0f} pages/s, {:.2f} CPU ms/page, peak RSS {:.0f} MiB, "
                               "{:.0f} db bytes/page (load {})",
                               size, pages, pages / first.seconds, 1000.0 * first.cpu_seconds / pages, first.peak_mib,
                               static_cast<double>(bytes) / pages, load_average())
                << std::endl;
      state.counters[fmt::format("{}_pages_per_s", size)] = pages / first.seconds;
      state.counters[fmt::format("{}_cpu_ms_per_page", size)] = 1000.0 * first.cpu_seconds / pages;
      state.counters[fmt::format("{}_crawl_peak_mib", size)] = first.peak_mib;
      state.counters[fmt::format("{}_db_bytes_per_page", size)] = static_cast<double>(bytes) / pages;
      // A second session for diff, when another copy of the database fits with room to spare.
      if (want_diff && free_bytes(work) > 2 * bytes + (std::uintmax_t{8} << 30)) {
        const Outcome second = crawl();
        sessions = sessions_of(db);
        if (second.rc != 0) std::cout << size << ": the second crawl failed (exit " << second.rc << ")" << std::endl;
      }
      print_reads("ours", size, program, db, sessions, start_url, &state);
      if (!baseline.empty()) print_reads("baseline", size, baseline, db, sessions, start_url, nullptr);
      fs::remove_all(root);
      if (keep) {
        std::cout << "kept: " << db.string() << std::endl;
      } else {
        fs::remove_all(work);
      }
    }
  }
}
BENCHMARK(BM_ReadingAtScale)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
