// The crawl command against databases it cannot write, servers that answer HEAD with
// 405 and one 404 page at two URLs, a start URL with credentials, and start URLs or
// user agents holding control characters: exit codes, lines, and what is stored.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sqlite.hpp"
#include "support/http_test_server.hpp"
#include "support/program_run.hpp"
#include "support/small_filesystem.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using corvane::test::ProgramRun;
using corvane::test::slurp;
using corvane::test::SmallFilesystem;

std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><h1>" +
         title + "</h1>" + body + "</body></html>";
}

constexpr const char* kSuccess = "Crawl completed successfully!";
constexpr const char* kSaved = "Crawl data saved to:";

class CrawlOutcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    // HEAD answers 405 everywhere, as many servers do; GET works.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      if (!required_auth_.empty() && req.get_header_value("Authorization") != required_auth_) {
        res.status = 401;
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method == "HEAD") {
        res.status = 405;
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(page("Home of the local test site",
                         "<a href=\"/a\">a</a> <a href=\"/gone-1\">one</a> <a href=\"/gone-2\">two</a> "
                         "<a href=\"mailto:team@127.0.0.1\">mail</a>"),
                    "text/html");
    });
    s.Get("/a", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(page("Page a of the local test site", std::string(400000, 'a')), "text/html");
    });
    // Every other path: the site's one 404 page.
    s.set_error_handler([](const httplib::Request&, httplib::Response& r) {
      if (r.status == 404) r.set_content(page("Not found", "<p>No such page.</p>"), "text/html");
    });
    ASSERT_TRUE(server_.start());
  }

  ProgramRun run(const std::string& args) { return corvane::test::run_program_in(dir_.path(), "", args); }

  ProgramRun crawl(const std::string& db, const std::string& extra = "") {
    return run("crawl '" + server_.url("/") + "' --rate-limit 0 --disable-external-links --db-path '" + db + "'" +
               extra);
  }

  corvane::test::TempDir dir_;
  corvane::test::HttpTestServer server_;
  std::atomic<int> requests_{0};
  std::string required_auth_;
};

// was: every page was crawled and lost, then "Crawl completed successfully!", exit 0.
TEST_F(CrawlOutcomes, DatabaseThatCannotBeOpenedEndsBeforeAnyFetch) {
  fs::create_directories(dir_.file("folder"));
  { std::ofstream(dir_.file("notes.db")) << "these are notes, not a database\n"; }
  struct Case {
    const char* name;
    std::string db;
    std::string cause;  // was: SQLite's "unable to open database file" for the first and last
  };
  const Case cases[] = {
      {"directory_as_path", dir_.file("folder").string(), dir_.file("folder").string() + " is a directory"},
      {"not_a_database", dir_.file("notes.db").string(), ""},
      {"missing_folder", dir_.file("missing/crawl.db").string(),
       "the folder " + dir_.file("missing").string() + " does not exist"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests_ = 0;
    const ProgramRun r = crawl(c.db);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("crawl database could not be initialized at " + c.db), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kSaved), std::string::npos) << r.out;
    EXPECT_EQ(requests_, 0) << "nothing fetched";
  }
  EXPECT_EQ(slurp(dir_.file("notes.db")), "these are notes, not a database\n");
}

TEST_F(CrawlOutcomes, ReadOnlyDatabaseOrFolder) {
  const fs::path folder = dir_.file("ro");
  SmallFilesystem fs_(folder, 8u << 20);
  const bool root = ::geteuid() == 0;
  if (root && !fs_.mounted()) GTEST_SKIP() << "running as root and no tmpfs can be mounted here: no read-only folder";
  const std::string db = (folder / "crawl.db").string();
  ASSERT_EQ(crawl(db).code, 0);
  const std::string kept = slurp(db);
  if (root) {
    ASSERT_TRUE(fs_.make_read_only()) << "remount read-only";
  } else {
    fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  requests_ = 0;
  const ProgramRun r = crawl(db);
  if (!root) fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("crawl database could not be initialized at " + db), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(kSuccess), std::string::npos);
  EXPECT_EQ(r.out.find(kSaved), std::string::npos);
  EXPECT_EQ(requests_, 0);
  EXPECT_EQ(slurp(db), kept);
}

TEST_F(CrawlOutcomes, FullDiskIsNoSuccess) {
  const fs::path folder = dir_.file("small");
  SmallFilesystem fs_(folder, 4u << 20);
  if (!fs_.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root): no full disk to test";
  const std::string db = (folder / "crawl.db").string();
  ASSERT_EQ(crawl(db).code, 0);
  // Room for the session and the small pages, not for the 400 KB one (each stored page
  // also writes its summary: the room is measured in the log frames of those writes).
  fs_.fill(144u << 10);
  const ProgramRun r = crawl(db);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kSaved), std::string::npos) << r.out;
  // Normally the session opens and the large page fails ("3 page(s) could not be
  // stored"); with less room the session itself fails. Either way it is said.
  const bool refused = r.err.find("crawl database could not be initialized at " + db) != std::string::npos;
  const bool lost = r.err.find(" could not be stored in the crawl database at " + db) != std::string::npos ||
                    r.err.find("could not be finalised in the crawl database at " + db) != std::string::npos;
  EXPECT_TRUE(refused || lost) << r.err;
  if (lost) {
    // was: the session claimed every page crawled.
    const ProgramRun list = run("list --json --db-path '" + db + "'");
    ASSERT_EQ(list.code, 0) << list.err;
    const auto sessions = nlohmann::json::parse(list.out);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["total_pages"], 1) << list.out;  // of 4 analysed, 3 lost
  }
}

// was: `check URL --fail-on severe` fetched, analysed and stored the page, and only then
// said "Unknown severity 'severe'" (exit 2).
TEST_F(CrawlOutcomes, BadValuesEndTheCommandBeforeAnyRequestOrRow) {
  struct Case {
    const char* name;
    std::string args;
    std::string message;  // the start of standard error
  };
  const std::string url = "'" + server_.url("/") + "'";
  const Case cases[] = {
      {"check_fail_on", "check " + url + " --fail-on severe",
       "Unknown severity 'severe'. Use low, medium, high, or critical.\n"},
      {"check_locale", "check " + url + " --locale xx", "[ERROR] Failed to initialize i18n system with locale 'xx': "},
      {"crawl_min_severity", "crawl " + url + " --min-severity severe --output-type json",
       "Unknown severity level 'severe'. Valid values: low, medium, high, critical.\n"},
      {"crawl_locale", "crawl " + url + " --locale fr", "[ERROR] Failed to initialize i18n system with locale 'fr': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests_ = 0;
    const std::string db = dir_.file(std::string(c.name) + ".db").string();
    const ProgramRun r = run(c.args + " --db-path '" + db + "'");
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(requests_, 0) << "no request reached the server";
    EXPECT_FALSE(fs::exists(db)) << "no row written";
  }
}

// was: on a 3 MB file system the crawl stored 18 pages, then fetched and analysed 182 more
// it could not store before it said so.
TEST_F(CrawlOutcomes, FullDiskStopsTheCrawlAtOnce) {
  const fs::path folder = dir_.file("tiny");
  SmallFilesystem fs_(folder, 3u << 20);
  if (!fs_.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root): no full disk to test";
  constexpr int kPages = 400;
  std::atomic<int> gets{0};
  corvane::test::HttpTestServer site;
  site.server().Get(R"(/s/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") ++gets;
    const int n = std::stoi(req.matches[1]);
    std::string body = "<p>" + std::string(20000, static_cast<char>('a' + n % 26)) + "</p>";
    for (const int k : {n + 1, 2 * n + 1, 3 * n + 2}) body += "<a href=\"/s/" + std::to_string(k % kPages) + "\">next</a>";
    res.set_content(page("Page " + std::to_string(n) + " of the large site", body), "text/html");
  });
  ASSERT_TRUE(site.start());
  const std::string db = (folder / "crawl.db").string();
  const ProgramRun r = run("crawl '" + site.url("/s/0") + "' --rate-limit 0 --disable-external-links --db-path '" +
                           db + "'");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << r.out;
  std::string last = r.err;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') + 1);
  EXPECT_EQ(last.rfind("Error: ", 0), 0u) << last;
  EXPECT_NE(last.find(" could not be stored in the crawl database at " + db + ": "), std::string::npos) << last;
  const std::regex stopped(R"(the crawl stopped there with (\d+) pages? stored$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(last, m, stopped)) << last;
  const int stored = std::stoi(m.str(1));
  EXPECT_GT(stored, 0);
  // The running tasks end (20 at once); nothing new starts.
  EXPECT_LE(gets.load() - stored, 25) << gets.load() << " pages fetched, " << stored << " stored";

  auto conn = corvane::platform::SqliteConnection::open(db);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->pragma_text("integrity_check").value_or(std::nullopt).value_or(""), "ok");
  const ProgramRun list = run("list --json --db-path '" + db + "'");
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(nlohmann::json::parse(list.out)[0]["total_pages"], stored) << list.out;
  // Finalised with what it holds, in the room kept back for that.
  EXPECT_TRUE(nlohmann::json::parse(list.out)[0]["end_time"].is_string()) << list.out;
  EXPECT_FALSE(fs::exists(db + "-reserve"));
  const ProgramRun issues = run("issues --json --db-path '" + db + "'");
  EXPECT_EQ(issues.code, 0) << issues.err;
  const ProgramRun report = run("export --output-type csv --output-file pages.csv --db-path '" + db + "'");
  EXPECT_EQ(report.code, 0) << report.err;
}

// was: the HEAD probe's 405 was stored for every page, and the second URL answering
// with the site's 404 page was dropped as duplicate content.
TEST_F(CrawlOutcomes, FetchStatusesAndBothBrokenLinksReported) {
  const std::string db = dir_.file("crawl.db").string();
  const ProgramRun r = crawl(db);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(kSuccess), std::string::npos);

  const ProgramRun issues = run("issues --json --db-path '" + db + "'");
  ASSERT_EQ(issues.code, 0) << issues.err;
  std::set<std::pair<std::string, std::string>> found;
  for (const auto& line : nlohmann::json::parse(issues.out)) found.emplace(line["key"], line["url"]);
  for (const char* path : {"/gone-1", "/gone-2"}) {
    EXPECT_TRUE(found.count({"http.client_error", server_.url(path)})) << path;
    EXPECT_TRUE(found.count({"link.broken_internal", server_.url("/")})) << path;
  }
  for (const char* path : {"/", "/a"}) EXPECT_FALSE(found.count({"http.client_error", server_.url(path)})) << path;

  const ProgramRun report = run("export --output-type broken-links --output-file broken.csv --db-path '" + db + "'");
  ASSERT_EQ(report.code, 0) << report.err;
  const std::string csv = slurp(dir_.file("broken.csv"));
  for (const char* path : {"/gone-1", "/gone-2"}) {
    EXPECT_NE(csv.find(server_.url("/") + "," + server_.url(path) + ","), std::string::npos) << csv;
  }
  EXPECT_EQ(csv.find(",405,"), std::string::npos) << csv;  // the status column (the port may hold "405")
  EXPECT_EQ(csv.find("mailto:"), std::string::npos) << csv;
}

// was: user name and password were stored in every page URL and shown in the log.
TEST_F(CrawlOutcomes, CredentialsAreSentButNeverStoredOrShown) {
  required_auth_ = "Basic dXNlcjpzM2NyZXQ6eA==";  // user : s3cret:x
  const std::string db = dir_.file("crawl.db").string();
  const std::string start = "http://user:s3cret%3Ax@127.0.0.1:" + std::to_string(server_.port()) + "/";
  const ProgramRun r = run("crawl '" + start + "' --rate-limit 0 --disable-external-links --db-path '" + db + "'");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const ProgramRun issues = run("issues --json --db-path '" + db + "'");
  ASSERT_EQ(issues.code, 0);
  std::set<std::string> urls;
  for (const auto& line : nlohmann::json::parse(issues.out)) urls.insert(line["url"]);
  EXPECT_TRUE(urls.count(server_.url("/a"))) << issues.out;  // reached with the credentials
  const ProgramRun list = run("list --json --db-path '" + db + "'");
  ASSERT_EQ(list.code, 0);
  EXPECT_EQ(nlohmann::json::parse(list.out)[0]["start_url"], server_.url("/"));
  for (const auto& [what, text] : {std::pair{"log", r.out + r.err}, std::pair{"database", slurp(db) + slurp(db + "-wal")},
                                   std::pair{"issues", issues.out}}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << what;
    EXPECT_EQ(text.find("user:"), std::string::npos) << what;
  }
}

// was: the raw newline reached the log and the request went out without a User-Agent.
TEST_F(CrawlOutcomes, ControlCharactersInUrlOrUserAgentAreRefused) {
  struct Case {
    const char* name;
    std::string args;
    std::string message;
  };
  const std::string url = server_.url("/");
  const Case cases[] = {
      {"line_feed_in_url", "crawl \"$(printf '" + url + "\\nx')\"", "the URL must not contain control characters (found 0x0A)"},
      {"carriage_return_in_flag_url", "crawl --url-to-begin-crawl \"$(printf '" + url + "\\rx')\"",
       "the URL must not contain control characters (found 0x0D)"},
      {"tab_in_user_agent", "crawl '" + url + "' --user-agent \"$(printf 'bot\\tx')\"",
       "--user-agent must not contain control characters (found 0x09)"},
      {"escape_in_user_agent", "crawl '" + url + "' --user-agent \"$(printf 'bot\\033[2J')\"",
       "--user-agent must not contain control characters (found 0x1B)"},
      {"line_feed_in_check_url", "check \"$(printf '" + url + "\\nx')\"",
       "the URL must not contain control characters (found 0x0A)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests_ = 0;
    const ProgramRun r = run(c.args + " --db-path '" + dir_.file("crawl.db").string() + "'");
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("error: " + c.message + "\n", 0), 0u) << r.err;
    EXPECT_EQ(requests_, 0);
  }
}

}  // namespace
