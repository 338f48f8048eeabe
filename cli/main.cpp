// corvane (also started as pelto): technical SEO crawler and site audit.
//
// Exit codes: 0 success; 1 a command failed ("Error: <text>" on standard error);
// 2 a usage error or a bad value a command reports itself; 4 an issue at or above
// the --fail-on severity (check, diff).
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = corvane::cli::parse_cli(corvane::cli::insert_default_subcommand(std::move(args)));
  if (!parsed) {
    std::fputs(parsed.error().out.c_str(), stdout);
    std::fputs(parsed.error().err.c_str(), stderr);
    return parsed.error().exit_code;
  }
  auto code = corvane::cli::run_command(*parsed);
  if (!code) {
    std::fprintf(stderr, "Error: %s\n", code.error().c_str());
    return 1;
  }
  return *code;
}
