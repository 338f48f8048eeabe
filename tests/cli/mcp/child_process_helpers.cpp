/*
 * Runs a program in a forked child and lets a test watch it from outside. The constructor forks,
 * points the child's output at a file and executes the program; the parent keeps just the process
 * id and the file path. Waiting for text means rereading that file, and waiting for the end means
 * polling waitpid, both every 20 ms until a deadline. The stored exit code also records that the
 * child has been reaped, and the destructor relies on it.
 */
#include "cli/mcp/child_process_helpers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::filesystem::path& stderr_file)
    : stderr_file_(stderr_file) {
  pid_ = ::fork();
  // The child gets its own process group, so a Ctrl+C typed at the terminal running the tests does
  // not reach it. When execv fails, _exit(127) ends the copy without running the test program's
  // exit handlers.
  if (pid_ == 0) {
    int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(err, 1);
    ::dup2(err, 2);
    ::setpgid(0, 0);
    // putenv keeps the pointer it is given, which works because env outlives the execv call.
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // Once wait_exit has stored a code the process is reaped and its id may belong to another
  // process, so no signal is sent.
  if (pid_ > 0 && !code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ChildProcess::stderr_text() const {
  std::ifstream in(stderr_file_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderr_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ChildProcess::interrupt() const { ::kill(pid_, SIGINT); }

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped once; asking waitpid again would fail, so later calls return the stored
  // code.
  if (code_) return code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child ended by SIGINT (2) gives 130, one ended by SIGKILL (9) gives 137.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

int banner_port(const std::string& text) {
  const std::string marker = "listening on http://127.0.0.1:";
  auto at = text.find(marker);
  if (at == std::string::npos) return 0;
  // atoi stops at the first character that is no digit, so "7437/mcp" gives 7437.
  return std::atoi(text.c_str() + at + marker.size());
}

}  // namespace corvane::test
