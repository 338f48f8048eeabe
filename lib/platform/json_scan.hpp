#pragma once
// Reading JSON without building it: a forward scanner that checks a text as strict JSON
// (RFC 8259 grammar, UTF-8, escapes and surrogate pairs, numbers that fit a double, as
// the full parser checks them) and decodes only the strings a reader asks for. For stored
// records of many kilobytes of which a reader needs a few members.
// Tested in tests/platform/json_scan_test.cpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

inline constexpr std::size_t kUnlimitedScanDepth = static_cast<std::size_t>(-1);
// The full parser's nesting limit (kMaxJsonDepth in json.hpp), for readers that must
// refuse what it refuses.
inline constexpr std::size_t kScanMaxDepth = 512;

// A cursor over one JSON text. Every call skips white space first, fails (false) on what
// is not JSON and then leaves the cursor where it stopped; a reader gives up at the first
// false. A leading UTF-8 byte order mark is skipped, as the full parser skips it.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text);

  // The next character without taking it, '\0' at the end.
  char peek();
  // Takes `c` when it comes next.
  bool take(char c);
  // Takes the literal null when it comes next.
  bool take_null();
  // Only white space left.
  bool at_end();
  // A string: `raw` is its text between the quotes, undecoded; `escaped` tells whether
  // it holds a backslash (without one the raw text is the value).
  bool string(std::string_view& raw, bool& escaped);
  // Any value, nested ones included (without recursion). Fails on a value whose arrays
  // and objects nest deeper than `max_depth` levels (a scalar is level 0), so a reader
  // inside a record passes what is left of the full parser's limit.
  bool skip_value(std::size_t max_depth = kUnlimitedScanDepth);

  // The value of a string `string` accepted; `raw` borrowed from the text.
  static std::string decode(std::string_view raw, bool escaped);

  std::size_t pos() const { return i_; }
  std::string_view text() const { return s_; }

 private:
  void skip_ws();
  bool scan_string();
  std::size_t plain_member_end(std::size_t at) const;
  bool plain_members();
  bool scalar();
  bool number();
  bool digits();
  bool escape();
  bool utf8_sequence();
  int hex4();

  std::string_view s_;
  std::size_t i_ = 0;
  bool escaped_ = false;  // the last string scanned held a backslash
};

// For each name, the value of that member of the top-level object when it is a string
// (the last one when the name repeats), else none. None for every name when the text is
// not valid JSON, is longer than `max_bytes`, nests deeper than `max_depth` or is not an
// object.
std::vector<std::optional<std::string>> top_level_text_members(std::string_view text,
                                                               std::span<const std::string_view> names,
                                                               std::size_t max_bytes,
                                                               std::size_t max_depth = kScanMaxDepth);

// For each name, the text of that member's value in the top-level object (the last one
// when the name repeats), borrowed from `text`, else none. When the text is not valid
// JSON, is longer than `max_bytes`, nests deeper than `max_depth` or is not an object,
// the result is none: it then holds no entries at all. For readers that parse only the
// members they need.
std::optional<std::vector<std::optional<std::string_view>>> top_level_raw_members(
    std::string_view text, std::span<const std::string_view> names, std::size_t max_bytes, std::size_t max_depth);

// The number of elements of the array `text` holds, none when it is no valid JSON array.
std::optional<std::size_t> json_array_length(std::string_view text);

// A number token as the full parser reads it: an integer that fits 64 bits as that
// integer (unsigned unless it has a minus sign), anything else as a double, and a value
// below the smallest double as a zero of the token's sign ("-1e-400" is -0.0). None for
// a token that is no number or overflows a double. Every writer of stored numbers reads
// its tokens here, so one value has one text in every output.
struct JsonNumber {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::floating;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double value = 0.0;  // the number as a double, whatever its kind
};
std::optional<JsonNumber> read_json_number(std::string_view token);

}  // namespace corvane::platform
