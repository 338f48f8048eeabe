#pragma once
// The local tool registry: the ten tool names, each with its definition (catalogue.hpp)
// and its call wrapper. A registry is built afresh for every tools/list, tools/call and
// lookup by name, and dropped after the answer.
//
// A wrapper reads the tool's parameter record from the call's arguments first; a
// failure is the -32602 error object ("failed to deserialize parameters: ..."), which
// the request handling answers as a tool result with "isError" true, and the tool body
// never runs. Otherwise it runs the body on the calling thread and wraps the reply text
// as the one text item of a result with "isError" false: a tool's own failures are
// replies too. Tested in tests/cli/mcp/router_test.cpp.
#include <memory>
#include <optional>
#include <string_view>

#include "cli/mcp/server.hpp"
#include "platform/mcp/tool.hpp"

namespace corvane::cli::mcp {

using ServerRef = std::shared_ptr<const LocalMcpServer>;
using LocalToolRouter = platform::mcp::ToolRouter<ServerRef>;

LocalToolRouter new_tool_router();
// The ten routes, registered in catalogue order (tools/list sorts them by name).
LocalToolRouter build_local_tool_router();
LocalToolRouter list_local_tools();
// A copy of the definition registered under `name`, or none.
std::optional<platform::mcp::ToolDefinition> get_local_tool(std::string_view name);

// The registry's route for the call's name, run; an unregistered name is none (the
// request handling answers it as "tool not found").
std::optional<platform::mcp::ToolOutcome> call_local_tool(const ServerRef& server, const platform::mcp::ToolCall& call);

platform::mcp::ToolOutcome call_check_page(const ServerRef& server, const platform::mcp::ToolCall& call);
platform::mcp::ToolOutcome call_start_crawl(const ServerRef& server, const platform::mcp::ToolCall& call);
platform::mcp::ToolOutcome call_crawl_status(const ServerRef& server, const platform::mcp::ToolCall& call);
platform::mcp::ToolOutcome call_list_crawls(const ServerRef& server, const platform::mcp::ToolCall& call);
platform::mcp::ToolOutcome call_issues_summary(const ServerRef& server, const platform::mcp::ToolCall& call);
platform::mcp::ToolOutcome call_query_issues(const ServerRef& server, const platform::mcp::ToolCall& call);
platform::mcp::ToolOutcome call_page_report(const ServerRef& server, const platform::mcp::ToolCall& call);
platform::mcp::ToolOutcome call_compare_crawls(const ServerRef& server, const platform::mcp::ToolCall& call);
platform::mcp::ToolOutcome call_serp_preview(const ServerRef& server, const platform::mcp::ToolCall& call);
platform::mcp::ToolOutcome call_search_docs(const ServerRef& server, const platform::mcp::ToolCall& call);

// The result of a body's reply text: one text item, "isError" false.
platform::mcp::ToolResult tool_call_to_result(std::string reply);

}  // namespace corvane::cli::mcp
