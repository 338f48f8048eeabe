#pragma once
// Runs the built program the way a user's shell does, for the whole-program tests.
#include <filesystem>
#include <string>

namespace corvane::test {

struct ProgramRun {
  int code = -1;  // the exit code; -1 when the program did not exit normally
  std::string out, err;
};

// The whole file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);

// Runs CORVANE_PROGRAM in `dir` with `args` (shell words), standard input empty, after
// `env` ("NAME=value ..." or empty). The output files out.txt and err.txt stay in `dir`.
ProgramRun run_program(const std::filesystem::path& dir, const std::string& env, const std::string& args);

}  // namespace corvane::test
