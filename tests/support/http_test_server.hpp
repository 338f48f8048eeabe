#pragma once
// A cpp-httplib server on 127.0.0.1 and a free port, run on its own thread for the
// length of a test. Register handlers on server() before start().
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace corvane::test {

class HttpTestServer {
 public:
  HttpTestServer();
  // Takes over an already built server (an httplib::SSLServer, say).
  explicit HttpTestServer(std::unique_ptr<httplib::Server> server);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds to `address` and starts serving; returns once the server accepts connections.
  // False when the address cannot be bound (no IPv6 loopback, say).
  bool start(const std::string& address = "127.0.0.1");
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "/") const;
  // The same with another host name, for tests whose resolver hook maps it here.
  std::string url_with_host(const std::string& host, const std::string& path = "/") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string scheme_ = "http";
};

// A port on 127.0.0.1 where nothing listens (bound, then closed): connections to it are
// refused.
int closed_loopback_port();

}  // namespace corvane::test
