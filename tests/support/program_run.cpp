#include "support/program_run.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace corvane::test {

ProgramRun run_program(const std::string& program, const std::string& args, bool with_stderr) {
  const std::string cmd = "'" + program + "' " + args + (with_stderr ? " 2>&1" : " 2>/dev/null");
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {-1, {}};
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace corvane::test
