/*
 * Starts a program with fork and execve, sends its output to a file, and polls for its exit or for
 * text in that file. code_ marks the child as reaped: once wait_exit has set it, signal and the
 * destructor leave the pid alone, because the system may have given the number to another process.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace corvane::test {

namespace {

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // One last check at the deadline, so a condition that came true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& output_file)
    : output_file_(output_file) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so a name present in both takes the caller's value.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into env_text, which must not grow or go away before execve has used them.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The argument and environment arrays are ready before the fork, since a child forked from a
  // threaded process may hang on an allocator lock.
  pid_ = ::fork();
  if (pid_ == 0) {
    const int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // If the file cannot be opened, the program still runs, with the streams it inherited. A
    // failed execve shows up as exit code 127.
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid_, 0) << "fork failed";
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !code_) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends, and it leaves no zombie behind.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0 && !code_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (code_) return code_;
  poll_until(
      [this] {
        int status = 0;
        const int r = ::waitpid(pid_, &status, WNOHANG);
        // waitpid gives 0 while the child runs, which leaves code_ empty and the polling going. A
        // child ended by SIGKILL, signal 9, gives 137.
        if (r == pid_) code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_.has_value();
      },
      limit);
  return code_;
}

std::string ChildProcess::output() const {
  std::ifstream in(output_file_);
  std::stringstream ss;
  // The whole file is read again on each call, so wait_for_output also finds text that arrived in
  // several writes.
  ss << in.rdbuf();
  return ss.str();
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
  return poll_until([&] { return output().find(text) != std::string::npos; }, limit);
}

}  // namespace corvane::test
