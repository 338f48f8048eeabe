#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct ProgramRun {
  int code;
  std::string out;
};

// Runs the built program through the shell; standard error is folded into the output.
ProgramRun run_program(const std::string& program, const std::string& args) {
  const std::string cmd = "'" + program + "' " + args + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {-1, {}};
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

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
