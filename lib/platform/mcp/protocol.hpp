#pragma once
// The MCP request layer, shared by every transport and knowing nothing of what the tools
// do: the five protocol versions (compared as byte strings), a session's client record,
// the entry checks of a request (declared version, request `_meta`), the default answers
// of the methods a tools-only server does not serve, and the finishing of each answer for
// the request's revision. A server contributes its information, its tool list and its
// tool calls through `ToolServer`. Mechanism: docs/internals/mcp-sessions.md.
// Tested in tests/platform/mcp/protocol_test.cpp.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/mcp/jsonrpc.hpp"
#include "platform/mcp/tool.hpp"
#include "platform/runtime/cancel.hpp"

namespace corvane::platform::mcp {

// Oldest first.
inline constexpr std::array<std::string_view, 5> kSupportedVersions{"2024-11-05", "2025-03-26", "2025-06-18",
                                                                    "2025-11-25", "2026-07-28"};
// From this revision on a request names its version and capabilities in its `_meta`.
inline constexpr std::string_view kPerRequestRevision = "2026-07-28";
inline constexpr std::string_view kMetaVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaServerInfoKey = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view kTasksExtension = "io.modelcontextprotocol/tasks";

bool is_supported_version(std::string_view version);
// The version `initialize` answers for a requested one (see protocol.cpp).
std::string negotiate_protocol_version(std::string_view requested, std::string_view preferred);

// What a server tells a client about itself.
struct ServerInfo {
  std::string protocol_version;
  nlohmann::json capabilities;    // {"tools": {}} for a tools-only server
  nlohmann::json implementation;  // the serverInfo record
  std::string instructions;
};

// Per session: the client's latest `initialize` parameters with the version it was
// answered with, and the mark of a session that started without `initialize`.
//
// A stateless session serves the requests of one transport message and is then dropped
// (the hosted HTTP transport): it has no session start, so no request of it is refused
// for coming before `initialize`, and a request that declares no version in `_meta` takes
// the version the transport carried beside the message (an HTTP header), if any.
// Threads: any; the record sits behind a readers-writer lock.
class Session {
 public:
  struct ClientRecord {
    nlohmann::json params;
    std::string negotiated_version;
  };
  std::optional<ClientRecord> client() const;
  void set_client(ClientRecord record);
  bool per_request() const;
  void mark_per_request();
  bool started() const;
  // Call before the first request.
  void make_stateless(std::optional<std::string> transport_version);
  bool stateless() const;
  std::optional<std::string> transport_version() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<ClientRecord> client_;
  bool per_request_ = false;
  bool stateless_ = false;
  std::optional<std::string> transport_version_;
};

struct RequestContext {
  const nlohmann::json& meta;  // the request's `_meta`, null when absent
  Session& session;
  const CancelToken& cancel;  // cancelled by notifications/cancelled or the transport's stop
};

using ToolCallDone = std::function<void(std::optional<ToolOutcome>)>;

// The program's side of a server. Every member may be called from several threads at once.
class ToolServer {
 public:
  virtual ~ToolServer() = default;
  virtual ServerInfo server_info() const = 0;
  // The tool definitions as tools/list shows them, in ascending byte order of name.
  virtual nlohmann::json list_tools() const = 0;
  // None when no tool of that name is registered.
  virtual std::optional<ToolOutcome> call_tool(const ToolCall& call, const RequestContext& context) const = 0;
  // The same call for a transport that need not wait for it: `done` gets what call_tool
  // would return, exactly once, on any thread, possibly before this returns. `context`
  // and what it refers to stay valid until `done` ran. By default call_tool, here.
  virtual void call_tool_async(const ToolCall& call, const RequestContext& context, ToolCallDone done) const;
  // Every client notification, after the layer's own handling of it.
  virtual void on_notification(std::string_view method, const nlohmann::json& params) const;
  // `initialize` asked for a version it cannot agree and got the fallback.
  virtual void on_version_fallback() const;
};

// The answer to one request: its result, or the error object of the response.
tl::expected<nlohmann::json, ErrorObject> answer_request(const ToolServer& server, Session& session,
                                                         const Request& request, const CancelToken& cancel);
// The same, a tool call made with call_tool_async: `done` gets the answer exactly once, on
// any thread, possibly before this returns. `session`, `request` and `cancel` must stay
// valid until it ran.
using AnswerDone = std::function<void(tl::expected<nlohmann::json, ErrorObject>)>;
void answer_request_async(const ToolServer& server, Session& session, const Request& request,
                          const CancelToken& cancel, AnswerDone done);

}  // namespace corvane::platform::mcp
