#include <string>

#include <gtest/gtest.h>

#include "support/program_run.hpp"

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
  const ProgramRun unavailable = run_program(CORVANE_PROGRAM, "worker");
  EXPECT_EQ(unavailable.code, 1);
  EXPECT_EQ(unavailable.out.rfind("Error: ", 0), 0u) << unavailable.out;
  EXPECT_EQ(run_program(CORVANE_PROGRAM, "--spa=1 https://example.com").code, 2);
}

}  // namespace
