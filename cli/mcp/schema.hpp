#pragma once
// The input schemas that tools/list publishes: one JSON Schema (draft 2020-12) document
// per parameter record, generated from the record's field table (params.hpp) once per process,
// put through the root check (the root must be an object schema; a root "description"
// is dropped, the "title" kept) and shared read-only from then on; and the one
// empty-arguments document of list_crawls. Every object in them is written with its
// members in ascending byte order. Tested in tests/cli/mcp/schema_test.cpp.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "cli/mcp/params.hpp"

namespace corvane::cli::mcp {

inline constexpr std::string_view kSchemaDraft202012 = "https://json-schema.org/draft/2020-12/schema";

using InputSchema = std::shared_ptr<const nlohmann::json>;
// The prepared document, or the root check's error text.
using InputSchemaResult = tl::expected<InputSchema, std::string>;

// The generator's document of a record: "$schema", "properties", "required" (only when
// a member is required), "title" (the record's name) and "type" "object".
nlohmann::json generate_input_schema(const ParamsSpec& spec);

// The root check: "type" must be the text "object"; the copy without a root
// "description" member is the input schema. The error text names the problem.
InputSchemaResult prepare_input_schema(const nlohmann::json& generated);

// The shared document of a record: generated and checked on first use, then the same
// object on every call and every thread.
template <class T>
InputSchemaResult input_schema_of() {
  static const InputSchemaResult prepared = prepare_input_schema(generate_input_schema(params_spec<T>()));
  return prepared;
}

// {"properties": {}, "type": "object"}, built once per process.
InputSchema empty_input_schema();

}  // namespace corvane::cli::mcp
