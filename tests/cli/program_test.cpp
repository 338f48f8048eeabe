/*
 * Runs the built program and checks its exit code and printed text: 0 for success, 1 for a command
 * that fails while running, 2 for arguments it rejects. The worker tests run env in place of the
 * program, which sets the variables and then starts it. Their database URL does not parse, so even
 * a worker whose arguments are accepted ends early with 1.
 */
#include <filesystem>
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
    // The version line says corvane under both names, while the usage text carries the name the
    // program was started by.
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

// More job slots than the shutdown can take back at once is a usage error before
// anything starts; the largest value that fits still reaches the hosted settings.
TEST(Program, WorkerConcurrencyOutOfRangeIsAUsageError) {
  const corvane::test::TempDir dir;
  // The data directory is a child that does not exist yet, so finding it after a run would show
  // that the worker had begun its setup.
  const std::string settings = "PELTO_HOSTED_RESOURCE=https://mcp.test.invalid PELTO_OAUTH_ISSUER=https://auth.test.invalid "
                               "PELTO_ACCOUNT_API_KEY=k DATABASE_URL=nonsense:// PELTO_HOSTED_DATA_DIR='" +
                               dir.path().string() + "/data' ";
  // The bound is 2^32 - 1: 4294967296 is one too many and exits with 2, while 4294967295 passes
  // the parser and fails with 1 at the database URL.
  const struct {
    const char* name;
    std::string env;
    std::string args;
    int code;
    std::string first_line;
  } cases[] = {
      {"option", settings, "worker --concurrency 5000000000", 2,
       "error: invalid value '5000000000' for '--concurrency <CONCURRENCY>': 5000000000 is not in 0..=4294967295"},
      {"environment", settings + "PELTO_WORKER_CONCURRENCY=4294967296 ", "worker", 2,
       "error: invalid value '4294967296' for '--concurrency <CONCURRENCY>' (from PELTO_WORKER_CONCURRENCY): "
       "4294967296 is not in 0..=4294967295"},
      {"largest accepted", settings, "worker --concurrency 4294967295", 1, "Error: DATABASE_URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun r = run_program("env", c.env + "'" CORVANE_PROGRAM "' " + c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    // Cuts the output at its first newline and tests for a prefix, so the last case can leave out
    // the reason after the colon.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')).rfind(c.first_line, 0), 0u) << r.out;
    if (c.code == 2) {
      EXPECT_EQ(r.out.find("pelto worker: up to"), std::string::npos) << r.out;
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
    }
  }
}

}  // namespace
