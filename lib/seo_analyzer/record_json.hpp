#pragma once
// Reading stored records back from JSON: one error type for every record reader, and
// a parse that sees member names given twice (a parsed value keeps only one of them).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace corvane::seo_analyzer {

struct RecordReadError {
  enum class Kind : std::uint8_t {
    syntax,           // not JSON; detail is the parser's message
    too_deep,         // nested deeper than the reader allows; detail is the limit
    invalid_type,     // detail: what was found, expected: what was needed
    missing_field,    // detail: the member name
    duplicate_field,  // detail: the member name
    unknown_variant,  // detail: the name read, expected: the accepted names
    invalid_length,   // detail: the element count, expected: what was needed
  };
  Kind kind;
  std::string detail;
  std::string expected;
  // "missing field `message`", "duplicate field `key`", "invalid length 3, expected
  // struct LinkInfo with 4 elements", "unknown variant `Critical`, expected one of ...".
  std::string display() const;
};

// Stored record texts larger than this are refused before parsing.
inline constexpr std::size_t kMaxRecordJsonBytes = std::size_t{64} << 20;

// Parses `text` as one JSON value; fails with duplicate_field when an object at
// nesting depth `record_depth` (0 = the top value) holds one of `fields` twice.
tl::expected<nlohmann::json, RecordReadError> parse_record_json(
    std::string_view text, int record_depth, std::initializer_list<std::string_view> fields);

// Short description of a value's JSON type for invalid_type errors, such as
// `string "x"`, `integer 5`, `boolean true`, `null`, `map`, `sequence`.
std::string describe_json(const nlohmann::json& v);

RecordReadError invalid_type(const nlohmann::json& found, std::string_view expected);

}  // namespace corvane::seo_analyzer
