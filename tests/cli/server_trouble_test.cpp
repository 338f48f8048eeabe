// The crawl command against a local site with bad minutes: outages shorter and longer than
// the first pause, flapping, a start page reset once, 503 and 429 windows, a server that
// never comes back, pages that fail or answer 503 on every try, the page limit reached
// while pages wait, a stop during the AI-readiness audit, and a disk that fills during the
// site phases. The back-off runs with short pauses (its environment settings).
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sqlite.hpp"
#include "support/child_process.hpp"
#include "support/http_test_server.hpp"
#include "support/program_run.hpp"
#include "support/small_filesystem.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::test::SmallFilesystem;

constexpr const char* kSaved = "Crawl data saved to: ";

std::string last_line(const std::string& text) {
  std::string_view rest(text);
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  const auto nl = rest.rfind('\n');
  return std::string(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
}

// The back-off in test time: pauses of 150 ms doubling to 600 ms, a server given up after
// 15 s without an answer, probes of at most 5 s (a loaded machine answers slowly).
std::map<std::string, std::string> quick_backoff() {
  return {{"PELTO_CRAWL_FIRST_PAUSE_MS", "150"},
          {"PELTO_CRAWL_LONGEST_PAUSE_MS", "600"},
          {"PELTO_CRAWL_GIVE_UP_MS", "15000"},
          {"PELTO_CRAWL_PROBE_TIMEOUT_MS", "5000"}};
}

struct Stored {
  std::set<std::string> ok_urls;    // analysed rows answered 200
  std::set<std::string> busy_urls;  // analysed rows stored as 503 or 429
  std::int64_t session_pages = -1;
  bool finished = false;
  std::string integrity;
};

Stored read_db(const fs::path& db) {
  Stored out;
  auto conn = corvane::platform::SqliteConnection::open(db.string());
  if (!conn) return out;
  auto pages = conn->prepare("SELECT url, status_code FROM pages WHERE outgoing_links IS NOT NULL");
  while (pages && pages->step().value_or(false)) {
    const auto status = pages->int64(1).value_or(0);
    const std::string url = pages->text(0).value_or("");
    if (status == 200) out.ok_urls.insert(url);
    if (status == 503 || status == 429) out.busy_urls.insert(url);
  }
  auto session = conn->prepare("SELECT total_pages, end_time IS NOT NULL FROM crawl_metadata ORDER BY rowid DESC LIMIT 1");
  if (session && session->step().value_or(false)) {
    out.session_pages = session->int64(0).value_or(-1);
    out.finished = session->int64(1).value_or(0) == 1;
  }
  out.integrity = conn->pragma_text("integrity_check").value_or(std::nullopt).value_or("");
  return out;
}

// A site of `pages` pages on one 127.0.0.1 port that can refuse connections for a while
// (and come back on the same port), answer every request with 503 or 429, reset a page's
// body half-way, or hold /llms.txt. /t/N links to the next page and three others.
class TroubledSite {
 public:
  explicit TroubledSite(int pages) : pages_(pages), port_(corvane::test::closed_loopback_port()) { up(); }
  ~TroubledSite() {
    release_llms = true;
    down();
  }
  TroubledSite(const TroubledSite&) = delete;
  TroubledSite& operator=(const TroubledSite&) = delete;

  void up() {
    std::lock_guard lock(switch_mutex_);
    if (server_) return;
    server_ = std::make_unique<httplib::Server>();
    server_->set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server_->set_keep_alive_timeout(1);
    server_->set_tcp_nodelay(true);
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (const int status = busy_status.load(); status != 0 && req.path != "/robots.txt") {
        res.status = status;
        if (!retry_after.empty()) res.set_header("Retry-After", retry_after);
        res.set_content("busy", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->Get(R"(/t/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++gets_;
      const int n = std::stoi(req.matches[1]);
      int tries = 0;
      if (req.method == "GET") {
        std::lock_guard lock(tries_mutex_);
        tries = ++tries_of_[n];
      }
      if (n == always_busy) {
        res.status = 503;
        res.set_content("busy", "text/plain");
        return;
      }
      std::string links;
      for (const int k : {n + 1, 2 * n + 1, 3 * n + 7, n * n + 3})
        links += fmt::format("<li><a href=\"/t/{}\">page {}</a></li>", k % pages_, k % pages_);
      for (const int k : extra_links_of_start)
        if (n == 0) links += fmt::format("<li><a href=\"/t/{}\">page {}</a></li>", k, k);
      const std::string body = fmt::format(
          "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Troubled page {0}</title></head>"
          "<body><h1>Troubled page {0}</h1><p>Text of page {0} of the local test site.</p><ul>{1}</ul><p>{2}</p>"
          "</body></html>",
          n, links, padding);
      if (req.method == "GET" && (n == always_reset || (n == reset_once && tries == 1))) {
        // The head and half the body, then the connection goes.
        res.set_content_provider(body.size(), "text/html", [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset > 0) return false;
          sink.write(body.data(), body.size() / 2);
          return true;
        });
        return;
      }
      res.set_content(body, "text/html");
    });
    server_->Get("/llms.txt", [this](const httplib::Request&, httplib::Response& res) {
      ++llms_asked;
      if (on_llms) on_llms();
      for (int i = 0; i < 600 && !release_llms; ++i) std::this_thread::sleep_for(50ms);
      res.status = 404;
    });
    EXPECT_TRUE(server_->bind_to_port("127.0.0.1", port_)) << "port " << port_;
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(2ms);
  }
  void down() {
    std::lock_guard lock(switch_mutex_);
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int gets() const { return gets_; }
  int tries_of(int n) {
    std::lock_guard lock(tries_mutex_);
    return tries_of_[n];
  }

  // Set before the crawl starts.
  int always_reset = -1;
  int reset_once = -1;
  int always_busy = -1;
  std::vector<int> extra_links_of_start;
  std::string padding;  // more text on every page
  std::string retry_after;
  std::function<void()> on_llms;
  // Changed while it runs.
  std::atomic<int> busy_status{0};
  std::atomic<bool> release_llms{true};  // false: /llms.txt waits (up to 30 s)
  std::atomic<int> llms_asked{0};

 private:
  int pages_;
  int port_;
  std::atomic<int> gets_{0};
  std::mutex tries_mutex_;
  std::map<int, int> tries_of_;  // GETs of each page
  std::mutex switch_mutex_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

void wait_for_gets(const TroubledSite& site, int count) {
  for (int i = 0; i < 2000 && site.gets() < count; ++i) std::this_thread::sleep_for(5ms);
}

// Connections refused for `length`, once the crawl is under way.
std::function<void(TroubledSite&)> outage(std::chrono::milliseconds length) {
  return [length](TroubledSite& s) {
    wait_for_gets(s, 30);
    s.down();
    std::this_thread::sleep_for(length);
    s.up();
  };
}

// Every answer `status` for 1.5 s, once the crawl is under way.
std::function<void(TroubledSite&)> busy_window(int status) {
  return [status](TroubledSite& s) {
    wait_for_gets(s, 30);
    s.busy_status = status;
    std::this_thread::sleep_for(1500ms);
    s.busy_status = 0;
  };
}

class ServerTrouble : public ::testing::Test {
 protected:
  corvane::test::TempDir dir_;
};

// was: one retry pass 5 s after the queue drained, so an outage longer than that, flapping,
// a 503 or 429 window or a reset start page lost pages, and a 503 was stored as the page.
TEST_F(ServerTrouble, CrawlRidesOutTheServersBadMoments) {
  constexpr int kPages = 150;
  struct Case {
    const char* name;
    std::function<void(TroubledSite&)> prepare;   // before the crawl
    std::function<void(TroubledSite&)> trouble;   // while it runs, on the test's thread
    std::string extra_args;
    std::size_t ok_pages;       // stored with 200
    std::size_t busy_pages;     // stored with 503 or 429
    std::string last;           // what the last line holds
  };
  const std::string saved = kSaved;
  const Case cases[] = {
      {"outage_shorter_than_the_first_pause", nullptr, outage(60ms), "", kPages, 0, saved},
      {"outage_of_many_pauses", nullptr, outage(1500ms), "", kPages, 0, saved},
      {"flapping_for_the_whole_crawl", nullptr,
       [](TroubledSite& s) {
         wait_for_gets(s, 5);
         for (int round = 0; round < 6; ++round) {
           std::this_thread::sleep_for(400ms);
           s.down();
           std::this_thread::sleep_for(250ms);
           s.up();
         }
       },
       " --rate-limit 10", kPages, 0, saved},
      {"start_page_reset_once", [](TroubledSite& s) { s.reset_once = 0; }, nullptr, "", kPages, 0, saved},
      {"busy_503_window_with_retry_after", [](TroubledSite& s) { s.retry_after = "1"; }, busy_window(503), "", kPages,
       0, saved},
      {"busy_429_window_without_retry_after", nullptr, busy_window(429), "", kPages, 0, saved},
      // The page fails each of its three tries; all the others are stored.
      {"page_reset_on_every_try", [](TroubledSite& s) { s.always_reset = 6; }, nullptr, "", kPages - 1, 0,
       fmt::format("{} pages stored; 1 URL could not be fetched: ", kPages - 1)},
      {"page_busy_on_every_try", [](TroubledSite& s) { s.always_busy = 9; }, nullptr, "", kPages - 1, 1,
       fmt::format("{} pages stored; 1 page answered 503/429 to every try", kPages)},
      // The limit comes while the reset page waits for another try: it counts as not fetched.
      {"page_limit_with_a_page_waiting",
       [](TroubledSite& s) {
         s.always_reset = 140;
         s.extra_links_of_start = {141, 142, 143, 144, 145, 146, 147, 148, 149, 140};
       },
       nullptr, " --max-pages 5", 5, 0, "5 pages stored; 1 URL could not be fetched: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TroubledSite site(kPages);
    if (c.prepare) c.prepare(site);
    const fs::path db = dir_.file(std::string(c.name) + ".db");
    std::vector<std::string> args = {"crawl", site.url("/t/0"), "--disable-external-links", "--db-path", db.string()};
    if (c.extra_args.find("--rate-limit") == std::string::npos) args.insert(args.end(), {"--rate-limit", "0"});
    std::istringstream extra(c.extra_args);
    for (std::string word; extra >> word;) args.push_back(word);
    corvane::test::ChildProcess crawl(CORVANE_PROGRAM, args, quick_backoff(),
                                      dir_.file(std::string(c.name) + ".out").string());
    if (c.trouble) c.trouble(site);
    const auto code = crawl.wait_exit(180s);
    ASSERT_TRUE(code.has_value()) << crawl.output();
    EXPECT_EQ(*code, 0) << crawl.output();
    const std::string out = crawl.output();
    const Stored stored = read_db(db);
    EXPECT_EQ(stored.integrity, "ok");
    EXPECT_EQ(stored.ok_urls.size(), c.ok_pages) << out;
    EXPECT_EQ(stored.busy_urls.size(), c.busy_pages) << out;
    EXPECT_EQ(stored.session_pages, static_cast<std::int64_t>(stored.ok_urls.size() + stored.busy_urls.size()));
    EXPECT_NE(last_line(out).find(c.last), std::string::npos) << last_line(out);
    if (std::string(c.name) == "page_reset_on_every_try") {
      EXPECT_EQ(site.tries_of(6), 3) << "three tries, then it counts";
      EXPECT_NE(last_line(out).find(site.url("/t/6")), std::string::npos);
    }
    if (std::string(c.name) == "page_busy_on_every_try") {
      EXPECT_EQ(site.tries_of(9), 3);
    }
  }
}

// was: every URL failed in about 1 ms once the server was gone and counted at once; now the
// crawl backs off, gives the server up after the give-up time and says what is missing.
TEST_F(ServerTrouble, ServerThatNeverComesBackEndsTheCrawlInBoundedTime) {
  constexpr int kPages = 300;
  TroubledSite site(kPages);
  const fs::path db = dir_.file("gone.db");
  const auto started = Clock::now();
  corvane::test::ChildProcess crawl(CORVANE_PROGRAM,
                                    {"crawl", site.url("/t/0"), "--rate-limit", "0", "--disable-external-links",
                                     "--db-path", db.string()},
                                    quick_backoff(), dir_.file("gone.out").string());
  wait_for_gets(site, 40);
  site.down();
  const auto code = crawl.wait_exit(120s);
  ASSERT_TRUE(code.has_value()) << crawl.output();
  EXPECT_EQ(*code, 0) << crawl.output();  // a partly broken site is a result
  // 15 s of backing off, then the held pages count without a request.
  EXPECT_LT(Clock::now() - started, 90s);
  const std::string out = crawl.output();
  const Stored stored = read_db(db);
  EXPECT_EQ(stored.integrity, "ok");
  EXPECT_EQ(stored.session_pages, static_cast<std::int64_t>(stored.ok_urls.size()));
  EXPECT_LT(stored.ok_urls.size(), static_cast<std::size_t>(kPages));
  const std::regex line(R"((\d+) pages? stored; (\d+) URLs? could not be fetched: (.+))");
  std::smatch m;
  const std::string last = last_line(out);
  ASSERT_TRUE(std::regex_search(last, m, line)) << last;
  EXPECT_EQ(std::stoul(m.str(1)), stored.ok_urls.size());
  EXPECT_GT(std::stoul(m.str(2)), 0u);
  EXPECT_NE(m.str(3).find(site.url("/t/")), std::string::npos) << "a cause names its URL: " << m.str(3);
  EXPECT_NE(out.find("did not come back"), std::string::npos) << out;
}

// was: SIGTERM while the audit waited on /llms.txt waited out its 30-s time-out, then
// printed "Crawl completed successfully!" and exited 0.
TEST_F(ServerTrouble, StopDuringTheAiReadinessAuditIsAStop) {
  TroubledSite site(20);
  site.release_llms = false;
  const fs::path db = dir_.file("stopped.db");
  corvane::test::ChildProcess crawl(CORVANE_PROGRAM,
                                    {"crawl", site.url("/t/0"), "--rate-limit", "0", "--disable-external-links",
                                     "--db-path", db.string()},
                                    quick_backoff(), dir_.file("stopped.out").string());
  for (int i = 0; i < 1200 && site.llms_asked == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(site.llms_asked.load(), 0) << crawl.output();
  const auto stopped_at = Clock::now();
  crawl.signal(SIGTERM);
  const auto code = crawl.wait_exit(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 130) << crawl.output();
  EXPECT_LT(Clock::now() - stopped_at, 20s) << "the audit's request is cut short, not waited out";
  const std::string out = crawl.output();
  EXPECT_EQ(out.find("Crawl completed successfully!"), std::string::npos) << out;
  const std::regex line(R"(Crawl interrupted after (\d+) pages?; the data stored so far is kept in (.+) \(session [^)]+\))");
  std::smatch m;
  const std::string last = last_line(out);
  ASSERT_TRUE(std::regex_search(last, m, line)) << last;
  const Stored stored = read_db(db);
  EXPECT_TRUE(stored.finished);
  EXPECT_EQ(stored.session_pages, std::stoll(m.str(1)));
  EXPECT_EQ(stored.session_pages, static_cast<std::int64_t>(stored.ok_urls.size()));
  EXPECT_EQ(stored.ok_urls.size(), 20u);
}

// was: the session's end could not be written once the site phases had filled the disk
// (the reserve was kept for a full loop only), so `list` showed "(not finished)"; and a
// closing checkpoint that failed left only a "[WARN] checkpoint failed" line.
TEST_F(ServerTrouble, DiskThatFillsDuringTheSitePhases) {
  const struct {
    const char* name;
    std::size_t page_text;  // bytes of text per page
    bool log_stays;         // more in the write-ahead log than the room kept back
  } cases[] = {{"small_pages", 0, false}, {"large_pages", 40'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SmallFilesystem disk(dir_.file(c.name), 24u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root): no full disk to test";
    TroubledSite site(60);
    site.padding = std::string(c.page_text, 'a');
    site.on_llms = [&disk] { disk.fill(); };
    const fs::path db = dir_.file(c.name) / "crawl.db";
    corvane::test::ChildProcess crawl(CORVANE_PROGRAM,
                                      {"crawl", site.url("/t/0"), "--rate-limit", "0", "--disable-external-links",
                                       "--db-path", db.string()},
                                      quick_backoff(), dir_.file(std::string(c.name) + ".out").string());
    const auto code = crawl.wait_exit(120s);
    ASSERT_TRUE(code.has_value());
    const std::string out = crawl.output();
    ASSERT_GT(site.llms_asked.load(), 0) << out;
    const Stored stored = read_db(db);  // the log included, as SQLite reads it
    EXPECT_TRUE(stored.finished) << "the session's end was written: " << out;
    EXPECT_EQ(stored.session_pages, 60) << out;
    EXPECT_EQ(stored.ok_urls.size(), 60u);
    if (c.log_stays) {
      // The log could not go into the file: the last line says so and where the data is.
      EXPECT_EQ(*code, 1) << out;
      EXPECT_NE(last_line(out).find(db.string() + "-wal; keep both files together"), std::string::npos)
          << last_line(out);
      EXPECT_TRUE(fs::exists(db.string() + "-wal"));
    } else {
      EXPECT_EQ(*code, 0) << out;
      EXPECT_NE(last_line(out).find(kSaved), std::string::npos) << last_line(out);
    }
  }
}

// was: an export into a disk that filled up left a cut file under the report's name, in
// place of the complete report that was there.
TEST_F(ServerTrouble, FailedExportLeavesThePreviousReportWhole) {
  TroubledSite site(60);
  const fs::path db = dir_.file("export.db");
  const auto crawled = corvane::test::run_program_in(
      dir_.path(), "", fmt::format("crawl '{}' --rate-limit 0 --disable-external-links --db-path '{}'",
                                   site.url("/t/0"), db.string()));
  ASSERT_EQ(crawled.code, 0) << crawled.out << crawled.err;
  const SmallFilesystem disk(dir_.file("reports"), 1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root): no full disk to test";
  struct Case {
    const char* name;
    const char* type;
    const char* output;  // under the small disk
    bool existing_file;
  };
  const Case cases[] = {{"json_over_a_report", "json", "report.json", true},
                        {"csv_over_a_report", "csv", "report.csv", true},
                        {"html_folder", "html-folder", "site", false}};
  const std::string old_report = "the complete report of yesterday\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_.file("reports") / c.output;
    if (c.existing_file) {
      std::FILE* f = std::fopen(target.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs(old_report.c_str(), f);
      std::fclose(f);
    }
    disk.fill();
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(dir_.file("reports"))) before.insert(e.path().filename().string());
    const auto r = corvane::test::run_program_in(
        dir_.path(), "", fmt::format("export --db-path '{}' --output-type {} --output-file '{}'", db.string(), c.type,
                                     target.string()));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(target.string()), std::string::npos) << "the error names the report: " << r.err;
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(dir_.file("reports"))) after.insert(e.path().filename().string());
    EXPECT_EQ(after, before) << "no partial file or folder is left";
    if (c.existing_file) {
      EXPECT_EQ(corvane::test::slurp(target), old_report);
    }
    fs::remove(dir_.file("reports") / "filler");
  }
  // With room, the report replaces the old one whole.
  const fs::path target = dir_.file("reports") / "report.json";
  const auto r = corvane::test::run_program_in(
      dir_.path(), "", fmt::format("export --db-path '{}' --output-type json --output-file '{}'", db.string(),
                                   target.string()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(nlohmann::json::accept(corvane::test::slurp(target)));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.file("reports"))) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"report.csv", "report.json"}));
}

}  // namespace
