#include "support/program_run.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace corvane::test {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ProgramRun run_program(const std::filesystem::path& dir, const std::string& env, const std::string& args) {
  const auto out = dir / "out.txt", err = dir / "err.txt";
  const std::string cmd = "cd '" + dir.string() + "' && env " + env + " '" CORVANE_PROGRAM "' " + args + " >'" +
                          out.string() + "' 2>'" + err.string() + "' </dev/null";
  const int status = std::system(cmd.c_str());
  return ProgramRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

}  // namespace corvane::test
