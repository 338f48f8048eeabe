// The hosted connector under clients that try to stall it, all on loopback in one run:
// the real router on the event-driven server (ES256 tokens, warm key set, account cache,
// MCP service, tool bodies) on a throw-away PostgreSQL cluster, a fake account service and
// key-set server, and a slow local site reached as site.test.
//   1. unloaded: another account's tools/list and list_crawls p99, /healthz p99,
//      tools/list throughput at 16 clients, and a fresh account's first and second
//      serp_preview of one fast page;
//   2. 10,000 idle kept-alive connections (from 127.1.x.y, 50 per address) and 1,000
//      slowloris sockets (from 127.2.x.y, reopened whenever the header deadline cuts
//      them), all held by a forked helper process: tools/list p99, /healthz p99 and the
//      server's memory per idle connection (its RSS growth);
//   3. one account saturating serp_preview of its slow site (24 clients, pages answering
//      in 3 s): another account's tools/list and list_crawls p99 against step 1;
//   4. one POST's memory: the peak RSS growth of a batch of nearly 4 MiB (24,000 tools/list
//      entries, past the entry bound), of a batch of 32 tools/list (within it), of one
//      4 MiB message whose params hold 1.4 million empty objects (past the value bound)
//      and of one whose params hold a string of nearly 4 MiB (within every bound);
//   5. 16 and then 64 accounts, each from an address of its own with 4 clients calling
//      serp_preview of 6 slow pages (within the calls-in-flight cap and the rate limit):
//      another account's tools/list and list_crawls p99 against step 1 and against the
//      same figures taken just before the load, how long a fresh account's first and
//      second serp_preview of one fast page take against step 1 (the slow calls' fetches
//      hold no tool thread, so there is no wait for one), and the peak thread count;
//   6. 500 keep-alive sessions (500 accounts, 50 per source address, driven by one
//      client thread) each sending tools/list, list_crawls and serp_preview of one slow
//      page: answers, failures and the thread count sampled every 50 ms;
//   7. the account service answering in 12 s for 80 uncached accounts: a cached account's
//      tools/list p99.
// After step 1, the steps of their own (kOwnSteps; BENCH_OWN_STEPS_ONLY=<names> runs only
// those, "all" every one of them and none of the numbered steps):
//   - a lone account whose clients leave each serp_preview of 10 pages of 10 MiB after 2 s,
//     within its call cap and rate limit, for 20 s: peak RSS, RSS before and after, pages
//     fetched, another account's list_crawls p99;
//   - 64 accounts x 4 clients calling serp_preview of 4 pages of 10 MiB for 20 s: peak RSS,
//     pages previewed, another account's list_crawls p99;
//   - a burst of 400 accounts x 4 check_page calls of a page that answers in 5 s: threads
//     and RSS at rest, at the peak and 15 s after the last answer.
// BM_HostedLookupsAndUrlForms runs, on peers whose every name goes to a DNS server of the
// bench's own (c-ares), the steps of kLookupSteps: (A) 16 accounts' serp_preview of 50
// pages that answer in 20 s, the first URL with "user:pw@": other accounts' list_crawls
// and crawl_status p99 and a fresh account's serp_preview; (B) two accounts looping
// serp_preview over names that never answer: other accounts' check_page, serp_preview
// and start_crawl, idle and during. Goals: (A) within 2x unloaded, the fresh call as
// unloaded; (B) 8 of 8 of each, as fast as idle.
// Goals: step 2 tools/list p99 < 50 ms and /healthz p99 < 10 ms; step 3 within 2x step
// 1; step 7 p99 < 50 ms; <= 16 KiB per idle connection; throughput at least 5,795 req/s;
// step 4 within the documented bound (docs/internals/hosted-connector.md); step 5 within
// 2x step 1; step 6 every request answered with the threads near the fixed pools; the
// lone abandoning account's peak RSS < 150 MB, the 64 accounts' < 600 MB, list_crawls p99
// meanwhile < 50 ms; after the burst, threads and RSS near their values at rest.
//   scripts/dev bench hosted_availability
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/hosted_bench_peers.hpp"
#include "cli/mcp/serp.hpp"
#include "cli/mcp/server.hpp"
#include "platform/allocator.hpp"
#include "platform/event_http_server.hpp"
#include "platform/jwt.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timer.hpp"
#include "seo_analyzer/crawler/factory.hpp"
#include "seo_analyzer/net_guard.hpp"
#include "seo_analyzer/serp_analyzer.hpp"
#include "support/dns_test_server.hpp"
#include "support/fake_account_service.hpp"
#include "support/hosted_peers.hpp"
#include "support/raw_socket.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
namespace hosted = corvane::cli::hosted;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The allocator as the shipped connector sets it (run_hosted_connector): bodies of 4 MiB
// and more are mapped and go back to the system when freed, arenas keep little at the top.
const bool kAllocatorTuned = (platform::tune_allocator_for_service(), true);

constexpr const char* kResource = bench::kHostedResource;
constexpr const char* kIssuer = bench::kHostedIssuer;
constexpr std::int64_t kStalledFrom = 100'000;
constexpr int kIdle = 10'000;
constexpr int kSlowloris = 1'000;

std::string rpc(const std::string& method, json params = json::object()) {
  params["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                     {"io.modelcontextprotocol/clientCapabilities", json::object()}};
  return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
}

using bench::rss_kib;

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string name = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return 0;
}

long thread_count() { return status_kib("Threads"); }

// Resets the peak RSS (VmHWM) to the current RSS.
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

int connect_from(const std::string& source, int port) {
  return corvane::testing::connect_from(source.c_str(), static_cast<std::uint16_t>(port));
}

// Sends `request` on `fd` and reads one answer into `body` (after its head); false when
// the connection failed or nothing came within `within`.
bool exchange_body(int fd, const std::string& request, std::string& body, std::chrono::milliseconds within) {
  body.clear();
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string got;
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[16384];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
    const auto head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    const auto cl = got.find("Content-Length: ");
    const std::size_t length = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
    if (got.size() >= head_end + 4 + length) {
      body = got.substr(0, 12) + " " + got.substr(head_end + 4, length);  // "HTTP/1.1 200 " + body
      return true;
    }
  }
  return false;
}

// Sends `request` on `fd` and reads one answer (up to its blank line and Content-Length).
bool exchange(int fd, const std::string& request) {
  std::string ignored;
  return exchange_body(fd, request, ignored, 30s);
}

std::string post_request(const std::string& token, const std::string& body) {
  return fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      token, body.size(), body);
}

// Samples the thread count every 50 ms while alive; the peak seen.
class ThreadSampler {
 public:
  ThreadSampler() : thread_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), thread_count());
        std::this_thread::sleep_for(50ms);
      }
    }) {}
  ~ThreadSampler() { finish(); }
  long finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// The stalling clients run in a child process: with both ends of 11,000 connections in
// one process the descriptor limit would be the bench's limit. The child reads the port,
// opens the idle connections (one /healthz exchange each, then silence), reports how
// many, then keeps the slowloris sockets going until told to stop, and reports how many
// the header deadline cut. Every wait has a limit; the child ends by itself after 10 min.
void client_helper(int commands, int reports) {
  const auto read_line = [&](std::chrono::milliseconds within) {
    std::string line;
    const auto end = Clock::now() + within;
    while (Clock::now() < end) {
      pollfd p{commands, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(commands, &c, 1) != 1) return std::string("stop");
      if (c == '\n') return line;
      line += c;
    }
    return std::string("stop");
  };
  const auto report = [&](const std::string& text) { (void)::write(reports, (text + "\n").data(), text.size() + 1); };
  const int port = std::atoi(read_line(10min).c_str());
  std::vector<int> idle;
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < kIdle && port > 0; ++i) {
    const int fd = connect_from(fmt::format("127.1.{}.{}", i / 50 / 250, i / 50 % 250 + 1), port);
    if (fd < 0) continue;
    if (!exchange(fd, healthz)) {
      ::close(fd);
      continue;
    }
    idle.push_back(fd);
  }
  report(std::to_string(idle.size()));
  if (read_line(10min) != "slowloris") return;
  std::vector<int> socks(kSlowloris, -1);
  long cut = 0;
  const auto source = [](int i) { return fmt::format("127.2.{}.{}", i / 20 / 250, i / 20 % 250 + 1); };
  const auto end = Clock::now() + 10min;
  for (;;) {
    pollfd p{commands, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 || Clock::now() > end) break;
    for (int i = 0; i < kSlowloris; ++i) {
      if (socks[i] < 0) {
        socks[i] = connect_from(source(i), port);
        if (socks[i] >= 0) (void)::send(socks[i], "POST /mcp HTTP/1.1\r\nHost: a\r\n", 30, MSG_NOSIGNAL);
        continue;
      }
      char c;
      if (::send(socks[i], "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 || ::recv(socks[i], &c, 1, MSG_DONTWAIT) == 0) {
        ::close(socks[i]);
        socks[i] = -1;
        ++cut;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  report(std::to_string(cut));
}

// A line from the helper within `within`, or empty.
std::string helper_line(int fd, std::chrono::milliseconds within) {
  std::string line;
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) return line;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

struct Bench {
  const platform::jwt::Es256SigningKey* signer = nullptr;  // the key set's one key
  int port = 0;

  std::string token(std::int64_t account) const {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    return signer->mint({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", "k1"}},
                       {{"iss", kIssuer}, {"aud", kResource}, {"sub", std::to_string(account)}, {"exp", now + 3600},
                        {"client_id", "bench"}, {"scope", "audit:read audit:write"}});
  }

  // Latencies (ms) of `count` POSTs of `body` as `account` on one kept-alive connection.
  mutable std::mutex failure_mutex;
  mutable std::string first_failure;

  std::vector<double> posts(std::int64_t account, const std::string& body, int count, std::atomic<long>& failures) const {
    httplib::Client http("127.0.0.1", port);
    http.set_keep_alive(true);
    http.set_tcp_nodelay(true);
    http.set_read_timeout(60);
    const httplib::Headers headers{{"Authorization", "Bearer " + token(account)}};
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      auto res = http.Post("/mcp", headers, body, "application/json");
      out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // A protocol error, a refusal or a lost request; the tools' own answers are texts.
      if (!res || res->status != 200 || res->body.find("\"error\":{") != std::string::npos ||
          res->body.find("too_many_calls") != std::string::npos) {
        ++failures;
        std::lock_guard lock(failure_mutex);
        if (first_failure.empty()) first_failure = res ? fmt::format("{} {}", res->status, res->body.substr(0, 200)) : "no answer";
      }
    }
    return out;
  }

  std::vector<double> health(int count) const {
    httplib::Client http("127.0.0.1", port);
    http.set_keep_alive(true);
    http.set_tcp_nodelay(true);
    http.set_read_timeout(60);
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      auto res = http.Get("/healthz");
      out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return out;
  }
};

// ---- steps of their own, run after step 1 in the order of kOwnSteps -----------------

// What each such step is handed.
struct StepContext {
  const Bench& b;
  benchmark::State& state;
  std::atomic<long>& failures;
  std::string list_crawls;  // the other account's reading call
};
using StepFn = void (*)(StepContext&);

constexpr std::int64_t kOtherAccount = 7;
constexpr std::size_t kPageBytes = 10 * 1024 * 1024;

// Pages of 10 MiB, every one served from one buffer so the bench's own memory stays flat;
// `started` counts the page requests.
struct LargePages {
  bench::LoopbackServer server{512};
  std::string body;
  std::atomic<long> started{0};
  int port = 0;
  LargePages() {
    body = "<!doctype html><html><head><title>A large page of the bench</title></head><body>";
    body.resize(kPageBytes - 16, 'x');
    body += "</body></html>";
    server.server().Get(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
      ++started;
      res.set_content_provider(body.size(), "text/html", [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(body.data() + offset, std::min<std::size_t>(length, 256 * 1024));
      });
    });
    port = server.start();
  }
  std::string call(int pages, int from) const {
    std::vector<std::string> urls;
    for (int i = 0; i < pages; ++i) urls.push_back(fmt::format("http://site.test:{}/large/{}", port, from + i));
    return rpc("tools/call", {{"name", "serp_preview"}, {"arguments", {{"urls", urls}}}});
  }
};

// Another account's list_crawls latencies (ms), taken one after another until `stop`.
std::vector<double> sample_reads(const StepContext& c, const std::atomic<bool>& stop) {
  std::vector<double> out;
  while (!stop) {
    auto one = c.b.posts(kOtherAccount, c.list_crawls, 1, c.failures);
    out.insert(out.end(), one.begin(), one.end());
    std::this_thread::sleep_for(20ms);
  }
  return out;
}

// Sends `request` on a fresh connection from `source` and waits for the answer, giving
// up (the connection closed) after `leave_after` or once `stop` is set.
void call_then_leave(const StepContext& c, const std::string& source, const std::string& request,
                     std::chrono::milliseconds leave_after, const std::atomic<bool>& stop) {
  const int fd = connect_from(source, c.b.port);
  if (fd < 0) return;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const auto end = Clock::now() + leave_after;
  std::string got;
  while (!stop && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[16384];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    const auto head_end = got.find("\r\n\r\n");
    const auto cl = got.find("Content-Length: ");
    if (head_end != std::string::npos && cl != std::string::npos &&
        got.size() >= head_end + 4 + std::stoul(got.substr(cl + 16)))
      break;
  }
  ::close(fd);
}

// One account whose clients leave each serp_preview of 10 large pages after 2 s, within
// its call cap and rate limit (4 clients, each starting a call every 8 s: 30 a minute),
// for 20 s: the peak RSS against the RSS at rest, the pages started, and another
// account's list_crawls p99 meanwhile.
void step_lone_abandoning_account(StepContext& c) {
  LargePages site;
  const long rest = rss_kib();
  reset_peak_rss();
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      int n = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(2000 * i));
      while (!stop) {
        const auto started = Clock::now();
        call_then_leave(c, "127.8.0.1", post_request(c.b.token(3001), site.call(10, (i * 1000) + 10 * n++)), 2s, stop);
        ++calls;
        while (!stop && Clock::now() - started < 8s) std::this_thread::sleep_for(50ms);
      }
    });
  }
  std::vector<double> reads;
  std::thread reader([&] { reads = sample_reads(c, stop); });
  std::this_thread::sleep_for(20s);
  stop = true;
  for (auto& t : clients) t.join();
  reader.join();
  const long started = site.started.load();
  std::this_thread::sleep_for(5s);
  c.state.counters["abandon_rss_at_rest_mib"] = static_cast<double>(rest) / 1024.0;
  c.state.counters["abandon_peak_rss_mib"] = static_cast<double>(status_kib("VmHWM")) / 1024.0;
  c.state.counters["abandon_rss_after_mib"] = static_cast<double>(rss_kib()) / 1024.0;
  c.state.counters["abandon_calls_left"] = static_cast<double>(calls.load());
  c.state.counters["abandon_pages_started"] = static_cast<double>(started);
  c.state.counters["abandon_pages_started_in_5s_after"] = static_cast<double>(site.started.load() - started);
  c.state.counters["abandon_other_list_crawls_p99_ms"] = p99(reads);
}

// 64 accounts, each with 4 clients calling serp_preview of 4 large pages for 20 s: the
// peak RSS (unbounded, 64 x 4 x 2 bodies of 10 MiB would be 5 GiB), the previews made
// and another account's list_crawls p99 meanwhile.
void step_large_pages_64_accounts(StepContext& c) {
  LargePages site;
  const long rest = rss_kib();
  reset_peak_rss();
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, previewed{0}, refused{0};
  std::vector<std::thread> clients;
  for (int a = 0; a < 64; ++a) {
    for (int k = 0; k < 4; ++k) {
      clients.emplace_back([&, a, k] {
        const std::string source = fmt::format("127.9.0.{}", a + 1);
        int n = 0;
        while (!stop) {
          const int fd = connect_from(source, c.b.port);
          if (fd < 0) return;
          std::string got;
          // Answers take a while as the pages wait for the budget; 120 s at most.
          const bool ok = exchange_body(fd, post_request(c.b.token(4000 + a), site.call(4, (a * 4 + k) * 100000 + 4 * n++)),
                                        got, 120s);
          ::close(fd);
          if (!ok) continue;
          ++answered;
          if (const auto at = got.find(R"(\"count\":)"); at != std::string::npos) previewed += std::atol(got.c_str() + at + 10);
          if (got.find("rate_limited") != std::string::npos || got.find("too_many_calls") != std::string::npos) {
            ++refused;
            std::this_thread::sleep_for(1s);
          }
        }
      });
    }
  }
  std::vector<double> reads;
  std::thread reader([&] { reads = sample_reads(c, stop); });
  std::this_thread::sleep_for(20s);
  stop = true;
  reader.join();
  const double peak = static_cast<double>(status_kib("VmHWM")) / 1024.0;
  for (auto& t : clients) t.join();
  c.state.counters["large_pages_64_rss_at_rest_mib"] = static_cast<double>(rest) / 1024.0;
  c.state.counters["large_pages_64_peak_rss_mib"] = peak;
  c.state.counters["large_pages_64_calls_answered"] = static_cast<double>(answered.load());
  c.state.counters["large_pages_64_calls_refused"] = static_cast<double>(refused.load());
  c.state.counters["large_pages_64_pages_previewed"] = static_cast<double>(previewed.load());
  c.state.counters["large_pages_64_pages_started"] = static_cast<double>(site.started.load());
  c.state.counters["large_pages_64_other_list_crawls_p99_ms"] = p99(reads);
}

// Threads and RSS after a burst of 400 accounts x 4 check_page calls of a page that
// answers in 5 s (one connection each), once every call was answered, against their
// values at rest just before and at the peak.
void step_burst_back_to_rest(StepContext& c) {
  // Only the checked pages are slow, answered from the timer queue by an event-driven
  // server, so the site itself adds no thread per waiting page to the process's figures;
  // what else a one-page crawl asks for is not there.
  auto slow = platform::EventHttpServer::bind("127.0.0.1", 0);
  if (!slow) return c.state.SkipWithError("the slow site could not listen");
  const int port = slow->port();
  platform::CancelToken site_stop;
  std::thread site([&] {
    (void)slow->serve(
        [](platform::ServerRequest request, platform::Responder responder) {
          if (!request.path.starts_with("/p")) return responder.respond({404, {}, {}});
          platform::TimerQueue::shared().after(5s, [responder] {
            responder.respond({200,
                               {{"Content-Type", "text/html"}},
                               "<!doctype html><html lang=en><head><title>A slow page</title></head><body>x</body></html>"});
          });
        },
        site_stop);
  });
  struct StopSite {
    platform::CancelToken& stop;
    std::thread& thread;
    ~StopSite() {
      stop.cancel();
      thread.join();
    }
  } stop_site{site_stop, site};
  std::this_thread::sleep_for(12s);  // the earlier steps' idle threads end
  const long threads_rest = thread_count();
  const long rss_rest = rss_kib();
  reset_peak_rss();
  ThreadSampler sampler;
  std::vector<int> fds;
  for (int a = 0; a < 400; ++a) {
    for (int k = 0; k < 4; ++k) {
      const int fd = connect_from(fmt::format("127.10.{}.{}", a / 50, (a % 50) * 4 + k + 1), c.b.port);
      if (fd < 0) continue;
      const std::string body =
          rpc("tools/call", {{"name", "check_page"}, {"arguments", {{"url", fmt::format("http://site.test:{}/p{}-{}", port, a, k)}}}});
      const std::string request = post_request(c.b.token(5000 + a), body);
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
  }
  // Every answer, or 10 minutes.
  long answered = 0;
  const auto end = Clock::now() + 10min;
  std::vector<bool> done(fds.size(), false);
  while (answered < static_cast<long>(fds.size()) && Clock::now() < end) {
    std::vector<pollfd> polls;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      polls.push_back(pollfd{fds[i], POLLIN, 0});
      at.push_back(i);
    }
    if (::poll(polls.data(), polls.size(), 200) <= 0) continue;
    for (std::size_t j = 0; j < polls.size(); ++j) {
      if ((polls[j].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      done[at[j]] = true;  // the first bytes of the answer (or the end)
      ++answered;
    }
  }
  const double burst_s = std::chrono::duration<double>(Clock::now() - (end - 10min)).count();
  for (int fd : fds) ::close(fd);
  const long threads_peak = sampler.finish();
  const double rss_peak = static_cast<double>(status_kib("VmHWM")) / 1024.0;
  std::this_thread::sleep_for(15s);  // idle threads end after 10 s
  c.state.counters["burst_seconds"] = burst_s;
  c.state.counters["burst_calls_answered"] = static_cast<double>(answered);
  c.state.counters["burst_threads_at_rest"] = static_cast<double>(threads_rest);
  c.state.counters["burst_threads_peak"] = static_cast<double>(threads_peak);
  c.state.counters["burst_threads_after"] = static_cast<double>(thread_count());
  c.state.counters["burst_rss_at_rest_mib"] = static_cast<double>(rss_rest) / 1024.0;
  c.state.counters["burst_rss_peak_mib"] = rss_peak;
  c.state.counters["burst_rss_after_mib"] = static_cast<double>(rss_kib()) / 1024.0;
}

// The steps of their own, in the order they run.
constexpr std::pair<const char*, StepFn> kOwnSteps[] = {
    {"lone abandoning account", step_lone_abandoning_account},
    {"large pages of 64 accounts", step_large_pages_64_accounts},
    {"burst back to rest", step_burst_back_to_rest},
};

void run_own_steps(StepContext& c) {
  const char* only = std::getenv("BENCH_OWN_STEPS_ONLY");  // set: these steps alone
  for (const auto& [name, step] : kOwnSteps) {
    if (only != nullptr && std::string(only) != "all" && std::string(only).find(name) == std::string::npos) continue;
    step(c);
  }
}

void BM_HostedAvailability(benchmark::State& state) {
  // The helper is forked before this process starts any thread.
  int to_helper[2], from_helper[2];
  if (::pipe(to_helper) != 0 || ::pipe(from_helper) != 0) return state.SkipWithError("no pipes");
  const pid_t helper = ::fork();
  if (helper < 0) return state.SkipWithError("the client helper could not be started");
  if (helper == 0) {
    ::close(to_helper[1]);
    ::close(from_helper[0]);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    client_helper(to_helper[0], from_helper[1]);
    std::_Exit(0);
  }
  ::close(to_helper[0]);
  ::close(from_helper[1]);
  const auto tell_helper = [&](const std::string& line) {
    (void)::write(to_helper[1], (line + "\n").data(), line.size() + 1);
  };
  {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  auto runtime = platform::Runtime::create();
  if (!runtime) return state.SkipWithError("no runtime");
  auto entered = (*runtime)->enter();
  // The saturating account's own slow site: every page takes 3 s.
  bench::LoopbackServer site(256);
  site.server().Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/robots.txt") return res.set_content("", "text/plain");
    std::this_thread::sleep_for(3s);
    res.set_content("<!doctype html><html lang=en><head><title>A slow page of the bench</title></head><body>x</body></html>",
                    "text/html");
  });
  const int site_port = site.start();
  // A page that answers at once, on a server of its own: a call of it measures the wait
  // for a tool thread, not the slow site's.
  bench::LoopbackServer fast_site;
  fast_site.server().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><html lang=en><head><title>A fast page of the bench</title></head><body>x</body></html>",
                    "text/html");
  });
  const int fast_port = fast_site.start();

  bench::HostedBenchPeers peers;
  auto up = peers.start(
      {.schema = "bench_availability",
       .resolve =
           [](std::int64_t id) {
             return test::FakeAccountService::Answer{
                 200, bench::account_body(id).dump(),
                 id >= kStalledFrom ? std::chrono::milliseconds(12'000) : std::chrono::milliseconds(0)};
           },
       .settings = {// Idle connections stay for the whole step.
                    {"PELTO_HOSTED_KEEP_ALIVE_MS", "600000"},
                    {"PELTO_HOSTED_MAX_CONNECTIONS_PER_ADDRESS", "64"}}
       // serp_preview's own fetches (on the connector's shared asynchronous client) resolve
       // site.test through the state's table like the target checks: 127.0.0.1 and nothing
       // else, never the system resolver.
      });
  if (!up) return state.SkipWithError(up.error().c_str());
  peers.accounts().answer("/events", {200, R"({"accepted":0,"skipped":0,"last_id":0})", {}});
  // The bench's own threads (site, key set, account service, PostgreSQL client, runtime)
  // before the connector's pools start.
  const long threads_without_connector = thread_count();
  peers.serve();
  auto& listener = peers.listener();
  Bench b;
  b.signer = &peers.signer();
  b.port = peers.port();

  const std::string list = rpc("tools/list");
  const std::string list_crawls = rpc("tools/call", {{"name", "list_crawls"}, {"arguments", json::object()}});
  const std::string ping = rpc("ping");
  std::atomic<long> failures{0};
  constexpr std::int64_t kOther = 7;

  for (auto _ : state) {
    // 1. Unloaded.
    (void)b.posts(kOther, list, 2, failures);
    const double list_unloaded = p99(b.posts(kOther, list, 1000, failures));
    const double calls_unloaded = p99(b.posts(kOther, list_crawls, 300, failures));
    const double health_unloaded = p99(b.health(1000));
    {
      StepContext own{b, state, failures, list_crawls};
      run_own_steps(own);
      if (std::getenv("BENCH_OWN_STEPS_ONLY") != nullptr) continue;
    }
    // A fresh account's serp_preview of one fast page with nothing else running (its
    // database is made on the way), then the same account's second one.
    const std::string fast_preview = rpc(
        "tools/call",
        {{"name", "serp_preview"}, {"arguments", {{"urls", {fmt::format("http://site.test:{}/fast", fast_port)}}}}});
    (void)b.posts(599, list, 1, failures);
    const auto fresh_unloaded_start = Clock::now();
    (void)b.posts(599, fast_preview, 1, failures);
    const double fresh_unloaded_s = std::chrono::duration<double>(Clock::now() - fresh_unloaded_start).count();
    const auto again_unloaded_start = Clock::now();
    (void)b.posts(599, fast_preview, 1, failures);
    const double again_unloaded_s = std::chrono::duration<double>(Clock::now() - again_unloaded_start).count();
    std::atomic<long> served{0};
    {
      std::vector<std::thread> clients;
      const auto start = Clock::now();
      for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&, i] {
          (void)b.posts(200 + i, list, 1, failures);
          httplib::Client http("127.0.0.1", b.port);
          http.set_keep_alive(true);
          http.set_tcp_nodelay(true);
          const httplib::Headers headers{{"Authorization", "Bearer " + b.token(200 + i)}};
          while (Clock::now() - start < 5s) {
            auto res = http.Post("/mcp", headers, list, "application/json");
            if (res && res->status == 200) ++served;
          }
        });
      }
      for (auto& t : clients) t.join();
      state.counters["list_req_per_s_16_clients"] = static_cast<double>(served.load()) / 5.0;
    }

    // 2. Idle connections and slowloris (from the helper process).
    const long rss_before = rss_kib();
    tell_helper(std::to_string(b.port));
    const long idle_open = std::atol(helper_line(from_helper[0], 10min).c_str());
    std::this_thread::sleep_for(500ms);
    const long rss_idle = rss_kib();
    tell_helper("slowloris");
    std::this_thread::sleep_for(2s);
    const double list_idle = p99(b.posts(kOther, list, 1000, failures));
    const double health_idle = p99(b.health(1000));
    const auto open_during = listener.stats().open_connections;
    std::this_thread::sleep_for(4s);  // past the 5 s header deadline of the first slowloris sockets
    tell_helper("stop");
    const long slowloris_cut = std::atol(helper_line(from_helper[0], 60s).c_str());
    ::close(to_helper[1]);
    int status = 0;
    ::waitpid(helper, &status, 0);
    state.counters["idle_connections"] = static_cast<double>(idle_open);
    state.counters["open_connections_during"] = static_cast<double>(open_during);
    state.counters["slowloris_cut_at_deadline"] = static_cast<double>(slowloris_cut);
    state.counters["bytes_per_idle_connection"] =
        idle_open <= 0 ? 0 : static_cast<double>(rss_idle - rss_before) * 1024.0 / static_cast<double>(idle_open);

    // 3. One account saturating serp_preview on its slow site.
    std::vector<std::string> urls;
    for (int i = 0; i < 6; ++i) urls.push_back(fmt::format("http://site.test:{}/p{}", site_port, i));
    const std::string serp = rpc("tools/call", {{"name", "serp_preview"}, {"arguments", {{"urls", urls}}}});
    std::atomic<bool> stop_serp{false};
    std::atomic<long> serp_calls{0}, serp_refused{0};
    std::vector<std::thread> saturating;
    for (int i = 0; i < 24; ++i) {
      saturating.emplace_back([&] {
        httplib::Client http("127.0.0.1", b.port);
        http.set_keep_alive(true);
        http.set_read_timeout(120);
        const httplib::Headers headers{{"Authorization", "Bearer " + b.token(9)}};
        while (!stop_serp) {
          auto res = http.Post("/mcp", headers, serp, "application/json");
          ++serp_calls;
          if (res && res->body.find("too_many_calls") != std::string::npos) {
            ++serp_refused;
            std::this_thread::sleep_for(20ms);
          }
        }
      });
    }
    std::this_thread::sleep_for(2s);
    const double list_saturated = p99(b.posts(kOther, list, 1000, failures));
    const double calls_saturated = p99(b.posts(kOther, list_crawls, 300, failures));
    stop_serp = true;
    for (auto& t : saturating) t.join();
    state.counters["serp_calls"] = static_cast<double>(serp_calls.load());
    state.counters["serp_refused_too_many"] = static_cast<double>(serp_refused.load());


    // 4. One POST's memory.
    {
      const auto entry = [](int id) {
        return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"},
                    {"params", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                                           {"io.modelcontextprotocol/clientCapabilities", json::object()}}}}}};
      };
      const auto batch_of = [&](int n) {
        json out = json::array();
        for (int i = 0; i < n; ++i) out.push_back(entry(i));
        return out.dump();
      };
      std::string objects = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"x":[)";
      while (objects.size() < 4 * 1024 * 1024 - 64) objects += "{},";
      objects += "{}]}}";
      // Within every bound: one tools/list whose params hold a string of nearly 4 MiB.
      std::string long_string = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"x":")" +
                                std::string(4 * 1024 * 1024 - 1024, 'a') + R"(","_meta":{"io.modelcontextprotocol/)"
                                R"(protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
      const struct {
        const char* name;
        std::string body;
      } kBodies[] = {{"peak_rss_growth_mib_4mib_batch", batch_of(24'000)},
                     {"peak_rss_growth_mib_32_entry_batch", batch_of(32)},
                     {"peak_rss_growth_mib_4mib_message", std::move(objects)},
                     {"peak_rss_growth_mib_4mib_string_message", std::move(long_string)}};
      for (const auto& b5 : kBodies) {
        reset_peak_rss();
        const long before = status_kib("VmHWM");
        httplib::Client http("127.0.0.1", b.port);
        http.set_read_timeout(120);
        auto res = http.Post("/mcp", {{"Authorization", "Bearer " + b.token(kOther)}}, b5.body, "application/json");
        const long peak = status_kib("VmHWM");
        state.counters[b5.name] = static_cast<double>(peak - before) / 1024.0;
        state.counters[std::string(b5.name) + "_answer_bytes"] = res ? static_cast<double>(res->body.size()) : -1;
      }
    }

    // 5. Many accounts, each within its caps, on slow sites.
    for (const int accounts_n : {16, 64}) {
      // The accounts measured are in the fresh cache (60 s) before the load starts, and
      // the unloaded figures are taken again now, under the machine's present load.
      (void)b.posts(kOther, list, 1, failures);
      (void)b.posts(600 + accounts_n, list, 1, failures);
      const double list_before = p99(b.posts(kOther, list, 1000, failures));
      const double calls_before = p99(b.posts(kOther, list_crawls, 300, failures));
      std::atomic<bool> stop_many{false};
      std::atomic<long> many_calls{0}, many_refused{0}, many_lost{0}, many_previewed{0};
      std::vector<std::thread> many;
      const long threads_before = thread_count();
      ThreadSampler sampler;
      for (int a = 0; a < accounts_n; ++a) {
        const std::int64_t account = 300 + accounts_n * 10 + a;
        const std::string source = fmt::format("127.5.{}.{}", accounts_n, a + 1);
        for (int c = 0; c < 4; ++c) {
          many.emplace_back([&, account, source] {
            const std::string request = post_request(b.token(account), serp);
            int fd = -1;
            std::string got;
            while (!stop_many) {
              if (fd < 0) fd = connect_from(source, b.port);
              if (fd < 0 || !exchange_body(fd, request, got, 120s)) {
                ++many_lost;
                if (fd >= 0) ::close(fd);
                fd = -1;
                std::this_thread::sleep_for(100ms);
                continue;
              }
              ++many_calls;
              // The pages were fetched: the reply's count is not 0.
              if (const auto at = got.find(R"(\"count\":)"); at != std::string::npos) {
                const auto digit = got.find_first_not_of(' ', at + 10);
                if (digit != std::string::npos && got[digit] >= '1' && got[digit] <= '9') ++many_previewed;
              }
              if (got.find("too_many_calls") != std::string::npos || got.find("rate_limited") != std::string::npos) {
                ++many_refused;
                std::this_thread::sleep_for(500ms);
              }
            }
            if (fd >= 0) ::close(fd);
          });
        }
      }
      std::this_thread::sleep_for(3s);
      const double list_many = p99(b.posts(kOther, list, 1000, failures));
      const double calls_many = p99(b.posts(kOther, list_crawls, 300, failures));
      // A fresh account's call of one fast page: the wait for a tool thread.
      const std::string one_fast = rpc(
          "tools/call",
          {{"name", "serp_preview"}, {"arguments", {{"urls", {fmt::format("http://site.test:{}/fast", fast_port)}}}}});
      const auto fresh_start = Clock::now();
      (void)b.posts(600 + accounts_n, one_fast, 1, failures);
      const double fresh_s = std::chrono::duration<double>(Clock::now() - fresh_start).count();
      const auto again_start = Clock::now();
      (void)b.posts(600 + accounts_n, one_fast, 1, failures);
      const double again_s = std::chrono::duration<double>(Clock::now() - again_start).count();
      const long threads_peak = sampler.finish();
      stop_many = true;
      for (auto& t : many) t.join();
      const std::string n = std::to_string(accounts_n);
      state.counters["list_p99_ms_before_" + n + "_slow_accounts"] = list_before;
      state.counters["list_crawls_p99_ms_before_" + n + "_slow_accounts"] = calls_before;
      state.counters["list_p99_ms_" + n + "_slow_accounts"] = list_many;
      state.counters["list_crawls_p99_ms_" + n + "_slow_accounts"] = calls_many;
      state.counters["fresh_account_fast_serp_s_" + n + "_slow_accounts"] = fresh_s;
      state.counters["second_fast_serp_s_" + n + "_slow_accounts"] = again_s;
      state.counters["serp_calls_" + n + "_slow_accounts"] = static_cast<double>(many_calls.load());
      state.counters["serp_refused_" + n + "_slow_accounts"] = static_cast<double>(many_refused.load());
      state.counters["serp_lost_" + n + "_slow_accounts"] = static_cast<double>(many_lost.load());
      state.counters["serp_previewed_" + n + "_slow_accounts"] = static_cast<double>(many_previewed.load());
      state.counters["threads_before_" + n + "_slow_accounts"] = static_cast<double>(threads_before);
      // Less the bench's own 4 client threads per account.
      state.counters["threads_peak_" + n + "_slow_accounts"] = static_cast<double>(threads_peak - 4 * accounts_n);
    }

    // 6. 500 keep-alive sessions, one client thread.
    {
      constexpr int kSessions = 500;
      const std::string one_slow =
          rpc("tools/call", {{"name", "serp_preview"}, {"arguments", {{"urls", {urls.front()}}}}});
      const std::string bodies[] = {list, list_crawls, one_slow};
      struct Session {
        int fd = -1;
        std::int64_t account = 0;
        int step = 0;  // requests answered
        std::string got;
        bool failed = false;
      };
      std::vector<Session> sessions(kSessions);
      const long threads_before = thread_count();
      ThreadSampler sampler;
      long answered = 0, bad = 0;
      const auto send_next = [&](Session& se) {
        const std::string r = post_request(b.token(se.account), bodies[se.step]);
        if (::send(se.fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) se.failed = true;
      };
      for (int i = 0; i < kSessions; ++i) {
        Session& se = sessions[static_cast<std::size_t>(i)];
        se.account = 2000 + i;
        se.fd = connect_from(fmt::format("127.6.0.{}", i / 50 + 1), b.port);
        if (se.fd < 0) {
          se.failed = true;
          continue;
        }
        send_next(se);
      }
      const auto start7 = Clock::now();
      const auto end7 = start7 + 120s;
      for (;;) {
        std::vector<pollfd> fds;
        std::vector<Session*> open;
        for (auto& se : sessions) {
          if (se.failed || se.step >= 3) continue;
          fds.push_back(pollfd{se.fd, POLLIN, 0});
          open.push_back(&se);
        }
        if (fds.empty() || Clock::now() > end7) break;
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          Session& se = *open[i];
          char buffer[16384];
          const auto got = ::recv(se.fd, buffer, sizeof buffer, 0);
          if (got <= 0) {
            se.failed = true;
            continue;
          }
          se.got.append(buffer, static_cast<std::size_t>(got));
          const auto head_end = se.got.find("\r\n\r\n");
          if (head_end == std::string::npos) continue;
          const auto cl = se.got.find("Content-Length: ");
          const std::size_t length = cl == std::string::npos ? 0 : std::stoul(se.got.substr(cl + 16));
          if (se.got.size() < head_end + 4 + length) continue;
          ++answered;
          if (se.got.rfind("HTTP/1.1 200", 0) != 0 || se.got.find("\"error\":{") != std::string::npos ||
              se.got.find("too_many_calls") != std::string::npos)
            ++bad;
          se.got.clear();
          if (++se.step < 3) send_next(se);
        }
      }
      const double seconds7 = std::chrono::duration<double>(Clock::now() - start7).count();
      const long threads_peak = sampler.finish();
      long lost = 0;
      for (auto& se : sessions) {
        if (se.step < 3) ++lost;
        if (se.fd >= 0) ::close(se.fd);
      }
      state.counters["sessions_500_answered"] = static_cast<double>(answered);
      state.counters["sessions_500_bad_answers"] = static_cast<double>(bad);
      state.counters["sessions_500_unfinished"] = static_cast<double>(lost);
      state.counters["sessions_500_seconds"] = seconds7;
      state.counters["threads_before_500_sessions"] = static_cast<double>(threads_before);
      state.counters["threads_peak_500_sessions"] = static_cast<double>(threads_peak);
    }

    // 7. The account service answering in 12 s for 80 uncached accounts. The cached
    // account's entry is made fresh first (it lasts 60 s).
    (void)b.posts(kOther, list, 1, failures);
    std::vector<int> stalled;
    for (int i = 0; i < 80; ++i) {
      // Each from an address of its own, as 80 tenants' clients would be.
      const int fd = connect_from(fmt::format("127.3.0.{}", i + 1), b.port);
      if (fd < 0) continue;
      const std::string body = ping;
      const std::string request = fmt::format(
          "POST /mcp HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\n\r\n{}",
          b.token(kStalledFrom + i), body.size(), body);
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      stalled.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    const double cached_stalled = p99(b.posts(kOther, list, 1000, failures));
    for (int fd : stalled) ::close(fd);

    state.counters["threads_without_connector"] = static_cast<double>(threads_without_connector);
    state.counters["list_p99_ms_unloaded"] = list_unloaded;
    state.counters["fresh_account_fast_serp_s_unloaded"] = fresh_unloaded_s;
    state.counters["second_fast_serp_s_unloaded"] = again_unloaded_s;
    state.counters["list_crawls_p99_ms_unloaded"] = calls_unloaded;
    state.counters["healthz_p99_ms_unloaded"] = health_unloaded;
    state.counters["list_p99_ms_idle_slowloris"] = list_idle;
    state.counters["healthz_p99_ms_idle_slowloris"] = health_idle;
    state.counters["list_p99_ms_serp_saturated"] = list_saturated;
    state.counters["list_crawls_p99_ms_serp_saturated"] = calls_saturated;
    state.counters["cached_p99_ms_account_service_12s"] = cached_stalled;
    state.counters["failures"] = static_cast<double>(failures.load());
    if (!b.first_failure.empty()) state.SetLabel("first failure: " + b.first_failure);
  }
}
BENCHMARK(BM_HostedAvailability)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- steps on peers whose names go to a DNS server of the bench's own -----------------

// What the steps below share: the connector, whose every name lookup (target checks,
// snippet fetches, check_page's crawl) goes by c-ares to the bench's DNS server on
// 127.0.0.1 (site.test is 127.0.0.1, names starting "hang-" never answer), a site whose
// /slow/ pages answer in 20 s or once released, and a site that answers at once.
struct LookupBench {
  Bench b;
  const test::DnsTestServer* dns = nullptr;
  int slow_port = 0;
  int fast_port = 0;
  std::function<void(bool)> hold_slow;  // false: the held pages answer now
  std::atomic<long>* failures = nullptr;
  std::int64_t next_account = 5000;  // fresh accounts, one per measured call

  // One POST as `account`: seconds and the tool reply's text ("no answer" when none came).
  std::pair<double, std::string> call(std::int64_t account, const std::string& body) const {
    httplib::Client http("127.0.0.1", b.port);
    http.set_read_timeout(120);
    const auto t0 = Clock::now();
    auto res = http.Post("/mcp", {{"Authorization", "Bearer " + b.token(account)}}, body, "application/json");
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!res) return {seconds, "no answer"};
    const json j = json::parse(res->body, nullptr, false);
    if (j.is_discarded() || !j.contains("result")) return {seconds, res->body};
    return {seconds, j["result"]["content"][0].value("text", std::string())};
  }
};

std::string tool_call(const std::string& tool, json arguments) {
  return rpc("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
}

// A. 16 accounts, each one serp_preview of 50 URLs of a page answering in 20 s whose first
// URL holds "user:pw@" (such calls once took the blocking body, on the reading threads):
// other accounts' list_crawls and crawl_status p99 and a fresh account's serp_preview of a
// fast page with credentials, unloaded and during the load.
void step_credentialed_urls(LookupBench& env, benchmark::State& state) {
  const Bench& b = env.b;
  std::atomic<long>& failures = *env.failures;
  constexpr std::int64_t kOther = 8;
  const std::string list_crawls = tool_call("list_crawls", json::object());
  const std::string crawl_status = tool_call("crawl_status", {{"job_id", "no-such-job"}});
  const std::string fast_with_login = tool_call(
      "serp_preview", {{"urls", {fmt::format("http://user:pw@site.test:{}/fast", env.fast_port)}}});
  const auto fresh_serp = [&] {
    auto [seconds, text] = env.call(env.next_account++, fast_with_login);
    if (text.find("A fast page") == std::string::npos) ++failures;
    return seconds;
  };
  (void)b.posts(kOther, list_crawls, 2, failures);
  state.counters["A_list_crawls_p99_ms_unloaded"] = p99(b.posts(kOther, list_crawls, 300, failures));
  state.counters["A_crawl_status_p99_ms_unloaded"] = p99(b.posts(kOther, crawl_status, 300, failures));
  state.counters["A_fresh_serp_with_login_s_unloaded"] = fresh_serp();

  env.hold_slow(true);
  json urls = json::array();
  urls.push_back(fmt::format("http://user:pw@site.test:{}/slow/0", env.slow_port));
  for (int i = 1; i < 50; ++i) urls.push_back(fmt::format("http://site.test:{}/slow/{}", env.slow_port, i));
  const std::string slow_call = tool_call("serp_preview", {{"urls", urls}});
  std::vector<std::thread> slow;
  std::atomic<long> slow_previewed{0};
  for (int a = 0; a < 16; ++a) {
    slow.emplace_back([&, a] {
      auto [seconds, text] = env.call(4000 + a, slow_call);
      if (text.find("\"count\": 50") != std::string::npos) ++slow_previewed;
    });
  }
  std::this_thread::sleep_for(3s);
  state.counters["A_list_crawls_p99_ms_16_login_calls"] = p99(b.posts(kOther, list_crawls, 300, failures));
  state.counters["A_crawl_status_p99_ms_16_login_calls"] = p99(b.posts(kOther, crawl_status, 300, failures));
  state.counters["A_fresh_serp_with_login_s_16_login_calls"] = fresh_serp();
  state.counters["A_fresh_serp_with_login_s_16_login_calls_2"] = fresh_serp();
  state.counters["A_threads_16_login_calls"] = static_cast<double>(thread_count());
  env.hold_slow(false);
  for (auto& t : slow) t.join();
  state.counters["A_login_calls_previewed_of_16"] = static_cast<double>(slow_previewed.load());
}

// B. Two accounts looping serp_preview over names that never answer (4 calls of 10 names
// each, so 80 lookups waiting at once, past the guard's 5-s time-out): 8 check_page,
// serp_preview and start_crawl calls of site.test by other accounts, idle and during the
// loops, how many succeeded and the slowest; the thread count during the loops.
void step_hanging_names(LookupBench& env, benchmark::State& state) {
  const std::string check = tool_call("check_page", {{"url", fmt::format("http://site.test:{}/", env.fast_port)}});
  const std::string serp = tool_call("serp_preview", {{"urls", {fmt::format("http://site.test:{}/fast", env.fast_port)}}});
  const std::string start = tool_call("start_crawl", {{"url", fmt::format("http://site.test:{}/", env.fast_port)}});
  const struct {
    const char* name;
    const std::string* body;
    const char* success;  // a text of the successful reply
  } kCalls[] = {{"check_page", &check, "session_id"}, {"serp_preview", &serp, "A fast page"}, {"start_crawl", &start, "queued"}};
  const auto measure = [&](const std::string& when) {
    for (const auto& c : kCalls) {
      int ok = 0;
      std::vector<double> seconds;
      for (int i = 0; i < 8; ++i) {
        auto [s, text] = env.call(env.next_account++, *c.body);
        seconds.push_back(s);
        if (text.find(c.success) != std::string::npos) ++ok;
      }
      std::sort(seconds.begin(), seconds.end());
      state.counters[fmt::format("B_{}_ok_of_8_{}", c.name, when)] = ok;
      state.counters[fmt::format("B_{}_median_s_{}", c.name, when)] = seconds[seconds.size() / 2];
      state.counters[fmt::format("B_{}_max_s_{}", c.name, when)] = seconds.back();
    }
  };
  measure("idle");
  const long threads_idle = thread_count();
  const int queries_before = env.dns->all_queries();
  std::atomic<bool> stop{false};
  std::atomic<long> hanging_calls{0};
  std::vector<std::thread> loops;
  for (const std::int64_t account : {4100, 4101}) {
    for (int lane = 0; lane < 4; ++lane) {
      loops.emplace_back([&, account, lane] {
        for (int round = 0; !stop; ++round) {
          json urls = json::array();
          for (int n = 0; n < 10; ++n) urls.push_back(fmt::format("http://hang-{}-{}-{}-{}.test/", account, lane, round, n));
          auto [seconds, text] = env.call(account, tool_call("serp_preview", {{"urls", urls}}));
          ++hanging_calls;
          if (text.find("rate_limited") != std::string::npos || text.find("too_many_calls") != std::string::npos)
            std::this_thread::sleep_for(1s);
        }
      });
    }
  }
  std::this_thread::sleep_for(2s);
  ThreadSampler sampler;
  measure("2_accounts_hanging");
  state.counters["B_threads_peak_2_accounts_hanging"] = static_cast<double>(sampler.finish());
  state.counters["B_threads_idle"] = static_cast<double>(threads_idle);
  state.counters["B_hanging_dns_queries"] = env.dns->all_queries() - queries_before;
  stop = true;
  for (auto& t : loops) t.join();
  state.counters["B_hanging_calls"] = static_cast<double>(hanging_calls.load());
}

// The steps of BM_HostedLookupsAndUrlForms, run in this order.
using LookupStep = void (*)(LookupBench&, benchmark::State&);
constexpr LookupStep kLookupSteps[] = {step_credentialed_urls, step_hanging_names};

void BM_HostedLookupsAndUrlForms(benchmark::State& state) {
  auto runtime = platform::Runtime::create();
  if (!runtime) return state.SkipWithError("no runtime");
  auto entered = (*runtime)->enter();
  test::DnsTestServer dns({{"site.test", {"127.0.0.1"}}},
                          [](const std::string& name) { return name.rfind("hang-", 0) == 0; });
  std::mutex hold_mutex;
  std::condition_variable hold_cv;
  bool held = false;
  bench::LoopbackServer slow_site(256);
  slow_site.server().Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/slow/", 0) == 0) {
      std::unique_lock lock(hold_mutex);
      hold_cv.wait_for(lock, 20s, [&] { return !held; });
    }
    res.set_content("<!doctype html><html lang=en><head><title>A slow page of the bench</title></head><body>x</body></html>",
                    "text/html");
  });
  const int slow_port = slow_site.start();
  bench::LoopbackServer fast_site(32);
  fast_site.server().Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/robots.txt") return res.set_content("", "text/plain");
    res.set_content("<!doctype html><html lang=en><head><title>A fast page of the bench</title>"
                    "<meta name=description content=\"A page that answers at once.\"></head><body><p>x</p></body></html>",
                    "text/html");
  });
  const int fast_port = fast_site.start();

  bench::HostedBenchPeers peers;
  auto up = peers.start({.schema = "bench_availability_lookups",
                         .settings = {{"PELTO_HOSTED_MAX_CONNECTIONS_PER_ADDRESS", "512"}},
                         .tools = [&dns](hosted::HostedToolState& s) {
                           // Every lookup by c-ares at the bench's own server, never the system's.
                           auto crawl = test::site_test_crawl_options(dns.address());
                           s.resolver = *crawl->guarded_resolver;
                           s.run_crawl = [crawl](const seo_analyzer::CrawlConfig& c, const std::optional<std::string>& job) {
                             return crawl_logic::run_crawl(c, job, *crawl);
                           };
                         }});
  if (!up) return state.SkipWithError(up.error().c_str());
  peers.accounts().answer("/events", {200, R"({"accepted":0,"skipped":0,"last_id":0})", {}});
  peers.serve();
  std::atomic<long> failures{0};
  LookupBench env;
  env.b.signer = &peers.signer();
  env.b.port = peers.port();
  env.dns = &dns;
  env.slow_port = slow_port;
  env.fast_port = fast_port;
  env.failures = &failures;
  env.hold_slow = [&](bool hold) {
    {
      std::lock_guard lock(hold_mutex);
      held = hold;
    }
    hold_cv.notify_all();
  };
  for (auto _ : state) {
    for (const LookupStep step : kLookupSteps) step(env, state);
  }
  env.hold_slow(false);
  state.counters["failures"] = static_cast<double>(failures.load());
  if (!env.b.first_failure.empty()) state.SetLabel("first failure: " + env.b.first_failure);
}
BENCHMARK(BM_HostedLookupsAndUrlForms)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
