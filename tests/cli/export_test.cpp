// The export command run as the built program against a stored session.
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "seo_analyzer/storage/db.hpp"
#include "support/report_session.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Starts the built program through a shell and checks what its caller can see: the exit code, the
// two output streams and the files left behind. Each test gets its own directory with a stored
// crawl session, hands an argument string to run_export and checks the ExportRun that comes back.
// Finished reports are compared byte for byte with fixture files. A code of -1 means that the
// shell could not be started or did not exit normally.
struct ExportRun {
  int code = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, so a report that was never written shows
// up as a mismatch against its fixture.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program in `cwd` with standard output and standard error kept apart.
ExportRun run_export(const fs::path& cwd, const std::string& args) {
  const fs::path err = cwd / ".stderr";
  // args goes in without quotes so that the shell splits it into words; a value with a space must
  // bring its own quotes. CORVANE_PROGRAM has to be a string literal, since it is joined to its
  // neighbours at compile time.
  const std::string cmd = "cd '" + cwd.string() + "' && '" CORVANE_PROGRAM "' export " + args + " 2>'" +
                          err.string() + "'";
  ExportRun r;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) r.out.append(buf.data(), n);
  const int status = pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = slurp(err);
  // Removed so that report_entries does not count it as something the program wrote.
  fs::remove(err);
  return r;
}

class ExportCommand : public ::testing::Test {
 protected:
  void SetUp() override { corvane::test::build_report_session(dir_.file("crawl.db")); }
  // Entries of the temp dir other than the database files.
  std::vector<std::string> report_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("crawl.db", 0) != 0) names.push_back(name);
    }
    return names;
  }
  corvane::test::TempDir dir_;
};

TEST_F(ExportCommand, WithoutOutputTypeExitsTwoAndLeavesTheDatabaseAlone) {
  const ExportRun r = run_export(dir_.path(), "--db-path other.db");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "`pelto export` requires --output-type (json, jsonl, csv, html-folder, ...).\n");
  // The argument check has to come before the database is opened, or a failed command would leave
  // an empty other.db behind.
  EXPECT_FALSE(fs::exists(dir_.file("other.db")));
}

TEST_F(ExportCommand, WritesIntoTheCurrentDirectoryWithoutLogLines) {
  const ExportRun r = run_export(dir_.path(), "--output-type json");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp(dir_.file("example_org.json")),
            slurp(fs::path(CORVANE_FIXTURES_DIR) / "reports" / "example_org.json"));
}

TEST_F(ExportCommand, UnknownSeverityWordIsWarnedAboutAndIgnored) {
  // The shell strips the inner quotes of the second word, so the program receives high with a
  // leading space. The two words show that case counts and that blanks are not trimmed.
  for (const char* word : {"Medium", "' high'"}) {
    SCOPED_TRACE(word);
    const ExportRun r = run_export(dir_.path(), std::string("--output-type jsonl --output-file r.jsonl --min-severity ") + word);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string shown = std::string(word) == "Medium" ? "Medium" : " high";
    EXPECT_EQ(r.err, "[WARN] Unknown severity level '" + shown +
                         "'. Valid values: low, medium, high, critical. Ignoring --min-severity.\n");
    EXPECT_EQ(slurp(dir_.file("r.jsonl")), slurp(fs::path(CORVANE_FIXTURES_DIR) / "reports" / "example_org.jsonl"));
  }
}

TEST_F(ExportCommand, FailuresExitOneWithTheMessageAndNoReportFile) {
  // A plain file used as a directory: plain.txt/report.csv cannot be created, whatever rights the
  // test runs with.
  std::ofstream(dir_.file("plain.txt")) << "x";
  ASSERT_TRUE(corvane::seo_analyzer::storage::open_crawl_database(dir_.file("fresh.db")));
  const struct {
    const char* name;
    std::string args;
    std::string message_start;
  } cases[] = {
      {"unknown session", "--output-type csv --session-id nope --output-file out/",
       "Error: No crawl session 'nope' in crawl.db\n"},
      {"unwritable path", "--output-type csv --output-file plain.txt/report.csv", "Error: could not create "},
      {"no sessions", "--output-type xml --db-path fresh.db", "Error: No crawl sessions found in database\n"},
      {"no database", "--output-type xml --db-path empty.db", "Error: no crawl database at empty.db\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExportRun r = run_export(dir_.path(), c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Only the start is compared, because the text after "could not create" is left open by the
    // table.
    EXPECT_EQ(r.err.rfind(c.message_start, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line only
  }
  // Only the fixture files: no report anywhere, and no database made for the last case.
  auto names = report_entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.db", "plain.txt"}));
  EXPECT_FALSE(fs::exists(dir_.file("out")));
}

}  // namespace
