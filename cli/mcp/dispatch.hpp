#pragma once
// The local server's side of the MCP request layer: its server information with the
// instructions text, the request handling `handle_mcp_request` over the local tool
// registry, and the `LocalToolServer` the transports serve. Tested in
// tests/cli/mcp/dispatch_test.cpp.
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/mcp/protocol.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::cli::mcp {

struct LocalMcpServer;

inline constexpr std::string_view kServerVersion = "26.11.18";
inline constexpr std::string_view kWebsiteUrl = "https://corvane.marlhost.com";
inline constexpr std::string_view kMcpTarget = "corvane::mcp";

// name, title "Corvane", version, description, icons, websiteUrl.
nlohmann::json build_server_implementation(std::string_view name, std::string_view description);
// Built afresh on every call.
platform::mcp::ServerInfo local_server_info();
std::string_view local_instructions();

// The log lines of both servers: "client initialized" (info) for that notification, and
// the debug line of an initialize that got the fallback version.
void note_client_notification(std::string_view method);
void note_version_fallback();

// `body()` inside `runtime` when the calling thread has no runtime current (the HTTP
// server's threads), else as it is.
template <class F>
auto in_runtime(platform::Runtime* runtime, F&& body) {
  if (runtime != nullptr && platform::Runtime::current() == nullptr) {
    auto entered = runtime->enter();
    return body();
  }
  return body();
}

// The requests of local sessions, answered over the server's tool registry.
class LocalToolServer final : public platform::mcp::ToolServer {
 public:
  // Tool calls run on the transports' threads; they enter the runtime current here, so
  // the jobs they start find it.
  explicit LocalToolServer(std::shared_ptr<const LocalMcpServer> server);
  platform::mcp::ServerInfo server_info() const override;
  nlohmann::json list_tools() const override;
  std::optional<platform::mcp::ToolOutcome> call_tool(const platform::mcp::ToolCall& call,
                                                      const platform::mcp::RequestContext& context) const override;
  void on_notification(std::string_view method, const nlohmann::json& params) const override;
  void on_version_fallback() const override;

 private:
  std::shared_ptr<const LocalMcpServer> server_;
  platform::Runtime* runtime_;
};

tl::expected<nlohmann::json, platform::mcp::ErrorObject> handle_mcp_request(
    const std::shared_ptr<const LocalMcpServer>& server, platform::mcp::Session& session,
    const platform::mcp::Request& request);

}  // namespace corvane::cli::mcp
