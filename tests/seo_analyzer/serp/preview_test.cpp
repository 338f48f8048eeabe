// The snippet preview: character widths to the last bit of a float, the four layouts'
// truncation limits, the six extracted texts and the eight findings.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unicode.hpp"
#include "seo_analyzer/serp_analyzer.hpp"

namespace {

using namespace corvane::seo_analyzer;

// Checks the preview from the bottom up: character widths first, then engine names and pixel
// limits, then whole pages run through analyze_serp_preview. A config built by engine() selects
// the layout, which fixes the title font size and both limits; descriptions use one font size
// throughout. Widths are compared bit for bit in most places, so the order of the float operations
// is part of what is tested. Page tests build small HTML strings and compare the extracted texts
// and the ordered list of findings.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Exact comparison through the bit pattern, so a last-bit difference shows.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The name is passed on unchanged, so any case folding or fallback seen in the results happens
// behind set_serp_engine or in the analysis, not here.
CrawlConfig engine(std::string name) {
  CrawlConfig c = new_crawl_config("http://127.0.0.1/");
  set_serp_engine(c, std::move(name));
  return c;
}

TEST(SerpWidths, PublishedFiguresToTheLastBit) {
  struct Case {
    std::string_view name;
    std::string text;
    float size;
    float expected;
  };
  // Widths are given in thousandths of the font size: "Home" is 722 + 556 + 833 + 556 = 2667
  // units, or 53.34 px at 20 px. Long runs carry float rounding: 31 W is exactly 585.28 on paper
  // but 585.2801F here, and 60 a is 533.76 on paper but 533.7598F. Replacing the running sum with
  // one multiplication could change these last digits.
  const Case cases[] = {
      {"31 W at 20 px", repeat("W", 31), 20.0F, 585.2801F},
      {"32 W at 20 px", repeat("W", 32), 20.0F, 604.1601F},
      {"60 a at 16 px", repeat("a", 60), 16.0F, 533.7598F},
      {"Home at 20 px", "Home", 20.0F, 53.34F},
      {"50 x at 13 px", repeat("x", 50), 13.0F, 325.0F},
      {"empty", "", 20.0F, 0.0F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bits(text_pixel_width(c.text, c.size)), bits(c.expected)) << text_pixel_width(c.text, c.size);
  }
  // Quoted to two decimals only.
  EXPECT_NEAR(text_pixel_width("Tom &amp; Jerry", 20.0F), 153.36, 1e-4);
}

TEST(SerpWidths, CodePointsOutsideTheTable) {
  struct Case {
    std::string_view name;
    std::string text;  // one code point
    std::uint16_t units;
  };
  // The cases pin the step between U+2000, still 556 units, and U+2001, already 1000. Control
  // characters and combining marks get the narrow width too, not zero. A bad byte becomes U+FFFD,
  // which lies above the step and is therefore wide.
  const Case cases[] = {
      {"tab", "\t", 556},
      {"line feed", "\n", 556},
      {"DEL U+007F", "\x7f", 556},
      {"e acute U+00E9", "\xC3\xA9", 556},
      {"combining acute U+0301", "\xCC\x81", 556},
      {"U+2000 en quad", "\xE2\x80\x80", 556},
      {"U+2001 em quad", "\xE2\x80\x81", 1000},
      {"en dash U+2013", "\xE2\x80\x93", 1000},
      {"CJK U+4E2D", "\xE4\xB8\xAD", 1000},
      {"astral emoji U+1F600", "\xF0\x9F\x98\x80", 1000},
      {"a lone bad byte reads as U+FFFD", "\xFF", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Multiplying before dividing matters for the last bit: 556 * 20 / 1000 gives the expected
    // 11.12, whereas scaling by a rounded 0.02 might not.
    EXPECT_EQ(bits(text_pixel_width(c.text, 20.0F)), bits(static_cast<float>(c.units) * 20.0F / 1000.0F));
  }
  // An e and a combining accent are two characters of 556 each.
  EXPECT_EQ(bits(text_pixel_width("e\xCC\x81", 20.0F)), bits(11.12F + 11.12F));
}

TEST(SerpWidths, TableMatchesTheFontMetrics) {
  // Every printable ASCII character, grouped by its width.
  struct Group {
    std::uint16_t units;
    std::string_view chars;
  };
  const Group groups[] = {
      {191, "'"},      {222, "ijl"},     {260, "|"},       {278, "!./:;I[]ft ,\\"},
      {333, "()-r`"},  {334, "{}"},      {355, "\""},      {389, "*"},
      {469, "^"},      {500, "Jcksvxyz"}, {556, "0123456789#$?L_abdeghnopqu"},
      {584, "+=~<>"},  {611, "FTZ"},     {667, "&ABEKPSVXY"}, {722, "CDHNRUw"},
      {778, "GOQ"},    {833, "Mm"},      {889, "%"},       {944, "W"},
      {1015, "@"},
  };
  std::size_t seen = 0;
  for (const auto& g : groups) {
    for (char ch : g.chars) {
      SCOPED_TRACE(std::string(1, ch));
      // A character listed under two different widths would fail here for one of them, so the
      // groups cannot contradict each other.
      EXPECT_EQ(char_width_units(static_cast<unsigned char>(ch)), g.units);
      ++seen;
    }
  }
  // Space through "~" is 95 characters, so the total shows that no group has lost one.
  EXPECT_EQ(seen, 95u);
}

// The name is lower-cased (full Unicode lower-casing, nothing trimmed) before it is
// compared; the title of 59 "c" measures 590 px at 20 px and 472 px at 16 px, which only
// google-desktop's 600 px shows whole. was: compared exactly, so "Bing-Mobile" and
// "GOOGLE-MOBILE" were measured as google-desktop.
TEST(SerpEngines, NamesAndLayouts) {
  struct Case {
    std::string_view name;
    SearchEngine engine;
    float title_px;
    bool truncated;
  };
  // Names that match no layout, including those with a stray space or just "google" or "bing",
  // give google-desktop. The width tells the font size apart and the truncation flag the limit:
  // 590 px passes 600 but not bing-desktop's 580, and 472 px exceeds both mobile limits, 400 and
  // 380.
  const Case cases[] = {
      {"google-desktop", SearchEngine::google_desktop, 590, false},
      {"google-mobile", SearchEngine::google_mobile, 472, true},
      {"bing-desktop", SearchEngine::bing_desktop, 590, true},
      {"bing-mobile", SearchEngine::bing_mobile, 472, true},
      {"Bing-Mobile", SearchEngine::bing_mobile, 472, true},
      {"GOOGLE-MOBILE", SearchEngine::google_mobile, 472, true},
      {"BING-DESKTOP", SearchEngine::bing_desktop, 590, true},
      {"Google-Desktop", SearchEngine::google_desktop, 590, false},
      {" bing-mobile", SearchEngine::google_desktop, 590, false},
      {"bing-mobile ", SearchEngine::google_desktop, 590, false},
      {"google", SearchEngine::google_desktop, 590, false},
      {"bing", SearchEngine::google_desktop, 590, false},
      {"", SearchEngine::google_desktop, 590, false},
      // "İ" lower-cases to "i" and a combining dot above: no engine name.
      {"B\u0130NG-MOBILE", SearchEngine::google_desktop, 590, false},
  };
  const std::string html = "<title>" + std::string(59, 'c') + "</title>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_search_engine(c.name), c.engine);
    const SerpAnalysisResult r = analyze_serp_preview(engine(std::string(c.name)), "u", html);
    EXPECT_EQ(r.title_pixel_width, c.title_px);
    EXPECT_EQ(r.title_truncated, c.truncated);
  }
}

// Each layout's limits one "c" under, at and over. "c" is 500 units, exact in binary at
// 20, 16 and 13 px, so a run of them lands on a limit exactly where the limit allows it.
TEST(SerpEngines, TruncationUnderAtAndOverEachLimit) {
  struct Case {
    std::string_view engine;
    bool title;     // else the description
    float limit;
    int c_at_or_under;  // the longest run of "c" that fits
    bool exact;     // that run measures the limit exactly
  };
  // A "c" is 10 px wide at 20 px, 8 px at 16 px and 6.5 px at 13 px. For bing-mobile titles 47 of
  // them make 376 and 48 make 384, so 380 is never hit exactly. For google-desktop descriptions
  // 141 make 916.5 and 142 make 923 against 920.
  const Case cases[] = {
      {"google-desktop", true, 600, 60, true},  {"google-mobile", true, 400, 50, true},
      {"bing-desktop", true, 580, 58, true},    {"bing-mobile", true, 380, 47, false},
      {"google-desktop", false, 920, 141, false}, {"google-mobile", false, 680, 104, false},
      {"bing-desktop", false, 900, 138, false}, {"bing-mobile", false, 650, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + (c.title ? " title" : " description"));
    const SearchEngine e = parse_search_engine(c.engine);
    EXPECT_EQ(c.title ? title_width_limit_px(e) : description_width_limit_px(e), c.limit);
    const float font = c.title ? title_font_size_px(e) : kDescriptionFontSizePx;
    const std::string fits(static_cast<std::size_t>(c.c_at_or_under), 'c');
    // Where a run can land on the limit, this proves that the middle step below really tests
    // equality: a text exactly as wide as the limit is not truncated.
    if (c.exact) {
      EXPECT_EQ(text_pixel_width(fits, font), c.limit);
    }
    for (int extra : {-1, 0, 1}) {
      // extra is signed and the size unsigned; adding -1 wraps around to size - 1, which is the
      // length wanted.
      const std::string text(fits.size() + extra, 'c');
      const std::string html = c.title ? "<title>" + text + "</title>"
                                       : "<meta name=\"description\" content=\"" + text + "\">";
      const SerpAnalysisResult r = analyze_serp_preview(engine(std::string(c.engine)), "u", html);
      const bool truncated = c.title ? r.title_truncated : r.description_truncated;
      EXPECT_EQ(truncated, extra > 0) << extra;
      const SerpIssue kind = c.title ? SerpIssue::title_truncated : SerpIssue::description_truncated;
      // Counts the one kind under test instead of comparing the whole list, since these bare pages
      // also lack other tags and so produce further findings.
      EXPECT_EQ(std::count(r.issues.begin(), r.issues.end(), kind), extra > 0 ? 1 : 0);
    }
  }
}

}  // namespace

namespace {

// A page that passes every check; each case replaces one part.
struct Parts {
  // The defaults have to stay free of findings: the title needs at least 10 characters, the
  // description at least 50, and both must fit google-desktop's limits. If one default slipped,
  // all cases that keep it would gain an extra finding.
  std::string title = "<title>A title long enough</title>";
  std::string description =
      "<meta name=\"description\" content=\"A description that is well over fifty characters long.\">";
  std::string og = "<meta property=\"og:title\" content=\"OG\"><meta property=\"og:description\" content=\"OGD\">";
  std::string twitter = "<meta name=\"twitter:title\" content=\"TW\"><meta name=\"twitter:description\" content=\"TWD\">";
  std::string html() const { return "<!DOCTYPE html><html><head>" + title + description + og + twitter + "</head></html>"; }
};

// Takes a pointer to member, so a case names the one part it replaces and the other three keep
// their passing defaults. An empty value removes the tag altogether, which differs from a tag with
// empty content.
Parts with(std::string Parts::*part, std::string value) {
  Parts p;
  p.*part = std::move(value);
  return p;
}

using Issues = std::vector<SerpIssue>;
using enum SerpIssue;

TEST(SerpFindings, EachKindWithItsNearMiss) {
  struct Case {
    std::string_view name;
    Parts page;
    Issues issues;
  };
  // An empty title or description counts as missing, and then no "too short" finding is added. The
  // og and twitter tags follow another rule: empty content is enough, but a tag without a content
  // attribute is treated as absent. Either og tag missing gives the same single finding. At 13 px
  // a W is 12.272 px, so 74 of them take about 908 px and 76 about 933, on either side of 920.
  const Case cases[] = {
      {"clean page", Parts{}, {}},
      {"no title element", with(&Parts::title, ""), {title_missing}},
      {"empty title", with(&Parts::title, "<title></title>"), {title_missing}},
      {"title of 9 characters", with(&Parts::title, "<title>123456789</title>"), {title_too_short}},
      {"title of 10 characters", with(&Parts::title, "<title>1234567890</title>"), {}},
      {"title of 32 W", with(&Parts::title, "<title>" + repeat("W", 32) + "</title>"), {title_truncated}},
      {"title of 31 W", with(&Parts::title, "<title>" + repeat("W", 31) + "</title>"), {}},
      {"no description", with(&Parts::description, ""), {description_missing}},
      {"empty description", with(&Parts::description, "<meta name=\"description\" content=\"\">"),
       {description_missing}},
      {"description of 49", with(&Parts::description, "<meta name=\"description\" content=\"" + repeat("d", 49) + "\">"),
       {description_too_short}},
      {"description of 50", with(&Parts::description, "<meta name=\"description\" content=\"" + repeat("d", 50) + "\">"),
       {}},
      {"description over 920 px",
       with(&Parts::description, "<meta name=\"description\" content=\"" + repeat("W", 76) + "\">"),
       {description_truncated}},
      {"description just under 920 px",
       with(&Parts::description, "<meta name=\"description\" content=\"" + repeat("W", 74) + "\">"), {}},
      {"Description with a capital D is not read",
       with(&Parts::description, "<meta name=\"Description\" content=\"" + repeat("d", 60) + "\">"),
       {description_missing}},
      {"first description lacks content",
       with(&Parts::description, "<meta name=\"description\"><meta name=\"description\" content=\"" +
                                     repeat("d", 60) + "\">"),
       {description_missing}},
      {"og title empty but present",
       with(&Parts::og, "<meta property=\"og:title\" content=\"\"><meta property=\"og:description\" content=\"x\">"), {}},
      {"og description only", with(&Parts::og, "<meta property=\"og:description\" content=\"x\">"), {og_tags_missing}},
      {"og title only", with(&Parts::og, "<meta property=\"og:title\" content=\"x\">"), {og_tags_missing}},
      {"og given as name=", with(&Parts::og, "<meta name=\"og:title\" content=\"x\"><meta name=\"og:description\" "
                                             "content=\"x\">"),
       {og_tags_missing}},
      {"twitter title empty but present",
       with(&Parts::twitter, "<meta name=\"twitter:title\" content=\"\"><meta name=\"twitter:description\" content=\"\">"),
       {}},
      {"twitter description only", with(&Parts::twitter, "<meta name=\"twitter:description\" content=\"x\">"),
       {twitter_card_missing}},
      {"twitter title without content", with(&Parts::twitter, "<meta name=\"twitter:title\"><meta "
                                                              "name=\"twitter:description\" content=\"x\">"),
       {twitter_card_missing}},
      {"nothing at all", Parts{"", "", "", ""},
       {title_missing, description_missing, og_tags_missing, twitter_card_missing}},
      {"short title beside a truncated description",
       Parts{"<title>Home</title>", "<meta name=\"description\" content=\"" + repeat("W", 80) + "\">", "", ""},
       {title_too_short, description_truncated, og_tags_missing, twitter_card_missing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SerpAnalysisResult r = analyze_serp_preview(engine("google-desktop"), "http://127.0.0.1/p", c.page.html());
    std::vector<std::string_view> got, want;
    for (auto i : r.issues) got.push_back(serialize_serp_issue_kind(i));
    for (auto i : c.issues) want.push_back(serialize_serp_issue_kind(i));
    // Compares whole vectors, so order counts as well: title, description, og, then twitter. Going
    // through the serialized names makes a failure print readable kinds.
    EXPECT_EQ(got, want);
  }
}

TEST(SerpFindings, ExtractedTextsAndMetrics) {
  using Text = std::optional<std::string>;
  // The optional texts separate a tag that is absent from one that is present but empty; the
  // length is 0 for both.
  struct Case {
    std::string_view name;
    std::string head;
    Text title;
    std::uint64_t title_length;
    float title_width;  // at 20 px
    Text description, og_title, og_description, twitter_title, twitter_description;
  };
  // Stands for an absent tag; an expected "" means that the tag was found with empty content.
  const Text none;
  // Title and meta texts differ in form. The title comes back as escaped markup, so "Tom & Jerry"
  // turns into "Tom &amp; Jerry" with 15 characters, and its length and width are taken from that
  // form. Meta contents come back decoded, so "&lt;t&gt;" reads "<t>". Neither is trimmed: the
  // title with line breaks keeps all 6 characters, and each line feed adds 556 units.
  const Case cases[] = {
      {"nothing", "", none, 0, 0.0F, none, none, none, none, none},
      {"empty title is present", "<title></title>", "", 0, 0.0F, none, none, none, none, none},
      {"Home", "<title>Home</title>", "Home", 4, 53.34F, none, none, none, none, none},
      {"bare ampersand", "<title>Tom & Jerry</title>", "Tom &amp; Jerry", 15, text_pixel_width("Tom &amp; Jerry", 20.0F), none, none, none, none, none},
      {"ampersand reference", "<title>Tom &amp; Jerry</title>", "Tom &amp; Jerry", 15, text_pixel_width("Tom &amp; Jerry", 20.0F), none, none, none, none,
       none},
      {"nbsp and angle brackets", "<title>a&nbsp;&lt;b&gt;</title>", "a&nbsp;&lt;b&gt;", 16,
       text_pixel_width("a&nbsp;&lt;b&gt;", 20.0F), none, none, none, none, none},
      {"line breaks and indentation kept", "<title>\n  Hi\n</title>", "\n  Hi\n", 6,
       (556 + 278 + 278 + 722 + 222 + 556) * 0.02F, none, none, none, none, none},
      {"combining accent counts twice", "<title>e\xCC\x81</title>", "e\xCC\x81", 2, 11.12F + 11.12F, none, none, none,
       none, none},
      {"two titles: the first", "<title>First one</title><title>Second</title>", "First one", 9,
       text_pixel_width("First one", 20.0F), none, none, none, none, none},
      {"contents decoded, nothing trimmed",
       "<meta name=\"description\" content=\" a &amp; b \"><meta property=\"og:title\" content=\"&lt;t&gt;\">"
       "<meta property=\"og:description\" content=\"\"><meta name=\"twitter:title\" content=\"T\">"
       "<meta name=\"twitter:description\" content=\"TD\">",
       none, 0, 0.0F, " a & b ", "<t>", "", "T", "TD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SerpAnalysisResult r =
        analyze_serp_preview(engine("bing-desktop"), "http://127.0.0.1/x?q", "<html><head>" + c.head + "</head></html>");
    EXPECT_EQ(r.url, "http://127.0.0.1/x?q");
    EXPECT_EQ(r.title, c.title);
    EXPECT_EQ(r.title_length, c.title_length);
    // Some expected widths come from text_pixel_width itself. Those cases show that the analysis
    // measures the escaped title at 20 px; the literal figures check the widths independently.
    EXPECT_EQ(bits(r.title_pixel_width), bits(c.title_width)) << r.title_pixel_width;
    EXPECT_EQ(r.meta_description, c.description);
    // Lengths are code points, not bytes, and the decoded text is what counts: " a & b " has 7. An
    // absent description gives 0.
    EXPECT_EQ(r.description_length, c.description ? corvane::platform::code_point_count(*c.description) : 0u);
    EXPECT_EQ(r.og_title, c.og_title);
    EXPECT_EQ(r.og_description, c.og_description);
    EXPECT_EQ(r.twitter_title, c.twitter_title);
    EXPECT_EQ(r.twitter_description, c.twitter_description);
    EXPECT_FALSE(r.timestamp.empty());
  }
}

TEST(SerpFindings, GoogleMobileMeasuresTitlesAtSixteenPixels) {
  const SerpAnalysisResult r =
      analyze_serp_preview(engine("google-mobile"), "u", "<title>" + repeat("a", 60) + "</title>");
  // The same figure as in the width test, now reached through a whole page. It is well past
  // google-mobile's 400 px, hence the truncation.
  EXPECT_EQ(bits(r.title_pixel_width), bits(533.7598F));
  EXPECT_TRUE(r.title_truncated);
  // An unknown engine name falls back to google-desktop: 60 a at 20 px fit in 600.
  const SerpAnalysisResult fallback = analyze_serp_preview(engine("yahoo"), "u", "<title>" + repeat("a", 60) + "</title>");
  EXPECT_EQ(bits(fallback.title_pixel_width), bits(text_pixel_width(repeat("a", 60), 20.0F)));
}

}  // namespace
