#pragma once
// Runs the built program through the shell for whole-program tests.
#include <filesystem>
#include <string>

namespace corvane::test {

struct ProgramRun {
  int code = -1;  // the exit code; -1 when the program did not exit normally
  std::string out;
  std::string err;  // empty for run_program, which folds or drops standard error
};

// `program` with `args` (shell words); standard error is folded into the output, or
// dropped when `with_stderr` is false. Code -1 when the program could not be run.
ProgramRun run_program(const std::string& program, const std::string& args, bool with_stderr = true);

// The whole file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);

// Runs CORVANE_PROGRAM in `dir` with `args` (shell words), standard input empty, after
// `env` ("NAME=value ..." or empty); standard output and error apart. The output files
// out.txt and err.txt stay in `dir`.
ProgramRun run_program_in(const std::filesystem::path& dir, const std::string& env, const std::string& args);

}  // namespace corvane::test
