/*
 * Turns tool definitions and tool results into JSON. Definitions are streamed through a
 * JsonWriter, so their members come out in the order of the calls here, which has to be kept by
 * hand. Results are built as a JSON value instead.
 */
#include "platform/mcp/tool.hpp"

namespace corvane::platform::mcp {

namespace {

void optional_hint(JsonWriter& out, std::string_view name, const std::optional<bool>& hint) {
  // An unset hint writes neither key nor value, which keeps it distinct from an explicit false.
  if (hint) out.key(name).boolean(*hint);
}

}  // namespace

void write_json(JsonWriter& out, const ToolDefinition& definition) {
  out.begin_object();
  out.key("annotations").begin_object();
  // Member names in byte order: the hints before "title".
  optional_hint(out, "destructiveHint", definition.annotations.destructive_hint);
  optional_hint(out, "idempotentHint", definition.annotations.idempotent_hint);
  optional_hint(out, "openWorldHint", definition.annotations.open_world_hint);
  optional_hint(out, "readOnlyHint", definition.annotations.read_only_hint);
  out.key("title").string(definition.annotations.title);
  out.end_object();
  out.key("description").string(definition.description);
  out.key("inputSchema");
  // The schema pointer may be null; the member is then still written, as null.
  if (definition.input_schema) {
    out.value(*definition.input_schema);
  } else {
    out.null();
  }
  out.key("name").string(definition.name);
  out.end_object();
}

nlohmann::json to_json(const ToolResult& result) {
  nlohmann::json content = nlohmann::json::array();
  for (const auto& item : result.content) content.push_back({{"text", item.text}, {"type", "text"}});
  nlohmann::json out{{"content", std::move(content)}};
  if (result.is_error) out["isError"] = *result.is_error;
  return out;
}

ToolResult text_result(std::string text) { return ToolResult{{TextContent{std::move(text)}}, false}; }

std::string tools_list_json(const std::vector<const ToolDefinition*>& definitions, JsonLayout layout) {
  JsonWriter out(layout, 2, 16 * 1024);
  out.begin_array();
  // The pointers must not be null, and the array keeps the order of the given vector.
  for (const auto* d : definitions) write_json(out, *d);
  out.end_array();
  return out.take();
}

}  // namespace corvane::platform::mcp
