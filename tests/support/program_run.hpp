#pragma once
// Runs the built program through the shell for whole-program tests.
#include <string>

namespace corvane::test {

struct ProgramRun {
  int code;
  std::string out;
};

// `program` with `args` (shell words); standard error is folded into the output, or
// dropped when `with_stderr` is false. Code -1 when the program could not be run.
ProgramRun run_program(const std::string& program, const std::string& args, bool with_stderr = true);

}  // namespace corvane::test
