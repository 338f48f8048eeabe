#pragma once
// An HTTP/1.1 server for clients we do not trust: the connections are multiplexed on a
// few loop threads (libmicrohttpd in its epoll mode with a small thread pool), so an idle,
// slow or half-sent connection costs its buffers, never a thread. A complete request is
// handed to the handler on its loop thread; an answer given before the handler returns is
// sent at once, otherwise the connection waits suspended for the answer, which may come
// from any thread at any later time and wakes the loop thread to send it. The deadlines
// are kept by the thread that calls serve().
//
// Limits, all settings: the request head must be in within `header_timeout` of the
// accept (for a later request on a kept-alive connection: of its first line, which must
// come within `keep_alive` of the previous answer); the body within `body_timeout` of the
// head; at most `max_connections_per_address` connections from one client address (more
// are closed at accept) and `max_connections` in all (past it no connection is taken in,
// they wait in the listen queue until one goes); bodies up to `max_body_bytes`
// (413 beyond); request heads within `connection_memory` (the library answers 431). A
// connection past a deadline is shut down. Mechanism: docs/internals/event-http-server.md.
// Tested in tests/platform/event_http_server_test.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "platform/http_client.hpp"
#include "platform/runtime/cancel.hpp"

namespace corvane::platform {

struct EventHttpSettings {
  std::chrono::milliseconds header_timeout{5'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds keep_alive{5'000};
  // Longest silence while an answer is being sent (whole seconds; at least 1).
  std::chrono::milliseconds send_timeout{30'000};
  std::size_t max_connections = 20'000;
  std::size_t max_connections_per_address = 64;
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  // Each connection's buffer for the request head and the answer head; a head that does not
  // fit gets 431. Idle connections cost about this much each.
  std::size_t connection_memory = 8 * 1024;
  // At shutdown: how long requests already handed to the handler may take to be answered.
  std::chrono::milliseconds shutdown_grace{30'000};
  // Threads that run the connections, each with its own share of them.
  std::size_t loop_threads = 4;
};

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the path, percent-decoded
  HttpHeaders headers;
  std::string body;
  std::string peer;  // the client's address
};

struct ServerResponse {
  int status = 200;
  HttpHeaders headers;  // Content-Type among them when there is a body
  std::string body;
};

// Answers one request. Copies share the request; the first respond() counts, later ones
// and those after the server stopped are ignored. May be called from any thread.
class Responder {
 public:
  void respond(ServerResponse response) const;
  // `callback` runs once, on the serving thread, when the client goes away (closes or
  // shuts down its side) before the answer was given; never once answered. The server
  // looks at waiting connections about every 100 ms. The callback must not block; it may
  // answer (the answer then goes nowhere). A later call replaces an earlier callback.
  void on_abandoned(std::function<void()> callback) const;
  struct Slot;
  explicit Responder(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

 private:
  std::shared_ptr<Slot> slot_;
};

// Called on one of the loop threads for every complete request (several at once); must
// not block (hand slow work to another thread and answer from there).
using RequestHandler = std::function<void(ServerRequest request, Responder responder)>;

struct EventHttpStats {
  std::size_t open_connections = 0;
  std::size_t requests_in_flight = 0;   // handed to the handler, answer not yet sent
  std::uint64_t closed_at_deadline = 0;  // connections shut down by a header, body or keep-alive deadline
};

class EventHttpServer {
 public:
  // host is an address literal (IPv6 without brackets); port 0 picks a free port. The
  // error is the system's text. The socket has SO_REUSEADDR only.
  static tl::expected<EventHttpServer, std::string> bind(const std::string& host, std::uint16_t port,
                                                         EventHttpSettings settings = {});
  EventHttpServer(EventHttpServer&&) noexcept;
  EventHttpServer& operator=(EventHttpServer&&) noexcept;
  ~EventHttpServer();
  std::uint16_t port() const;
  // Replaces the settings given to bind; before serve only.
  void set_settings(EventHttpSettings settings);

  // Serves on the calling thread until `shutdown` is cancelled; then stops accepting,
  // lets the requests in flight be answered (within shutdown_grace) and closes the rest.
  tl::expected<void, std::string> serve(RequestHandler handler, const CancelToken& shutdown);
  // Safe from any thread while serving.
  EventHttpStats stats() const;

  struct State;

 private:
  explicit EventHttpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace corvane::platform
