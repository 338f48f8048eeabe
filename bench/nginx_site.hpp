#pragma once
// nginx (Debian nginx-light) as the web server of the whole-crawl benchmarks: started in the
// foreground as a child of the benchmark on a free 127.0.0.1 port, with its configuration,
// prefix, logs and pid file in a temporary folder (never the system service); its access log
// counts the requests of each crawl. Also the generated site it serves. Header-only;
// included by bench programs alone.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/site_page.hpp"

namespace corvane::bench {

namespace fs = std::filesystem;

// `pages` pages of site_page_body under p/, and the style sheet they name.
inline void write_generated_site(const fs::path& root, int pages) {
  fs::create_directories(root / "p");
  fs::create_directories(root / "static");
  std::ofstream(root / "static" / "site.css") << "body { font-family: sans-serif }\n";
  for (int i = 0; i < pages; ++i) std::ofstream(root / "p" / (std::to_string(i) + ".html")) << site_page_body(i, pages);
  // The workers run as nobody: the folders on the way to the files must be readable.
  ::chmod(root.c_str(), 0755);
}

inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// nginx in the foreground as a child of ours, with its prefix, configuration, logs and pid
// file in a temporary folder; its access log gives the requests of each crawl.
class NginxSite {
 public:
  bool start(const fs::path& docroot) {
    if (::access("/usr/sbin/nginx", X_OK) != 0) return false;
    prefix_ = fs::temp_directory_path() / ("corvane-nginx-bench-" + std::to_string(::getpid()));
    fs::remove_all(prefix_);
    fs::create_directories(prefix_ / "logs");
    // The workers run as nobody: the folders on the way to the files must be readable.
    ::chmod(prefix_.c_str(), 0755);
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = free_loopback_port();
      std::ofstream(prefix_ / "nginx.conf")
          << "worker_processes 4;\n"
             "pid " << (prefix_ / "nginx.pid").string() << ";\n"
             "error_log " << (prefix_ / "logs" / "error.log").string() << " warn;\n"
             "events { worker_connections 1024; }\n"
             "http {\n"
             "  types { text/html html; text/css css; image/png png; image/svg+xml svg; }\n"
             "  default_type application/octet-stream;\n"
             "  log_format bench '$request_method $status $uri';\n"
             "  access_log " << (prefix_ / "logs" / "access.log").string() << " bench;\n"
             "  sendfile on; tcp_nodelay on; keepalive_timeout 5s; keepalive_requests 100000;\n"
             "  client_body_temp_path " << (prefix_ / "tmp").string() << ";\n"
             "  server {\n"
             "    listen 127.0.0.1:" << port_ << " backlog=1024;\n"
             "    server_name localhost;\n"
             "    root " << docroot.string() << ";\n"
             "    index index.html;\n"
             "  }\n"
             "}\n";
      const pid_t child = ::fork();
      if (child == 0) {
        ::execl("/usr/sbin/nginx", "nginx", "-p", prefix_.c_str(), "-c", (prefix_ / "nginx.conf").c_str(), "-g",
                "daemon off;", static_cast<char*>(nullptr));
        std::_Exit(127);
      }
      // Up when the port answers; a child that ended lost the port to someone else.
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::waitpid(child, nullptr, WNOHANG) == child) break;
        if (port_open()) {
          pid_ = child;
          break;
        }
      }
      if (pid_ < 0) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
      }
    }
    return pid_ > 0;
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

  struct Requests {
    double all = 0, gets = 0;
  };
  // The requests logged since the last call.
  Requests take_requests() {
    std::ifstream in(prefix_ / "logs" / "access.log");
    in.seekg(static_cast<std::streamoff>(log_offset_));
    Requests r;
    std::string line;
    while (std::getline(in, line)) {
      log_offset_ += line.size() + 1;
      ++r.all;
      if (line.rfind("GET ", 0) == 0) ++r.gets;
    }
    return r;
  }

  ~NginxSite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);  // graceful: the master waits for its workers
      ::waitpid(pid_, nullptr, 0);
    }
    if (!prefix_.empty()) fs::remove_all(prefix_);
  }

 private:
  bool port_open() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
  }

  fs::path prefix_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::size_t log_offset_ = 0;
};

}  // namespace corvane::bench
