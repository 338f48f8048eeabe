/*
 * Checks the JSON helpers and the RFC 3339 time functions by running small tables of inputs
 * through them and comparing the exact output text or error kind. The JSON tests feed the same
 * text to several readers, so that the parsed value, the sorted streamed form and the lenient form
 * must accept and refuse alike. Errors come back as values holding a kind, a detail and a display
 * text, and the tests look at these instead of catching exceptions. Results are asserted to hold a
 * value or an error before that side is read. The time tests format an instant, parse the text
 * back and expect the same instant.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"

namespace corvane::platform {
namespace {

TEST(JsonHelpers, Float32TextIsShortest) {
  struct Case { const char* name; float value; const char* text; const char* in_json; };
  // The text and in_json columns differ for whole numbers: 3.0f is "3" as text, but the JSON value
  // stays a floating-point number and dumps as "3.0". Widening 1.0f / 3.0f straight to double
  // would dump 0.3333333432674408, so the expected 0.33333334 also pins that the JSON value is the
  // double nearest to the short text.
  const Case cases[] = {
      {"tenth", 0.1f, "0.1", "0.1"},
      {"third", 1.0f / 3.0f, "0.33333334", "0.33333334"},
      {"whole", 3.0f, "3", "3.0"},
      {"negative", -2.5f, "-2.5", "-2.5"},
      {"nan", std::numeric_limits<float>::quiet_NaN(), "null", "null"},
      {"infinity", std::numeric_limits<float>::infinity(), "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f32_text(c.value), c.text);
    EXPECT_EQ(f32_json(c.value).dump(), c.in_json);
  }
  // The value itself must be null. Dumping alone would not show this, because nlohmann also writes
  // a NaN number as null.
  EXPECT_TRUE(f64_json(std::nan("")).is_null());
}

TEST(JsonHelpers, PrettyUsesTwoSpacesAndKeepsUtf8) {
  // The ordered type keeps insertion order, so "b" must come out before "a"; the sorting json type
  // would swap them.
  nlohmann::ordered_json j;
  j["b"] = 1;
  j["a"] = {"é", nullptr};
  EXPECT_EQ(to_pretty(j), "{\n  \"b\": 1,\n  \"a\": [\n    \"é\",\n    null\n  ]\n}");
  EXPECT_EQ(to_compact(j), "{\"b\":1,\"a\":[\"é\",null]}");
}

TEST(JsonHelpers, ParseErrorsAreValues) {
  EXPECT_TRUE(parse_json("{\"a\": [1, 2]}").has_value());
  auto bad = parse_json("{\"a\": ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, JsonError::Kind::syntax);
  // The text is valid JSON but seven bytes long against a cap of 3, so only its size can be the
  // reason for refusal.
  auto big = parse_json("[1,2,3]", 3);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, JsonError::Kind::too_large);
}

// Text passes when the lossy conversion finds nothing to replace and returns it unchanged.
bool is_utf8(const std::string& s) { return utf8_lossy(s) == s; }

// was: the parser's message quoted a lone lead byte of the character after the error,
// and the record holding it no longer read back.
TEST(JsonHelpers, SyntaxErrorTextIsUtf8AtEveryCharacterWidth) {
  // One character each of one, two, three and four UTF-8 bytes, since a message cut after a lead
  // byte goes wrong only for the wider ones.
  for (const std::string character : {"x", "\xC3\xA9", "\xE2\x80\x9C", "\xF0\x9F\x98\x80"}) {
    SCOPED_TRACE(character);
    // The character stands where a value must start, both alone and inside an object, and then
    // after a backslash, where it forms an unknown escape.
    for (const std::string& text : {character, "{\"a\": " + character + "}", "[\"\\" + character + "\"]"}) {
      auto bad = parse_json(text);
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error().kind, JsonError::Kind::syntax);
      EXPECT_TRUE(is_utf8(bad.error().detail)) << bad.error().detail;
      EXPECT_TRUE(is_utf8(bad.error().display()));
    }
  }
}

// Deep values are refused before parsing, by both readers, without recursion.
TEST(JsonHelpers, NestingDepthLimit) {
  struct Case {
    std::string_view name;
    std::size_t depth;
    bool accepted;
  };
  constexpr Case kCases[] = {{"at_limit", kMaxJsonDepth, true},
                             {"one_past", kMaxJsonDepth + 1, false},
                             {"thousand", 1000, false},
                             {"hundred_thousand", 100000, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const bool objects : {false, true}) {
      std::string text;
      // Depth 2 with objects gives {"a":{"a":1}}: one opener per level, a single scalar, then as
      // many closers.
      for (std::size_t i = 0; i < c.depth; ++i) text += objects ? "{\"a\":" : "[";
      text += "1";
      text.append(c.depth, objects ? '}' : ']');
      // The bound passed is five above the expected depth, so a matching result is a real count
      // and not the bound itself.
      EXPECT_EQ(json_nesting_depth(text, c.depth + 5), c.depth);
      const auto parsed = parse_json(text);
      const auto sorted = to_sorted_compact(text);
      EXPECT_EQ(parsed.has_value(), c.accepted);
      EXPECT_EQ(sorted.has_value(), c.accepted);
      if (!c.accepted) {
        EXPECT_EQ(parsed.error().kind, JsonError::Kind::too_deep);
        // The message spells out 512, so this text has to change together with kMaxJsonDepth.
        EXPECT_EQ(sorted.error().display(), "arrays and objects nested deeper than 512 levels");
      }
    }
  }
  // Too deep wins over a syntax fault that comes earlier in the text.
  EXPECT_EQ(to_sorted_compact("[1,}" + std::string(kMaxJsonDepth + 1, '[')).error().kind, JsonError::Kind::too_deep);
  // Brackets inside strings do not count.
  EXPECT_EQ(json_nesting_depth(R"(["[[[\"{{", {"a": "]]"}])", 100), 2u);
  // Five bytes fit the size cap of 64, which leaves the depth limit of 1 against two levels as the
  // reason.
  EXPECT_EQ(parse_json("[[1]]", 64, 1).error().kind, JsonError::Kind::too_deep);
}

// Only white space may follow the value. nlohmann's reader takes a NUL byte for the end
// of its input. was: parse_json("3\0garbage") answered 3.
TEST(JsonHelpers, NothingButWhiteSpaceAfterTheValue) {
  using namespace std::string_literals;
  // The text is a std::string built from s literals because a plain literal ends at its first NUL:
  // "3\0garbage" would shrink to "3" and be accepted.
  struct Case {
    std::string_view name;
    std::string text;
    bool accepted;
  };
  const Case kCases[] = {
      {"nul_then_garbage", "3\0garbage"s, false},
      {"nul_alone_after", "3\0"s, false},
      {"object_then_nul_junk", "{\"a\": 1}\0junk"s, false},
      {"nul_before_value", "\0{}"s, false},
      {"nul_inside_string", "[\"a\0b\"]"s, false},
      {"space_then_junk", "3 junk", false},
      {"second_value", "[1] [2]", false},
      {"trailing_white_space", "{\"a\": [1]} \t\r\n", true},
      {"escaped_nul_is_text", R"(["a\u0000b"])", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(parsed.error().kind, JsonError::Kind::syntax);
    }
    EXPECT_EQ(parse_ordered_json(c.text).has_value(), c.accepted);
    EXPECT_EQ(to_sorted_compact(c.text).has_value(), c.accepted);
    // The lenient form reports failure through a discarded value, not an error, so it is tested by
    // that state.
    EXPECT_EQ(!json_or_discarded(c.text).is_discarded(), c.accepted);
  }
  // Offsets count from zero: the digit is byte 0 and the NUL byte 1.
  EXPECT_EQ(parse_json("3\0garbage"s).error().display(), "invalid JSON: a NUL byte at offset 1");
  // The depth limit holds for the lenient form as well.
  EXPECT_TRUE(json_or_discarded(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')).is_discarded());
}

// The streamed form is the text a parsed value dumps to.
TEST(JsonHelpers, SortedCompactMatchesParsedValue) {
  struct Case {
    std::string_view name, text, expected;
  };
  // In escaped_names, comparing raw text would put a\"b after a#, since a backslash sorts above #;
  // by value the quote (0x22) comes before # (0x23). In integer_edges, the two values one step
  // outside the signed and unsigned 64-bit ranges turn into doubles, while -0 is an integer and
  // loses its sign, unlike -0.0 in float_forms.
  constexpr Case kCases[] = {
      {"members_sorted", R"({"b": 1, "a": {"d": [true, null], "c": "x"}})", R"({"a":{"c":"x","d":[true,null]},"b":1})"},
      {"numbers", R"([85.0, 0.1, -3, 18446744073709551615, 1e300, 2.5e-7])",
       "[85.0,0.1,-3,18446744073709551615,1e+300,2.5e-07]"},
      {"repeated_name_keeps_last", R"({"a": 1, "b": 2, "a": 3})", R"({"a":3,"b":2})"},
      {"escapes", R"(["q\"b\\n\n\u0001\u00e9/"])", R"(["q\"b\\n\n\u0001é/"])"},
      {"named_and_control_escapes", R"(["\b\f\r\t\u001f\u007f"])", "[\"\\b\\f\\r\\t\\u001f\x7f\"]"},
      {"empty", R"({"a": {}, "b": []})", R"({"a":{},"b":[]})"},
      {"scalar", "  \"top\" ", R"("top")"},
      // Names are ordered by their values, escaped or not.
      {"escaped_names", R"({"a#": 1, "a\"b": 2, "\u0062": 3, "a": 4})", R"({"a":4,"a\"b":2,"a#":1,"b":3})"},
      {"integer_edges", R"([-0, 0, -9223372036854775808, -9223372036854775809, 18446744073709551616, 123456789012345678])",
       "[0,0,-9223372036854775808,-9.223372036854776e+18,1.8446744073709552e+19,123456789012345678]"},
      {"float_forms", R"([1E2, 1.50, -0.0, 5e-6, 1e16, 0.000001])", "[100.0,1.5,-0.0,5e-06,1e+16,1e-06]"},
      {"nested_repeats", R"([{"z": {"b": 1, "a": 2, "b": 3}}, {"y": [{"d": 0, "c": 1}]}])",
       R"([{"z":{"a":2,"b":3}},{"y":[{"c":1,"d":0}]}])"},
      // Below the smallest double: the sign of the zero stays (was "0.0" for -8E-414).
      {"underflow", R"([-8E-414, 8E-414, -1e-400, 4.9e-324])", "[-0.0,0.0,-0.0,5e-324]"},
      {"byte_order_mark", "\xEF\xBB\xBF{\"b\": 0, \"a\": 1}", R"({"a":1,"b":0})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto sorted = to_sorted_compact(c.text);
    // The streamed error() is evaluated only when the assertion fails, so it is not read from a
    // result that holds a value.
    ASSERT_TRUE(sorted.has_value()) << sorted.error().display();
    EXPECT_EQ(*sorted, c.expected);
    // Comparing with the parsed dump as well catches a table entry that matches the streamed form
    // but not the parser.
    EXPECT_EQ(*sorted, to_compact(*parse_json(c.text)));
  }
  // Ill-formed UTF-8 is a syntax error, as for the parser, with a UTF-8 message; so is
  // what is not JSON at all, with the parser's own reason.
  for (const char* text : {"[\"a\xC3\"]", "{\"a\": \xC3\xA9}", "{\"a\": 1,}", "[1] [2]", "{\"a\" 1}", "[01]"}) {
    SCOPED_TRACE(text);
    const auto bad = to_sorted_compact(text);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, JsonError::Kind::syntax);
    EXPECT_TRUE(is_utf8(bad.error().detail));
  }
}

TEST(Rfc3339, FormatsUtcWithFractionOnlyWhenNeeded) {
  using namespace std::chrono;
  const SystemTime base{seconds(1765843200)};  // 2025-12-16T00:00:00Z
  struct Case { const char* name; SystemTime t; const char* text; };
  // Fractions come in groups of three digits: 250 ms prints as .250, not .25, one microsecond
  // takes six digits and five nanoseconds take nine.
  const Case cases[] = {
      {"whole_second", base, "2025-12-16T00:00:00+00:00"},
      {"millis", base + milliseconds(250), "2025-12-16T00:00:00.250+00:00"},
      {"micros", base + microseconds(1), "2025-12-16T00:00:00.000001+00:00"},
      {"nanos", base + nanoseconds(5), "2025-12-16T00:00:00.000000005+00:00"},
      {"epoch", SystemTime{}, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_rfc3339(c.t), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.t);
  }
}

TEST(Rfc3339, ParsesOffsetsAndRefusesGarbage) {
  // Two o'clock at +02:00 is midnight UTC. The offset is applied and not kept, so formatting gives
  // +00:00.
  auto t = parse_rfc3339("2025-12-16T02:00:00+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(format_rfc3339(*t), "2025-12-16T00:00:00+00:00");
  EXPECT_TRUE(parse_rfc3339("2025-12-16T00:00:00Z").has_value());
  // Refused in turn: empty text, a date alone, month 13, a missing offset, an offset without its
  // colon, a fraction point without digits, and a day February does not have.
  for (const char* bad : {"", "2025-12-16", "2025-13-01T00:00:00Z", "2025-12-16T00:00:00",
                          "2025-12-16T00:00:00+0200", "2025-12-16T00:00:00.Z", "2025-02-30T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    auto r = parse_rfc3339(bad);
    ASSERT_FALSE(r.has_value());
    // The message quotes the input unchanged, so the empty text shows as ''.
    EXPECT_EQ(r.error().display(), std::string("invalid RFC 3339 timestamp '") + bad + "'");
  }
}

}  // namespace
}  // namespace corvane::platform
