// The `docs` command: the printed forms of every answer, and its exit codes.
#include "cli/commands/docs.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "cli/docs/source.hpp"
#include "docs_site_helpers.hpp"

namespace corvane::cli {
namespace {

using docs::test::FakeDocsSite;
using docs::test::ManualClock;

// The two channels of one answer: `output` is what the renderer returns for standard output with
// the exit code, and `err` is what it wrote to the error stream it was given.
struct Rendered {
  CommandOutput output;
  std::string err;
};

// Gives the renderer a temporary file as its error stream and reads it back, so error text can be
// compared without redirecting the process's own stderr.
Rendered render(const DocsArgs& args, std::string_view answer) {
  std::FILE* err = std::tmpfile();
  Rendered r{render_docs_answer(args, answer, err), {}};
  // Needed between writing and reading the same stream; without it the read would start at the end
  // of what was written.
  std::rewind(err);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, err)) r.err.append(buf, n);
  std::fclose(err);
  return r;
}

DocsArgs args_with(bool json, bool offline) {
  DocsArgs a;
  a.json = json;
  a.offline = offline;
  return a;
}

// Starts with a newline because the answer before it already ends its last line, which leaves one
// empty line between them.
constexpr std::string_view kNote =
    "\n(from the documentation snapshot built into this version; the website could not be reached)\n";

TEST(DocsCommand, RendersEachAnswerShape) {
  struct Case {
    std::string_view name;
    bool offline;
    std::string answer, text, err;
    int code;
  };
  // Trailing white space of a page or section text is cut and replaced by one newline: "Page.\n\n
  // \n" prints as "Page.\n". The snapshot note needs both an "embedded" source and a run that is
  // not offline, since an offline user asked for the snapshot. An error answer leaves the text
  // empty, writes to the error stream and exits with 2. JSON of an unrecognised shape prints
  // nothing and still exits with 0.
  const Case kCases[] = {
      {"reference_page", false,
       R"({"docs_url":"http://d/k","fix_hint":"Do it.","issue_key":"k","source":"live","text":"Page.\n\n \n"})",
       "k\nhttp://d/k\n\nFix: Do it.\n\nPage.\n", "", 0},
      {"reference_page_without_hint", false, R"({"docs_url":"http://d/k","fix_hint":null,"issue_key":"k","text":"P"})",
       "k\nhttp://d/k\n\nP\n", "", 0},
      {"not_fetched", true,
       R"({"docs_url":"http://d/k","fetch_failed":true,"fix_hint":"Do it.","issue_key":"k","message":"M (offline)."})",
       "k\nhttp://d/k\nFix: Do it.\n\nM (offline).\n", "", 0},
      {"unknown_key", false, R"({"error":"unknown_issue_key","message":"no such key"})", "",
       "unknown_issue_key: no such key\n", 2},
      {"page_list_from_snapshot", false,
       R"({"pages":[{"title":"A","url":"http://a"},{"title":"B","url":"http://b"}],"source":"embedded"})",
       "A\n  http://a\nB\n  http://b\n" + std::string(kNote), "", 0},
      {"page_list_offline_without_note", true, R"({"pages":[{"title":"A","url":"http://a"}],"source":"embedded"})",
       "A\n  http://a\n", "", 0},
      {"results", false,
       R"({"query":"q","results":[{"section":"S1","text":"one\n","url":"http://1"},)"
       R"({"section":"S2","text":"two","url":"http://2"}],"source":"live"})",
       "S1\nhttp://1\n\none\n\n----\n\nS2\nhttp://2\n\ntwo\n", "", 0},
      {"no_results", false, R"({"query":"zzz","result_count":0,"results":[],"source":"embedded"})",
       "Nothing in the documentation matches \"zzz\".\n" + std::string(kNote), "", 0},
      {"not_json", false, "plain words", "plain words\n", "", 0},
      {"unknown_shape", false, R"([1,2])", "", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Rendered r = render(args_with(false, c.offline), c.answer);
    EXPECT_EQ(r.output.text, c.text);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.output.exit_code, c.code);
  }
  // --json prints every answer, error answers included, with two-space indentation
  // and exits 0; a text that is no JSON is printed as it is.
  const struct {
    std::string_view name;
    std::string answer, text;
  } kJsonCases[] = {
      {"error", R"({"error":"unknown_issue_key","message":"m"})",
       "{\n  \"error\": \"unknown_issue_key\",\n  \"message\": \"m\"\n}\n"},
      {"reference_page", R"({"docs_url":"http://d/k","fix_hint":null,"issue_key":"k","text":"P\u00e9"})",
       "{\n  \"docs_url\": \"http://d/k\",\n  \"fix_hint\": null,\n  \"issue_key\": \"k\",\n  \"text\": \"P\u00e9\"\n}\n"},
      {"already_indented", "{\n  \"pages\": []\n}", "{\n  \"pages\": []\n}\n"},
      {"not_json", "plain words", "plain words\n"},
  };
  for (const auto& c : kJsonCases) {
    SCOPED_TRACE(c.name);
    const Rendered json = render(args_with(true, false), c.answer);
    EXPECT_EQ(json.output.text, c.text);
    EXPECT_EQ(json.output.exit_code, 0);
    EXPECT_EQ(json.err, "");
  }
}

struct CommandRun {
  int code;
  std::string out;
};

// Runs the whole command and returns its exit code with everything printed to standard output. A
// failed run yields -1, which matches no expected exit code.
CommandRun run(const DocsArgs& args, const docs::DocsSource& source) {
  ::testing::internal::CaptureStdout();
  const auto code = run_docs_command(args, source);
  EXPECT_TRUE(code) << code.error();
  // Members of a braced list are evaluated in order, and the capture is ended even after a failed
  // expectation. It must be, because the test library allows only one stdout capture at a time.
  return {code.value_or(-1), ::testing::internal::GetCapturedStdout()};
}

TEST(DocsCommand, RunsTheToolAgainstTheSource) {
  FakeDocsSite site;
  // The clock is never moved in this test, so no time passes for the source between the questions.
  const ManualClock clock;
  const docs::DocsSource source = docs::test::site_source(site, clock);

  DocsArgs search;
  // The words arrive as separate arguments and are joined with single spaces; the JSON answer
  // below shows the result as "the crawl command".
  search.query = {"the", "crawl", "command"};
  const CommandRun text = run(search, source);
  EXPECT_EQ(text.code, 0);
  // The rendered text ends with one newline and the command prints another after it, hence the
  // empty line at the end of each non-empty output here.
  EXPECT_EQ(text.out, "Crawling\nhttp://127.0.0.1/docs/crawling\n\nThe crawl command follows links.\n\n");

  search.json = true;
  const CommandRun json = run(search, source);
  // `rfind` with position 0 can match only at the start, so this tests for a prefix without
  // searching the rest.
  EXPECT_EQ(json.out.rfind("{\n  \"docs_version\": \"Latest version: live-1\",", 0), 0u) << json.out;
  EXPECT_NE(json.out.find("\"query\": \"the crawl command\""), std::string::npos);
  EXPECT_EQ(json.out.substr(json.out.size() - 3), "}\n\n");

  DocsArgs blank;
  // A query of white space alone counts as no query and gives the page list.
  blank.query = {"   "};
  EXPECT_EQ(run(blank, source).out, "Crawling\n  http://127.0.0.1/docs/crawling\n\n");

  DocsArgs issue;
  // An issue key takes precedence: the answer is about the key, and these query words play no
  // part.
  issue.query = {"ignored"};
  issue.issue = "meta.missing_canonical";
  issue.offline = true;
  const CommandRun offline = run(issue, docs::docs_offline_source());
  EXPECT_EQ(offline.code, 0);
  EXPECT_EQ(offline.out.rfind("meta.missing_canonical\nhttps://", 0), 0u) << offline.out;
  EXPECT_NE(offline.out.find("\nFix: Add <link rel=\"canonical\">"), std::string::npos);
  EXPECT_NE(offline.out.find("\n\nThe reference page could not be fetched (offline)."), std::string::npos);

  issue.issue = "no.such_key";
  ::testing::internal::CaptureStderr();
  // Both streams are captured because the error text belongs on stderr alone; stdout must stay
  // empty, without even the usual closing newline.
  const CommandRun unknown = run(issue, docs::docs_offline_source());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(err.rfind("unknown_issue_key: pelto does not emit an issue with key 'no.such_key'.", 0), 0u) << err;

  // The same error answer with --json: on standard output, indented as the search answer is.
  issue.json = true;
  const CommandRun unknown_json = run(issue, docs::docs_offline_source());
  EXPECT_EQ(unknown_json.code, 0);
  EXPECT_EQ(unknown_json.out.rfind("{\n  \"error\": \"unknown_issue_key\",\n  \"message\": \"pelto does not emit", 0), 0u)
      << unknown_json.out;
  EXPECT_EQ(unknown_json.out.substr(unknown_json.out.size() - 3), "}\n\n");
  // Three questions went to this site's source, yet the full text was downloaded once, so later
  // questions reuse it. The issue questions use the offline source and do not reach the site.
  EXPECT_EQ(site.full_text_requests(), 1u);
}

// The limit is held within 1 to 10: 0 still shows one section and 25 shows ten. The query has to
// match at least ten sections of the built-in snapshot for the last case to hold.
TEST(DocsCommand, LimitBoundsTheSectionsShown) {
  const docs::DocsSource source = docs::docs_offline_source();
  struct Case {
    std::uint64_t limit;
    std::size_t sections;
  };
  constexpr Case kCases[] = {{0, 1}, {5, 5}, {25, 10}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.limit);
    DocsArgs a;
    a.query = {"crawl", "pages"};
    a.limit = c.limit;
    a.offline = true;
    const CommandRun r = run(a, source);
    std::size_t separators = 0;
    // A separator stands only between two sections, so n sections print n - 1 of them; five
    // sections give four.
    for (std::size_t at = r.out.find("\n----\n"); at != std::string::npos; at = r.out.find("\n----\n", at + 1)) {
      ++separators;
    }
    EXPECT_EQ(separators + 1, c.sections);
    // The source is the snapshot, but `offline` is set in the arguments, and that suppresses the
    // note.
    EXPECT_EQ(r.out.find("(from the documentation snapshot"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::cli
