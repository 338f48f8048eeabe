/*
 * Runs the mobile analyzer over small HTML pages and checks the issues it raises and the records
 * it keeps. Most tests go through run, which returns the issues; a test that needs the records or
 * other settings passes its own analyzer and reads it afterwards. Tables pair an input with its
 * expected keys, messages or records, and SCOPED_TRACE names the case that failed. Two tests
 * compare work counters at two page sizes to keep the cost linear. The last ones fix the order of
 * issues on a whole page and check the analyzer that the registry builds.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/css_selector.hpp"
#include "platform/regex.hpp"
#include "seo_analyzer/analyzers/mobile.hpp"
#include "seo_analyzer/analyzers/registry.hpp"
#include "tech2_helpers.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using tech2_test::count_key;
using tech2_test::describe;
using tech2_test::has_issue;
using tech2_test::has_key;
using tech2_test::keys_of;
using tech2_test::keys_with_prefix;
using tech2_test::page_url;
using tech2_test::parse_page;

// Without a state the page gets a fresh analyzer with default settings. A caller that passes one
// can change its settings beforehand and read its records after the call.
std::vector<WarningOutput> run(const std::string& html, MobileAnalyzer* state = nullptr) {
  MobileAnalyzer local;
  return test::analyze_page_with(state ? *state : local, html);
}

// The page must raise the key with this message. The near miss may raise other keys, since only
// this one is looked for there.
struct KeyCase {
  const char* name;
  const char* key;
  const char* page;
  const char* message;
  const char* near_miss;
};

// Each key the analyzer can raise: a page that raises it (with the message its parameters
// give) and a near-miss page that must not raise it.
constexpr KeyCase kKeyCases[] = {
    {"no_viewport_meta", "mobile.missing_viewport", "<p>text</p>", "Missing viewport meta tag",
     "<meta name='viewport'><p>text</p>"},
    {"width_300", "mobile.viewport_width_small", "<meta name='viewport' content='width=300'>",
     "Viewport width too small for modern mobile devices", "<meta name='viewport' content='width=320'>"},
    {"initial_scale_unreadable", "mobile.viewport_scale_range", "<meta name='viewport' content='initial-scale=1.2.3'>",
     "Viewport initial-scale out of reasonable range", "<meta name='viewport' content='initial-scale=10'>"},
    {"maximum_scale_1", "mobile.viewport_max_scale", "<meta name='viewport' content='maximum-scale=1'>",
     "maximum-scale too restrictive for accessibility", "<meta name='viewport' content='maximum-scale=5'>"},
    {"user_scalable_none_holds_no", "mobile.viewport_no_zoom", "<meta name='viewport' content='user-scalable=none'>",
     "user-scalable=no prevents zooming and impacts accessibility",
     "<meta name='viewport' content='User-scalable=no'>"},
    {"small_button", "mobile.touch_target_size", "<button style='width: 20px; height: 20px'>Go</button>",
     "Touch target size (20 x 20) smaller than recommended (44 x 44)", "<button>Go</button>"},
    {"two_sibling_links", "mobile.touch_target_spacing", "<nav><a href='/a'>A</a><a href='/b'>B</a></nav>",
     "Multiple touch targets without sufficient spacing",
     "<nav><a href='/a' style='margin: 8px'>A</a><a href='/b' style='padding: 8px'>B</a></nav>"},
    {"font_12px", "mobile.font_size_small_px", "<p style='font-size: 12px'>t</p>",
     "Font size too small for mobile: 12px (minimum 16px recommended)", "<p style='font-size: 16px'>t</p>"},
    {"font_0em", "mobile.font_size_small_em", "<p style='font-size:0em'>t</p>",
     "Font size scaling too small for mobile readability", "<p style='font-size: 0.875em'>t</p>"},
    {"font_90_percent", "mobile.font_size_small_percent", "<p style='font-size: 90%'>t</p>",
     "Font size percentage too small for mobile readability", "<p style='font-size: 100%'>t</p>"},
    {"data_image_not_lazy", "mobile.lazy_loading", "<img src='data:image/png;base64,AA'>",
     "Found 1 images without lazy loading", "<img src='a.png' loading='lazy'>"},
    {"three_blocking_in_head", "mobile.blocking_resources",
     "<html><head><link rel='stylesheet' href='a.css'><link rel='stylesheet' href='b.css'>"
     "<script src='c.js'></script></head><body></body></html>",
     "Found 3 render-blocking resources that may impact mobile performance",
     "<html><head><link rel='stylesheet' href='a.css'><link rel='stylesheet' media='print' href='b.css'>"
     "<script src='c.js'></script></head><body></body></html>"},
    {"quoted_iframe_src", "mobile.resource_no_lazy", "<iframe src='\\\"https://video.example/embed\\\"'></iframe>",
     "iframe without lazy loading: https://video.example/embed",
     "<img src='a.png' loading='eager'><img src='data:image/gif;base64,R0'><video></video>"},
    {"no_preload_or_prefetch", "mobile.no_resource_hints", "<link rel='preconnect' href='https://cdn.example'>",
     "No resource hints (preload/prefetch) found for critical assets", "<link rel='prefetch' href='/next.html'>"},
    {"worker_from_external_file", "mobile.no_service_worker", "<script src='sw-register.js'></script>",
     "No service worker detected for offline support",
     "<script>navigator.serviceWorker.register('/sw.js');</script>"},
    {"separators_only", "mobile.srcset_empty", "<img src='a.jpg' srcset=' , ,'>", "Empty srcset attribute",
     "<img src='a.jpg' srcset='a.jpg 1x, b.jpg 2x'>"},
    {"no_variant_up_to_480", "mobile.srcset_missing_small", "<img src='m.jpg' srcset='a.jpg 800w, b.jpg 1600w'>",
     "Missing image variant for small mobile devices: m.jpg",
     "<img src='m.jpg' sizes='100vw' srcset='a.jpg 480w, b.jpg 960w'>"},
    {"triple_step", "mobile.srcset_scaling", "<img src='m.jpg' sizes='100vw' srcset='a.jpg 300w, b.jpg 900w'>",
     "Suboptimal image width progression: m.jpg", "<img src='m.jpg' sizes='100vw' srcset='a.jpg 480w, b.jpg 576w'>"},
    {"widths_without_sizes", "mobile.srcset_missing_sizes", "<img src='m.jpg' srcset='a.jpg 320w, b.jpg 640w, c.jpg 1280w'>",
     "Missing sizes attribute for responsive images: m.jpg",
     "<img src='m.jpg' sizes='' srcset='a.jpg 320w, b.jpg 640w, c.jpg 1280w'>"},
    {"max_device_width", "mobile.media_query_device_width", "<style>@media (max-device-width: 480px) { p {} }</style>",
     "Using device-width instead of width in media queries", "<style>@media (max-width: 480px) { p {} }</style>"},
    {"breakpoint_1024", "mobile.media_query_non_standard", "<style>@media (min-width: 1024px) { p {} }</style>",
     "Non-standard breakpoint: 1024px", "<style>@media (min-width: 768px) { p {} }</style>"},
    {"no_small_phone_rule", "mobile.media_query_missing", "<style>@media (min-width: 768px) { p {} }</style>",
     "Missing media query for small-phone breakpoint (320px)",
     "<style>@media (min-width: 320px) {} @media (min-width: 480px) {} @media (min-width: 576px) {}</style>"
     "<style>@media (min-width: 768px) {} @media (min-width: 992px) {} @media (min-width: 1200px) {}</style>"},
};

TEST(MobileKeys, EachKeyRaisedByOnePageAndNotByItsNearMiss) {
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    const auto raised = run(c.page);
    EXPECT_TRUE(has_issue(raised, c.key, c.message)) << describe(raised);
    // Many near misses sit exactly on a limit: a width of 320 passes where 300 does not, 16px
    // passes where 12px does not, and a step from 480w to 576w is a factor of exactly 1.2.
    const auto near = run(c.near_miss);
    EXPECT_FALSE(has_key(near, c.key)) << describe(near);
  }
}

TEST(MobileViewport, ContentVariants) {
  struct Case {
    const char* name;
    const char* meta;
    // The expected viewport keys in the order raised; an empty list means the content is accepted.
    std::vector<std::string> keys;
  };
  const std::string w = "mobile.viewport_width_small", s = "mobile.viewport_scale_range",
                    m = "mobile.viewport_max_scale", z = "mobile.viewport_no_zoom";
  // The limits themselves are allowed: width 320, initial scale 0.1 and 10. A width of 0, with a
  // plus sign or beyond 32 bits raises nothing, whereas a scale that cannot be read, such as 1.2.3
  // or a lone dot, counts as out of range. Issues follow the order of the parameters in the
  // content, so a text that starts with user-scalable and ends with width gives the zoom key first
  // and the width key last.
  const Case cases[] = {
      {"device_width_and_scale", "<meta name='viewport' content='width=device-width, initial-scale=1'>", {}},
      {"device_width_missing_scale", "<meta name='viewport' content='width=device-width'>", {}},
      {"scale_without_width", "<meta name='viewport' content='initial-scale=1'>", {}},
      {"device_width_no_space", "<meta name='viewport' content='width=device-width,initial-scale=1.0'>", {}},
      {"width_319", "<meta name='viewport' content='width=319'>", {w}},
      {"width_320", "<meta name='viewport' content='width=320'>", {}},
      {"width_0", "<meta name='viewport' content='width=0'>", {}},
      {"width_plus_sign_is_not_matched", "<meta name='viewport' content='width=+300'>", {}},
      {"width_beyond_32_bits", "<meta name='viewport' content='width=99999999999'>", {}},
      {"upper_case_name", "<meta name='viewport' content='WIDTH=300'>", {}},
      {"scale_0_1", "<meta name='viewport' content='initial-scale=0.1'>", {}},
      {"scale_0_09", "<meta name='viewport' content='initial-scale=0.09'>", {s}},
      {"scale_10", "<meta name='viewport' content='initial-scale=10'>", {}},
      {"scale_10_5", "<meta name='viewport' content='initial-scale=10.5'>", {s}},
      {"scale_two_dots", "<meta name='viewport' content='initial-scale=1.2.3'>", {s}},
      {"scale_leading_dot", "<meta name='viewport' content='initial-scale=.5'>", {}},
      {"scale_dot_only", "<meta name='viewport' content='initial-scale=.'>", {s}},
      {"max_scale_3", "<meta name='viewport' content='maximum-scale=3'>", {}},
      {"max_scale_2_99", "<meta name='viewport' content='maximum-scale=2.99'>", {m}},
      {"max_scale_unreadable", "<meta name='viewport' content='maximum-scale=1..5'>", {m}},
      {"user_scalable_0", "<meta name='viewport' content='user-scalable=0'>", {z}},
      {"user_scalable_yes", "<meta name='viewport' content='user-scalable=yes'>", {}},
      {"locked_page", "<meta name='viewport' content='width=device-width,initial-scale=1,maximum-scale=1,user-scalable=no'>",
       {m, z}},
      {"everything_wrong_in_order", "<meta name='viewport' content='user-scalable=0, maximum-scale=1, initial-scale=20, width=200'>",
       {z, m, s, w}},
      {"first_viewport_meta_counts",
       "<meta name='viewport' content='width=device-width'><meta name='viewport' content='width=100'>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Such bare pages also raise keys of other steps, which the prefix filters out. It does not
    // cover mobile.missing_viewport, as that key starts differently.
    EXPECT_EQ(keys_with_prefix(run(c.meta), "mobile.viewport"), c.keys);
  }
}

TEST(MobileViewport, ContentIsKeptOnlyWhenPresent) {
  MobileAnalyzer a;
  // The tag is there but has no content attribute: it is not reported as missing, and there are no
  // parameters to check, so no viewport key of either kind appears.
  auto issues = run("<meta name='viewport'>", &a);
  EXPECT_FALSE(a.viewport_content.has_value());
  EXPECT_FALSE(has_key(issues, "mobile.missing_viewport"));
  EXPECT_TRUE(keys_with_prefix(issues, "mobile.viewport").empty());
  MobileAnalyzer b;
  run("<meta name='viewport' content='width=device-width'>", &b);
  // The content is kept as written in the page, not split into its parameters.
  EXPECT_EQ(b.viewport_content, std::optional<std::string>("width=device-width"));
}

TEST(MobileViewport, ScaleParametersAsPlainDecimals) {
  struct Case {
    float value;
    const char* text;
  };
  // The text is the shortest decimal that stands for the float, with no trailing .0 and no
  // exponent: 20.0f gives 20 and 1e-7f is written out in full. 12345678 lies below 2^24, so a
  // float holds it exactly.
  const Case cases[] = {{0.05f, "0.05"}, {20.0f, "20"}, {0.0f, "0"}, {0.1f, "0.1"}, {1.2f, "1.2"},
                        {2.99f, "2.99"}, {1e-7f, "0.0000001"}, {12345678.0f, "12345678"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(f32_plain_text(c.value), c.text);
  }
}

TEST(MobileTouchTargets, SizesAndRecords) {
  struct Case {
    const char* name;
    const char* element;
    // A size that was not read is recorded as 0, the same as a size of 0px; the two are told apart
    // only by the issue.
    std::uint32_t width, height;
    const char* size_message;  // nullptr: no size issue
  };
  // The messages show a minimum of 44 x 44 for buttons and 44 x 32 for inputs and selects. One
  // size that was read is enough to judge by: an input with width 50 alone passes, one with width
  // 30 alone fails and prints its height as 0. A size in the style hides both attributes, so width
  // 10px beside attributes of 50 x 50 is recorded as 10 x 0. Attributes count only as bare
  // numbers, not as 50px.
  const Case cases[] = {
      // No size read (a style sheet sets it): not known to be small.
      {"bare_button", "<button>Go</button>", 0, 0, nullptr},
      {"hidden_input_is_examined", "<input type='hidden' style='height: 0px'>", 0, 0,
       "Touch target size (0 x 0) smaller than recommended (44 x 32)"},
      {"input_styled_big_enough", "<input style='width: 50px; height: 40px'>", 50, 40, nullptr},
      {"input_width_only", "<input style='width: 50px'>", 50, 0, nullptr},
      {"input_small_width_only", "<input style='width: 30px'>", 30, 0,
       "Touch target size (30 x 0) smaller than recommended (44 x 32)"},
      {"button_small_attributes", "<button width='30' height='50'>Go</button>", 30, 50,
       "Touch target size (30 x 50) smaller than recommended (44 x 44)"},
      {"button_attributes", "<button width='50' height='50'>Go</button>", 50, 50, nullptr},
      {"button_px_attributes_unread", "<button width='50px' height='50px'>Go</button>", 0, 0, nullptr},
      {"min_height_counts_as_height", "<button style='min-height: 50px; width:60px'>Go</button>", 60, 50, nullptr},
      {"later_declaration_wins", "<textarea style='height: 10px; height: 60px; width: 90px'></textarea>", 90, 60, nullptr},
      {"style_size_hides_attributes", "<select style='width: 10px' width='50' height='50'></select>", 10, 0,
       "Touch target size (10 x 0) smaller than recommended (44 x 32)"},
      {"link_has_no_size_row", "<a href='/x'>x</a>", 0, 0, nullptr},
      {"role_button_has_no_size_row", "<div role='button'>x</div>", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MobileAnalyzer a;
    // The element is the only child of main, so no spacing issue can join the single size issue
    // expected below.
    const auto issues = run(std::string("<main>") + c.element + "</main>", &a);
    // Fatal, because the checks that follow read the first record.
    ASSERT_EQ(a.touch_targets.size(), 1u);
    EXPECT_EQ(a.touch_targets[0].width, c.width);
    EXPECT_EQ(a.touch_targets[0].height, c.height);
    if (c.size_message) {
      ASSERT_EQ(a.touch_targets[0].issues.size(), 1u);
      EXPECT_EQ(a.touch_targets[0].issues[0].message, c.size_message);
    } else {
      EXPECT_TRUE(a.touch_targets[0].issues.empty()) << describe(a.touch_targets[0].issues);
    }
  }
}

TEST(MobileTouchTargets, SpacingCountsLinkedSiblings) {
  struct Case {
    const char* name;
    const char* markup;
    // How many elements were examined as targets, and how many of them got the spacing issue.
    std::size_t records;
    std::size_t spacing_issues;
  };
  // A target gets the issue when its parent holds at least two linked children, itself included.
  // Margin or padding in its own style spares a target, but it still counts for its neighbours: of
  // two links with one styled, only the other is reported. A span with onclick counts as a
  // neighbour without being examined itself, while text, comments and links one level deeper do
  // not count.
  const Case cases[] = {
      {"two_links", "<nav><a href='/a'>A</a><a href='/b'>B</a></nav>", 2, 2},
      {"one_link_alone", "<nav><a href='/a'>A</a></nav>", 1, 0},
      {"link_and_onclick_span_count_but_span_is_not_examined",
       "<nav><a href='/a'>A</a><span onclick='go()'>B</span></nav>", 1, 1},
      {"one_styled_with_margin", "<nav><a href='/a' style='margin-left: 4px'>A</a><a href='/b'>B</a></nav>", 2, 1},
      {"role_div_beside_links", "<div><a href='/a'>A</a><a href='/b'>B</a><div role='button'>C</div></div>", 3, 3},
      {"text_between_is_not_counted", "<nav>one <a href='/a'>A</a> two</nav>", 1, 0},
      {"comment_and_text_between_links", "<nav><a href='/a'>A</a> <!-- c --> text <a href='/b'>B</a></nav>", 2, 2},
      {"grandchild_link_is_not_a_sibling", "<nav><a href='/a'>A</a><p><a href='/b'>B</a></p></nav>", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MobileAnalyzer a;
    const auto issues = run(c.markup, &a);
    EXPECT_EQ(a.touch_targets.size(), c.records);
    EXPECT_EQ(count_key(issues, "mobile.touch_target_spacing"), c.spacing_issues) << describe(issues);
  }
  // A button beside a link: its size issue comes before its spacing issue.
  MobileAnalyzer a;
  // Records follow the order in the page, so the button is the second one.
  run("<div><a href='/a'>A</a><button onclick='go()' style='width: 20px; height: 20px'>B</button></div>", &a);
  ASSERT_EQ(a.touch_targets.size(), 2u);
  EXPECT_EQ(keys_of(a.touch_targets[1].issues),
            (std::vector<std::string>{"mobile.touch_target_size", "mobile.touch_target_spacing"}));
}

// was: each target counted all its siblings again, so 25,000 links in one list took
// 8.5 s and 50,000 took 37 s. Work, not time: twice the links, about twice the work.
TEST(MobileTouchTargets, SpacingWorkIsLinearInSiblingLinks) {
  // All n links share one parent, which is the costly case for counting siblings. The nav adds two
  // links under another parent, hence the + 2 in the expected number of issues.
  const auto links = [](std::size_t n) {
    std::string page = "<ul>";
    for (std::size_t i = 0; i < n; ++i) page += "<a href='/p" + std::to_string(i) + "'>p</a>";
    return page + "</ul><nav><a href='/x'>x</a><a href='/y'>y</a></nav>";
  };
  std::uint64_t work[2] = {0, 0};
  const std::size_t sizes[2] = {20000, 40000};
  for (int i = 0; i < 2; ++i) {
    MobileAnalyzer a;
    const auto issues = run(links(sizes[i]), &a);
    // Same results as before: every target of both lists has the spacing issue.
    EXPECT_EQ(count_key(issues, "mobile.touch_target_spacing"), sizes[i] + 2);
    // The counter gives the children looked at, so the result does not depend on the speed of the
    // machine.
    work[i] = a.spacing_children_examined;
  }
  // The count cannot be lower than this if each link of the smaller page is looked at.
  EXPECT_GT(work[0], 20000u);
  // Linear work grows by a factor of about 2 from 20000 to 40000 links and quadratic work by about
  // 4, so a limit of 3 tells them apart.
  EXPECT_LT(work[1], 3 * work[0]) << work[0] << " then " << work[1];
}

TEST(MobileFontSizes, FirstDeclarationByUnit) {
  struct Case {
    const char* name;
    const char* style;
    std::uint32_t min_font_size;
    // Empty when no declaration matches; then no record may be kept at all.
    std::optional<std::pair<std::string, std::string>> record;  // size, unit
    std::vector<std::string> keys;
  };
  // Only whole numbers are matched, so 0.875em, 1.2rem and large leave no record. The first
  // declaration decides: 20px followed by 10px is recorded as 20 and raises nothing. em and rem
  // share one key, and the limits, 16px by default and 100%, are allowed themselves. A number too
  // large for 32 bits is recorded as 0 and so counts as too small.
  const Case cases[] = {
      {"px_12", "font-size: 12px", 16, {{"12", "px"}}, {"mobile.font_size_small_px"}},
      {"px_16", "font-size: 16px", 16, {{"16", "px"}}, {}},
      {"px_12_with_lower_minimum", "font-size: 12px", 12, {{"12", "px"}}, {}},
      {"em_0", "font-size:0em", 16, {{"0", "em"}}, {"mobile.font_size_small_em"}},
      {"rem_0", "font-size: 0rem", 16, {{"0", "rem"}}, {"mobile.font_size_small_em"}},
      {"em_1", "font-size: 1em", 16, {{"1", "em"}}, {}},
      {"percent_90", "font-size: 90%", 16, {{"90", "%"}}, {"mobile.font_size_small_percent"}},
      {"percent_100", "font-size: 100%", 16, {{"100", "%"}}, {}},
      {"fractional_em_not_matched", "font-size: 0.875em", 16, std::nullopt, {}},
      {"fractional_rem_not_matched", "font-size: 1.2rem", 16, std::nullopt, {}},
      {"keyword_not_matched", "font-size: large", 16, std::nullopt, {}},
      {"first_declaration_only", "font-size: 20px; font-size: 10px", 16, {{"20", "px"}}, {}},
      {"beyond_32_bits_reads_0", "font-size: 99999999999px", 16, {{"0", "px"}}, {"mobile.font_size_small_px"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MobileAnalyzer a;
    // Set before the run, as the analyzer compares against it while reading the page: 12px is fine
    // with a minimum of 12 and too small with the default of 16.
    a.min_font_size = c.min_font_size;
    const auto issues = run(std::string("<p style='") + c.style + "'>t</p>", &a);
    if (!c.record) {
      EXPECT_TRUE(a.font_sizes.empty());
      // There is no record to look into, and reading the first one would go out of range.
      continue;
    }
    ASSERT_EQ(a.font_sizes.size(), 1u);
    EXPECT_EQ(a.font_sizes[0].size, c.record->first);
    EXPECT_EQ(a.font_sizes[0].unit, c.record->second);
    EXPECT_EQ(keys_of(a.font_sizes[0].issues), c.keys);
  }
  // The message prints the size as recorded, 0, and not the digits from the page.
  const auto issues = run("<p style='font-size: 99999999999px'>t</p>");
  EXPECT_TRUE(has_issue(issues, "mobile.font_size_small_px", "Font size too small for mobile: 0px (minimum 16px recommended)"));
}

TEST(MobileSrcset, ParseCandidates) {
  using C = std::pair<std::string, std::optional<std::uint32_t>>;
  struct Case {
    const char* name;
    std::string srcset;
    std::vector<C> candidates;
  };
  // A width comes only from a lone descriptor made of a whole number and a lower-case w; a plus
  // sign or a space before the w is accepted. Densities, 100W, -12w, numbers beyond 32 bits and
  // double descriptors keep the URL but give no width. A comma splits only at the end of a URL or
  // after a descriptor, so a.jpg,b.jpg is one URL while "a.jpg,, b.jpg 2w" gives two candidates.
  // The ideographic space U+3000 counts as white space.
  const Case cases[] = {
      {"two_widths", "a.jpg 480w, b.jpg 960w", {{"a.jpg", 480}, {"b.jpg", 960}}},
      {"densities", "a.jpg, b.jpg 2x", {{"a.jpg", std::nullopt}, {"b.jpg", std::nullopt}}},
      {"no_white_space_is_one_url", "a.jpg,b.jpg", {{"a.jpg,b.jpg", std::nullopt}}},
      {"empty", "", {}},
      {"separators_only", " , ,\t,\n", {}},
      {"upper_case_w", "a.jpg 100W", {{"a.jpg", std::nullopt}}},
      {"space_before_w", "a.jpg 12 w", {{"a.jpg", 12}}},
      {"plus_sign", "a.jpg +12w", {{"a.jpg", 12}}},
      {"minus_sign", "a.jpg -12w", {{"a.jpg", std::nullopt}}},
      {"beyond_32_bits", "a.jpg 99999999999w", {{"a.jpg", std::nullopt}}},
      {"trailing_commas_end_the_url", "a.jpg,, b.jpg 2w", {{"a.jpg", std::nullopt}, {"b.jpg", 2}}},
      {"ideographic_spaces", "\u3000a.jpg\u3000480w", {{"a.jpg", 480}}},
      {"two_descriptors", "a.jpg 480w 2x, b.jpg 1x 960w", {{"a.jpg", std::nullopt}, {"b.jpg", std::nullopt}}},
      {"url_kept_as_written", "\"a.jpg\" 10w", {{"\"a.jpg\"", 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<C> got;
    // The order is part of the result: candidates must come out as they stand in the attribute,
    // not sorted by width.
    for (const SrcsetCandidate& s : parse_srcset(c.srcset)) got.emplace_back(s.url, s.width);
    EXPECT_EQ(got, c.candidates);
  }
}

TEST(MobileSrcset, VariantsProgressionAndSizes) {
  struct Case {
    const char* name;
    const char* element;
    // Keys of the one record, in the order raised: small variant, then scaling, then sizes.
    std::vector<std::string> keys;
  };
  const std::string small = "mobile.srcset_missing_small", scaling = "mobile.srcset_scaling",
                    sizes = "mobile.srcset_missing_sizes";
  // Widths are sorted first, then each step between neighbours should be a factor from 1.2 to 2:
  // 576 / 480 = 1.2 and 800 / 400 = 2 pass, while 900 / 300 = 3 and 400 / 400 = 1 do not. 500 / 0
  // is infinite and fails; 0 / 0 is NaN, which no comparison finds out of range, so it passes. A
  // missing sizes attribute matters only with several widths: a single 800w is reported just for
  // its lack of a small variant.
  const Case cases[] = {
      {"densities_only", "<img src='a.jpg' srcset='a.jpg 1x, b.jpg 2x'>", {}},
      {"empty_srcset", "<img src='a.jpg' srcset=''>", {"mobile.srcset_empty"}},
      {"three_widths_with_sizes", "<img src='a.jpg' sizes='50vw' srcset='a.jpg 320w, b.jpg 640w, c.jpg 1280w'>", {}},
      {"800_and_1600", "<img src='a.jpg' srcset='a.jpg 800w, b.jpg 1600w'>", {small, sizes}},
      {"480_576_is_exactly_1_2", "<img src='a.jpg' sizes='1px' srcset='a.jpg 480w, b.jpg 576w'>", {}},
      {"400_800_is_exactly_2", "<img src='a.jpg' sizes='1px' srcset='a.jpg 400w, b.jpg 800w'>", {}},
      {"300_900", "<img src='a.jpg' sizes='1px' srcset='a.jpg 300w, b.jpg 900w'>", {scaling}},
      {"equal_widths", "<img src='a.jpg' sizes='1px' srcset='a.jpg 400w, b.jpg 400w'>", {scaling}},
      {"zero_and_500_is_infinite", "<img src='a.jpg' sizes='1px' srcset='a.jpg 0w, b.jpg 500w'>", {scaling}},
      {"zero_and_zero_is_nan_and_passes", "<img src='a.jpg' sizes='1px' srcset='a.jpg 0w, b.jpg 0w'>", {}},
      {"out_of_order_sorted", "<img src='a.jpg' srcset='b.jpg 960w, a.jpg 480w'>", {sizes}},
      {"single_large_width", "<img src='a.jpg' srcset='a.jpg 800w'>", {small}},
      {"first_bad_pair_stops_walk", "<img src='a.jpg' sizes='1px' srcset='a 100w, b 110w, c 500w'>", {scaling}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MobileAnalyzer a;
    run(c.element, &a);
    ASSERT_EQ(a.responsive_images.size(), 1u);
    // Comparing the full list also catches repeats. The widths 100, 110 and 500 hold two bad
    // steps, 1.1 and about 4.5, but give the scaling key once, as the walk ends at the first.
    EXPECT_EQ(keys_of(a.responsive_images[0].issues), c.keys);
  }
}

TEST(MobileSrcset, RecordOfASourceWithoutSrc) {
  // A source element carries its images in srcset and has no src, so the record must cope with an
  // empty src.
  MobileAnalyzer a;
  const auto issues = run(
      "<picture><source srcset='\"a.jpg\" 800w, b.jpg 1600w, c.jpg 2x'><img src='\\\"c.jpg\\\"'></picture>", &a);
  ASSERT_EQ(a.responsive_images.size(), 1u);  // the img has no srcset
  const ResponsiveImageRecord& r = a.responsive_images[0];
  EXPECT_EQ(r.src, "");
  // All three candidates are counted, but only the two with a width are kept in width_candidates;
  // c.jpg has a density.
  EXPECT_EQ(r.candidate_count, 3u);
  ASSERT_EQ(r.width_candidates.size(), 2u);
  // The analyzer strips the quotes around the URL, whereas parse_srcset alone leaves them in
  // place.
  EXPECT_EQ(r.width_candidates[0].url, "a.jpg");
  EXPECT_EQ(r.width_candidates[1].width, std::optional<std::uint32_t>(1600));
  EXPECT_FALSE(r.sizes.has_value());
  // With no src to name, the message ends right after the colon and the space.
  EXPECT_TRUE(has_issue(issues, "mobile.srcset_missing_small", "Missing image variant for small mobile devices: "));
  EXPECT_TRUE(has_issue(issues, "mobile.srcset_missing_sizes", "Missing sizes attribute for responsive images: "));
}

TEST(MobileMediaQueries, NonStandardAndMissingBreakpoints) {
  MobileAnalyzer a;
  const auto issues = run("<style>@media (min-width: 768px) { p {} } @media (min-width: 1024px) { p {} }</style>", &a);
  ASSERT_EQ(a.media_queries.size(), 2u);
  // The recorded query is the text of the rule from "@media" up to and including its opening
  // brace.
  EXPECT_EQ(a.media_queries[0].query, "@media (min-width: 768px) {");
  EXPECT_EQ(a.media_queries[1].min_width, std::optional<std::uint32_t>(1024));
  // The first rule covers 768, which leaves five of the six standard breakpoints missing. 1024 is
  // not one of the six, so it is reported as non-standard and fills no gap. Issues about a rule
  // come before those about missing breakpoints, which run from the smallest to the largest.
  const std::vector<WarningOutput> expected = {
      new_issue_with_params("mobile.media_query_non_standard", {{"breakpoint", "1024"}}),
      new_issue_with_params("mobile.media_query_missing", {{"name", "small-phone"}, {"value", "320"}}),
      new_issue_with_params("mobile.media_query_missing", {{"name", "phone"}, {"value", "480"}}),
      new_issue_with_params("mobile.media_query_missing", {{"name", "large-phone"}, {"value", "576"}}),
      new_issue_with_params("mobile.media_query_missing", {{"name", "large-tablet"}, {"value", "992"}}),
      new_issue_with_params("mobile.media_query_missing", {{"name", "desktop"}, {"value", "1200"}}),
  };
  std::vector<WarningOutput> media;
  // Whole warnings are kept, not just keys, so the comparison covers the parameters too.
  for (const auto& w : issues)
    if (w.key && w.key->rfind("mobile.media_query", 0) == 0) media.push_back(w);
  EXPECT_EQ(media, expected) << describe(media);
}

TEST(MobileMediaQueries, RuleVariants) {
  struct Case {
    const char* name;
    const char* css;
    std::vector<std::optional<std::uint32_t>> min_widths;  // one per record
    std::vector<std::string> rule_keys;                   // device-width and non-standard issues
    // How many of the six standard breakpoints no rule covers.
    std::size_t missing;
  };
  // The number missing starts at 6 and falls by one for each standard breakpoint met. Only the
  // first min-width of a rule counts, so a rule with 320px and 480px leaves 5, not 4. A max-width,
  // an em value or a number beyond 32 bits gives a record without a min-width, and text without a
  // brace gives no record. A device-width issue does not stop the rule's min-width from counting.
  const Case cases[] = {
      {"no_style", "", {}, {}, 6},
      {"max_device_width", "@media (max-device-width: 480px) { p {} }", {std::nullopt},
       {"mobile.media_query_device_width"}, 6},
      {"min_device_width_with_min_width", "@media (min-device-width: 320px) and (min-width: 320px) { }", {320},
       {"mobile.media_query_device_width"}, 5},
      {"first_min_width_counts", "@media screen and (min-width:320px) and (min-width: 480px) { }", {320}, {}, 5},
      {"max_width_is_no_breakpoint", "@media (max-width: 767px) { }", {std::nullopt}, {}, 6},
      {"em_units_are_no_breakpoint", "@media (min-width: 48em) { }", {std::nullopt}, {}, 6},
      {"beyond_32_bits", "@media (min-width: 99999999999px) { }", {std::nullopt}, {}, 6},
      {"rule_without_brace_not_matched", "@media print", {}, {}, 6},
      {"two_non_standard", "@media (min-width: 600px) {} @media (min-width: 1440px) {}", {600, 1440},
       {"mobile.media_query_non_standard", "mobile.media_query_non_standard"}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MobileAnalyzer a;
    // An empty css means a page with no style element at all, which must still report all six
    // breakpoints.
    const std::string page = *c.css ? std::string("<style>") + c.css + "</style>" : std::string("<p>x</p>");
    const auto issues = run(page, &a);
    std::vector<std::optional<std::uint32_t>> widths;
    for (const auto& r : a.media_queries) widths.push_back(r.min_width);
    EXPECT_EQ(widths, c.min_widths);
    std::vector<std::string> rule_keys;
    // Rule issues are read from the records. Missing breakpoints belong to the page and not to a
    // rule, so they are counted in the returned issues instead.
    for (const auto& r : a.media_queries)
      for (const auto& k : keys_of(r.issues)) rule_keys.push_back(k);
    EXPECT_EQ(rule_keys, c.rule_keys);
    EXPECT_EQ(count_key(issues, "mobile.media_query_missing"), c.missing);
  }
}

// The one-pass rule scan finds what the pattern "@media[^{]+\{" found, rule for rule.
TEST(MobileMediaQueries, RulesAsThePatternFoundThem) {
  // The reference for the scan. It needs at least one character between "@media" and the brace,
  // and that stretch may hold line breaks or another "@media", so one match can swallow a later
  // start.
  static const platform::Regex pattern = platform::Regex::fixed(R"(@media[^{]+\{)");
  const char* cases[] = {
      "@media (min-width: 768px) { p {} } @media print { a {} }",
      "@media{ p {} } @media x{",              // no character before the brace: no rule there
      "@media @media (min-width: 320px) {",    // one rule from the first "@media" on
      "@media (min-width: 480px)",             // never closed
      "@media a { @media b { @media c",        // the last one never closes
      "@mediaa{@media\n(min-width:\n576px)\n{",  // line breaks are characters too
      "@media \xC3\xA9 { @media \xFF\xFE { @Media x { @medi {",
      "x@media{{@media}{@media",
      "",
  };
  static const platform::Selector style = *platform::Selector::compile("style");
  for (const char* css : cases) {
    SCOPED_TRACE(css);
    // The same css stands in two style elements. A rule left open in the first must not run on
    // into the second, so "@media (min-width: 480px)" without a brace has to give nothing.
    const auto doc = parse_page(std::string("<style>") + css + "</style><p>x</p><style>" + css + "</style>");
    MobileAnalyzer a;
    // The step is called directly, so the records come from this scan alone.
    check_media_queries(a, doc);
    std::vector<std::string> found, expected;
    for (const auto& r : a.media_queries) found.push_back(r.query);
    for (const auto& e : doc.select(style)) {
      // The pattern is applied to each element separately, in page order, to match how the records
      // are listed.
      const std::string text = e.inner_html();
      for (const auto& m : pattern.find_all(text)) expected.emplace_back(m.text);
    }
    EXPECT_EQ(found, expected);
    // Two equal elements must give the same number of rules each; an odd total would mean that one
    // influenced the other.
    EXPECT_EQ(found.size() % 2, 0u);
  }
}

// was: every "@media" without a "{" after it rescanned the rest of the style, so 100 KB
// of them took 8 s and 400 KB 126 s. Work, not time: twice the text, about twice the work.
TEST(MobileMediaQueries, ScanWorkIsLinearInStyleText) {
  // Whole units are added until the size is reached, so the css may be slightly longer than asked
  // for.
  const auto page = [](std::size_t bytes, const char* unit) {
    std::string css;
    while (css.size() < bytes) css += unit;
    return "<style>" + css + "</style>";
  };
  // The first unit never reaches a brace, so each start looks ahead in vain. The second closes one
  // rule and ends with a start that runs into the next unit, which mixes hits with open starts.
  for (const char* unit : {"@media ", "@media (min-width: 320px) { p {} } @media"}) {
    SCOPED_TRACE(unit);
    std::uint64_t work[2] = {0, 0};
    std::size_t rules[2] = {0, 0};
    const std::size_t sizes[2] = {20'000, 40'000};
    for (int i = 0; i < 2; ++i) {
      MobileAnalyzer a;
      run(page(sizes[i], unit), &a);
      work[i] = a.media_bytes_scanned;
      rules[i] = a.media_queries.size();
    }
    // Each byte has to be read at least once, so a smaller count would mean that the counter
    // misses work.
    EXPECT_GE(work[0], sizes[0]);
    // A factor of 2 is expected for linear work and about 4 for quadratic work; 3 lies between
    // them.
    EXPECT_LT(work[1], 3 * work[0]) << work[0] << " then " << work[1];
    // Twice the text can hold at most about twice the rules, with one to spare where the last unit
    // ends.
    EXPECT_LE(rules[1], 2 * rules[0] + 1);
  }
}

TEST(MobileLoading, CountsAndLazyResources) {
  struct Case {
    const char* name;
    const char* page;
    std::vector<std::string> messages;  // of the loading step's count and resource keys
  };
  // Each image not marked lazy adds to the count, but only one without a loading attribute and
  // without a data URL is also named. Named resources are grouped as img, video, audio, iframe,
  // whatever their order in the page. Blocking resources are reported at three in the head: a
  // stylesheet, a structured data script and an inline script reach that number, while the
  // deferred script and anything in the body do not count.
  const Case cases[] = {
      {"data_image", "<img src='data:image/png;base64,AA'>", {"Found 1 images without lazy loading"}},
      {"eager_image", "<img src='a.png' loading='eager'>", {"Found 1 images without lazy loading"}},
      {"lazy_image", "<img src='a.png' loading='lazy'>", {}},
      {"image_without_loading", "<img src='a.png'>",
       {"Found 1 images without lazy loading", "img without lazy loading: a.png"}},
      {"media_in_type_order",
       "<iframe src='/e'></iframe><audio src='/a.mp3'></audio><video src='/v.mp4'></video><img src='/i.png'>",
       {"Found 1 images without lazy loading", "img without lazy loading: /i.png", "video without lazy loading: /v.mp4",
        "audio without lazy loading: /a.mp3", "iframe without lazy loading: /e"}},
      {"head_two_stylesheets_one_script",
       "<html><head><link rel='stylesheet' href='a.css'><link rel='stylesheet' href='b.css'><script src='c.js'></script>"
       "</head><body></body></html>",
       {"Found 3 render-blocking resources that may impact mobile performance"}},
      {"head_structured_data_counts",
       "<html><head><link rel='stylesheet' href='a.css'><script type='application/ld+json'>{}</script>"
       "<script defer src='d.js'></script><script>var x;</script></head><body></body></html>",
       {"Found 3 render-blocking resources that may impact mobile performance"}},
      {"body_resources_not_counted",
       "<html><head><link rel='stylesheet' href='a.css'></head><body><script src='b.js'></script>"
       "<script src='c.js'></script></body></html>",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // The three keys are picked from the full result in the order raised, so the messages also
    // check that the count comes before the names.
    for (const auto& w : run(c.page))
      if (w.key == "mobile.lazy_loading" || w.key == "mobile.blocking_resources" || w.key == "mobile.resource_no_lazy")
        got.push_back(w.message);
    EXPECT_EQ(got, c.messages);
  }
}

TEST(MobileLoading, SwitchOffSkipsTheStep) {
  MobileAnalyzer a;
  // With the step on, the same image is reported as not lazy, as the case image_without_loading
  // shows. The service worker and resource hint checks belong to this step too and must fall
  // silent with it.
  a.check_loading = false;
  const auto issues = run("<img src='a.png'>", &a);
  EXPECT_TRUE(keys_with_prefix(issues, "mobile.lazy").empty());
  EXPECT_FALSE(has_key(issues, "mobile.no_service_worker"));
  EXPECT_FALSE(has_key(issues, "mobile.no_resource_hints"));
}

TEST(MobilePage, IssueOrderOfAFixturePage) {
  MobileAnalyzer a;
  const auto issues = run(tech2_test::read_fixture("mobile_page.html"), &a);
  const std::vector<std::string> expected = {
      // viewport
      "mobile.viewport_max_scale", "mobile.viewport_no_zoom",
      // touch targets: the two menu links, then the small button
      "mobile.touch_target_spacing", "mobile.touch_target_spacing", "mobile.touch_target_size",
      // responsive images
      "mobile.srcset_missing_sizes",
      // font sizes
      "mobile.font_size_small_px",
      // media queries
      "mobile.media_query_non_standard", "mobile.media_query_missing", "mobile.media_query_missing",
      "mobile.media_query_missing", "mobile.media_query_missing",
      // loading
      "mobile.lazy_loading", "mobile.resource_no_lazy", "mobile.no_service_worker"};
  // The whole list is compared, so an extra issue, a missing one or two steps changing places all
  // fail here.
  EXPECT_EQ(keys_of(issues), expected) << describe(issues);
  // Records are kept for sound elements too: there are two font sizes but one font issue. Of the
  // three media rules one is non-standard and the other two cover a breakpoint each, which leaves
  // the four missing ones listed above.
  EXPECT_EQ(a.touch_targets.size(), 3u);
  EXPECT_EQ(a.responsive_images.size(), 1u);
  EXPECT_EQ(a.font_sizes.size(), 2u);
  EXPECT_EQ(a.media_queries.size(), 3u);
  EXPECT_EQ(a.viewport_content,
            std::optional<std::string>("width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no"));
}

TEST(MobileRegistry, Kind13AnalyzerIsBuiltIn) {
  // The table of factories is indexed by the analyzer's id, so a row in the wrong place would
  // build another analyzer.
  const AnalyzerFactory& factory = builtin_analyzer_factories().by_row[static_cast<std::size_t>(AnalyzerId::mobile)];
  // Checked first, because the next line calls the factory.
  ASSERT_TRUE(static_cast<bool>(factory));
  auto analyzer = factory(AnalyzerBuildContext{"https://example.com/page", "corvane"});
  ASSERT_NE(analyzer, nullptr);
  // A cast to a reference throws std::bad_cast when the object has another type, so a wrong
  // analyzer fails the test here.
  auto& mobile = dynamic_cast<MobileAnalyzer&>(*analyzer);
  // These are the settings of an analyzer fresh from the factory; the page tests above that set
  // nothing rely on the same defaults.
  EXPECT_EQ(mobile.min_font_size, 16u);
  EXPECT_TRUE(mobile.check_loading);
  EXPECT_FALSE(mobile.viewport_content.has_value());
  const auto document = parse_page("<p>text</p>");
  // Called through the pointer that the factory returned, which shows that the analyzer also works
  // without knowing its concrete type.
  auto issues = analyzer->analyze(document, page_url());
  ASSERT_TRUE(issues.has_value());
  // The viewport check comes first in the order of steps, so on a page without the tag its key
  // leads the list whatever else is raised.
  EXPECT_EQ(keys_of(*issues).front(), "mobile.missing_viewport");
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
