// Audit profile names and the kinds each profile enables.
#include <gtest/gtest.h>

#include <bitset>

#include "crawl_logic/audit_profile.hpp"
#include "crawl_logic_helpers.hpp"

namespace corvane::crawl_logic {
namespace {

// The parser is expected to keep the lower-cased letters and digits of the text and to drop the
// rest, so "q.u.i.c.k" becomes "quick" and "  full\t" becomes "full". What is left must equal a
// known name as a whole: "fullest" and "full2" give nullopt although they begin with "full".
TEST(AuditProfile, NamesAfterNormalisation) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<AuditProfile> profile;
  };
  const Case kCases[] = {
      {"full", "full", AuditProfile::full},
      {"full_upper", "FULL", AuditProfile::full},
      {"full_spaced", "  full\t", AuditProfile::full},
      {"critical_only_space", "Critical Only", AuditProfile::critical},
      {"critical_only_underscore", "critical_only", AuditProfile::critical},
      {"critical_only_hyphen", "Critical-Only", AuditProfile::critical},
      {"core", "core", AuditProfile::core},
      {"core_optimization", "Core Optimization", AuditProfile::core},
      {"standard_audit", "standard audit", AuditProfile::standard},
      {"quick_scan_forms", "QUICK_SCAN", AuditProfile::quick},
      {"quickscan", "QuickScan", AuditProfile::quick},
      {"quick_dots", "q.u.i.c.k", AuditProfile::quick},
      {"custom", "Custom", AuditProfile::custom},
      // Full Unicode case mapping: the Kelvin sign lower-cases to "k", the dotted capital
      // I to "i" and a combining dot (not alphanumeric, so dropped); NBSP and the em dash
      // are punctuation and go.
      {"ours_kelvin_sign", "QUIC\u212A", AuditProfile::quick},
      {"ours_dotted_capital_i", "CR\u0130T\u0130CAL", AuditProfile::critical},
      {"ours_nbsp_em_dash", "quick\u00A0\u2014scan", AuditProfile::quick},
      {"fullest", "fullest", std::nullopt},
      {"empty", "", std::nullopt},
      {"only_punctuation", " - _ ", std::nullopt},
      {"fastest", "fastest", std::nullopt},
      {"non_ascii_letter_kept", "fu\u00E9ll", std::nullopt},
      {"number_suffix", "full2", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_audit_profile(c.text), c.profile);
  }
}

// One row per profile: the kinds 0 to 20 it enables, as a bit string (kind 0 rightmost).
TEST(AuditProfile, EnabledKindsPerProfile) {
  // The quick row shows how to read a string: it ends in 111011011, so kinds 0, 1, 3, 4, 6, 7 and
  // 8 are on, while 2, 5 and 9 to 20 are off.
  struct Case {
    const char* name;
    AuditProfile profile;
    const char* kinds;  // bits 20..0
  };
  const Case kCases[] = {
      {"full", AuditProfile::full, "111111111111111111111"},
      {"critical", AuditProfile::critical, "000000000000000000111"},
      {"core", AuditProfile::core, "000000000000001111111"},
      {"standard", AuditProfile::standard, "000000000001111111111"},
      {"quick", AuditProfile::quick, "000000000000111011011"},
      {"custom_empty", AuditProfile::custom, "000000000000000000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The selection is made from the profile's number, not from the enum, hence the cast.
    const auto selection = new_analyzer_selection(static_cast<std::uint8_t>(c.profile));
    // With both sets empty the answers below come from the profile alone. That is also why the
    // custom row is all zeros: it has no base kinds of its own.
    EXPECT_TRUE(selection.enabled.empty());
    EXPECT_TRUE(selection.disabled.empty());
    std::bitset<21> got;
    // Kind k goes to bit k, and to_string prints the highest bit first, so the text lines up with
    // the table. The bound 20 and the bitset size 21 have to change together with the strings.
    for (AnalyzerKind k = 0; k <= 20; ++k) got[k] = is_analyzer_enabled(selection, k);
    EXPECT_EQ(got.to_string(), c.kinds);
  }
}

TEST(AuditProfile, DisabledSetFirstThenEnabledSet) {
  // Number 0 is the full profile, so a kind that is off here can be off just because of the
  // disabled set.
  auto full = new_analyzer_selection(0);
  full.disabled.insert(kAiReadinessKind);
  EXPECT_FALSE(is_analyzer_enabled(full, kAiReadinessKind));
  EXPECT_TRUE(is_analyzer_enabled(full, kFieldVitalsKind));

  auto custom = new_analyzer_selection(static_cast<std::uint8_t>(AuditProfile::custom));
  // Kind 12 is in both sets and kind 3 in one, while kind 4 is in neither and stays off under the
  // custom profile.
  custom.enabled = {3, 12};
  custom.disabled = {12};
  EXPECT_TRUE(is_analyzer_enabled(custom, 3));
  EXPECT_FALSE(is_analyzer_enabled(custom, 12)) << "the disabled set wins over the enabled set";
  EXPECT_FALSE(is_analyzer_enabled(custom, 4));
}

// An unusable name is no error for the caller: the selection falls back to profile 0 and one
// warning tells of it. The empty text takes the same path as an unknown word.
TEST(AuditProfile, UnknownNameWarnsAndSelectsFull) {
  struct Case {
    const char* name;
    std::string_view text;
    std::uint8_t profile;
    bool warns;
  };
  const Case kCases[] = {
      {"known", "Quick Scan", 4, false},
      {"unknown_kept_as_typed", " Fastest ", 0, true},
      {"empty", "", 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before the call to see its warning, and a new one for each row
    // keeps the line count at 0 or 1.
    seo_analyzer::LogCapture logs(seo_analyzer::LogLevel::info);
    const auto selection = selection_for_profile(c.text);
    EXPECT_EQ(selection.profile, c.profile);
    const auto lines = testing::keyed_lines(logs);
    if (c.warns) {
      // This has to be an ASSERT, because the next checks read the first line and the first entry,
      // which do not exist when nothing was logged.
      ASSERT_EQ(lines.size(), 1u);
      // The warning quotes the text as it was given, so " Fastest " keeps its spaces and capital
      // although matching ignores them.
      EXPECT_EQ(lines[0], testing::text_of("log.invalid_audit_profile",
                                           {{"profile", std::string(c.text)}, {"default", "full"}}));
      EXPECT_EQ(logs.entries().front().level, seo_analyzer::LogLevel::warn);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

}  // namespace
}  // namespace corvane::crawl_logic
