#pragma once
// An HTTP/1.1 server for clients we do not trust: the connections are multiplexed on a
// few loop threads (libmicrohttpd in its epoll mode with a small thread pool), so an idle,
// slow or half-sent connection costs its buffers, never a thread. A request's head may be
// judged first (a HeadHandler: take in its body, up to a limit, or answer it at once with
// the body unread); a complete request is then handed to the handler on its loop thread.
// An answer given before the handler returns is sent at once, otherwise the connection
// waits suspended for the answer, which may come from any thread at any later time and
// wakes the loop thread to send it. The deadlines are kept by the thread that calls serve().
//
// Framing is strict (RFC 9112 6.1, 6.3): a request with two Content-Length fields (equal
// or not) or a list in one, a Content-Length that is not digits, Content-Length together
// with Transfer-Encoding, any Transfer-Encoding but a single "chunked", or one on an
// HTTP/1.0 request gets 400 and the connection is closed, before any handler runs.
//
// Limits, all settings: the request head must be in within `header_timeout` of the
// accept (for a later request on a kept-alive connection: of its first line, which must
// come within `keep_alive` of the previous answer); the body within `body_timeout` of the
// head (or of the head check's admission); an answer that is still being sent must be
// taken by the client at `min_send_bytes_per_second` or faster, measured over each
// `send_timeout`; at most `max_connections_per_address` connections from one client
// address (more are closed at accept) and `max_connections` in all (past it no connection
// is taken in, they wait in the listen queue until one goes); bodies up to
// `max_body_bytes` (413 beyond); request heads within `connection_memory` (431). A
// connection past a deadline is shut down. A connection closed while its client may still
// be sending is drained for up to `linger` before it is closed, so the client reads the
// answer (a 400, 401, 413 or 431) instead of a reset.
// Mechanism: docs/internals/event-http-server.md.
// Tested in tests/platform/http_server/event_http_server_test.cpp.
#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/http_client.hpp"
#include "platform/runtime/cancel.hpp"

namespace corvane::platform {

struct EventHttpSettings {
  std::chrono::milliseconds header_timeout{5'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds keep_alive{5'000};
  // An answer still being sent is checked every `send_timeout`: the client must have taken
  // at least `min_send_bytes_per_second` times that much of it since the last check, else
  // the connection is reset and the answer freed. A client reading at the minimum rate
  // has an answer of N bytes within about send_timeout + N / min_send_bytes_per_second.
  std::chrono::milliseconds send_timeout{10'000};
  std::size_t min_send_bytes_per_second = 16 * 1024;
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
  // A connection closed while its client may still be sending (an answer given with the
  // body unread, a 431) is read and dropped for up to this long, and up to max_body_bytes
  // + connection_memory bytes, before its socket is closed; at most `max_lingering` at once
  // (past it a socket is closed at once).
  std::chrono::milliseconds linger{5'000};
  std::size_t max_lingering = 1024;
};

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the path, percent-decoded
  HttpHeaders headers;
  std::string body;   // empty for the head check
  std::string peer;   // the client's address
  std::any attachment;  // what the head check attached when it admitted the body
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

// What the head check lets in of a request's body.
struct BodyAdmission {
  std::size_t max_body_bytes = 0;  // never more than the server's own cap
  // The answer to a longer body (none: 413); a declared length past the limit gets it
  // without the body being read.
  std::optional<ServerResponse> past_limit;
  std::any attachment;  // handed on in the request the handler gets
};

// Decides on one request's head. Copies share the request; the first call counts, later
// ones and those after the server stopped are ignored. May be called from any thread.
class HeadResponder {
 public:
  void admit(BodyAdmission admission) const;
  // Answers with the body unread; the connection closes after the answer.
  void answer(ServerResponse response) const;
  explicit HeadResponder(std::shared_ptr<Responder::Slot> slot) : slot_(std::move(slot)) {}

 private:
  std::shared_ptr<Responder::Slot> slot_;
};

// Called on a loop thread once a request's head is in and its framing passed, before any
// of its body is read; must not block. Until it decides, the connection is suspended and
// holds its head only.
using HeadHandler = std::function<void(const ServerRequest& head, HeadResponder responder)>;

struct EventHttpStats {
  std::size_t open_connections = 0;
  std::size_t requests_in_flight = 0;   // handed to the head check or the handler, no decision or answer yet
  std::uint64_t closed_at_deadline = 0;  // connections shut down by a header, body or keep-alive deadline
  std::uint64_t slow_readers_cut = 0;    // connections cut while sending, below the minimum rate
  std::size_t lingering = 0;             // closed connections being drained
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
  // Without a head check every body is taken in, up to max_body_bytes.
  tl::expected<void, std::string> serve(RequestHandler handler, const CancelToken& shutdown);
  tl::expected<void, std::string> serve(HeadHandler check, RequestHandler handler, const CancelToken& shutdown);
  // Safe from any thread while serving.
  EventHttpStats stats() const;

  struct State;

 private:
  explicit EventHttpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace corvane::platform
