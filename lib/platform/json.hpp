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
  enum class Kind : std::uint8_t { syntax, too_large, too_deep };
  Kind kind;
  // The parser's own message (always valid UTF-8: bytes it quotes from the input are
  // repaired), the size limit, or the nesting limit.
  std::string detail;
  std::string display() const;
};

// Deepest nesting of arrays and objects in `text`, strings skipped; stops counting
// once past `limit`. Linear, no recursion.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// Values nested deeper than this are refused: copying, comparing and writing a JSON
// value recurse once per level.
inline constexpr std::size_t kMaxJsonDepth = 512;

// What every reader of outside JSON checks before parsing: at most `max_bytes`, no NUL
// byte (JSON text never holds one, and nlohmann's reader takes one for the end of the
// input, so "3\0junk" would read as 3), nesting at most `max_depth`. Linear, no recursion.
tl::expected<void, JsonError> check_json_text(std::string_view text, std::size_t max_bytes = 64u << 20,
                                              std::size_t max_depth = kMaxJsonDepth);

// Parses `text` after check_json_text: only white space may follow the value.
tl::expected<nlohmann::json, JsonError> parse_json(std::string_view text,
                                                   std::size_t max_bytes = 64u << 20,
                                                   std::size_t max_depth = kMaxJsonDepth);
tl::expected<nlohmann::ordered_json, JsonError> parse_ordered_json(std::string_view text,
                                                                   std::size_t max_bytes = 64u << 20,
                                                                   std::size_t max_depth = kMaxJsonDepth);

// For readers that only ask "a JSON value or not": the value parse_json gives without a
// size limit of its own, else a discarded value (is_discarded()).
nlohmann::json json_or_discarded(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The compact text of the value `text` holds, with every object's members in ascending
// byte order of their names (a repeated name keeps its last value), numbers and
// strings written as nlohmann's dump writes them; the errors of parse_json.
// The same text as parse_json followed by to_compact, streamed: memory stays a small
// multiple of the text instead of the parsed value's tenfold.
tl::expected<std::string, JsonError> to_sorted_compact(std::string_view text,
                                                       std::size_t max_depth = kMaxJsonDepth);

// How to_sorted_compact writes a number token of a valid text: an integer of fewer than 19
// digits as it stands, any other integer that fits 64 bits as its digits, anything else as
// the double it reads as, the way dump() writes that.
std::string sorted_number_text(std::string_view token);

}  // namespace corvane::platform
