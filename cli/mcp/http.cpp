/*
 * Binds a socket, puts the MCP service on it and serves until told to stop. The order of calls is
 * bind, then mount or mount_gated, then serve: the route handlers use the service that mounting
 * creates. A request passes the bearer check or the gate, is turned into a library-neutral
 * exchange for the service, and its reply is copied back into the library's response. The handlers
 * and the serving thread share one heap-allocated State, which stays at the same address when the
 * listener is moved.
 */
#include "cli/mcp/http.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "platform/mcp/streamable_http.hpp"

namespace corvane::cli::mcp {

namespace pm = platform::mcp;

std::optional<std::string_view> strip_bearer_prefix(std::string_view value) {
  constexpr std::string_view kPrefix = "bearer ";
  // The prefix has seven characters, so this length check is what keeps value[i] in range below.
  // "Bearer" alone (6) is refused, while "Bearer " (7) passes and yields an empty rest.
  if (value.size() <= 6) return std::nullopt;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return std::nullopt;
  }
  return value.substr(kPrefix.size());
}

bool bearer_token_accepted(std::optional<std::string_view> authorization, std::string_view expected) {
  if (!authorization) return false;
  for (char c : *authorization) {
    auto u = static_cast<unsigned char>(c);
    // The cast to unsigned char matters where char is signed: a byte such as 0xC3 would otherwise
    // be negative. As 195 it lies above 126 and is refused.
    if (!((u >= 32 && u <= 126) || c == '\t')) return false;
  }
  auto rest = strip_bearer_prefix(*authorization);
  if (!rest) return false;
  std::string_view token = *rest;
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  // Equal lengths are also what makes expected[i] valid in the loop below.
  if (token.size() != expected.size()) return false;
  // Constant time over the whole length: no early exit at the first difference.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // XOR gives zero for equal bytes, and OR keeps any bit once set. For "abc" against "abd" the
    // last step gives 0x63 ^ 0x64 = 7, so diff ends at 7 and the token is refused.
    diff |= static_cast<unsigned char>(token[i] ^ expected[i]);
  }
  return diff == 0;
}

// Held through a unique_ptr so that http.hpp needs no httplib include, and so that the raw State
// pointers captured by the handlers survive a move of the listener.
struct McpHttpListener::State {
  httplib::Server server;
  std::uint16_t port = 0;
  std::shared_ptr<pm::StreamableHttpService> service;
  std::string token;
};

McpHttpListener::McpHttpListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
McpHttpListener::McpHttpListener(McpHttpListener&&) noexcept = default;
McpHttpListener& McpHttpListener::operator=(McpHttpListener&&) noexcept = default;
McpHttpListener::~McpHttpListener() = default;
std::uint16_t McpHttpListener::port() const { return state_->port; }

tl::expected<McpHttpListener, std::string> McpHttpListener::bind(const std::string& host, std::uint16_t port,
                                                                 HttpLimits limits) {
  auto state = std::make_unique<State>();
  auto& svr = state->server;
  // The library's default also sets SO_REUSEPORT, which would let a second server share
  // the port: address reuse only.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Headers and body go out in separate writes: without this, Nagle's algorithm and the
  // peer's delayed ACK hold every answer back by tens of milliseconds.
  svr.set_tcp_nodelay(true);
  svr.set_payload_max_length(limits.max_body_bytes);
  svr.set_read_timeout(limits.read_timeout);
  svr.set_write_timeout(limits.write_timeout);
  svr.set_keep_alive_timeout(static_cast<time_t>(limits.keep_alive.count()));
  // The library closes a connection after 5 requests by default; a client that sends on
  // it at that moment sees a failed request, and every reconnect costs a handshake.
  svr.set_keep_alive_max_count(limits.keep_alive_max_requests);
  // Copied out because the factory lambda outlives this function's limits parameter. The server
  // takes ownership of the pool it returns. A worker stays with its connection through keep-alive,
  // so connections beyond this number wait for a free one.
  const std::size_t threads = limits.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Cleared first so that an old error from unrelated code is not reported as the bind failure. If
  // it is still 0 afterwards, the fixed text below is used.
  errno = 0;
  // Both forms are reduced to one number: the port in use, or a negative value on failure. Port 0
  // lets the system choose, so bound may be 49731, say, and port() reports that; a request for
  // 8080 gives 8080 or -1.
  int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    int err = errno;
    return tl::make_unexpected(err != 0 ? std::string(std::strerror(err)) : std::string("the address is not usable"));
  }
  state->port = static_cast<std::uint16_t>(bound);
  return McpHttpListener(std::move(state));
}

namespace {

void unauthorized(httplib::Response& res) {
  res.status = 401;
  res.set_header("WWW-Authenticate", std::string(kUnauthorizedChallenge));
  res.set_content(std::string(kUnauthorizedBody), "text/plain; charset=utf-8");
}

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  // Keeps an absent header apart from one sent with an empty value, which get_header_value alone
  // would both return as an empty string.
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

HttpAnswer serve_exchange(McpHttpListener::State& st, const httplib::Request& req) {
  // The fields are filled by position, and four of them are optional strings, so a swapped pair
  // would still compile. Keep this order in step with HttpExchange.
  pm::HttpExchange exchange{req.method,         header(req, "Mcp-Session-Id"), header(req, "Origin"),
                            header(req, "Content-Type"), req.body,            header(req, "MCP-Protocol-Version")};
  pm::HttpReply reply = st.service->handle(exchange);
  return HttpAnswer{reply.status, std::move(reply.headers), std::move(reply.content_type), std::move(reply.body)};
}

void write_answer(const HttpAnswer& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (!answer.content_type.empty()) res.set_content(answer.body, answer.content_type);
}

// The MCP service's path and every path below it, for every method.
void route_mcp(httplib::Server& svr, const httplib::Server::Handler& handler) {
  // The library matches a pattern against the whole path, so "/mcp" and "/mcp/x" reach the handler
  // but "/mcpx" does not.
  for (const char* pattern : {"/mcp", R"(/mcp/.*)"}) {
    svr.Post(pattern, handler);
    svr.Get(pattern, handler);
    svr.Delete(pattern, handler);
    svr.Put(pattern, handler);
    svr.Patch(pattern, handler);
    svr.Options(pattern, handler);
  }
}

}  // namespace

void McpHttpListener::mount(std::shared_ptr<const pm::ToolServer> server, std::string token,
                            const platform::CancelToken& shutdown) {
  state_->token = std::move(token);
  // The service gets a child of the shutdown token and must be stored before serving starts, since
  // serve_exchange dereferences it unchecked.
  state_->service = std::make_shared<pm::StreamableHttpService>(std::move(server), shutdown.child());
  auto& svr = state_->server;
  State* st = state_.get();
  // The bearer check runs before routing, so an unauthenticated request's body is never
  // read; only /healthz passes without a token.
  svr.set_pre_routing_handler([st](const httplib::Request& req, httplib::Response& res) {
    // Both conditions must hold, so a HEAD or POST to /healthz still needs the token.
    if (req.path == "/healthz" && req.method == "GET") return httplib::Server::HandlerResponse::Unhandled;
    // The owning string has to stay alive here, because the view passed to the check points into
    // it.
    std::optional<std::string> auth = header(req, "Authorization");
    if (!bearer_token_accepted(auth ? std::optional<std::string_view>(*auth) : std::nullopt, st->token)) {
      unauthorized(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain; charset=utf-8");
  });
  route_mcp(svr, [st](const httplib::Request& req, httplib::Response& res) { write_answer(serve_exchange(*st, req), res); });
}

void McpHttpListener::mount_gated(std::shared_ptr<const pm::ToolServer> server, McpMountOptions options,
                                  const platform::CancelToken& shutdown) {
  pm::StreamableHttpSettings settings;
  settings.allowed_origins = std::move(options.allowed_origins);
  settings.stateless = options.stateless;
  state_->service = std::make_shared<pm::StreamableHttpService>(std::move(server), shutdown.child(), settings);
  auto& svr = state_->server;
  State* st = state_.get();
  route_mcp(svr, [st, gate = std::move(options.gate)](const httplib::Request& req, httplib::Response& res) {
    // The view takes the raw request target, query string included, rather than the decoded path.
    // Its body is a reference into req, so a gate must not keep the view after it returns.
    McpRequestView view{req.method, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) view.headers.push_back({name, value});
    // The service runs only if the gate calls the second argument; otherwise the gate's own answer
    // goes out and no exchange is built.
    write_answer(gate(view, [&] { return serve_exchange(*st, req); }), res);
  });
  // The library uses the first registered route that matches. An extra route such as "/mcp/info"
  // would therefore be hidden by the /mcp patterns above, while one for "/healthz" would win over
  // the built-in answer below.
  for (auto& [path, answer] : options.get_routes) {
    svr.Get(path, [answer = std::move(answer)](const httplib::Request&, httplib::Response& res) {
      write_answer(answer, res);
    });
  }
  svr.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain; charset=utf-8");
  });
}

tl::expected<void, std::string> McpHttpListener::serve(const platform::CancelToken& shutdown) {
  auto& svr = state_->server;
  // The calling thread is blocked in the accept loop, so a second thread watches for the shutdown.
  // It looks at least every 100 ms at its own stop request too, which ends it when the server
  // stops by itself.
  std::jthread stopper([&svr, shutdown](std::stop_token done) {
    while (!done.stop_requested() && !shutdown.wait_for(std::chrono::milliseconds(100))) {
    }
    // stop() only acts on a running server: wait for the accept loop to have started.
    while (!done.stop_requested()) {
      // A shutdown can fire before the accept loop is up, and a single stop() would then be lost,
      // leaving the server running. Hence the retry every 5 ms.
      if (svr.is_running()) {
        svr.stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Blocks for the whole serving time. Afterwards the stopper is told to finish and is joined when
  // it goes out of scope, so it cannot use svr after this function returns.
  const bool ok = svr.listen_after_bind();
  stopper.request_stop();
  // A failed return during a requested shutdown counts as a normal end; without a cancellation it
  // is an error.
  if (!ok && !shutdown.is_cancelled()) return tl::make_unexpected(std::string("the HTTP server stopped on an error"));
  return {};
}

}  // namespace corvane::cli::mcp
