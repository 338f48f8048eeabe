#pragma once
// A child process of a test (the program, a harness), shared by the test programs.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// A child process with extra environment variables; its standard output and error go
// to one file. Killed with SIGKILL and reaped when the object goes, if still running.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& output_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig) const;
  // The exit code (128 + n for a signal n), or none when it is still running at `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::string output() const;
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  int pid_ = -1;
  std::string output_file_;
  std::optional<int> code_;
};

}  // namespace corvane::test
