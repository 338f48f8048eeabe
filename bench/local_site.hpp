#pragma once
// What the whole-program benchmarks share: a site served on 127.0.0.1 by a child process
// (so that its threads and memory are not the measured run's), and the resident-set
// figures of /proc/self/status. Header-only; included by bench programs alone.
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace corvane::bench {

class LocalSiteProcess {
 public:
  // Forks the site: `setup` registers the handlers in the child (on a 64-thread pool,
  // keep-alive 2 s, TCP_NODELAY), which then serves until it is killed. Call before starting threads.
  void start(const std::function<void(httplib::Server&)>& setup) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      httplib::Server server;
      server.new_task_queue = [] { return new httplib::ThreadPool(64); };
      server.set_keep_alive_timeout(2);
      // Without it a reused connection waits on Nagle and the client's delayed ACK
      // (some 25 ms a response), which would measure the site rather than the program.
      server.set_tcp_nodelay(true);
      setup(server);
      const int bound = server.bind_to_any_port("127.0.0.1");
      widen_backlog(bound);
      (void)!::write(fds[1], &bound, sizeof(bound));
      ::close(fds[1]);
      server.listen_after_bind();
      std::_Exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port_, sizeof(port_)) != sizeof(port_)) std::abort();
    ::close(fds[0]);
  }
  bool started() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  ~LocalSiteProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  // The library listens with a backlog of 5: a burst of 20 connections then loses SYNs and
  // waits out the 1 s retransmission. Listening again on the bound socket raises it.
  static void widen_backlog(int port) {
    for (int fd = 3; fd < 1024; ++fd) {
      int listening = 0;
      socklen_t len = sizeof(listening);
      if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) continue;
      sockaddr_in addr{};
      socklen_t addr_len = sizeof(addr);
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) == 0 && ntohs(addr.sin_port) == port)
        ::listen(fd, 1024);
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// A "Name:   123 kB" field of /proc/self/status in KiB, -1 when absent.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// Restarts the peak resident set (VmHWM) from the current one.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace corvane::bench
