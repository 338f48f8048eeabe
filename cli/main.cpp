// corvane (also started as pelto): technical SEO crawler and site audit.
//
// Exit codes: 0 success; 1 a command failed ("Error: <text>" on standard error);
// 2 a usage error or a bad value a command reports itself; 4 an issue at or above
// the --fail-on severity (check, diff).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/run.hpp"
#include "platform/allocator.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

// Ends the process at once with `code`: the runtime is not shut down (tasks still
// running are abandoned); standard streams are flushed, log lines already are.
[[noreturn]] void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// The main command: parse, dispatch, and turn the result into the exit status. Runs on
// the process's main thread; commands spawn their tasks on the runtime.
[[noreturn]] void run_main(std::vector<std::string> args) {
  auto parsed = corvane::cli::parse_cli(corvane::cli::insert_default_subcommand(std::move(args)));
  if (!parsed) {
    std::fputs(parsed.error().out.c_str(), stdout);
    std::fputs(parsed.error().err.c_str(), stderr);
    exit_now(parsed.error().exit_code);
  }
  auto code = corvane::cli::run_command(*parsed);
  if (!code) {
    std::fprintf(stderr, "Error: %s\n", code.error().c_str());
    exit_now(1);
  }
  exit_now(*code);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending
  // the process: the MCP stdio loop then stops writing and still ends with 0 when its
  // input ends, and every socket write already treats EPIPE as an error. Child processes
  // (the browser) reset their signal dispositions before exec.
  std::signal(SIGPIPE, SIG_IGN);
  corvane::platform::tune_allocator();
  auto runtime = corvane::platform::Runtime::create(corvane::platform::RuntimeOptions{});
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().display().c_str());
    return 101;
  }
  auto scope = (*runtime)->enter();
  run_main(std::vector<std::string>(argv, argv + argc));
}
