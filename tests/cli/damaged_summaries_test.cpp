// The built program on crawl databases whose page summaries are damaged, stale or in a
// table of another shape: `issues`, `diff` and `export` answer as they do from the
// records alone.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sqlite.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sa = corvane::seo_analyzer;
namespace storage = corvane::seo_analyzer::storage;
using corvane::test::run_program_in;
using corvane::test::slurp;
using nlohmann::json;

constexpr const char* kSite = "http://127.0.0.1:9/";

// Two sessions of a few pages, each stored with its outputs (so with its summary): shared
// titles, a broken link, warnings.
void store_sessions(const fs::path& path) {
  auto db = storage::open_crawl_database(path);
  ASSERT_TRUE(db) << db.error().display();
  const std::string site = kSite;
  for (const std::string session : {"100-aaaaaa", "200-bbbbbb"}) {
    const std::string time = session == "100-aaaaaa" ? "2026-01-01T00:00:00+00:00" : "2026-02-01T00:00:00+00:00";
    ASSERT_TRUE(storage::insert_crawl_session(
        *db, storage::CrawlSessionRow{std::nullopt, session, site, time, time, 6, "26.11.18", "{}"}));
    for (int i = 0; i < 6; ++i) {
      const std::string url = site + (i == 0 ? "" : "p" + std::to_string(i));
      const std::int32_t status = i == 5 && session == "200-bbbbbb" ? 404 : 200;
      const auto links = json{site + "p" + std::to_string((i + 1) % 6), site + "p5"}.dump();
      auto row = storage::build_page_row(url, "<html></html>", {}, {}, status, "{}", "26.11.18", std::nullopt, links,
                                         std::nullopt);
      row.crawl_timestamp = time;
      std::vector<sa::WarningOutput> warnings{sa::new_issue("meta.missing_canonical")};
      if (i % 2 == 0) warnings.push_back(sa::new_issue("content.missing_h1"));
      if (session == "200-bbbbbb" && i == 1) warnings.push_back(sa::new_issue("meta.missing_title"));
      std::vector<storage::AnalyzerOutputRow> outputs{
          storage::new_analyzer_output(0, "warnings", sa::to_json_value(warnings)),
          storage::new_analyzer_output(0, "complete_analysis",
                                       json{{"title", i < 3 ? "Shared" : "Page " + std::to_string(i)},
                                            {"description", "About " + std::to_string(i % 2)}})};
      auto stored = storage::insert_page_with_outputs(*db, row, session, outputs);
      ASSERT_TRUE(stored) << stored.error().display();
    }
  }
}

// A copy of `from` at `to` with `sql` run on it as the sqlite3 shell runs it (foreign
// keys off).
void damaged_copy(const fs::path& from, const fs::path& to, const std::vector<std::string>& sql) {
  fs::create_directories(to.parent_path());
  {
    auto conn = corvane::platform::SqliteConnection::open(from.string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("VACUUM INTO '" + to.string() + "'"));
  }
  auto conn = corvane::platform::SqliteConnection::open(to.string());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute("PRAGMA foreign_keys = OFF"));
  for (const auto& statement : sql) {
    auto ok = conn->execute(statement);
    ASSERT_TRUE(ok) << statement << ": " << ok.error().display();
  }
}

std::vector<std::string> reshaped(const std::string& definition) {
  return {"CREATE TABLE moved AS SELECT * FROM page_summaries", "DROP TABLE page_summaries",
          "CREATE TABLE page_summaries " + definition, "INSERT INTO page_summaries SELECT * FROM moved",
          "DROP TABLE moved"};
}

// Each damage against the same file with its summaries deleted (read from its records):
// every command prints the same, each run meeting the damaged file as it was made (was:
// 1 GB set aside per summary claiming 2^30 bytes; the replaced page's old warnings and no
// http.server_error; the pages changed while a trigger was missing read from their stale
// summaries; exit 1 "no such column: summary").
TEST(DamagedSummaries, EveryCommandAnswersAsTheRecords) {
  corvane::test::TempDir dir;
  const fs::path base = dir.file("base.db");
  store_sessions(base);
  const std::string replaced = std::string(kSite) + "p2";
  struct Case {
    const char* name;
    std::vector<std::string> sql;
  };
  const Case cases[] = {
      {"every summary claiming 2^30 bytes", {"UPDATE page_summaries SET summary = x'01808080800478da0300000001'"}},
      {"page replaced with foreign keys off",
       {"INSERT OR REPLACE INTO pages (id, url, html_content, request_headers, response_headers, status_code, "
        "crawl_timestamp, crawl_config, app_version, crawl_session_id, redirected_to, outgoing_links) SELECT id, url, "
        "html_content, request_headers, response_headers, 500, crawl_timestamp, crawl_config, app_version, "
        "crawl_session_id, redirected_to, outgoing_links FROM pages WHERE url = '" + replaced + "'"}},
      {"pages changed while a trigger was missing",
       {"DROP TRIGGER page_summaries_page_changed", "UPDATE pages SET status_code = 410 WHERE url LIKE '%p3'",
        "DROP TRIGGER page_summaries_output_changed",
        "UPDATE analyzer_outputs SET output_data = '[]' WHERE analyzer_name = 'warnings' AND page_id % 3 = 0"}},
      {"renamed column", {"ALTER TABLE page_summaries RENAME COLUMN summary TO summary_bytes"}},
      {"TEXT page id", reshaped("(page_id TEXT PRIMARY KEY, summary BLOB NOT NULL)")},
  };
  struct Command {
    const char* args;
    const char* output_file;  // empty: standard output
  };
  const Command commands[] = {
      {"issues --json", ""},
      {"issues --summary --json", ""},
      {"issues --session-id 100-aaaaaa", ""},
      {"diff --json 100-aaaaaa 200-bbbbbb", ""},
      {"export --output-type jsonl-summary --output-file r.jsonl", "r.jsonl"},
  };
  int copies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> records_only = c.sql;
    records_only.push_back("DELETE FROM page_summaries");
    for (const auto& command : commands) {
      SCOPED_TRACE(command.args);
      std::string answers[2];
      for (int records = 0; records < 2; ++records) {
        const fs::path copy = dir.file("copy" + std::to_string(copies++)) / "crawl.db";
        damaged_copy(base, copy, records ? records_only : c.sql);
        const auto run = run_program_in(copy.parent_path(), "", command.args);
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        answers[records] = *command.output_file ? slurp(copy.parent_path() / command.output_file) : run.out;
        ASSERT_FALSE(answers[records].empty());
      }
      EXPECT_EQ(answers[0], answers[1]);
      if (std::string(c.name) == "page replaced with foreign keys off" && command.args == commands[0].args) {
        bool server_error = false;
        for (const auto& line : json::parse(answers[0])) {
          server_error |= line.at("url") == replaced && line.at("key") == "http.server_error";
          EXPECT_FALSE(line.at("url") == replaced && line.at("key") == "meta.missing_canonical") << line;
        }
        EXPECT_TRUE(server_error) << answers[0];
      }
    }
  }
}

}  // namespace
