// The built program end to end against a small site served on 127.0.0.1 by the test:
// crawl, list, issues, check, diff, and bad input that must leave stored data intact.
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/digest.hpp"
#include "platform/sqlite.hpp"
#include "support/http_test_server.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace {

using corvane::test::ProgramRun;
using corvane::test::slurp;

class SiteCrawl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/robots.txt", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("User-agent: *\nDisallow: /private\n", "text/plain");
    });
    s.Get("/", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(page("Home of the local test site",
                         "<a href=\"/a\">a</a> <a href=\"b\">b</a> <a href=\"/missing\">gone</a> "
                         "<a href=\"/private\">private</a>"),
                    "text/html");
    });
    // Version 1: /a has no title. Version 2 gives it one and drops the description of /b.
    s.Get("/a", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(version_ == 1 ? "<!DOCTYPE html><html lang=\"en\"><head></head><body><h1>A</h1></body></html>"
                                  : page("Page a now has a proper title", ""),
                    "text/html");
    });
    s.Get("/b", [this](const httplib::Request&, httplib::Response& r) { r.set_content(clean_page(), "text/html"); });
    s.Get("/private", [this](const httplib::Request&, httplib::Response& r) {
      ++private_hits_;
      r.set_content("secret", "text/html");
    });
    ASSERT_TRUE(server_.start());
    db_ = dir_.file("crawl.db").string();
  }

  std::string page(const std::string& title, const std::string& body) const {
    return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
           "</title><meta name=\"description\" content=\"A page of the local site that the crawler tests read.\">"
           "</head><body><h1>" + title + "</h1>" + body + "</body></html>";
  }

  // Passes the audit at --fail-on high: canonical over https, description, viewport,
  // social tags and no links.
  std::string clean_page() const {
    std::string description = version_ == 1
        ? "<meta name=\"description\" content=\"This page is written to pass the audit with a title and text.\">"
        : "";
    return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>A clean page about testing crawlers well</title>" + description +
           "<link rel=\"canonical\" href=\"https://127.0.0.1/b\">"
           "<meta property=\"og:title\" content=\"Clean\"><meta property=\"og:description\" content=\"Clean\">"
           "<meta property=\"og:image\" content=\"https://127.0.0.1/i.png\"><meta property=\"og:url\" "
           "content=\"https://127.0.0.1/b\"><meta property=\"og:type\" content=\"website\">"
           "<meta name=\"twitter:card\" content=\"summary\"><meta name=\"twitter:title\" content=\"Clean\">"
           "<meta name=\"twitter:description\" content=\"Clean\"></head>"
           "<body><main><h1>Testing crawlers</h1><p>Short text.</p></main></body></html>";
  }

  ProgramRun run(const std::string& args) { return corvane::test::run_program_in(dir_.path(), "", args); }

  nlohmann::json sessions() {
    const ProgramRun r = run("list --json --db-path '" + db_ + "'");
    EXPECT_EQ(r.code, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }

  corvane::test::TempDir dir_;
  corvane::test::HttpTestServer server_;
  std::atomic<int> version_{1};
  std::atomic<int> private_hits_{0};
  std::string db_;
};

TEST_F(SiteCrawl, CrawlThenListIssuesAndDiff) {
  const ProgramRun first = run("crawl '" + server_.url("/") + "' --rate-limit 0 --db-path '" + db_ + "'");
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("Logging to standard output"), std::string::npos);
  EXPECT_NE(first.out.find("Crawl completed successfully!"), std::string::npos) << first.out;

  nlohmann::json list = sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["start_url"], server_.url("/"));
  const std::string first_id = list[0]["crawl_session_id"];
  const ProgramRun text_list = run("list --db-path '" + db_ + "'");
  EXPECT_EQ(text_list.out.rfind(first_id + "  " + server_.url("/"), 0), 0u) << text_list.out;

  const ProgramRun issues = run("issues --json --db-path '" + db_ + "'");
  ASSERT_EQ(issues.code, 0) << issues.err;
  const auto lines = nlohmann::json::parse(issues.out);
  auto has = [&](const nlohmann::json& arr, const std::string& key, const std::string& url) {
    for (const auto& l : arr) {
      if (l["key"] == key && l["url"] == url) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(lines, "meta.missing_title", server_.url("/a")));
  EXPECT_TRUE(has(lines, "http.client_error", server_.url("/missing")));
  // robots.txt refused /private: never requested, recorded with that one issue.
  EXPECT_EQ(private_hits_, 0);
  EXPECT_TRUE(has(lines, "crawl.blocked_by_robots_txt", server_.url("/private")));

  const ProgramRun only_titles = run("issues --key meta.missing_title --db-path '" + db_ + "'");
  EXPECT_EQ(only_titles.out, "high     meta.missing_title                               " + server_.url("/a") + "\n");
  const ProgramRun summary = run("issues --summary --min-severity high --db-path '" + db_ + "'");
  EXPECT_NE(summary.out.find(" issues in session " + first_id + "\n"), std::string::npos) << summary.out;

  version_ = 2;
  const ProgramRun second = run("crawl '" + server_.url("/") + "' --rate-limit 0 --db-path '" + db_ + "'");
  ASSERT_EQ(second.code, 0) << second.err;
  list = sessions();
  ASSERT_EQ(list.size(), 2u);
  const std::string second_id = list[0]["crawl_session_id"];  // newest first
  ASSERT_NE(second_id, first_id);

  const ProgramRun diff = run("diff " + first_id + " " + second_id + " --json --db-path '" + db_ + "'");
  ASSERT_EQ(diff.code, 0) << diff.err;
  const auto report = nlohmann::json::parse(diff.out);
  EXPECT_TRUE(has(report["fixed_issues"], "meta.missing_title", server_.url("/a")));
  EXPECT_TRUE(has(report["new_issues"], "meta.missing_essential", server_.url("/b")));
  EXPECT_GT(report["persisting"].get<int>(), 0);
  const ProgramRun gate = run("diff " + first_id + " " + second_id + " --fail-on high --db-path '" + db_ + "'");
  EXPECT_EQ(gate.code, 4);
  EXPECT_NE(gate.out.find("\nFixed:\n"), std::string::npos) << gate.out;
}

TEST_F(SiteCrawl, CheckExitsFourOnlyWhenAnIssueReachesTheThreshold) {
  const ProgramRun bad = run("check '" + server_.url("/a") + "' --fail-on high --db-path '" + db_ + "'");
  EXPECT_EQ(bad.code, 4) << bad.err;
  EXPECT_NE(bad.out.find("meta.missing_title"), std::string::npos);
  const ProgramRun clean = run("check '" + server_.url("/b") + "' --fail-on high --db-path '" + db_ + "'");
  EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
  const ProgramRun json = run("check '" + server_.url("/b") + "' --json --db-path '" + db_ + "'");
  EXPECT_EQ(json.code, 0);
  EXPECT_TRUE(nlohmann::json::parse(json.out).is_array());
  const ProgramRun word = run("check '" + server_.url("/b") + "' --fail-on severe --db-path '" + db_ + "'");
  EXPECT_EQ(word.code, 2);
  EXPECT_EQ(word.err, "Unknown severity 'severe'. Use low, medium, high, or critical.\n");
  EXPECT_EQ(word.out, "");
  // was: the page was fetched and its session stored before the word was refused.
  EXPECT_EQ(sessions().size(), 3u) << "the rejected check stores nothing";
}

TEST_F(SiteCrawl, BadInputGivesItsMessageAndKeepsStoredData) {
  ASSERT_EQ(run("crawl '" + server_.url("/") + "' --rate-limit 0 --db-path '" + db_ + "'").code, 0);

  const ProgramRun unknown_diff = run("diff nope-1 nope-2 --db-path '" + db_ + "'");
  EXPECT_EQ(unknown_diff.code, 2);
  EXPECT_EQ(unknown_diff.err, "No crawl session 'nope-1' in " + db_ + "\n");

  // A session id that names nothing is an error with its id (was: no output, exit 0).
  for (const std::string command : {"issues --session-id nope", "export --output-type json --session-id nope"}) {
    SCOPED_TRACE(command);
    const ProgramRun unknown_session = run(command + " --db-path '" + db_ + "'");
    EXPECT_EQ(unknown_session.code, 1);
    EXPECT_EQ(unknown_session.out, "");
    EXPECT_EQ(unknown_session.err, "Error: No crawl session 'nope' in " + db_ + "\n");
  }

  const ProgramRun unreadable = run("list --db-path '" + dir_.path().string() + "'");  // a directory
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.err.rfind("Error: ", 0), 0u) << unreadable.err;

  const ProgramRun unreachable = run("check http://127.0.0.1:1/ --db-path '" + db_ + "'");
  EXPECT_EQ(unreachable.code, 1);
  EXPECT_EQ(unreachable.err, "Error: could not fetch http://127.0.0.1:1/; nothing was audited\n");

  const ProgramRun no_url = run("crawl --db-path '" + db_ + "'");
  EXPECT_EQ(no_url.code, 1);
  EXPECT_NE(no_url.err.find("Error: URL is required\n"), std::string::npos) << no_url.err;

  const ProgramRun log_dir = run("crawl '" + server_.url("/") + "' --log-file '" + dir_.path().string() +
                          "/missing/crawl.log' --db-path '" + db_ + "'");
  EXPECT_EQ(log_dir.code, 1);
  EXPECT_EQ(log_dir.err.rfind("Error: ", 0), 0u);

  // The first crawl is still there, whole.
  const nlohmann::json list = sessions();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back()["start_url"], server_.url("/"));
  EXPECT_GT(list.back()["total_pages"].get<int>(), 2);
}

// list, issues, diff and export only read: a path with nothing there is reported and not
// created, and another program's SQLite file is refused and left byte for byte as it was
// (was: a new empty file, and seven tables added to the other program's file). A crawl
// database of an earlier release still gets the tables and columns it lacks.
TEST_F(SiteCrawl, ReadingCommandsNeverCreateOrAlterFiles) {
  ASSERT_EQ(run("crawl '" + server_.url("/") + "' --rate-limit 0 --db-path '" + db_ + "'").code, 0);
  const std::string session = sessions().back()["crawl_session_id"].get<std::string>();

  const std::string foreign = dir_.file("places.sqlite").string();
  {
    auto conn = corvane::platform::SqliteConnection::open(foreign);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT)"));
    ASSERT_TRUE(conn->execute("INSERT INTO moz_places (url) VALUES ('https://a.test/')"));
  }
  const std::string foreign_sha = corvane::platform::sha256_hex(slurp(foreign));
  const std::string missing = dir_.file("mistyped.db").string();
  const std::string commands[] = {"list", "issues", "diff " + session + " " + session, "export --output-type json"};
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const ProgramRun on_foreign = run(command + " --db-path '" + foreign + "'");
    EXPECT_EQ(on_foreign.code, 1);
    EXPECT_EQ(on_foreign.err,
              "Error: " + foreign + " is not a crawl database (it holds no crawl tables); it was left unchanged\n");
    EXPECT_EQ(corvane::platform::sha256_hex(slurp(foreign)), foreign_sha);

    const ProgramRun on_missing = run(command + " --db-path '" + missing + "'");
    EXPECT_EQ(on_missing.code, 1);
    EXPECT_EQ(on_missing.err, "Error: no crawl database at " + missing + "\n");
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  EXPECT_FALSE(std::filesystem::exists(foreign + "-wal"));

  // An older crawl database: no jobs table yet, pages without their segment column.
  {
    auto conn = corvane::platform::SqliteConnection::open(db_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("DROP TABLE jobs"));
    ASSERT_TRUE(conn->execute("ALTER TABLE pages DROP COLUMN segment_name"));
  }
  const ProgramRun listed = run("list --db-path '" + db_ + "'");
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind(session, 0), 0u) << listed.out;
  auto conn = corvane::platform::SqliteConnection::open(db_);
  ASSERT_TRUE(conn);
  auto st = conn->prepare(
      "SELECT (SELECT count(*) FROM sqlite_master WHERE name = 'jobs'), "
      "(SELECT count(*) FROM pragma_table_info('pages') WHERE name = 'segment_name')");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->int64(0), 1);
  EXPECT_EQ(*st->int64(1), 1);
}

// Every command that prints, with standard output on a full device: exit 1 and the
// cause on standard error (was: exit 0 and nothing said, the output lost). The crawl's
// log lines count as its output; the crawl is still stored. A reader that has gone (a
// closed pipe) is no failure.
TEST_F(SiteCrawl, PrintingCommandsTellWhenStandardOutputCannotBeWritten) {
  ASSERT_EQ(run("crawl '" + server_.url("/") + "' --rate-limit 0 --db-path '" + db_ + "'").code, 0);
  version_ = 2;
  ASSERT_EQ(run("crawl '" + server_.url("/") + "' --rate-limit 0 --db-path '" + db_ + "'").code, 0);
  const nlohmann::json list = sessions();
  ASSERT_EQ(list.size(), 2u);
  const std::string ids = list[1]["crawl_session_id"].get<std::string>() + " " +
                          list[0]["crawl_session_id"].get<std::string>();
  const std::string db = " --db-path '" + db_ + "'";
  struct Case {
    const char* name;
    std::string args;
  };
  const Case kCases[] = {
      {"crawl", "crawl '" + server_.url("/") + "' --rate-limit 0" + db},
      {"check", "check '" + server_.url("/a") + "'" + db},
      {"check_json", "check '" + server_.url("/a") + "' --json" + db},
      {"list", "list" + db},
      {"list_json", "list --json" + db},
      {"issues", "issues" + db},
      {"issues_json", "issues --json" + db},
      {"issues_summary", "issues --summary" + db},
      {"issues_summary_json", "issues --summary --json" + db},
      {"diff", "diff " + ids + db},
      {"diff_json", "diff " + ids + " --json" + db},
      {"diff_fail_on", "diff " + ids + " --fail-on high" + db},
      {"docs", "docs --offline crawl"},
      {"docs_json", "docs --offline --json crawl"},
      {"version", "--version"},
      {"help", "--help"},
  };
  const std::string program = "'" CORVANE_PROGRAM "' ";
  const std::string in_dir = "cd '" + dir_.path().string() + "' && ";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int status = std::system((in_dir + program + c.args + " >/dev/full 2>err.txt </dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(slurp(dir_.file("err.txt")), "Error: could not write to standard output: No space left on device\n");
  }
  EXPECT_EQ(sessions().size(), 5u) << "the crawl and the checks are stored";

  // The reader ends before (or while) the list is written: the command still succeeds.
  const int status =
      std::system((in_dir + "(" + program + "list" + db + " 2>err.txt; echo $? >code.txt) | true").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(slurp(dir_.file("code.txt")), "0\n");
  EXPECT_EQ(slurp(dir_.file("err.txt")), "");
}

}  // namespace

// The site audit's findings sit on page rows of their own (the site has no llms.txt), so
// the issue listing and the HTML report show them like any page's; the pages' word
// counts fill the keyword table and the JSON Lines option.
TEST_F(SiteCrawl, SiteAuditFindingsAndWordCountsReachTheReports) {
  ASSERT_EQ(run("crawl '" + server_.url("/") + "' --rate-limit 0 --db-path '" + db_ + "'").code, 0);
  const ProgramRun issues = run("issues --key ai_readiness.llms_txt_missing --db-path '" + db_ + "'");
  EXPECT_EQ(issues.out, "low      ai_readiness.llms_txt_missing                    " + server_.url("/llms.txt") + "\n");

  const ProgramRun html = run("export --output-type html-folder --output-file report --db-path '" + db_ + "'");
  ASSERT_EQ(html.code, 0) << html.err;
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path() / "report"))
    if (entry.is_regular_file()) all += slurp(entry.path());
  EXPECT_NE(all.find("No /llms.txt found."), std::string::npos);
  EXPECT_NE(all.find(server_.url("/llms.txt")), std::string::npos);
  // Every page's words are counted, so the site keyword table has rows.
  EXPECT_NE(all.find("Site keywords"), std::string::npos);
  EXPECT_NE(all.find("<td>local test</td>"), std::string::npos);

  // The JSON Lines report keeps the word counts only when asked to.
  ASSERT_EQ(run("export --output-type jsonl --output-file plain.jsonl --db-path '" + db_ + "'").code, 0);
  ASSERT_EQ(run("export --output-type jsonl --include-ngrams --output-file full.jsonl --db-path '" + db_ + "'").code, 0);
  EXPECT_EQ(slurp(dir_.file("plain.jsonl")).find("\"ngrams_1\""), std::string::npos);
  EXPECT_NE(slurp(dir_.file("full.jsonl")).find("\"local test site\":"), std::string::npos);
}
