#pragma once
// JSON helpers shared by every record writer: shortest float32 text, non-finite
// numbers as null, two-space pretty output, and parsing as an error value.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace corvane::platform {

// Shortest decimal text that reads back as the same float ("0.1" for 0.1f, "1e-07"
// style exponents as std::to_chars writes them); "null" when `v` is not finite.
std::string f32_text(float v);

// `v` as a JSON number that prints as its shortest float32 text (0.1f prints "0.1",
// not "0.10000000149011612"); null when not finite.
nlohmann::json f32_json(float v);

// `v` as a JSON number; null when not finite.
nlohmann::json f64_json(double v);

// Two-space indented text, no trailing newline; non-ASCII kept as UTF-8.
std::string to_pretty(const nlohmann::json& value);
std::string to_pretty(const nlohmann::ordered_json& value);

// Compact text (no spaces), no trailing newline.
std::string to_compact(const nlohmann::json& value);
std::string to_compact(const nlohmann::ordered_json& value);

struct JsonError {
  enum class Kind : std::uint8_t { syntax, too_large };
  Kind kind;
  std::string detail;  // the parser's own message, or the size limit
  std::string display() const;
};

// The deepest nesting of arrays and objects in a JSON text (strings skipped), counted
// no further than one past `limit`: a cheap test before a recursive parse or walk.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// Parses `text`; refuses input longer than `max_bytes` before reading it.
tl::expected<nlohmann::json, JsonError> parse_json(std::string_view text,
                                                   std::size_t max_bytes = 64u << 20);
tl::expected<nlohmann::ordered_json, JsonError> parse_ordered_json(std::string_view text,
                                                                   std::size_t max_bytes = 64u << 20);

}  // namespace corvane::platform
