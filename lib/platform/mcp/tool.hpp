#pragma once
// The tool records of the MCP layer: a tool's definition as tools/list shows it, the
// result of a tool call, the error object of a failed call, and a registry that maps
// tool names to a definition and a call operation. Knows nothing of what the tools do;
// the JSON-RPC envelopes and sessions around these records live beside this file.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/json_writer.hpp"

namespace corvane::platform::mcp {

// JSON-RPC code for invalid parameters.
inline constexpr std::int32_t kInvalidParams = -32602;

// A JSON-RPC error object: code, message and optional data.
struct ErrorObject {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
  bool operator==(const ErrorObject&) const = default;
};

// The hints a client may show or act on; an unset hint is left out of the JSON.
struct ToolAnnotations {
  std::string title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
  bool operator==(const ToolAnnotations&) const = default;
};

// What tools/list shows of one tool. Name and description are static program texts;
// the input schema is shared and never changed after it was built.
struct ToolDefinition {
  std::string_view name;
  std::string_view description;
  std::shared_ptr<const nlohmann::json> input_schema;
  ToolAnnotations annotations;
};

// Writes {"annotations", "description", "inputSchema", "name"} (members in name order).
void write_json(JsonWriter& out, const ToolDefinition& definition);

// One text content item.
struct TextContent {
  std::string text;
  bool operator==(const TextContent&) const = default;
};

// A complete tool result: its content items and whether it reports an error.
struct ToolResult {
  std::vector<TextContent> content;
  std::optional<bool> is_error;
  bool operator==(const ToolResult&) const = default;
};

// {"content": [{"text": ..., "type": "text"}, ...], "isError": ...}; "isError" only when set.
nlohmann::json to_json(const ToolResult& result);

// A result holding the one text item `text`, "isError" false.
ToolResult text_result(std::string text);

// What a call operation gives: the tool result, or the protocol error of the call.
using ToolOutcome = tl::expected<ToolResult, ErrorObject>;

// One tools/call as the registry hands it on: the tool name and the "arguments"
// object (absent when the client sent none).
struct ToolCall {
  std::string name;
  std::optional<nlohmann::json> arguments;
};

// Name -> (definition, call operation), and a set of disabled names. `Context` is what
// every call operation receives besides the call (the server object of a transport).
// Built per request and not shared; registering a name twice keeps the later route.
template <class Context>
class ToolRouter {
 public:
  using Call = ToolOutcome (*)(const Context& context, const ToolCall& call);
  struct Route {
    ToolDefinition definition;
    Call call;
  };

  void add(ToolDefinition definition, Call call) {
    std::string name(definition.name);
    routes_.insert_or_assign(std::move(name), Route{std::move(definition), call});
  }
  void disable(std::string name) { disabled_.insert(std::move(name)); }

  // The route of an enabled tool of that name, else null.
  const Route* find(std::string_view name) const {
    if (disabled_.find(name) != disabled_.end()) return nullptr;
    auto it = routes_.find(name);
    return it == routes_.end() ? nullptr : &it->second;
  }
  // The enabled definitions, in ascending byte order of their names.
  std::vector<const ToolDefinition*> definitions() const {
    std::vector<const ToolDefinition*> out;
    out.reserve(routes_.size());
    for (const auto& [name, route] : routes_) {
      if (disabled_.find(name) == disabled_.end()) out.push_back(&route.definition);
    }
    return out;
  }
  std::size_t size() const { return routes_.size(); }

 private:
  std::map<std::string, Route, std::less<>> routes_;
  std::set<std::string, std::less<>> disabled_;
};

// The definitions as one JSON array text (the "tools" member of a tools/list answer).
std::string tools_list_json(const std::vector<const ToolDefinition*>& definitions,
                            JsonLayout layout = JsonLayout::compact);

}  // namespace corvane::platform::mcp
