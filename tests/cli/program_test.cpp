#include <string>

#include <gtest/gtest.h>

#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace {

using corvane::test::ProgramRun;
using corvane::test::run_program;

TEST(Program, BothNamesStartTheSameProgram) {
  const std::string corvane = CORVANE_PROGRAM;
  const std::string pelto = corvane.substr(0, corvane.rfind('/')) + "/pelto";
  for (const auto& program : {corvane, pelto}) {
    SCOPED_TRACE(program);
    const ProgramRun version = run_program(program, "--version");
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "corvane 26.11.18\n");
    const ProgramRun none = run_program(program, "");
    EXPECT_EQ(none.code, 2);
    const std::string name = program.substr(program.rfind('/') + 1);
    EXPECT_NE(none.out.find("Usage: " + name), std::string::npos) << none.out;
  }
}

TEST(Program, CommandErrorsExitWithOneAndUsageErrorsWithTwo) {
  // A worker whose database URL does not parse fails before it contacts anything.
  const corvane::test::TempDir dir;
  const ProgramRun failed = run_program(
      "env", "PELTO_HOSTED_RESOURCE=https://mcp.test.invalid PELTO_OAUTH_ISSUER=https://auth.test.invalid "
             "PELTO_ACCOUNT_API_KEY=k DATABASE_URL=nonsense:// PELTO_HOSTED_DATA_DIR='" + dir.path().string() +
             "' '" CORVANE_PROGRAM "' worker");
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out.rfind("Error: DATABASE_URL: ", 0), 0u) << failed.out;
  EXPECT_EQ(run_program(CORVANE_PROGRAM, "--spa=1 https://example.com").code, 2);
}

}  // namespace
