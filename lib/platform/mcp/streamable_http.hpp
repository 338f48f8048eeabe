#pragma once
// The streamable-HTTP MCP service without the HTTP server around it: a request's method,
// the headers it reads and its body in, the status, headers and body of the reply out.
//
// POST carries one message or a batch and is answered with plain JSON (no event stream):
// 200 with the answers, 202 with no body when nothing needs an answer. GET (no server-sent
// stream is offered) is 405. A request with an Origin header is refused with 403 unless
// the settings allow it.
//
// With sessions (the local server): an `initialize` without a session header opens a
// session, named in the `Mcp-Session-Id` reply header and kept in memory; later requests
// name it. A request without the header and without `initialize` is served in a session
// of its own that is not kept. DELETE ends the named session. An unknown session is 404.
// Cancelling the stop token ends every session.
//
// Stateless (the hosted connector): no session is kept and no identifier issued; every
// POST is served on its own, whatever `Mcp-Session-Id` it names, with the
// `MCP-Protocol-Version` header as the version of the requests that declare none in
// `_meta` (see Session). DELETE is 405 like GET. Mechanism: docs/internals/mcp-sessions.md.
// Tested in tests/cli/mcp/http_test.cpp and tests/cli/hosted/connector_test.cpp.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mcp/channel.hpp"
#include "platform/mcp/protocol.hpp"
#include "platform/runtime/cancel.hpp"

namespace corvane::platform::mcp {

inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
inline constexpr std::string_view kProtocolVersionHeader = "MCP-Protocol-Version";

struct HttpExchange {
  std::string method;  // "POST", "GET", ...
  std::optional<std::string> session_id;
  std::optional<std::string> origin;
  std::optional<std::string> content_type;
  std::string body;
  std::optional<std::string> protocol_version;  // the MCP-Protocol-Version header
};

struct HttpReply {
  int status = 200;
  std::string content_type;  // empty: no body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct StreamableHttpSettings {
  std::size_t max_sessions = 1024;  // the least recently used session goes first
  // Browser origins let through (scheme, host and port compared without regard to ASCII
  // letter case); none: every request with an Origin header is refused.
  std::optional<std::vector<std::string>> allowed_origins;
  bool stateless = false;
  // Bounds of one POST's batch and answers (see MessageLimits); none by default.
  MessageLimits limits;
};

// Threads: handle may be called from many threads at once.
class StreamableHttpService {
 public:
  StreamableHttpService(std::shared_ptr<const ToolServer> server, CancelToken stop,
                        StreamableHttpSettings settings = {});
  HttpReply handle(const HttpExchange& exchange);
  // As handle; a stateless POST's tool calls are made with the server's call_tool_async,
  // so the calling thread need not wait for them. `done` gets the reply exactly once, on
  // any thread, possibly before this returns. The service must outlive that call.
  void handle_async(const HttpExchange& exchange, std::function<void(HttpReply)> done);
  std::size_t session_count() const;

 private:
  struct Entry {
    std::shared_ptr<Channel> channel;
    std::uint64_t last_used = 0;
  };
  std::shared_ptr<Channel> find(const std::string& id);
  std::string open_session(std::shared_ptr<Channel> channel);
  HttpReply post(const HttpExchange& exchange);
  // The refusal of a request before its method is looked at (origin, shutdown), if any.
  std::optional<HttpReply> refusal(const HttpExchange& exchange) const;

  std::shared_ptr<const ToolServer> server_;
  CancelToken stop_;
  StreamableHttpSettings settings_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> sessions_;
  std::uint64_t clock_ = 0;
};

// True for "null" and for scheme "://" host [":" port] with nothing after it.
bool is_well_formed_origin(std::string_view origin);

}  // namespace corvane::platform::mcp
