// The scanner against the full parser: top_level_text_members must agree with it on the
// "title" and "description" texts (none when the text is not valid JSON) on every case.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_scan.hpp"

namespace {

using corvane::platform::top_level_text_members;

constexpr std::string_view kNames[] = {"title", "description"};

std::optional<std::string> reference(std::string_view text, const char* name) {
  try {
    const auto v = nlohmann::json::parse(text);
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(name);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

const std::vector<std::string>& agreement_cases() {
  static const std::vector<std::string> cases = {
      R"({"title":"T","description":"D"})",
      R"( { "a" : [1, -2.5e+3, {"title": "inner"}, [], {}], "title" : "T\u00e9\"\\\/\n", "z": null } )",
      R"({"title":"first","title":"second"})",
      R"({"title":3,"description":["x"]})",
      R"({"t\u0069tle":"escaped key"})",
      R"({"title":"\ud83d\ude00 pair"})",
      "{\"title\":\"caf\xc3\xa9\"}",
      R"({"description":true,"title":false})",
      R"({})",
      R"(["title","T"])",
      R"("title")",
      // Not JSON: each must give none for both names.
      R"({"title":"T",})",
      R"({"title":"T"} x)",
      R"({"title":"T","a":tru})",
      R"({"title":"T","a":01})",
      R"({"title":"T","a":1.})",
      R"({"title":"T","a":-})",
      R"({"title":"T","a":"\x"})",
      R"({"title":"T","a":"\ud800"})",
      R"({"title":"T","a":"\udc00\ud800"})",
      R"({"title":"T","a":[1,2})",
      R"({"title":"T","a":{"b"}})",
      R"({"title" "T"})",
      "{\"title\":\"T\",\"a\":\"\xff\"}",
      "{\"title\":\"T\",\"a\":\"\xc0\xaf\"}",
      "{\"title\":\"T\",\"a\":\"\xed\xa0\x80\"}",
      "{\"title\":\"T\",\"a\":\"tab\there\"}",
      R"({"title":"T")",
      "",
      // Numbers the full parser reads as a double: too large is refused, too small is zero.
      R"({"title":"T","a":1e400})",
      R"({"title":"T","a":-1E+400})",
      "{\"title\":\"T\",\"a\":1" + std::string(400, '0') + "}",
      R"({"title":"T","a":1e-400})",
      R"({"title":"T","a":0.00001e-99999999999999999999})",
      R"({"title":"T","a":1.7976931348623157e308})",
      // A byte order mark is skipped only whole and only before the text.
      "\xEF\xBB\xBF{\"title\":\"T\"}",
      "\xEF\xBB{\"title\":\"T\"}",
      " \xEF\xBB\xBF{\"title\":\"T\"}",
      // Maps of plain texts to integers (as the stored n-gram maps) take a short road.
      R"({"m":{"a b":1,"c":-2,"d":0,"e":10},"title":"T"})",
      R"({"m":{"a":1,"b":2.5,"c":"x","d":3,"e":null,"f":[1,2],"g":{"h":4,"i":5},"j":6,"k":1e5,"l":-2E-3},"title":"T"})",
      R"({"m":{"a":1, "b":2 ,"c":3,"d" :4,"e": 5},"title":"T"})",
      R"({"m":[{"a":1,"b":2},{"c":3,"d":4}],"title":"T"})",
      R"({"m":{"a":1,"bé":2,"c"":3},"title":"T"})",
      "{\"m\":{\"a\":1,\"caf\xc3\xa9\":2,\"b\":3},\"title\":\"T\"}",
      "{\"m\":{\"a\":1,\"b\":" + std::string(299, '9') + ",\"c\":3},\"title\":\"T\"}",
      "{\"m\":{\"a\":1,\"b\":-" + std::string(299, '9') + ",\"c\":3},\"title\":\"T\"}",
      "{\"m\":{\"a\":1,\"b\":1" + std::string(400, '0') + ",\"c\":3},\"title\":\"T\"}",
      R"({"m":{"a":1,"b":01},"title":"T"})",
      R"({"m":{"a":1,"b":00,"c":3},"title":"T"})",
      R"({"m":{"a":1,"b":1.},"title":"T"})",
      R"({"m":{"a":1,"b":-},"title":"T"})",
      R"({"m":{"a":1,"b":-a},"title":"T"})",
      R"({"m":{"a":1,"b":},"title":"T"})",
      R"({"m":{"a":1,"b":2,},"title":"T"})",
      R"({"m":{"a":1,"b":2,,"c":3},"title":"T"})",
      R"({"m":{"a":1,"b":2:3},"title":"T"})",
      R"({"m":{"a":1,"b":2 3},"title":"T"})",
      R"({"m":{"a":1,"b":1e400},"title":"T"})",
      R"({"m":{"a":1,"b":2}x,"title":"T"})",
      R"({"m":{"a":1,"b":2},"title":"T")",
      R"({"title":"T","m":{"a":1,"b":2)",
      R"({"title":"T","m":{"a":1,"b":-)",
      R"({"title":"T","m":{"a":1,"b)",
      R"({"title":"T","m":{"a":1,"b":2,"c":3])",
      R"({"m":{"a":1,"b\x":2},"title":"T"})",
      "{\"m\":{\"a\":1,\"b\x01\":2},\"title\":\"T\"}",
      "{\"m\":{\"a\":1,\"b\xff\":2},\"title\":\"T\"}",
      // Long plain runs next to every byte the string scan must stop at.
      R"({"title":"0123456789abcdef\"0123456789abcdef\\x","description":"0123456789abcdef\u00e9"})",
      "{\"title\":\"0123456789abcdef\xc3\xa9\",\"a\":\"0123456789abcdef\x01\"}",
  };
  return cases;
}

TEST(JsonScan, AgreesWithTheFullParser) {
  for (const auto& text : agreement_cases()) {
    SCOPED_TRACE(text);
    const auto got = top_level_text_members(text, kNames, 1 << 20);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], reference(text, "title"));
    EXPECT_EQ(got[1], reference(text, "description"));
  }
}

// The string scan takes plain bytes in blocks: every byte it must stop at, after plain
// runs of every length across those blocks, and at the very end of the text.
TEST(JsonScan, StopBytesAfterPlainRunsOfEveryLength) {
  const std::string stops[] = {"", "\\n", "\\u00e9", "\\ud83d\\ude00", "\xc3\xa9", "\xe2\x82\xac",
                               "\x01", "\x1f", " ", "\x7f", "\x80", "\xff", "\xc3", "\\", "\\q"};
  for (const auto& stop : stops) {
    for (std::size_t run = 0; run <= 40; ++run) {
      const std::string plain(run, 'a');
      for (const std::string& text : {"{\"title\":\"" + plain + stop + "b\"}", "{\"title\":\"" + plain + stop + "\"}",
                                      "{\"title\":\"" + plain + stop,
                                      "{\"a\":[\"" + plain + stop + "\"],\"title\":\"T\"}"}) {
        SCOPED_TRACE(text);
        const auto got = top_level_text_members(text, kNames, 1 << 20);
        EXPECT_EQ(got[0], reference(text, "title"));
      }
    }
  }
}

// Member texts read without the tree parse to what the full parse holds there; the
// same texts are refused.
TEST(JsonScan, RawMembersParseToTheFullParsersMembers) {
  constexpr std::string_view kMembers[] = {"title", "a", "description"};
  for (const auto& text : agreement_cases()) {
    SCOPED_TRACE(text);
    const auto got = corvane::platform::top_level_raw_members(text, kMembers, 1 << 20, 512);
    std::optional<nlohmann::json> whole;
    try {
      whole = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
    }
    if (!whole || !whole->is_object()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    for (std::size_t n = 0; n < std::size(kMembers); ++n) {
      const auto it = whole->find(std::string(kMembers[n]));
      ASSERT_EQ((*got)[n].has_value(), it != whole->end()) << kMembers[n];
      if ((*got)[n]) {
        EXPECT_EQ(nlohmann::json::parse(*(*got)[n]), *it) << kMembers[n];
      }
    }
  }
  const std::string nested = R"({"a":)" + std::string(600, '[') + std::string(600, ']') + "}";
  EXPECT_FALSE(corvane::platform::top_level_raw_members(nested, kMembers, 1 << 20, 512));
  EXPECT_TRUE(corvane::platform::top_level_raw_members(nested, kMembers, 1 << 20, 700));
  EXPECT_FALSE(corvane::platform::top_level_raw_members(R"({"a":1})", kMembers, 3, 512));

  const struct {
    const char* text;
    std::optional<std::size_t> length;
  } arrays[] = {{"[]", 0}, {" [ 1 , [2,3] , {\"a\":[]} ] ", 3}, {"[1,]", std::nullopt}, {"[1] 2", std::nullopt},
                {"{}", std::nullopt}, {"[\"\\x\"]", std::nullopt}};
  for (const auto& c : arrays) EXPECT_EQ(corvane::platform::json_array_length(c.text), c.length) << c.text;
}

TEST(JsonScan, SizeCapAndDeepNesting) {
  EXPECT_EQ(top_level_text_members(R"({"title":"T"})", kNames, 5)[0], std::nullopt);
  // Nesting far deeper than any stack would allow recursion for.
  const std::string deep = R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"title":"T"})";
  EXPECT_EQ(top_level_text_members(deep, kNames, 1 << 20, corvane::platform::kUnlimitedScanDepth)[0], "T");
  EXPECT_EQ(top_level_text_members(deep, kNames, 1 << 20)[0], std::nullopt);  // past the full parser's limit
}

// Each number token read as the full parser reads it: kind, value and the sign of a zero.
TEST(JsonScan, NumbersReadAsTheFullParserReadsThem) {
  const char* kTokens[] = {"0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616",
                           "-9223372036854775808", "-9223372036854775809", "1.5", "-0.0", "1E2", "5e-324",
                           "4.9e-324", "1e-400", "-1e-400", "-8E-414", "1.7976931348623157e308"};
  for (const char* token : kTokens) {
    SCOPED_TRACE(token);
    const auto parsed = nlohmann::json::parse(token);
    const auto n = corvane::platform::read_json_number(token);
    ASSERT_TRUE(n);
    using Kind = corvane::platform::JsonNumber::Kind;
    EXPECT_EQ(n->kind == Kind::unsigned_integer, parsed.is_number_unsigned());
    EXPECT_EQ(n->kind == Kind::signed_integer, parsed.is_number_integer() && !parsed.is_number_unsigned());
    if (n->kind == Kind::unsigned_integer) {
      EXPECT_EQ(n->unsigned_value, parsed.get<std::uint64_t>());
    } else if (n->kind == Kind::signed_integer) {
      EXPECT_EQ(n->signed_value, parsed.get<std::int64_t>());
    }
    EXPECT_EQ(n->value, parsed.get<double>());
    EXPECT_EQ(std::signbit(n->value), std::signbit(parsed.get<double>()));
  }
  // No number, or one the parser refuses.
  for (const char* token : {"", "-", "x", "1e400", "-1e400", "true", "\"1\"", "1x"}) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(corvane::platform::read_json_number(token));
  }
}

}  // namespace
