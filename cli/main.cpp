// corvane (also started as pelto): technical SEO crawler and site audit.
//
// Exit codes: 0 success; 1 a command failed ("Error: <text>" on standard error);
// 2 a usage error or a bad value a command reports itself; 4 an issue at or above
// the --fail-on severity (check, diff); 130 a crawl stopped by Ctrl+C or SIGTERM.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/run.hpp"
#include "platform/allocator.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/standard_output.hpp"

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
    // Help and version texts go to standard output, usage errors to standard error.
    if (auto written = corvane::platform::write_standard_output(parsed.error().out); !written) {
      std::fprintf(stderr, "Error: %s\n", written.error().c_str());
      exit_now(1);
    }
    std::fputs(parsed.error().err.c_str(), stderr);
    exit_now(parsed.error().exit_code);
  }
  auto code = corvane::cli::run_command(*parsed);
  if (!code) {
    std::fprintf(stderr, "Error: %s\n", code.error().c_str());
    exit_now(1);
  }
  // Lines lost on the way (the terminal logger's) make the run a failure too: what it
  // printed did not arrive.
  if (std::fflush(stdout) != 0) corvane::platform::note_standard_output_failure(errno);
  if (auto lost = corvane::platform::standard_output_failure()) {
    std::fprintf(stderr, "Error: %s\n", lost->c_str());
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
