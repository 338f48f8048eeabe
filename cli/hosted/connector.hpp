#pragma once
// The hosted connector's MCP server: its server information, the hosted tool registry
// with the call wrappers, the request handling (the local request layer with the hosted
// information and registry), the HTTP routes (/mcp behind the bearer check, the
// protected-resource metadata, /healthz) and `corvane mcp --hosted` start-up.
//
// The HTTP side runs on the event-driven server of lib/platform: connections cost no
// thread; a request with a token verified before and a cached account is answered on the
// server's loop thread; otherwise authentication waits by callback on a small request
// pool, which also makes the MCP answer. A request's body is taken in only once its token
// passed (under open discovery, at most 64 KiB of it without one). A request holding a
// tool call runs on a tool work pool (one for the tools that hold their thread while they
// wait on outside sites, one for the rest, each keeping a share for accounts with no call
// running; serp_preview's and start_crawl's outside waits hold no pool thread), at most
// `calls_per_account` per account (the next is answered too_many_calls); a call whose
// client went away is dropped when still queued, and otherwise stops (its fetches
// cancelled, its bytes given back) and counts until it has ended. One POST's batch and
// answers are bounded (HostedLimits).
// The account of a tool call: while the MCP service answers a request on a thread,
// the request parts with the account sit in a thread-local slot; the tool server hands
// them to the tool body. Mechanism: docs/internals/hosted-connector.md.
// Tested in tests/cli/hosted/connector_test.cpp and availability_test.cpp.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "cli/cli.hpp"
#include "cli/hosted/auth.hpp"
#include "cli/hosted/forward.hpp"
#include "cli/hosted/server.hpp"
#include "cli/mcp/http.hpp"
#include "cli/mcp/mcp.hpp"
#include "platform/event_http_server.hpp"
#include "platform/mcp/protocol.hpp"
#include "platform/mcp/tool.hpp"

namespace corvane::cli::hosted {

inline constexpr std::string_view kConnectorTarget = "corvane::hosted::connector";
// The connector's documentation page on the product website.
inline constexpr std::string_view kResourceDocumentation = "https://corvane.marlhost.com/mcp";

// Built afresh on every call.
platform::mcp::ServerInfo hosted_server_info();

// What every hosted call wrapper receives besides the call.
struct HostedCall {
  std::shared_ptr<const HostedMcpServer> server;
  const ToolRequestContext* request = nullptr;  // never null inside a wrapper
};
using HostedToolRouter = platform::mcp::ToolRouter<HostedCall>;

// The ten hosted routes, in catalogue order (tools/list sorts them by name).
HostedToolRouter build_hosted_tool_router();
// The route of the call's name, run; an unregistered name is none ("tool not found").
std::optional<platform::mcp::ToolOutcome> call_hosted_tool(const HostedCall& context,
                                                           const platform::mcp::ToolCall& call);

// The requests of hosted sessions. Tool calls take the HTTP request parts of the message
// being answered on the calling thread (see ScopedHttpRequest); none outside one.
class HostedToolServer final : public platform::mcp::ToolServer {
 public:
  explicit HostedToolServer(std::shared_ptr<const HostedMcpServer> server);
  platform::mcp::ServerInfo server_info() const override;
  nlohmann::json list_tools() const override;
  std::optional<platform::mcp::ToolOutcome> call_tool(const platform::mcp::ToolCall& call,
                                                      const platform::mcp::RequestContext& context) const override;
  // serp_preview, start_crawl and check_page on the connector's pool wait on outside
  // sites and lookups without its thread (see their *_async bodies); every other call as
  // call_tool.
  void call_tool_async(const platform::mcp::ToolCall& call, const platform::mcp::RequestContext& context,
                       platform::mcp::ToolCallDone done) const override;
  void on_notification(std::string_view method, const nlohmann::json& params) const override;
  void on_version_fallback() const override;

 private:
  std::shared_ptr<const HostedMcpServer> server_;
  platform::Runtime* runtime_;
  nlohmann::json tools_;
};

// Makes `parts` the current HTTP request of this thread until destroyed.
class ScopedHttpRequest {
 public:
  explicit ScopedHttpRequest(const HttpRequestParts& parts);
  ~ScopedHttpRequest();
  ScopedHttpRequest(const ScopedHttpRequest&) = delete;
  ScopedHttpRequest& operator=(const ScopedHttpRequest&) = delete;
  static const HttpRequestParts* current();

 private:
  const HttpRequestParts* previous_;
};

// The protected-resource metadata document (six members).
nlohmann::json protected_resource_metadata(const HostedConfig& config);

// The connector's routes: /mcp and below (authentication, then the MCP service), the two
// metadata documents and /healthz, as a handler of the event-driven server. Owns the
// request pool and the tool work pool; destroying it waits for the work they hold.
class HostedRouter {
 public:
  HostedRouter(const HostedConfig& config, std::shared_ptr<const HostedAuthState> auth,
               std::shared_ptr<const HostedMcpServer> server, const platform::CancelToken& shutdown);
  ~HostedRouter();
  HostedRouter(const HostedRouter&) = delete;
  HostedRouter& operator=(const HostedRouter&) = delete;
  // Run on the server's loop threads and never block: the head check first (serve both).
  void handle(platform::ServerRequest request, platform::Responder responder) const;
  platform::RequestHandler handler() const;
  platform::HeadHandler head_check() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The server settings of the connector's limits.
platform::EventHttpSettings hosted_http_settings(const HostedLimits& limits);

// Seams of the start-up for test programs; the shipped command leaves them empty.
struct HostedConnectorOptions {
  std::function<void(HostedToolState&)> adjust_state;  // after build_hosted_state
  ForwardSettings forward;
  std::function<void()> wait_for_shutdown;  // empty: the first Ctrl-C (SIGINT)
};

// `mcp --hosted --transport http` from the bind address on: the listener, the settings,
// the services, the banner, serving until the shutdown signal. The exit code, or the
// command's error.
tl::expected<int, std::string> run_hosted_connector(const mcp::BindAddress& address,
                                                    const HostedConnectorOptions& options = {});

}  // namespace corvane::cli::hosted
