/*
 * Turns a record's field table into a JSON Schema document. generate_input_schema builds it field
 * by field, then prepare_input_schema checks the root and puts a trimmed copy into shared
 * read-only storage. A tool without parameters has one fixed document instead.
 */
#include "cli/mcp/schema.hpp"

#include <fmt/format.h>

namespace corvane::cli::mcp {

namespace {

using nlohmann::json;

// Optional kinds admit null and default to it. A flag may be left out, as its default is false,
// but does not admit null.
json property_schema(const FieldSpec& field) {
  json p = json::object();
  switch (field.kind) {
    case FieldKind::text: p["type"] = "string"; break;
    case FieldKind::optional_text:
      p["type"] = json::array({"string", "null"});
      p["default"] = nullptr;
      break;
    case FieldKind::optional_count:
      p["format"] = "uint";
      p["minimum"] = 0;
      p["type"] = json::array({"integer", "null"});
      p["default"] = nullptr;
      break;
    case FieldKind::flag:
      p["type"] = "boolean";
      p["default"] = false;
      break;
    case FieldKind::text_list:
      p["items"] = json{{"type", "string"}};
      p["type"] = "array";
      break;
  }
  p["description"] = field.description;
  return p;
}

bool is_required(FieldKind kind) { return kind == FieldKind::text || kind == FieldKind::text_list; }

}  // namespace

json generate_input_schema(const ParamsSpec& spec) {
  json doc{{"type", "object"}};
  for (const auto& field : spec.fields) {
    doc["properties"][std::string(field.name)] = property_schema(field);
    // The first push_back turns the null made by operator[] into an array, so without a required
    // field the member never appears. An optional_text session_id and a text url give ["url"].
    if (is_required(field.kind)) doc["required"].push_back(field.name);
  }
  doc["title"] = spec.type_name;
  doc["$schema"] = kSchemaDraft202012;
  return doc;
}

InputSchemaResult prepare_input_schema(const json& generated) {
  if (!generated.is_object()) return tl::make_unexpected(std::string("the schema is not a JSON object"));
  auto type = generated.find("type");
  if (type == generated.end()) return tl::make_unexpected(std::string("the schema has no \"type\" member"));
  // Must come before get_ref below, which throws when the value is not a string.
  if (!type->is_string()) return tl::make_unexpected(std::string("the schema's \"type\" is not a text"));
  if (type->get_ref<const std::string&>() != "object") {
    return tl::make_unexpected(
        fmt::format("the schema's \"type\" is \"{}\", not \"object\"", type->get_ref<const std::string&>()));
  }
  // The root "title" (the record's name) stays: tools/list shows it.
  json copy = generated;
  // Only the root is touched: descriptions inside "properties" stay. Erasing an absent key does
  // nothing.
  copy.erase("description");
  return std::make_shared<const json>(std::move(copy));
}

InputSchema empty_input_schema() {
  static const InputSchema empty =
      std::make_shared<const json>(json{{"type", "object"}, {"properties", json::object()}});
  return empty;
}

}  // namespace corvane::cli::mcp
