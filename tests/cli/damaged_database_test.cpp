// The built program on damaged crawl databases: stored texts that are no UTF-8, records
// nested past the readers' depth limit, a schema step that fails on open, and a
// replacement template whose arithmetic overflows.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/digest.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "seo_analyzer/storage/vectors.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sa = corvane::seo_analyzer;
namespace storage = corvane::seo_analyzer::storage;
using corvane::test::run_program_in;
using corvane::test::slurp;
using nlohmann::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct StoredPage {
  std::string url;
  std::string warnings;  // stored text of the "warnings" output
  std::string analysis;  // stored text of "complete_analysis"; empty: none
};

void store(const fs::path& db_path, const std::string& session, const std::string& start_time,
           const std::vector<StoredPage>& pages) {
  auto db = storage::open_crawl_database(db_path);
  ASSERT_TRUE(db) << db.error().display();
  ASSERT_TRUE(storage::insert_crawl_session(*db, storage::CrawlSessionRow{std::nullopt, session, "http://127.0.0.1:9/",
                                                                         start_time, start_time,
                                                                         static_cast<std::int32_t>(pages.size()),
                                                                         "26.11.18", "{}"}));
  for (const auto& page : pages) {
    const auto row = storage::build_page_row(page.url, "<html></html>", {}, {}, 200, "{}", "26.11.18", std::nullopt,
                                             std::string("[]"), std::nullopt);
    auto id = storage::insert_page(*db, row, session);
    ASSERT_TRUE(id) << id.error().display();
    for (const auto& [name, text] : {std::pair{"warnings", page.warnings}, std::pair{"complete_analysis", page.analysis}}) {
      if (text.empty()) continue;
      auto out = storage::new_analyzer_output(*id, name, json::object());
      out.output_data = text;
      ASSERT_TRUE(storage::insert_analyzer_output(*db, out));
    }
  }
}

std::string warnings_of(const std::vector<std::string>& keys) {
  std::vector<sa::WarningOutput> list;
  for (const auto& key : keys) list.push_back(sa::new_issue(key));
  return sa::to_json_value(list).dump();
}

std::string nest(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Lines of a JSON Lines text, each parsed.
std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// Stored url and start_url bytes that are no UTF-8: every writer puts U+FFFD there and
// writes what its type promises (was: the bytes went out raw, so the JSON outputs were
// not JSON and the files not UTF-8).
TEST(DamagedDatabase, TextsThatAreNoUtf8AreWrittenAsReplacementCharacters) {
  corvane::test::TempDir dir;
  const fs::path db = dir.file("crawl.db");
  store(db, "100-aaaaaa", "2026-01-01T00:00:00+00:00",
        {{"http://127.0.0.1:9/a", warnings_of({"meta.missing_title"}), ""}});
  store(db, "200-bbbbbb", "2026-02-01T00:00:00+00:00",
        {{"http://127.0.0.1:9/b", warnings_of({"content.missing_h1"}), ""}});
  {
    // Page vectors, so that the topic-cluster report has its pages.
    auto opened = storage::open_crawl_database(db);
    ASSERT_TRUE(opened) << opened.error().display();
    for (const auto& [url, session] : {std::pair{"http://127.0.0.1:9/a", "100-aaaaaa"},
                                       std::pair{"http://127.0.0.1:9/b", "200-bbbbbb"}}) {
      ASSERT_TRUE(storage::insert_page_vector(*opened, storage::new_page_vector(url, "T", {1.0f, 0.0f}, 10, {}, {},
                                                                                session)));
    }
  }
  {
    auto conn = corvane::platform::SqliteConnection::open(db.string());
    ASSERT_TRUE(conn);
    // A lone lead byte, a stray continuation byte, an overlong form, a byte never in UTF-8.
    ASSERT_TRUE(conn->execute("UPDATE crawl_metadata SET start_url = start_url || CAST(X'E2' AS TEXT) || 's'"));
    ASSERT_TRUE(conn->execute("UPDATE pages SET url = url || CAST(X'80C0AFFF' AS TEXT) || 'p'"));
    ASSERT_TRUE(conn->execute("UPDATE page_vectors SET url = url || CAST(X'80C0AFFF' AS TEXT) || 'p'"));
  }
  struct Case {
    const char* name;
    std::string args;
    std::string output_file;  // empty: standard output
    enum { json_text, json_lines_text, plain, folder } form;  // folder: every file in it
    std::string shown;  // the repaired text
  };
  const std::string url = "http://127.0.0.1:9/b" + std::string(kReplacement) + std::string(kReplacement) +
                          std::string(kReplacement) + std::string(kReplacement) + "p";
  const std::string start = "http://127.0.0.1:9/" + std::string(kReplacement) + "s";
  const Case cases[] = {
      {"list_json", "list --json", "", Case::json_text, start},
      {"issues_json", "issues --json", "", Case::json_text, url},
      {"issues_summary_json", "issues --summary --json", "", Case::json_text, url},
      {"diff_json", "diff --json 100-aaaaaa 200-bbbbbb", "", Case::json_text, url},
      {"export_json", "export --output-type json --output-file r.json", "r.json", Case::json_text, url},
      {"export_jsonl", "export --output-type jsonl --output-file r.jsonl", "r.jsonl", Case::json_lines_text, url},
      {"export_csv", "export --output-type csv --output-file r.csv", "r.csv", Case::plain, url},
      {"export_xml", "export --output-type xml --output-file r.xml", "r.xml", Case::plain, url},
      {"export_jsonl_summary", "export --output-type jsonl-summary --output-file s.jsonl", "s.jsonl",
       Case::json_lines_text, url},
      {"export_csv_flat", "export --output-type csv-flat --output-file f.csv", "f.csv", Case::plain, url},
      {"export_json_files", "export --output-type json-files --output-file files", "files", Case::folder, url},
      {"export_sitemap", "export --output-type sitemap --output-file map.html", "map.html", Case::plain, url},
      {"export_topic_cluster", "export --output-type topic-cluster --output-file topics.html", "topics.html",
       Case::plain, url},
      {"export_broken_links", "export --output-type broken-links --output-file broken.csv", "broken.csv", Case::plain,
       ""},
      // was: the raw bytes in index.html's link texts and in each page's <title>
      {"export_html_folder", "export --output-type html-folder --output-file site", "site", Case::folder,
       "<title>SEO report: " + url + "</title>"},
      // The console text, as each command prints it.
      {"list_text", "list", "", Case::plain, start},
      {"issues_text", "issues", "", Case::plain, url},
      {"diff_text", "diff 100-aaaaaa 200-bbbbbb", "", Case::plain, url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_program_in(dir.path(), "", c.args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    std::string text;
    if (c.form == Case::folder) {
      for (const auto& entry : fs::recursive_directory_iterator(dir.file(c.output_file))) {
        if (!entry.is_regular_file()) continue;
        const std::string file = slurp(entry.path());
        EXPECT_TRUE(corvane::platform::is_valid_utf8(file)) << entry.path();
        text += file;
      }
    } else {
      text = c.output_file.empty() ? run.out : slurp(dir.file(c.output_file));
    }
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(corvane::platform::is_valid_utf8(text));
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    if (c.form == Case::json_text) {
      EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded()) << text;
    } else if (c.form == Case::json_lines_text) {
      EXPECT_NO_THROW(json_lines(text)) << text;
    }
  }
}

// Records nested deeper than the full parser reads count nowhere: `issues` and
// `export jsonl` name the same issues (was: `issues` read the deep records' warnings and
// built duplicate titles from analyses that the export refused).
TEST(DamagedDatabase, IssuesAndJsonlExportCountTheSameRecords) {
  corvane::test::TempDir dir;
  const fs::path db = dir.file("crawl.db");
  const auto deep_warnings = [](std::size_t depth, const char* key) {
    return std::string(R"([{"key":")") + key + R"(","link":null,"message":"DEEP","severity":"critical","x":)" +
           nest(depth - 2) + "}]";
  };
  const auto analysis = [](std::size_t depth, const char* title) {
    return std::string(R"({"title":")") + title + R"(","x":)" + nest(depth - 1) + "}";
  };
  const std::string p = "http://127.0.0.1:9/";
  store(db, "100-aaaaaa", "2026-01-01T00:00:00+00:00",
        {
            {p + "one", warnings_of({"meta.missing_title"}), analysis(3, "One")},
            {p + "deep", deep_warnings(513, "meta.missing_title"), analysis(513, "DEEP")},
            {p + "deep-title", warnings_of({"content.missing_h1"}), analysis(513, "DEEP")},
            {p + "edge", deep_warnings(512, "css.important_usage"), analysis(512, "Edge")},
            {p + "edge-too", warnings_of({}), analysis(512, "Edge")},
        });
  const auto issues = run_program_in(dir.path(), "", "issues --json");
  ASSERT_EQ(issues.code, 0) << issues.out << issues.err;
  std::set<std::pair<std::string, std::string>> from_issues;
  for (const auto& line : json::parse(issues.out)) from_issues.emplace(line.at("url"), line.at("key"));

  const auto exported = run_program_in(dir.path(), "", "export --output-type jsonl --output-file r.jsonl");
  ASSERT_EQ(exported.code, 0) << exported.out << exported.err;
  std::set<std::pair<std::string, std::string>> from_export;
  for (const auto& line : json_lines(slurp(dir.file("r.jsonl")))) {
    if (!line.contains("warnings")) continue;
    for (const auto& w : line.at("warnings")) from_export.emplace(line.at("url"), w.at("key"));
  }
  const std::set<std::pair<std::string, std::string>> stored = {
      {p + "one", "meta.missing_title"}, {p + "deep-title", "content.missing_h1"}, {p + "edge", "css.important_usage"}};
  EXPECT_EQ(from_export, stored);
  // Besides the stored ones, only the duplicate title of the two records at the limit.
  auto expected = stored;
  expected.emplace(p + "edge", "meta.duplicate_title");
  expected.emplace(p + "edge-too", "meta.duplicate_title");
  EXPECT_EQ(from_issues, expected) << issues.out;
}

// An open that fails on a damaged schema leaves the file byte for byte as it was (was:
// the columns added to `pages` before the failing step stayed in the file).
TEST(DamagedDatabase, FailedOpenLeavesTheFileUnchanged) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "wal" : "rollback journal");
    corvane::test::TempDir dir;
    const fs::path db = dir.file("crawl.db");
    {
      auto conn = corvane::platform::SqliteConnection::open(db.string());
      ASSERT_TRUE(conn);
      if (wal) {
        ASSERT_TRUE(conn->pragma_text("journal_mode=WAL"));
      }
      // `pages` of an earlier release (no session column), outputs without their name.
      for (const char* sql : {
               "CREATE TABLE crawl_metadata (id INTEGER PRIMARY KEY AUTOINCREMENT, crawl_session_id TEXT NOT NULL "
               "UNIQUE, start_url TEXT NOT NULL, start_time TEXT NOT NULL, end_time TEXT, total_pages INTEGER "
               "DEFAULT 0, app_version TEXT NOT NULL, crawl_config TEXT NOT NULL)",
               "CREATE TABLE pages (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, html_content TEXT NOT "
               "NULL, request_headers TEXT NOT NULL, response_headers TEXT NOT NULL, status_code INTEGER NOT NULL, "
               "crawl_timestamp TEXT NOT NULL, crawl_config TEXT NOT NULL, app_version TEXT NOT NULL)",
               "CREATE TABLE analyzer_outputs (id INTEGER PRIMARY KEY AUTOINCREMENT, page_id INTEGER NOT NULL, "
               "output_data TEXT NOT NULL, created_at TEXT NOT NULL)",
           }) {
        ASSERT_TRUE(conn->execute(sql)) << sql;
      }
    }
    const std::string before = corvane::platform::sha256_hex(slurp(db));
    for (const char* args : {"list", "issues", "export --output-type jsonl --output-file r.jsonl"}) {
      SCOPED_TRACE(args);
      const auto run = run_program_in(dir.path(), "", args);
      EXPECT_EQ(run.code, 1) << run.out << run.err;
      EXPECT_NE(run.err.find("no such column: analyzer_name"), std::string::npos) << run.err;
      EXPECT_EQ(corvane::platform::sha256_hex(slurp(db)), before);
    }
    {
      // Whatever log is left is applied when this last connection closes.
      auto conn = corvane::platform::SqliteConnection::open(db.string());
      ASSERT_TRUE(conn);
      auto st = conn->prepare("SELECT count(*) FROM pragma_table_info('pages')");
      ASSERT_TRUE(st && *st->step());
      EXPECT_EQ(*st->int64(0), 9);
    }
    EXPECT_EQ(corvane::platform::sha256_hex(slurp(db)), before);
  }
}

// A replacement template whose whole-number arithmetic overflows fails the html-folder
// export with a message naming the template and its line (was: SIGFPE, exit 136).
TEST(DamagedDatabase, TemplateOverflowIsAReportedRenderError) {
  corvane::test::TempDir dir;
  store(dir.file("crawl.db"), "100-aaaaaa", "2026-01-01T00:00:00+00:00",
        {{"http://127.0.0.1:9/a", warnings_of({"meta.missing_title"}), ""}});
  fs::create_directories(dir.file("templates"));
  std::ofstream(dir.file("templates") / "page_file.html") << "<p>\n{{ (-9223372036854775807 - 1) % -1 }}\n"
                                                             "{{ 9223372036854775807 + 1 }}</p>\n";
  const auto run = run_program_in(dir.path(), "",
                                  "export --output-type html-folder --output-file site --html-templates-dir templates");
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("page_file.html"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("integer overflow"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("line 3"), std::string::npos) << run.err;
}

}  // namespace
