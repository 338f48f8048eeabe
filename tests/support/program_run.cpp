/*
 * Runs programs through the shell and turns the wait status into an exit code plus the captured
 * text. One runner drains a pipe while the child works; the other redirects into two files and
 * reads them back after the shell has returned, which keeps the two streams apart.
 */
#include "support/program_run.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace corvane::test {

ProgramRun run_program(const std::string& program, const std::string& args, bool with_stderr) {
  const std::string cmd = "'" + program + "' " + args + (with_stderr ? " 2>&1" : " 2>/dev/null");
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {-1, {}};
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // pclose waits for the child, so it follows the loop that drains the pipe. The exit code sits
  // inside the wait status: on Linux a raw status of 256 means code 1.
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ProgramRun run_program_in(const std::filesystem::path& dir, const std::string& env, const std::string& args) {
  const auto out = dir / "out.txt", err = dir / "err.txt";
  // Directory and program are quoted, while env and args stay bare so that the shell splits them
  // into words.
  const std::string cmd = "cd '" + dir.string() + "' && env " + env + " '" CORVANE_PROGRAM "' " + args + " >'" +
                          out.string() + "' 2>'" + err.string() + "' </dev/null";
  const int status = std::system(cmd.c_str());
  return ProgramRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

}  // namespace corvane::test
