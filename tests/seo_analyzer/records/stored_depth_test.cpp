// Every reader of stored records that scans instead of parsing refuses exactly the
// records the full parser refuses for nesting: a record 512 levels deep is read, one 513
// deep is not, wherever the deep member stands.
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/json_scan.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/output/generators/report_common.hpp"
#include "seo_analyzer/record_json.hpp"

namespace corvane::seo_analyzer {
namespace {

// An array `levels` deep (0: a number).
std::string nest(std::size_t levels) { return levels == 0 ? "1" : std::string(levels, '[') + std::string(levels, ']'); }

TEST(StoredRecordDepth, ScannersRefuseWhatTheStrictReaderRefuses) {
  constexpr std::string_view kNames[] = {"title", "x"};
  struct Case {
    const char* name;
    std::size_t depth;  // of the whole text
  };
  const Case cases[] = {{"at_limit", 512}, {"one_past", 513}, {"far_past", 5000}, {"shallow", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool strict_reads = c.depth <= platform::kMaxJsonDepth;

    // A page record: the deep member stands beside the title, before and after it.
    for (const std::string& object : {R"({"title":"DEEP","x":)" + nest(c.depth - 1) + "}",
                                     R"({"x":)" + nest(c.depth - 1) + R"(,"title":"DEEP"})"}) {
      SCOPED_TRACE(object.substr(0, 20));
      const auto parsed = platform::parse_json(object);
      ASSERT_EQ(parsed.has_value(), strict_reads);
      if (!strict_reads) { EXPECT_EQ(parsed.error().kind, platform::JsonError::Kind::too_deep); }
      EXPECT_EQ(platform::check_json_text(object).has_value(), strict_reads);
      const auto texts = platform::top_level_text_members(object, kNames, 1 << 20);
      EXPECT_EQ(texts[0], strict_reads ? std::optional<std::string>("DEEP") : std::nullopt);
      const auto raw = platform::top_level_raw_members(object, kNames, 1 << 20, platform::kMaxJsonDepth);
      EXPECT_EQ(raw.has_value(), strict_reads);
      if (raw) { EXPECT_EQ((*raw)[1], std::optional<std::string_view>(nest(c.depth - 1))); }
      EXPECT_EQ(output::stored_members(object, kNames).has_value(), strict_reads);
    }

    // A warning list whose warning holds a deep member of its own.
    const std::string list = R"([{"message":"DEEP","key":"meta.missing_title","severity":"critical","x":)" +
                             nest(c.depth - 2) + "}]";
    const auto strict = parse_record_json(list, 1, {"message", "key", "link", "severity"});
    ASSERT_EQ(strict.has_value(), strict_reads);
    if (!strict_reads) { EXPECT_EQ(strict.error().display(), "recursion limit exceeded (512 levels)"); }
    std::size_t seen = 0;
    EXPECT_EQ(visit_stored_warnings(list, [&](const WarningView&) { ++seen; }), strict_reads);
    EXPECT_EQ(seen, strict_reads ? 1u : 0u);
    const auto read = read_warning_outputs(list);
    EXPECT_EQ(read.has_value(), strict_reads);
    if (!strict_reads) { EXPECT_EQ(read.error().display(), "recursion limit exceeded (512 levels)"); }

    // An issue list counted without reading it.
    const std::string counted = "[" + nest(c.depth - 1) + ",2]";
    EXPECT_EQ(output::stored_array_length(counted),
              strict_reads ? std::optional<std::size_t>(2) : std::nullopt);
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer
