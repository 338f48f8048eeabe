// Every page-based report of one small stored session, compared with its golden file.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "seo_analyzer/output/generators/dispatch.hpp"
#include "seo_analyzer/reports/reports_helpers.hpp"
#include "support/report_session.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane::seo_analyzer::output;
using corvane::test::expect_golden;
namespace fs = std::filesystem;

// Builds the stored session anew for every test. dir_ must stay declared first, because the
// initializers of db_ and out_ use it. out_ is only a path here; tests that need the directory
// create it themselves.
class ReportGolden : public ::testing::Test {
 protected:
  void SetUp() override { corvane::test::build_report_session(db_); }
  corvane::test::TempDir dir_;
  fs::path db_ = dir_.file("crawl.db");
  fs::path out_ = dir_.path() / "out";
};

TEST_F(ReportGolden, EachOutputTypeIntoADirectoryMatchesItsGoldenFile) {
  // The directory has to exist before the call: the tests pass only its path, and the file name
  // inside it is chosen by the generator.
  fs::create_directories(out_);
  const struct {
    OutputType type;
    const char* file;  // the generated name inside the directory
  } cases[] = {
      {OutputType::json, "example_org.json"},       {OutputType::jsonl, "example_org.jsonl"},
      {OutputType::jsonl_summary, "example_org_summary.jsonl"}, {OutputType::xml, "example_org.xml"},
      {OutputType::csv, "example_org.csv"},         {OutputType::csv_flat, "example_org_flat.csv"},
      {OutputType::broken_links, "example_org_broken_links.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto done = generate_session_output(db_.string(), corvane::test::kReportSessionId, c.type,
                                              out_.string(), JsonlOptions{});
    // The message is built only on failure, when there is an error to read.
    ASSERT_TRUE(done) << done.error().display();
    expect_golden(out_ / c.file, c.file);
  }
}

TEST_F(ReportGolden, JsonLinesWithEveryOptionMatchesItsGoldenFile) {
  const JsonlOptions options{true, true, corvane::seo_analyzer::Severity::high};
  for (const auto& [type, name] : {std::pair{OutputType::jsonl, "options.jsonl"},
                                   std::pair{OutputType::jsonl_summary, "options_summary.jsonl"}}) {
    // Here the path names the file itself, so the report goes exactly there and the same name
    // picks the golden file.
    const auto path = dir_.file(name);
    ASSERT_TRUE(generate_output(db_.string(), type, path.string(), options));
    expect_golden(path, name);
  }
}

TEST_F(ReportGolden, JsonFilesWritesOnePageObjectPerFile) {
  // out_ is not created beforehand; the path ends in a slash, and the generator has to make the
  // folders.
  ASSERT_TRUE(generate_session_output(db_.string(), corvane::test::kReportSessionId, OutputType::json_files,
                                      out_.string() + "/", JsonlOptions{}));
  const auto folder = out_ / "example_org";
  // The loop compares only files that exist, so a missing page would go unnoticed without this
  // count.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    ++files;
    expect_golden(entry.path(), "json_files/" + entry.path().filename().string());
  }
  EXPECT_EQ(files, 3u);
  EXPECT_TRUE(fs::exists(folder / "https___example_org_issues_list.json"));
}

// The visualization files are written before the HTML pages, from the stored settings.
TEST_F(ReportGolden, HtmlFolderWritesTheVisualizationFilesTheSettingsAskFor) {
  fs::create_directories(out_);
  (void)generate_session_output(db_.string(), corvane::test::kReportSessionId, OutputType::html_folder,
                                out_.string(), JsonlOptions{});
  // The result of the call is ignored on purpose: the test depends on these files alone, not on
  // the HTML pages that follow. If they were not written, the comparison fails.
  for (const char* name : {"force_directed.json", "tree_graph.json", "word_cloud.json"}) {
    expect_golden(out_ / "example_org" / "visualizations" / name, std::string("visualizations/") + name);
  }
}

}  // namespace
