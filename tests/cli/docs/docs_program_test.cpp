// `docs` through the real program: text and --json output and the exit codes. Every run
// is --offline, so nothing leaves the machine.
#include <string>

#include <gtest/gtest.h>

#include "support/program_run.hpp"

namespace {

using corvane::test::ProgramRun;

// The program's path comes from the CORVANE_PROGRAM macro, which the build must define. With
// `with_stderr` set, error text is included in `out`; by default it is not.
ProgramRun run_program(const std::string& args, bool with_stderr = false) {
  return corvane::test::run_program(CORVANE_PROGRAM, args, with_stderr);
}

TEST(DocsProgram, OutputsAndExitCodes) {
  struct Case {
    std::string_view name, args;
    int code;
    std::string_view starts_with;
  };
  // The expected starts depend on the snapshot built into the program: its version line, its first
  // page and its best hit for the sitemap question must be updated here when the snapshot changes.
  // The first case also shows that an unquoted question may be followed by an option.
  constexpr Case kCases[] = {
      {"search_text", "docs --offline how do I crawl from a sitemap --limit 1", 0,
       "crawl command > Crawl from a sitemap\nhttps://"},
      {"search_json", "docs --offline --json sitemap", 0, "{\n  \"docs_version\": \"Latest version: 26.11.18\",\n"},
      {"page_list", "docs --offline", 0, "Getting started\n  https://"},
      {"issue_offline", "docs --offline --issue meta.missing_canonical", 0, "meta.missing_canonical\nhttps://"},
      // Raised by the metadata analyzer (was: "unknown_issue_key", exit 2).
      {"issue_raised_by_metadata", "docs --offline --issue meta.title_too_long", 0, "meta.title_too_long\nhttps://"},
      // Issue and error answers are indented like the search answer.
      {"issue_json", "docs --offline --json --issue meta.missing_canonical", 0,
       "{\n  \"docs_url\": \"https://"},
      {"unknown_key", "docs --offline --issue no.such_key", 2, ""},
      {"unknown_key_json", "docs --offline --json --issue no.such_key", 0,
       "{\n  \"error\": \"unknown_issue_key\",\n  \"message\": \"pelto does not emit an issue with key 'no.such_key'."},
      {"no_match", "docs --offline zzzqqq", 0, "Nothing in the documentation matches \"zzzqqq\".\n\n"},
      {"limit_not_a_number", "docs --offline --limit x crawl", 2, ""},
      {"limit_negative", "docs --offline --limit -1 crawl", 2, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_program(std::string(c.args));
    EXPECT_EQ(run.code, c.code) << run.out;
    // An empty `starts_with` matches any output, so the cases that exit with 2 are decided by
    // their code. The message itself is compared after the loop.
    EXPECT_EQ(run.out.rfind(c.starts_with, 0), 0u) << run.out;
    if (c.code == 0) {
      // A successful answer ends with an empty line or with the closing brace of its JSON, which
      // shows that the output was not cut short.
      EXPECT_TRUE(run.out.ends_with("\n\n") || run.out.ends_with("}\n")) << run.out;
    }
  }
  // Run again with stderr included, because without --json the message goes there and the loop
  // above does not see it.
  const ProgramRun unknown = run_program("docs --offline --issue no.such_key", true);
  EXPECT_EQ(unknown.out.rfind("unknown_issue_key: pelto does not emit an issue with key 'no.such_key'.", 0), 0u);
}

}  // namespace
