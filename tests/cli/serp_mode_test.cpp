// `crawl --serp-mode`: the URL list reader, and the built program previewing a list
// against a site on 127.0.0.1, storing the snippet session and writing its report.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/serp_mode.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/vectors.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using corvane::cli::read_url_list;
using corvane::cli::UrlListLimits;

// Reads in binary so that line endings reach the comparison unchanged. A file that cannot be
// opened gives an empty string, not an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces what the file held, which lets the cases of a loop reuse one path. The stream closes on
// return, so the bytes are written before the reader or the program opens the file.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

TEST(UrlList, LinesAreEntriesAsWritten) {
  using List = std::vector<std::string>;
  struct Case {
    std::string_view name;
    std::string bytes;
    List urls;
  };
  // A newline ends an entry and takes a CR right before it along, so "a\r\nb" gives "a" and "b". A
  // newline at the end of the file adds no further entry, which is why "\n" is one empty entry and
  // not two.
  const Case cases[] = {
      {"lf", "a\nb\n", {"a", "b"}},
      {"crlf, no final line ending", "a\r\nb", {"a", "b"}},
      {"empty line is an entry", "a\n\nb\n", {"a", "", "b"}},
      {"empty file", "", {}},
      {"one line ending", "\n", {""}},
      {"nothing trimmed, comments kept", " a \n# note\n", {" a ", "# note"}},
      {"a lone CR at the end stays", "a\r", {"a\r"}},
      {"a line that is not UTF-8 is skipped", "a\xff\nb\n", {"b"}},
  };
  corvane::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("list.txt"), c.bytes);
    auto read = read_url_list(dir.file("list.txt").string());
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, c.urls);
  }
}

TEST(UrlList, UnreadableOrOversizedListsAreRefused) {
  corvane::test::TempDir dir;
  const UrlListLimits small{10, 3};
  struct Case {
    std::string_view name;
    std::string bytes;  // empty name: no file at all
    bool ok;
    std::string_view error_start;
  };
  // Both limits are inclusive. "0123456789" is exactly 10 bytes and passes, and a newline after it
  // makes 11. "a\nb\nc\n" has 3 lines in 6 bytes and passes, while "a\nb\nc\nd" is refused for its
  // fourth line although it has just 7 bytes.
  const Case cases[] = {
      {"at both limits", "a\nb\nc\n", true, ""},
      {"ten bytes", "0123456789", true, ""},
      {"one byte over", "0123456789\n", false, "The URL list 'LIST' is larger than 10 bytes"},
      {"one line over", "a\nb\nc\nd", false, "The URL list 'LIST' holds more than 3 lines"},
  };
  const std::string list = dir.file("list.txt").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(list, c.bytes);
    auto read = read_url_list(list, small);
    ASSERT_EQ(read.has_value(), c.ok);
    if (!c.ok) {
      // LIST stands for the path of the temporary file, which is known only at run time. After the
      // replacement the whole message must match, not just its start.
      EXPECT_EQ(read.error().display(), std::regex_replace(std::string(c.error_start), std::regex("LIST"), list));
    }
  }
  auto missing = read_url_list(dir.file("none.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Cannot open the URL list file '" + dir.file("none.txt").string() + "': No such file or directory");
  // Just the refusal is checked here; BadInputStoresNothing covers the wording for a directory,
  // which is "Cannot read" where a missing file gives "Cannot open".
  auto directory = read_url_list(dir.path().string());
  ASSERT_FALSE(directory);
}

struct ProgramRun {
  int code = -1;
  std::string out, err;
};

// Gives each test its own site, temporary directory and database path, so row counts start from
// zero. Runs within one test share the database, and their sessions add up in it.
class SerpModeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The description holds a comma and double quotes to exercise CSV quoting. It is also short,
    // and the page has no Open Graph or Twitter tags, which produces the issues expected in the
    // JSON report.
    server_.server().Get(R"(/p/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<html><head><title>Snippet page " + std::string(req.matches[1]) +
                          "</title><meta name=\"description\" content='d, with \"quotes\"'></head></html>",
                      "text/html");
    });
    ASSERT_TRUE(server_.start());
    db_ = dir_.file("crawl.db").string();
  }

  // Runs the program from the temporary directory, so relative paths such as out/ and . land
  // there. The arguments go to the shell as they are, so callers must quote URLs and paths
  // themselves. Standard input is /dev/null unless a file is named. Each run overwrites out.txt
  // and err.txt, whose contents are copied into the result first.
  ProgramRun run(const std::string& args, const std::string& stdin_file = "/dev/null") {
    const auto out = dir_.file("out.txt"), err = dir_.file("err.txt");
    const std::string cmd = "cd '" + dir_.path().string() + "' && '" CORVANE_PROGRAM "' " + args + " >'" +
                            out.string() + "' 2>'" + err.string() + "' <'" + stdin_file + "'";
    const int status = std::system(cmd.c_str());
    return ProgramRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  // An empty string becomes a blank line in the list. The same file is rewritten on each call, so
  // one list exists at a time.
  std::string list_file(const std::vector<std::string>& urls) {
    std::string text;
    for (const auto& u : urls) text += u + "\n";
    write_file(dir_.file("list.txt"), text);
    return dir_.file("list.txt").string();
  }

  // The snippet session id from the "Crawl ID: <uuid>" line.
  static std::string session_of(const ProgramRun& r) {
    std::smatch m;
    static const std::regex id("Crawl ID: ([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\n");
    // No match gives an empty string, which the caller has to check before it passes the id to
    // export.
    return std::regex_search(r.out, m, id) ? m[1].str() : std::string();
  }

  // Counts the rows of all snippet sessions in the database, not those of the latest run.
  std::size_t stored_rows() {
    auto db = corvane::seo_analyzer::storage::open_crawl_database(db_);
    EXPECT_TRUE(db);
    auto n = db->with_connection([](corvane::platform::SqliteConnection& c) -> corvane::seo_analyzer::storage::DbResult<std::int64_t> {
      auto st = c.prepare("SELECT COUNT(*) FROM serp_analysis");
      // The -1 turns into the largest size_t in the cast below, so a query that fails cannot pass
      // for an expected count.
      if (!st || !*st->step()) return std::int64_t{-1};
      return *st->int64(0);
    });
    return n ? static_cast<std::size_t>(*n) : 0;
  }

  corvane::test::TempDir dir_;
  corvane::test::HttpTestServer server_;
  std::string db_;
};

TEST_F(SerpModeProgram, ListIsPreviewedStoredAndReported) {
  // The blank entry in the middle fails with a warning and does not stop the run, leaving two
  // stored rows. The start URL on the command line is required but is not previewed when a list is
  // given.
  const std::string list = list_file({server_.url("/p/1"), "", server_.url("/p/2")});
  const ProgramRun r = run("crawl --serp-mode --url-list '" + list + "' --rate-limit 0 --db-path '" + db_ +
                           "' --output-type csv --output-file out/ --serp-engine Google-Mobile '" +
                           server_.url("/") + "'");
  // out/ does not exist: the report fails after the session was stored.
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[WARN] Failed to analyze URL: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[INFO] log.serp_url_count\n"), std::string::npos) << r.out;
  const std::string session = session_of(r);
  ASSERT_FALSE(session.empty()) << r.out;
  EXPECT_EQ(stored_rows(), 2u);

  // With the directory in place, export writes the report from the stored session, so the failed
  // report above lost no results.
  std::filesystem::create_directory(dir_.file("out"));
  const ProgramRun csv = run("export --session-id " + session + " --output-type csv --output-file out/ --db-path '" +
                             db_ + "'");
  ASSERT_EQ(csv.code, 0) << csv.out << csv.err;
  const std::string text = slurp(dir_.file("out/serp_report.csv"));
  EXPECT_EQ(text.rfind("url,title,title_length,", 0), 0u);
  // The 14 is the length of "Snippet page 1".
  EXPECT_NE(text.find(server_.url("/p/1") + ",Snippet page 1,14,"), std::string::npos) << text;
  // A field with a comma or quotes is wrapped in quotes and its inner quotes are doubled.
  EXPECT_NE(text.find(",\"d, with \"\"quotes\"\"\","), std::string::npos) << text;

  const ProgramRun json = run("export --session-id " + session + " --output-type json --output-file out --db-path '" +
                              db_ + "'");
  ASSERT_EQ(json.code, 0) << json.err;
  const auto doc = nlohmann::json::parse(slurp(dir_.file("out/serp_report.json")));
  ASSERT_EQ(doc.size(), 2u);
  // Rows keep the list order without the failed blank entry, so /p/2, third in the list, is at
  // index 1.
  EXPECT_EQ(doc[1]["url"], server_.url("/p/2"));
  EXPECT_EQ(doc[1]["issues"], nlohmann::json({"DescriptionTooShort", "OgTagsMissing", "TwitterCardMissing"}));

  const ProgramRun xml = run("export --session-id " + session + " --output-type xml --output-file out --db-path '" +
                             db_ + "'");
  EXPECT_EQ(xml.code, 1);
  EXPECT_NE(xml.err.find("Error: Output type Xml not yet supported for SERP analysis results"), std::string::npos)
      << xml.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("out/serp_report.xml")));
}

TEST_F(SerpModeProgram, StandardInputAndSingleUrl) {
  // The CRLF checks that the CR is also removed from a list on standard input; left in place it
  // would be part of the URL. The x in the command merely fills the required start URL.
  write_file(dir_.file("stdin.txt"), server_.url("/p/7") + "\r\n");
  const ProgramRun piped = run("crawl --serp-mode --url-list - --rate-limit 0 --db-path '" + db_ +
                               "' --output-type json --output-file . x", dir_.file("stdin.txt").string());
  ASSERT_EQ(piped.code, 0) << piped.out << piped.err;
  const auto doc = nlohmann::json::parse(slurp(dir_.file("serp_report.json")));
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["title"], "Snippet page 7");

  const ProgramRun single = run("crawl --serp-mode --rate-limit 0 --db-path '" + db_ + "' '" + server_.url("/p/8") + "'");
  ASSERT_EQ(single.code, 0) << single.err;
  // One row from the piped list and one from the single URL, as both runs use the same database.
  EXPECT_EQ(stored_rows(), 2u);
  // The snippet session has no metadata row, so list does not show it.
  const ProgramRun list = run("list --json --db-path '" + db_ + "'");
  EXPECT_EQ(nlohmann::json::parse(list.out).size(), 0u) << list.out;
}

TEST_F(SerpModeProgram, BadInputStoresNothing) {
  struct Case {
    std::string_view name;
    std::string args;
    int code;
    std::string error;
  };
  const std::string db = " --db-path '" + db_ + "'";
  // The third case also names a missing list file yet reports the absent URL, so that check comes
  // before the list is opened. An empty start URL counts as given and fails later, when there is
  // nothing to preview.
  const Case cases[] = {
      {"missing list file", "crawl --serp-mode --url-list nope.txt x" + db, 1,
       "Error: Cannot open the URL list file 'nope.txt': No such file or directory\n"},
      {"list is a directory", "crawl --serp-mode --url-list . x" + db, 1, "Error: Cannot read the URL list file '.': "},
      {"list without a URL", "crawl --serp-mode --url-list nope.txt" + db, 1, "Error: URL is required\n"},
      {"empty start URL", "crawl --serp-mode ''" + db, 1, "Error: No URLs provided for SERP analysis\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_EQ(stored_rows(), 0u);
}

}  // namespace
