/*
 * Wraps a cpp-httplib server so that a test can start it on a free port and have it stopped on
 * destruction. The constructor sets the socket and thread options, start() binds and then listens
 * on a separate thread, and the destructor stops and joins that thread. Handlers run on the pool's
 * threads, so state they share with the test needs a lock.
 */
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace corvane::test {

HttpTestServer::HttpTestServer() : HttpTestServer(std::make_unique<httplib::Server>()) {}

HttpTestServer::HttpTestServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
  // Decided by the server's real type, so url() gives https addresses when an SSLServer was handed
  // in.
  if (dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr) scheme_ = "https";
  // SO_REUSEADDR only: httplib's default SO_REUSEPORT lets two servers share a port.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server_->set_keep_alive_timeout(1);
  // A reused connection would otherwise stall on Nagle and delayed ACKs, ~25 ms a response.
  server_->set_tcp_nodelay(true);
  // A handler that blocks occupies one of these 16 threads until it returns.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
}

HttpTestServer::~HttpTestServer() {
  // listen_after_bind returns only once the server stops, so the join has to come second.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool HttpTestServer::start(const std::string& address) {
  // Binding happens on the caller's thread, so port_ is known before the listener starts and a
  // failure can be returned.
  port_ = server_->bind_to_any_port(address);
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls every 2 ms, for about a second at most.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

std::string HttpTestServer::url(const std::string& path) const { return url_with_host("127.0.0.1", path); }

std::string HttpTestServer::url_with_host(const std::string& host, const std::string& path) const {
  return scheme_ + "://" + host + ":" + std::to_string(port_) + path;
}

int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays 0, which makes bind pick a free one; getsockname reads it back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace corvane::test
