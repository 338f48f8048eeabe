// CSV quoting and the XML report read back by a real XML parser.
#include <array>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "seo_analyzer/output/generators/csv.hpp"
#include "seo_analyzer/output/generators/xml.hpp"
#include "seo_analyzer/reports/reports_helpers.hpp"
#include "support/report_session.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane::seo_analyzer::output;

// Builds a page with a single "complete_analysis" output whose JSON holds just the title. The
// report writers must therefore find the title in the stored output text, since the page record
// itself is given none here.
PageWithOutputs page_with_title(std::string url, std::string title) {
  PageWithOutputs p;
  p.page.url = std::move(url);
  p.page.status_code = 200;
  p.page.crawl_timestamp = "t";
  corvane::seo_analyzer::storage::AnalyzerOutputRow row;
  row.analyzer_name = "complete_analysis";
  row.output_data = nlohmann::json{{"title", title}}.dump();
  p.outputs.push_back(row);
  return p;
}

// A field is quoted when it holds a comma, a quote or a line feed, and inner quotes are doubled. A
// lone carriage return does not cause quoting.
TEST(CsvReport, QuotesCommasQuotesAndLineFeedsOnly) {
  const struct {
    const char* name;
    std::string title;
    std::string field;
  } cases[] = {
      {"comma and quotes", "a, \"b\"", "\"a, \"\"b\"\"\""},
      {"line feed", "a\nb", "\"a\nb\""},
      {"carriage return alone", "a\rb", "a\rb"},
      {"plain", "plain", "plain"},
      {"empty", "", ""},
  };
  corvane::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes to the same path, so the writer must replace the old content; appended rows
    // would show up in the comparison.
    const auto path = dir.file("r.csv");
    ASSERT_TRUE(write_csv_pages({page_with_title("https://a.test/x,y", c.title)}, path.string(), false));
    const std::string text = corvane::test::read_file(path);
    // Skips the header at the first line feed. The rest is kept whole because a quoted title may
    // contain a line feed of its own.
    const std::string row = text.substr(text.find('\n') + 1);
    EXPECT_EQ(row, "\"https://a.test/x,y\",200,,t," + c.field + ",,0,0,0,0,0,,0\n");
  }
}

TEST(CsvReport, CreationFailureWritesNothing) {
  corvane::test::TempDir dir;
  // The parent folders do not exist, and the writer must report that rather than create them.
  const auto missing = dir.path() / "no" / "such" / "r.csv";
  const auto result = write_broken_links_csv({}, missing.string());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().display().find("could not create"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Returns what the command prints. A pipe that cannot be opened gives an empty string and the exit
// status is dropped, so callers can notice a failure only through the text.
std::string run(const std::string& cmd) {
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

TEST(XmlReport, TitleWithCdataEndIsReadBackUnchangedByAnXmlParser) {
  corvane::test::TempDir dir;
  const std::string db = dir.file("crawl.db").string();
  corvane::test::build_report_session(db);
  // "]]>" would end a CDATA section early, and JSON escaping leaves it as it is. The second one
  // has extra brackets in front, and the URL needs its & and < escaped.
  PageWithOutputs p = page_with_title("https://a.test/?a=1&b=<2>", "x ]]> y ]]]]> z");
  p.outputs.push_back({std::nullopt, 0, "name \"q\"", corvane::test::report_issue_page_analysis(), ""});
  const auto path = dir.file("r.xml");
  ASSERT_TRUE(write_xml_report({p}, path.string()));

  // Prints the url, then each analyzer's name and text, separated by NUL bytes.
  const std::string script =
      "import sys, xml.etree.ElementTree as E\n"
      "r = E.parse(sys.argv[1]).getroot()\n"
      "out = [r.find('page/url').text]\n"
      "for a in r.iter('analyzer'):\n"
      "    out += [a.get('name'), a.text.strip()]\n"
      "sys.stdout.buffer.write('\\0'.join(out).encode('utf-8'))\n";
  const auto script_path = dir.file("read.py");
  { std::FILE* f = std::fopen(script_path.c_str(), "wb"); std::fputs(script.c_str(), f); std::fclose(f); }
  // Error output is merged in, so a Python traceback appears in the failed comparison.
  const std::string got = run("python3 '" + script_path.string() + "' '" + path.string() + "' 2>&1");
  // Starting from a std::string makes each '\0' append one real NUL byte, matching the separator
  // the script prints.
  const std::string want = std::string("https://a.test/?a=1&b=<2>") + '\0' + "complete_analysis" + '\0' +
                           p.outputs[0].output_data + '\0' + "name \"q\"" + '\0' +
                           corvane::test::report_issue_page_analysis();
  EXPECT_EQ(got, want);
}

}  // namespace

namespace {

// A write that fails at the end (a full device) is an error, never a success.
TEST(ReportFiles, FailedWritesAreReported) {
  // Opening this Linux device succeeds but writing to it fails for lack of space. A small report
  // may sit in a buffer until the final flush, so the writers have to check that step too.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::vector<PageWithOutputs> pages = {page_with_title("https://a.test/", "t")};
  EXPECT_FALSE(write_csv_pages(pages, "/dev/full", false));
  EXPECT_FALSE(write_xml_report(pages, "/dev/full"));
  EXPECT_FALSE(write_broken_links_csv(pages, "/dev/full"));
}

}  // namespace
