#pragma once
// A child process of the built program for the MCP command tests: its standard error
// goes to a file that the test polls, its environment gets the given additions, and it
// can be interrupted like Ctrl+C. Killed at the end of the test when still running.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& stderr_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string stderr_text() const;
  // True once standard error holds `text`; false after `timeout` or when the child ended.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) const;
  void interrupt() const;
  // The exit code, 128 + signal for a signal, none when still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::filesystem::path stderr_file_;
  std::optional<int> code_;
};

// The port of "listening on http://127.0.0.1:PORT/mcp" in `text`, or 0.
int banner_port(const std::string& text);

}  // namespace corvane::test
