#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/json_writer.hpp"

namespace corvane::platform {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RecordNumbers, Float64ShortestWithPointOrExponent) {
  struct Case { const char* name; double value; const char* text; };
  const Case cases[] = {
      {"whole_gets_point", 85.0, "85.0"},
      {"fraction", 12.5, "12.5"},
      {"tenth", 0.1, "0.1"},
      {"zero", 0.0, "0.0"},
      {"negative", -2.5, "-2.5"},
      {"lowest_positional", 0.00001, "0.00001"},
      {"below_positional", 0.000001, "1e-6"},
      {"small_exponent_unpadded", 1.5e-7, "1.5e-7"},
      {"highest_positional", 1e15, "1000000000000000.0"},
      {"large_exponent", 1e16, "1e+16"},
      {"large_with_digits", 1.25e20, "1.25e+20"},
      {"threshold_2500", 2500.0, "2500.0"},
      {"nan_is_null", kNan, "null"},
      {"infinity_is_null", -kInf, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_f64_text(c.value), c.text);
  }
}

TEST(RecordNumbers, Float32UsesItsOwnWidthAndRange) {
  struct Case { const char* name; float value; const char* text; };
  const Case cases[] = {
      {"radius", 5.0f, "5.0"},
      {"tenth_not_widened", 0.1f, "0.1"},
      {"third", 1.0f / 3.0f, "0.33333334"},
      {"lowest_positional", 0.000001f, "0.000001"},
      {"below_positional", 1.5e-7f, "1.5e-7"},
      {"highest_positional", 1e12f, "1000000000000.0"},
      {"large_exponent", 1e13f, "1e+13"},
      {"nan_is_null", std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_f32_text(c.value), c.text);
  }
}

TEST(RecordStrings, EscapesOnlyQuoteBackslashAndControls) {
  struct Case { const char* name; std::string text; const char* json; };
  const Case cases[] = {
      {"quote_newline_u0001", "a\"b\nc\x01", R"("a\"b\nc\u0001")"},
      {"short_escapes", "\b\t\f\r\\", R"("\b\t\f\r\\")"},
      {"other_control_lower_hex", "\x1f", R"("\u001f")"},
      {"solidus_and_del_kept", "a/b\x7f", "\"a/b\x7f\""},
      {"chinese_unescaped", "标题", "\"标题\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

// Bytes that are no UTF-8 (stored URLs of a damaged database) are written as U+FFFD, one
// per maximal subpart as a UTF-8 decoder replaces them, so the text is always JSON (was:
// copied raw).
TEST(RecordStrings, BytesThatAreNoUtf8BecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case { const char* name; std::string text; std::string json; };
  const Case cases[] = {
      {"two_three_four_byte_kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"lone_lead_at_end", "a\xC3", "\"a" + r + "\""},
      {"stray_continuation", "\x80" "b", "\"" + r + "b\""},
      {"overlong_slash", "\xC0\xAF", "\"" + r + r + "\""},
      {"surrogate", "\xED\xA0\x80", "\"" + r + r + r + "\""},
      {"past_u10ffff", "\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},
      {"truncated_three_byte", "\xE2\x82x", "\"" + r + "x\""},
      {"truncated_four_byte_at_end", "\xF0\x9F\x98", "\"" + r + "\""},
      {"lead_before_an_escape", "\xC3\"\n", "\"" + r + "\\\"\\n\""},
      {"ff_and_fe", "\xFF\xFE", "\"" + r + r + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
    EXPECT_FALSE(nlohmann::json::parse(out, nullptr, false).is_discarded());
  }
}

// Texts are scanned a block at a time: every byte that is not copied as it stands is
// found at every place in and around a block, with the runs before and after it kept.
TEST(RecordStrings, SpecialBytesAreFoundAnywhereInLongTexts) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case { const char* name; std::string bytes; std::string json; bool stops; };
  const Case cases[] = {
      {"quote", "\"", "\\\"", true},
      {"backslash", "\\", "\\\\", true},
      {"newline", "\n", "\\n", true},
      {"nul", std::string(1, '\0'), "\\u0000", true},
      {"unit_separator", "\x1f", "\\u001f", true},
      {"del_kept", "\x7f", "\x7f", true},
      {"space_kept", " ", " ", false},
      {"tilde_kept", "~", "~", false},
      {"two_byte_kept", "\xC3\xA9", "\xC3\xA9", true},
      {"four_byte_kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"not_utf8", "\xFF", r, true},
      {"cut_sequence", "\xE2\x82", r, true},
  };
  const std::string filler = std::string("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_./:") +
                             "The quick brown fox jumps over the lazy dog, 0123456789 times." +
                             " Pack my box with five dozen liquor jugs; (a) [b] {c} <d> |e| ~f~ @g# $h% ^i& *j+ =k? 'l'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Through two blocks of 64 bytes, the widest, and past them on both sides.
    for (std::size_t before = 0; before <= 136; ++before) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{33}, std::size_t{70}}) {
        SCOPED_TRACE(testing::Message() << before << " before, " << after << " after");
        const std::string head = filler.substr(0, before), tail = filler.substr(before, after);
        const std::string text = head + c.bytes + tail;
        ASSERT_EQ(head.size(), before);
        ASSERT_EQ(tail.size(), after);
        EXPECT_EQ(json_plain_end(text, 0), c.stops ? before : text.size());
        // The 16-byte form, which processors with wider blocks do not take otherwise.
        EXPECT_EQ(json_detail::plain_end_without_wide_blocks(text, 0), c.stops ? before : text.size());
        EXPECT_EQ(is_plain_json_text(text), !c.stops);
        if (before > 0) {
          EXPECT_EQ(json_plain_end(text, before - 1), c.stops ? before : text.size());
        }
        // From just past the byte (as the escaping loop goes on): what lies before the
        // start is not looked at, though it shares the last word.
        EXPECT_EQ(json_plain_end(text, before + c.bytes.size()), text.size());
        EXPECT_EQ(json_detail::plain_end_without_wide_blocks(text, before + c.bytes.size()), text.size());
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, "\"" + head + c.json + tail + "\"");
      }
    }
  }
  EXPECT_EQ(json_plain_end("", 0), 0u);
  EXPECT_EQ(json_plain_end("abc", 3), 3u);
}

// Short texts are tested and copied in blocks of their own: every byte that needs an
// escape (or is no ASCII) is found at every place in a text of every length around those
// blocks, as a value, an array element and a member name, and the text is what a byte at
// a time gives.
TEST(RecordStrings, ShortTextsAreWrittenAsTheBytesSay) {
  const auto escaped = [](std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += ch;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += ch;
      }
    }
    return out + "\"";
  };
  struct Case { const char* name; std::string bytes; };
  const Case cases[] = {
      {"none", ""},          {"quote", "\""},       {"backslash", "\\"}, {"newline", "\n"},
      {"nul", std::string(1, '\0')}, {"unit_separator", "\x1f"}, {"del", "\x7f"},
      {"two_byte", "\xC3\xA9"}, {"three_byte", "\xE2\x82\xAC"},
  };
  const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_./: ~";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t length = 0; length <= 66; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        SCOPED_TRACE(testing::Message() << length << " bytes, the byte at " << at);
        const std::string text = filler.substr(0, at) + c.bytes + filler.substr(at, length - at);
        const std::string json = escaped(text);
        std::string out = "[";
        append_json_string(out, text);
        EXPECT_EQ(out, "[" + json);
        JsonWriter values;
        values.begin_array().string(text).string(text).end_array();
        EXPECT_EQ(values.text(), "[" + json + "," + json + "]");
        JsonWriter members;
        members.begin_object().key(text).string(text).key("n").u64(1).end_object();
        EXPECT_EQ(members.text(), "{" + json + ":" + json + ",\"n\":1}");
        if (c.bytes.empty()) break;
      }
    }
  }
}

TEST(RecordLayout, PrettyAndCompactDifferOnlyInWhitespace) {
  auto build = [](JsonWriter& w) {
    w.begin_object();
    w.key("a").begin_array().u64(1).begin_object().key("b").null().end_object().end_array();
    w.key("empty_object").begin_object().end_object();
    w.key("empty_array").begin_array().end_array();
    w.key("f").f64(2.0);
    w.end_object();
  };
  JsonWriter pretty(JsonLayout::pretty);
  build(pretty);
  EXPECT_EQ(pretty.text(),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty_object\": {},\n"
            "  \"empty_array\": [],\n"
            "  \"f\": 2.0\n"
            "}");
  JsonWriter compact(JsonLayout::compact);
  build(compact);
  EXPECT_EQ(compact.text(), R"({"a":[1,{"b":null}],"empty_object":{},"empty_array":[],"f":2.0})");
}

TEST(RecordLayout, GenericValuesKeepTheirMemberOrderAndNumberForms) {
  const auto sorted = nlohmann::json::parse(R"({"b":1,"a":[85.0,-3,0.00001,"x"],"c":{"z":true,"y":null}})");
  EXPECT_EQ(write_json(sorted), R"({"a":[85.0,-3,0.00001,"x"],"b":1,"c":{"y":null,"z":true}})");
  nlohmann::ordered_json ordered;
  ordered["b"] = 1;
  ordered["a"] = 2;
  JsonWriter w;
  w.value(ordered);
  EXPECT_EQ(w.text(), R"({"b":1,"a":2})");
}

// Written in sorted mode, a text is what the re-sort gives of the same writes made in
// declaration order, and its declared size is that text's length.
TEST(RecordLayout, SortedMembersAreTheResortedText) {
  using Writes = std::function<void(JsonWriter&)>;
  struct Case { const char* name; Writes writes; };
  nlohmann::json generic = nlohmann::json::parse(R"({"z":[1,2.5,{"b":null,"a":true}],"a":{"y":"é","x":-0.0}})");
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(R"({"z":1,"m":{"q":2,"c":0.1},"a":[]})");
  const std::vector<Case> cases = {
      {"already_in_order", [](JsonWriter& w) { w.begin_object().key("a").u64(1).key("b").string("x").end_object(); }},
      {"reversed_nested",
       [](JsonWriter& w) {
         w.begin_object().key("z").begin_object().key("y").u64(1).key("b").begin_array();
         w.begin_object().key("q").null().key("p").boolean(false).end_object().end_array().end_object();
         w.key("a").begin_object().end_object().key("m").string("text").end_object();
       }},
      {"repeated_names_keep_the_last",
       [](JsonWriter& w) {
         w.begin_object().key("b").u64(1).key("a").u64(2).key("b").begin_object().key("d").u64(3).key("c").u64(4);
         w.end_object().key("a").string("last").end_object();
       }},
      {"names_with_escapes_and_other_bytes",
       [](JsonWriter& w) {
         w.begin_object().key("q\"uote").u64(1).key("line\nfeed").u64(2).key("\xC3\xA9").u64(3).key("\xFF").u64(4);
         w.key("back\\slash").u64(5).key("").u64(6).key("a").u64(7).end_object();
       }},
      {"floats_in_the_resorted_form",
       [](JsonWriter& w) {
         w.begin_object().key("f").f64(85.0).key("e").f64(0.00001).key("d").f64(1e-7).key("c").f64(1e16);
         w.key("b").f64(-0.0).key("a").f64(std::numeric_limits<double>::quiet_NaN()).key("g").f32(0.1f);
         w.key("h").f32(3.4e38f).key("i").f32(1e-7f).key("j").f64(0.1).end_object();
       }},
      {"integers_at_their_ends",
       [](JsonWriter& w) {
         w.begin_object().key("u").u64(std::numeric_limits<std::uint64_t>::max());
         w.key("i").i64(std::numeric_limits<std::int64_t>::min()).key("n").i64(-7).end_object();
       }},
      {"generic_values", [&](JsonWriter& w) { w.begin_object().key("o").value(ordered).key("g").value(generic).end_object(); }},
      {"one_member_holding_a_sorted_object",
       [](JsonWriter& w) { w.begin_object().key("a").begin_object().key("c").u64(1).key("b").u64(2).end_object().end_object(); }},
      // Nested objects given in order are left as written; one that only looks so (a
      // repeated name, a name written with an escape, one name the start of the next) is
      // sorted as any other.
      {"nested_objects_in_order_or_nearly",
       [](JsonWriter& w) {
         w.begin_object().key("a").begin_array();
         w.begin_object().key("is").u64(1).key("is_file").u64(2).key("url").string("u").end_object();
         w.begin_object().key("is_file").u64(1).key("is").u64(2).end_object();
         w.begin_object().key("k").u64(1).key("k").u64(2).key("z").u64(3).end_object();
         w.begin_object().key("a").u64(1).key("b\"").u64(2).key("c").u64(3).end_object();
         w.begin_object().key("b\"").u64(1).key("a").u64(2).end_object();
         // In order as written ("a#" < "a\\\""), not as read back ("a\"" < "a#").
         w.begin_object().key("a#").u64(1).key("a\"").u64(2).end_object();
         w.begin_object().key("only").begin_object().key("x").u64(1).key("y").u64(2).end_object().end_object();
         w.begin_object().end_object();
         w.end_array().end_object();
       }},
      {"array_at_the_top", [](JsonWriter& w) { w.begin_array().begin_object().key("b").u64(1).key("a").u64(2).end_object().end_array(); }},
      // Objects of many members are sorted another way than small ones; the order of equal
      // names and the member kept of them must not depend on it.
      {"many_members_with_repeats",
       [](JsonWriter& w) {
         w.begin_array();
         for (const int members : {63, 64, 65, 200}) {
           w.begin_object();
           for (int k = members; k-- > 0;) {
             w.key("m" + std::to_string((k * 37) % (members / 2 + 1))).u64(static_cast<std::uint64_t>(k));
           }
           w.end_object();
         }
         w.end_array();
       }},
      {"names_short_long_and_on_the_border",
       [](JsonWriter& w) {
         w.begin_object();
         for (const std::size_t length : {0u, 1u, 7u, 8u, 9u, 59u, 60u, 61u, 200u}) {
           w.key(std::string(length, 'n') + "z").u64(length);
           w.key(std::string(length, 'n')).u64(length + 1);
           w.key(std::string(length, 'n') + "\"").u64(length + 2);
         }
         w.end_object();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonWriter plain;
    c.writes(plain);
    const auto expected = to_sorted_compact(plain.text());
    ASSERT_TRUE(expected.has_value());
    JsonWriter sorted;
    sorted.set_sorted_members();
    c.writes(sorted);
    EXPECT_EQ(sorted.text(), *expected);
    EXPECT_EQ(sorted.declared_size(), plain.text().size());
    // The outer object's members lie where the writer says, each once, in order.
    if (sorted.text().starts_with('{')) {
      std::string joined = "{";
      for (const auto& m : sorted.outer_members()) {
        if (joined.size() > 1) joined += ',';
        ASSERT_LE(m.to, sorted.text().size());
        EXPECT_EQ(sorted.text()[m.from], '"');
        joined.append(sorted.text(), m.from, m.to - m.from);
      }
      EXPECT_EQ(joined + "}", sorted.text());
    }
    EXPECT_FALSE(sorted.too_deep());
    // The byte limit stops both modes alike.
    for (const std::size_t limit : {plain.text().size() - 1, plain.text().size()}) {
      JsonWriter a, b;
      a.set_byte_limit(limit);
      b.set_byte_limit(limit);
      b.set_sorted_members();
      c.writes(a);
      c.writes(b);
      EXPECT_EQ(a.over_limit(), b.over_limit()) << limit;
    }
  }
  // Nested past what the re-sort reads: told, as the re-sort refuses it.
  for (const std::size_t levels : {kMaxJsonDepth, kMaxJsonDepth + 1}) {
    JsonWriter plain, sorted;
    sorted.set_sorted_members();
    for (JsonWriter* w : {&plain, &sorted}) {
      for (std::size_t k = 0; k < levels; ++k) w->begin_array();
      for (std::size_t k = 0; k < levels; ++k) w->end_array();
    }
    EXPECT_EQ(sorted.too_deep(), !to_sorted_compact(plain.text()).has_value()) << levels;
  }
}

}  // namespace
}  // namespace corvane::platform
