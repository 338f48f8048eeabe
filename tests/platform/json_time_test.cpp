#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/time.hpp"

namespace corvane::platform {
namespace {

TEST(JsonHelpers, Float32TextIsShortest) {
  struct Case { const char* name; float value; const char* text; const char* in_json; };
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
  EXPECT_TRUE(f64_json(std::nan("")).is_null());
}

TEST(JsonHelpers, PrettyUsesTwoSpacesAndKeepsUtf8) {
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
  auto big = parse_json("[1,2,3]", 3);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, JsonError::Kind::too_large);
}

TEST(Rfc3339, FormatsUtcWithFractionOnlyWhenNeeded) {
  using namespace std::chrono;
  const SystemTime base{seconds(1765843200)};  // 2025-12-16T00:00:00Z
  struct Case { const char* name; SystemTime t; const char* text; };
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
  auto t = parse_rfc3339("2025-12-16T02:00:00+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(format_rfc3339(*t), "2025-12-16T00:00:00+00:00");
  EXPECT_TRUE(parse_rfc3339("2025-12-16T00:00:00Z").has_value());
  for (const char* bad : {"", "2025-12-16", "2025-13-01T00:00:00Z", "2025-12-16T00:00:00",
                          "2025-12-16T00:00:00+0200", "2025-12-16T00:00:00.Z", "2025-02-30T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    auto r = parse_rfc3339(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), std::string("invalid RFC 3339 timestamp '") + bad + "'");
  }
}

}  // namespace
}  // namespace corvane::platform
