#pragma once
// The local HTTP form of the MCP server: a listener bound to one address, the
// application on it (`/mcp` behind the bearer check, `/healthz` open) and serving until a
// cancellation token fires. The HTTP server itself (cpp-httplib) stays inside http.cpp.
//
// Limits: request bodies up to 4 MiB (413 beyond), header lines as the library caps them,
// read and write time-outs, keep-alive of 2 s so a stop is quick, SO_REUSEADDR only (two
// servers never share a port). Tested in tests/cli/mcp/http_test.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/http_client.hpp"
#include "platform/runtime/cancel.hpp"

namespace corvane::platform::mcp {
class ToolServer;
}

namespace corvane::cli::mcp {

inline constexpr std::string_view kUnauthorizedChallenge = "Bearer realm=\"pelto\", error=\"invalid_token\"";
inline constexpr std::string_view kUnauthorizedBody =
    "missing or invalid bearer token; see `pelto mcp --transport http` output for the token";

// The text after a leading "Bearer " (the scheme's letter case ignored, then exactly one
// space), possibly empty; none for any other value. Shared with the hosted connector.
std::optional<std::string_view> strip_bearer_prefix(std::string_view value);

// The decision of `require_bearer_token`: the Authorization value is printable ASCII,
// spaces and tabs only, has the Bearer prefix, and after trimming equals `expected` in
// length and in every byte (compared over the whole length, no early stop).
bool bearer_token_accepted(std::optional<std::string_view> authorization, std::string_view expected);

struct HttpLimits {
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds write_timeout{30};
  std::chrono::seconds keep_alive{2};
  std::size_t keep_alive_max_requests = 10'000;
  std::size_t threads = 64;  // one per open connection
};

// An answer of the listener's own routes and of a gate; an empty content type sends no body.
struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string body;
};

// What a gate sees of a request to /mcp (or below): the whole body is already read,
// within the body limit.
struct McpRequestView {
  std::string method;
  std::string uri;
  platform::HttpHeaders headers;
  const std::string& body;
};

// Runs around the MCP service for every request to /mcp: answers it itself, or calls
// `serve` (on the same thread) and returns what it gives.
using McpGate = std::function<HttpAnswer(const McpRequestView& request, const std::function<HttpAnswer()>& serve)>;

struct McpMountOptions {
  McpGate gate;  // required
  // Browser origins the MCP service lets through; none: every Origin header is refused.
  std::optional<std::vector<std::string>> allowed_origins;
  // No MCP sessions: every POST is served on its own (see StreamableHttpService).
  bool stateless = false;
  // Open GET routes besides /healthz, each answered with its own copy of the answer.
  std::vector<std::pair<std::string, HttpAnswer>> get_routes;
};

// A bound listening socket with its HTTP server. Move-only.
class McpHttpListener {
 public:
  // host is an address literal (IPv6 without brackets). The error is the system's text.
  static tl::expected<McpHttpListener, std::string> bind(const std::string& host, std::uint16_t port,
                                                         HttpLimits limits = {});
  McpHttpListener(McpHttpListener&&) noexcept;
  McpHttpListener& operator=(McpHttpListener&&) noexcept;
  ~McpHttpListener();
  std::uint16_t port() const;

  // `mcp_http_app`: mounts the MCP service for `server` at /mcp (and below) behind the
  // bearer check, and /healthz; the service's sessions end when `shutdown` is cancelled.
  void mount(std::shared_ptr<const platform::mcp::ToolServer> server, std::string token,
             const platform::CancelToken& shutdown);
  // The same service at /mcp behind `options.gate` instead of the bearer check, then the
  // open GET routes of `options`, then /healthz.
  void mount_gated(std::shared_ptr<const platform::mcp::ToolServer> server, McpMountOptions options,
                   const platform::CancelToken& shutdown);

  // Serves until `shutdown` is cancelled, then stops accepting and waits for the open
  // connections to finish. The error is the server's failure text.
  tl::expected<void, std::string> serve(const platform::CancelToken& shutdown);

  struct State;  // defined in http.cpp

 private:
  explicit McpHttpListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::cli::mcp
