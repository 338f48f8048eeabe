// What the crawl command says and keeps when its start URL cannot be fetched, when it is
// stopped with Ctrl+C or killed, and under --max-pages (a site in trouble:
// server_trouble_test.cpp): exit codes, last lines, session rows and the stored pages, with the program
// against local sites on 127.0.0.1.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/mcp/server.hpp"
#include "cli/mcp/tools.hpp"
#include "platform/sqlite.hpp"
#include "support/child_process.hpp"
#include "support/http_test_server.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSitePages = 200;
constexpr const char* kSuccess = "Crawl completed successfully!";

using corvane::test::ProgramRun;
using corvane::test::slurp;

std::string last_line(const std::string& text) {
  std::string_view rest(text);
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  const auto nl = rest.rfind('\n');
  return std::string(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
}

std::string page(const std::string& title, const std::vector<std::string>& hrefs) {
  std::string links;
  for (const auto& h : hrefs) links += "<li><a href=\"" + h + "\">" + h + "</a></li>";
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head><body><h1>" + title + "</h1><p>Text of " + title + " for the local test site.</p><ul>" + links +
         "</ul></body></html>";
}

// What the crawl database holds: sessions (id, total pages) and analysed page rows.
struct Stored {
  std::vector<std::pair<std::string, std::int64_t>> sessions;
  std::set<std::string> analysed_urls;
  std::string integrity;
};

Stored read_db(const fs::path& db) {
  Stored out;
  if (!fs::exists(db)) return out;
  auto conn = corvane::platform::SqliteConnection::open(db.string());
  EXPECT_TRUE(conn.has_value());
  if (!conn) return out;
  auto sessions = conn->prepare("SELECT crawl_session_id, total_pages FROM crawl_metadata ORDER BY rowid");
  EXPECT_TRUE(sessions.has_value());
  while (sessions && sessions->step().value_or(false))
    out.sessions.emplace_back(sessions->text(0).value_or(""), sessions->int64(1).value_or(-1));
  auto pages = conn->prepare("SELECT url FROM pages WHERE status_code <> 0 AND outgoing_links IS NOT NULL");
  EXPECT_TRUE(pages.has_value());
  while (pages && pages->step().value_or(false)) out.analysed_urls.insert(pages->text(0).value_or(""));
  out.integrity = conn->pragma_text("integrity_check").value_or(std::nullopt).value_or("");
  return out;
}

class RunOutcome : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = site_.server();
    // /p/N links to the next five pages of 200; /slow/N waits before it answers a GET and
    // links to two deeper pages, so a crawl there is still running when it is stopped.
    s.Get(R"(/p/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      std::vector<std::string> hrefs;
      for (int k = 1; k <= 5; ++k) hrefs.push_back("/p/" + std::to_string((n + k) % kSitePages));
      res.set_content(page("Page " + std::to_string(n), hrefs), "text/html");
    });
    s.Get(R"(/slow/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++slow_gets_;
      if (hold_slow_) {
        for (int i = 0; i < 200 && hold_slow_; ++i) std::this_thread::sleep_for(100ms);
      } else {
        std::this_thread::sleep_for(150ms);
      }
      const int n = std::stoi(req.matches[1]);
      res.set_content(page("Slow " + std::to_string(n),
                           {"/slow/" + std::to_string(2 * n + 1), "/slow/" + std::to_string(2 * n + 2)}),
                      "text/html");
    });
    s.Get("/not-a-sitemap.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(page("Just a page", {"/p/1"}), "text/html");
    });
    ASSERT_TRUE(site_.start());
    closed_site_.server().Get("/robots.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("User-agent: *\nDisallow: /\n", "text/plain");
    });
    closed_site_.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(page("Private", {"/a"}), "text/html");
    });
    ASSERT_TRUE(closed_site_.start());
  }
  void TearDown() override { hold_slow_ = false; }

  ProgramRun run(const std::string& args) { return corvane::test::run_program_in(dir_.path(), "", args); }

  corvane::test::TempDir dir_;
  corvane::test::HttpTestServer site_;
  corvane::test::HttpTestServer closed_site_;  // robots.txt disallows everything
  std::atomic<int> slow_gets_{0};
  std::atomic<bool> hold_slow_{false};
};

// was: every case but robots.txt printed "Crawl completed successfully!" and exited 0 with
// nothing stored, and "notaurl" stayed in `list` as a session of 0 pages.
TEST_F(RunOutcome, StartUrlThatCannotBeFetched) {
  const int refused = corvane::test::closed_loopback_port();
  struct Case {
    std::string name, args;
    int code;
    std::string last;     // what the last line of standard error (exit 1) or output (exit 0) holds
    std::size_t sessions;  // sessions left in the database, each with 0 pages
  };
  const std::string r_url = fmt::format("http://127.0.0.1:{}/", refused);
  const std::string ftp_url = fmt::format("ftp://127.0.0.1:{}/", site_.port());
  const Case cases[] = {
      {"connection_refused", "'" + r_url + "'", 1, "Error: " + r_url + " could not be fetched: ", 1},
      {"ftp_scheme", "'" + ftp_url + "'", 1,
       "Error: " + ftp_url + " could not be fetched: the crawler fetches only http and https URLs", 0},
      {"not_a_sitemap", "--is-sitemap '" + site_.url("/not-a-sitemap.html") + "'", 1,
       "Error: " + site_.url("/not-a-sitemap.html") + " is not a sitemap: ", 1},
      {"no_url_at_all", "notaurl", 1, "Error: Invalid URL", 0},
      // The site's own choice: a success that says why nothing was stored.
      {"robots_disallows_all", "'" + closed_site_.url("/") + "'", 0,
       "No page was stored: robots.txt disallows " + closed_site_.url("/") + " for this crawler", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path db = dir_.file(c.name + ".db");
    const ProgramRun r = run("crawl " + c.args + " --rate-limit 0 --disable-external-links --db-path '" + db.string() + "'");
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    const std::string last = last_line(c.code == 0 ? r.out : r.err);
    EXPECT_NE(last.find(c.last), std::string::npos) << last;
    if (c.code != 0) {
      EXPECT_EQ(last.rfind("Error: ", 0), 0u) << last;
      EXPECT_EQ((r.out + r.err).find(kSuccess), std::string::npos) << r.out;
    }
    const Stored stored = read_db(db);
    ASSERT_EQ(stored.sessions.size(), c.sessions);
    for (const auto& [id, pages] : stored.sessions) EXPECT_EQ(pages, 0) << id;
    EXPECT_TRUE(stored.analysed_urls.empty());
  }
}

// was: Ctrl+C ended the process with only "^C"; the session was never finalised, so
// `list` said 0 pages for the pages stored and `issues` treated the crawl as empty.
TEST_F(RunOutcome, CtrlCFinalisesTheSessionWithTheStoredPages) {
  const fs::path db = dir_.file("stopped.db");
  corvane::test::ChildProcess crawl(CORVANE_PROGRAM,
                                    {"crawl", site_.url("/slow/0"), "--rate-limit", "0", "--concurrent-requests", "4",
                                     "--disable-external-links", "--db-path", db.string()},
                                    {}, dir_.file("crawl.out").string());
  for (int i = 0; i < 600 && slow_gets_ < 6; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(slow_gets_.load(), 6) << crawl.output();
  crawl.signal(SIGINT);
  const auto code = crawl.wait_exit(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 130) << crawl.output();

  const std::string out = crawl.output();
  const std::regex line(R"(Crawl interrupted after (\d+) pages?; the data stored so far is kept in (.+) \(session ([^)]+)\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, line)) << out;
  EXPECT_EQ(last_line(out), m.str(0));
  EXPECT_EQ(m.str(2), db.string());
  const auto pages = std::stoll(m.str(1));
  EXPECT_GT(pages, 0);

  const Stored stored = read_db(db);
  EXPECT_EQ(stored.integrity, "ok");
  ASSERT_EQ(stored.sessions.size(), 1u);
  EXPECT_EQ(stored.sessions[0].first, m.str(3));
  EXPECT_EQ(stored.sessions[0].second, pages);
  EXPECT_EQ(static_cast<std::int64_t>(stored.analysed_urls.size()), pages);

  const ProgramRun list = run("list --json --db-path '" + db.string() + "'");
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(nlohmann::json::parse(list.out)[0]["total_pages"], pages) << list.out;
  const ProgramRun issues = run("issues --json --db-path '" + db.string() + "'");
  ASSERT_EQ(issues.code, 0) << issues.err;
  std::set<std::string> urls;
  for (const auto& issue : nlohmann::json::parse(issues.out)) urls.insert(issue["url"]);
  EXPECT_FALSE(urls.empty());
  for (const auto& url : urls) EXPECT_TRUE(stored.analysed_urls.count(url)) << url << " is no stored page";
}

// A second Ctrl+C does not wait for the running pages: the process ends at once with 130
// (no interrupted line), and the write-ahead log keeps the database whole.
TEST_F(RunOutcome, SecondCtrlCEndsAtOnce) {
  hold_slow_ = true;  // pages never answer while the test holds them
  const fs::path db = dir_.file("twice.db");
  corvane::test::ChildProcess crawl(CORVANE_PROGRAM,
                                    {"crawl", site_.url("/slow/0"), "--rate-limit", "0", "--disable-external-links",
                                     "--db-path", db.string()},
                                    {}, dir_.file("twice.out").string());
  for (int i = 0; i < 600 && slow_gets_ < 1; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(slow_gets_.load(), 1) << crawl.output();
  crawl.signal(SIGINT);
  ASSERT_TRUE(crawl.wait_for_output("Stopped: waiting")) << crawl.output();
  crawl.signal(SIGINT);
  const auto code = crawl.wait_exit(60s);
  hold_slow_ = false;
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 130) << crawl.output();
  EXPECT_EQ(crawl.output().find("Crawl interrupted after"), std::string::npos) << crawl.output();
  EXPECT_EQ(read_db(db).integrity, "ok");
}

// was: --max-pages 3 at the default concurrency stored 22 pages while `list` said 3.
TEST_F(RunOutcome, MaxPagesIsACeiling) {
  for (const int limit : {1, 3, 50}) {
    for (const int concurrency : {1, 20, 64}) {
      SCOPED_TRACE(fmt::format("max-pages {} at concurrency {}", limit, concurrency));
      const fs::path db = dir_.file(fmt::format("limit-{}-{}.db", limit, concurrency));
      const ProgramRun r = run(fmt::format("crawl '{}' --max-pages {} --concurrent-requests {} --rate-limit 0 "
                                           "--disable-external-links --db-path '{}'",
                                           site_.url("/p/0"), limit, concurrency, db.string()));
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      const Stored stored = read_db(db);
      // 200 pages are there to be found: the crawl stops at the limit, never past it.
      EXPECT_EQ(stored.analysed_urls.size(), static_cast<std::size_t>(limit));
      ASSERT_EQ(stored.sessions.size(), 1u);
      EXPECT_EQ(stored.sessions[0].second, limit);
    }
  }
}

// was: after kill -9 the session had no end time, and `list` and list_crawls said 0 pages
// for the pages it held.
TEST_F(RunOutcome, KilledCrawlShowsItsStoredPagesAsNotFinished) {
  const fs::path db = dir_.file("killed.db");
  {
    corvane::test::ChildProcess crawl(CORVANE_PROGRAM,
                                      {"crawl", site_.url("/slow/0"), "--rate-limit", "0", "--concurrent-requests",
                                       "4", "--disable-external-links", "--db-path", db.string()},
                                      {}, dir_.file("killed.out").string());
    for (int i = 0; i < 600 && slow_gets_ < 12; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(slow_gets_.load(), 12) << crawl.output();
    crawl.signal(SIGKILL);
    ASSERT_TRUE(crawl.wait_exit(20s).has_value());
  }
  const Stored stored = read_db(db);
  EXPECT_EQ(stored.integrity, "ok");
  ASSERT_EQ(stored.sessions.size(), 1u);
  const std::int64_t held = static_cast<std::int64_t>(stored.analysed_urls.size());
  ASSERT_GT(held, 0);
  EXPECT_EQ(stored.sessions[0].second, 0) << "no end was written";

  const ProgramRun list = run("list --json --db-path '" + db.string() + "'");
  ASSERT_EQ(list.code, 0) << list.err;
  const auto rows = nlohmann::json::parse(list.out);
  EXPECT_EQ(rows[0]["total_pages"], held) << list.out;
  EXPECT_TRUE(rows[0]["end_time"].is_null());
  const ProgramRun text = run("list --db-path '" + db.string() + "'");
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find(fmt::format(" {} pages  ", held)), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("(not finished)"), std::string::npos) << text.out;

  const auto server = corvane::cli::mcp::new_local_mcp_server(db.string(), "en");
  const auto listed = nlohmann::json::parse(corvane::cli::mcp::list_crawls_tool(server));
  ASSERT_EQ(listed["count"], 1) << listed.dump();
  EXPECT_EQ(listed["crawls"][0]["total_pages"], held) << listed.dump();
  EXPECT_TRUE(listed["crawls"][0]["finished_at"].is_null());

  // A later crawl into the same database starts cleanly beside it.
  const ProgramRun again = run("crawl '" + site_.url("/p/0") + "' --max-pages 3 --rate-limit 0 "
                               "--disable-external-links --db-path '" + db.string() + "'");
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  const Stored after = read_db(db);
  EXPECT_EQ(after.integrity, "ok");
  ASSERT_EQ(after.sessions.size(), 2u);
  EXPECT_EQ(after.sessions[1].second, 3);
}

}  // namespace
