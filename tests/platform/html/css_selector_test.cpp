/*
 * Runs CSS selectors over parsed HTML and compares the elements found with expected lists. Most
 * tests share one page, fixture_page(), and turn each result into a string with keys(), so a
 * single comparison covers which elements matched, their order and any repeats. Tables hold the
 * selector texts, from whole queries to details of the grammar and rejected input with its exact
 * error text. Later tests build very long lists or parse pages of their own, and check that
 * select, select_first and matches agree with each other.
 */
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/css_selector.hpp"
#include "platform/html.hpp"

namespace corvane::platform {
namespace {

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string and no error, so a missing fixture shows up as selectors that find nothing.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/html/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each element is named by its data-k attribute, else by its tag name.
std::string keys(const std::vector<ElementRef>& elements) {
  // The keys are joined by single spaces in the order given, with none at the end, so the result
  // can be compared with a literal such as "h1 li1 li2". No elements give "". An element found
  // twice would show its key twice.
  std::string out;
  for (const ElementRef& e : elements) {
    if (!out.empty()) out += ' ';
    out += std::string(e.attr("data-k").value_or(e.tag_name()));
  }
  return out;
}

const HtmlDocument& fixture_page() {
  // Parsed on the first call and kept until the program ends, so the tests work on one const
  // document and don't read the file again.
  static const HtmlDocument doc = HtmlDocument::parse(read_fixture("selectors.html"));
  return doc;
}

// Every selector text the analyzers and extractors use, with what it must find on
// the fixture page (document order, each element once).
struct QueryCase {
  std::string_view name;
  std::string_view selector;
  // Keys as keys() writes them. An empty string means that the selector must compile but find
  // nothing, which differs from being rejected.
  std::string_view expected;
};

// The page holds near misses, so a selector that is too loose fails. For example, l-css-cap is
// found by the ".css" search in cache_busting but not by link[rel='stylesheet'], and og-upper has
// a property attribute but doesn't match the prefix "og:". In lists, the order of the members has
// no effect: the preload member comes last in "resources", yet l-font stands before the scripts
// because it comes first on the page.
constexpr QueryCase kAnalyzerSelectors[] = {
    {"title", "title", "title"},
    {"title_list_gives_one_element", "head title, title", "title"},
    {"headings", "h1, h2, h3, h4, h5, h6", "h1"},
    {"headings_three", "h1, h2, h3", "h1"},
    {"headings_four", "h1, h2, h3, h4", "h1"},
    {"meta_name_description_exact_case", "meta[name=\"description\"]", "m-desc"},
    {"meta_name_description_single_quotes", "meta[name='description']", "m-desc"},
    {"meta_property_og_image", "meta[property=\"og:image\"]", "og-image"},
    {"meta_property_og_title", "meta[property='og:title']", "og-title"},
    {"meta_property_og_description", "meta[property='og:description']", "og-desc"},
    {"meta_name_twitter_image", "meta[name=\"twitter:image\"]", "tw-image"},
    {"meta_name_twitter_title", "meta[name='twitter:title']", "tw-title"},
    {"meta_name_twitter_description", "meta[name='twitter:description']", "tw-desc"},
    {"og_prefix_case_sensitive", "meta[property^=\"og:\"]", "og-title og-image og-desc"},
    {"twitter_prefix", "meta[name^=\"twitter:\"]", "tw-title tw-desc tw-image"},
    {"viewport", "meta[name='viewport']", "m-vp"},
    {"charset_or_content_type", "meta[charset], meta[http-equiv=\"Content-Type\"]", "m-charset m-ct"},
    {"content_language", "meta[http-equiv=\"content-language\"]", "m-cl"},
    {"links_with_rel_and_href", "link[rel][href]",
     "l-canon l-css l-css-print l-css-cap l-font l-prefetch l-dns l-preconnect l-alt"},
    {"stylesheet_value_case_sensitive", "link[rel='stylesheet']", "l-css l-css-print"},
    {"stylesheet_with_href", "link[rel='stylesheet'][href]", "l-css l-css-print"},
    {"stylesheet_print", "link[rel='stylesheet'][media='print']", "l-css-print"},
    {"media_attribute", "link[rel='stylesheet'][media], style[media]", "l-css-print"},
    {"head_child_stylesheet_without_media", "head > link[rel='stylesheet']:not([media])", "l-css"},
    {"preload", "link[rel='preload']", "l-font"},
    {"preload_font", "link[rel='preload'][as='font']", "l-font"},
    {"preload_or_prefetch", "link[rel='preload'], link[rel='prefetch']", "l-font l-prefetch"},
    {"dns_prefetch", "link[rel='dns-prefetch']", "l-dns"},
    {"preconnect", "link[rel='preconnect']", "l-preconnect"},
    {"hreflang_alternate", "link[rel=\"alternate\"][hreflang]", "l-alt"},
    {"json_ld_double_quotes", "script[type=\"application/ld+json\"]", "s-ld"},
    {"json_ld_single_quotes", "script[type='application/ld+json']", "s-ld"},
    {"external_scripts", "script[src]", "s-http s-async"},
    {"inline_scripts", "script:not([src])", "s-ld"},
    {"mixed_script", "script[src^='http:']", "s-http"},
    {"mixed_link", "link[href^='http:']", "l-css-print"},
    {"mixed_img", "img[src^='http:']", "img-http"},
    {"mixed_iframe", "iframe[src^='http:']", "iframe"},
    {"anchors", "a[href]", "a-home a-js"},
    {"images", "img[src]", "img-hero img-http"},
    {"media_type_src", "video[src]", ""},
    {"csrf", "input[name='csrf_token']", "in-csrf"},
    {"form", "form", "form"},
    {"input", "input", "in-csrf in-text"},
    {"event_handlers", "[onclick], [onload], [onsubmit], [onchange]", "a-js"},
    {"event_handlers_scroll", "[onclick], [onload], [onscroll]", "a-js"},
    {"universal_onclick", "*[onclick]", "a-js"},
    {"content_selectors",
     "p, h1, h2, h3, h4, h5, h6, li, td, th, figcaption, article, section, main, .content, .main-content",
     "hdr main h1 p1 li1 li2"},
    {"content_excluded", "script, style, code, pre, noscript, template", "s-http s-async s-ld st"},
    {"element_text_excluded", "script, style, code, pre, noscript, template, svg, iframe",
     "s-http s-async s-ld st iframe"},
    {"lcp_candidates", "img, video, h1, h2, .hero img, .banner img, [class*='hero'], [class*='banner']",
     "h1 hero img-hero img-http img-nosrc"},
    {"resources", "img[src], script[src], link[rel='stylesheet'][href], link[rel='preload'][href]",
     "l-css l-css-print l-font s-http s-async img-hero img-http"},
    {"render_blocking",
     "link[rel='stylesheet']:not([media='print']), script:not([async]):not([defer])",
     "l-css s-http s-ld"},
    {"head_blocking", "head > link[rel='stylesheet'], head > script:not([async]):not([defer])",
     "l-css l-css-print s-http s-ld"},
    {"head_blocking_no_print",
     "head > link[rel='stylesheet']:not([media='print']), head > script:not([async]):not([defer])",
     "l-css s-http s-ld"},
    {"cache_busting", "link[href*='.css'], script[src*='.js'], img[src]",
     "l-css l-css-print l-css-cap s-http s-async img-hero img-http"},
    {"lazy_candidates", "[data-src], [data-srcset]", "img-nosrc"},
    {"dynamic", "[data-dynamic], [id*='dynamic']", ""},
    {"tap_targets", "a, button, input, select, textarea, [role='button'], [role='link']",
     "a-home a-js in-csrf in-text"},
    {"not_lazy", "img:not([loading='lazy'])", "img-hero img-nosrc"},
    {"inline_font_size", "[style*='font-size']", "rtl"},
    {"inline_styles", "[style]", "rtl"},
    {"inline_colors", "[style*='color'], [style*='background']", "rtl"},
    {"responsive_images", "img[srcset], source[srcset]", ""},
    {"html_lang", "html[lang]", "html"},
    {"rtl", "[dir='rtl']", "rtl"},
    {"img_alt", "img[alt]", "img-http"},
    {"labelled_inputs",
     "input:not([type='hidden']):not([type='submit']):not([type='button']):not([type='image'])", "in-text"},
    {"label_for", "label[for='q']", "lbl"},
    {"microdata_types", "[itemtype]", "md"},
    {"microdata_props", "[itemprop]", "md-name md-addr"},
    {"microdata_scopes", "[itemscope]", "md md-addr"},
    {"microdata_nested_scope", "[itemscope][itemprop]", "md-addr"},
    {"rdfa_property", "[property]", "og-title og-image og-desc og-upper"},
    {"rdfa_typeof", "[typeof]", ""},
    {"app_shell_roots",
     "#root, #app, #__next, #__nuxt, [data-reactroot], [data-server-rendered], [ng-app], [ng-version], astro-island",
     "d-root astro"},
    {"author_byline", "[rel=\"author\"], [itemprop=\"author\"], .author, .byline, .post-author, address",
     "l-author author addr"},
    {"structure", "ul, ol, table, dl", "ul"},
    {"excluded_defaults", "nav, footer, aside, script, style, .ads, #comments",
     "s-http s-async s-ld st nav footer"},
    {"body", "body", "body"},
    {"style", "style", "st"},
};

TEST(CssSelector, AnalyzerSelectorsCompileAndMatch) {
  const HtmlDocument& doc = fixture_page();
  for (const QueryCase& c : kAnalyzerSelectors) {
    SCOPED_TRACE(c.name);
    // Compiling as a step of its own separates a text that is rejected from one that finds the
    // wrong elements. With a compiled Selector, select() gives the elements directly and has no
    // error left to report.
    auto sel = Selector::compile(c.selector);
    ASSERT_TRUE(sel) << sel.error().display();
    EXPECT_EQ(keys(doc.select(*sel)), c.expected) << c.selector;
  }
}

// In "#\\72 oot" the selector text is #\72 oot: 72 is the hex code of "r", and the space only ends
// the escape, so the id is "root". In 'h\31' the quote ends the escape, which gives "h1". An empty
// value after ^= or *= matches nothing, although every string begins with the empty string, while
// ='' does match an attribute whose value is empty. ":not(*)" excludes every element.
constexpr QueryCase kGrammarCases[] = {
    {"class_is_whole_word", ".intro", "p1"},
    {"class_case_sensitive", ".Intro", ""},
    {"id_case_sensitive", "#ROOT", ""},
    {"type_case_insensitive", "DIV#root", "d-root"},
    {"attribute_name_case_insensitive", "[DATA-K='h1']", "h1"},
    {"bare_identifier_value", "link[rel=canonical]", "l-canon"},
    {"value_case_sensitive", "meta[name=Description]", "m-Desc"},
    {"spaces_inside_brackets", "[ rel = 'canonical' ]", "l-canon"},
    {"empty_prefix_matches_nothing", "[rel^='']", ""},
    {"empty_substring_matches_nothing", "[rel*=\"\"]", ""},
    {"empty_equals_matches_empty_value", "img[alt='']", "img-http"},
    {"descendant", "main a", "a-js"},
    {"descendant_skips_levels", "#root span", "author md-name"},
    {"child", "p > a", "a-js"},
    {"child_not_grandchild", "main > a", ""},
    {"child_then_descendant", "#root > main img", "img-hero img-http img-nosrc"},
    {"descendant_then_child", "div > img", "img-hero"},
    {"backtracks_past_first_ancestor", "div > main span", "author md-name"},
    {"not_type", "main > :not(div):not(p):not(h1):not(img)", "form ul iframe astro"},
    {"not_class", "div:not(.hero)[data-k]", "d-root rtl md md-addr"},
    {"not_universal", ":not(*)", ""},
    {"custom_element", "ASTRO-ISLAND", "astro"},
    {"css_escape_in_identifier", "#\\72 oot", "d-root"},
    {"css_escape_in_string", "[data-k='h\\31']", "h1"},
    {"list_in_document_order", "li, h1, ul", "h1 ul li1 li2"},
    {"list_overlap_counted_once", "li, ul li, #root li", "li1 li2"},
    {"custom_element_in_type_list", "astro-island, li, h1", "h1 li1 li2 astro"},
    {"custom_element_under_known_types", "main > astro-island[data-k], div astro-island", "astro"},
};

TEST(CssSelector, GrammarAndMatching) {
  const HtmlDocument& doc = fixture_page();
  for (const QueryCase& c : kGrammarCases) {
    SCOPED_TRACE(c.name);
    // This overload takes the text itself, so a selector that doesn't compile comes back as an
    // error in place of the elements.
    auto found = doc.select(c.selector);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(keys(*found), c.expected) << c.selector;
  }
}

struct InvalidCase {
  std::string_view name;
  std::string_view selector;
  // The whole message, compared exactly: changing the wording or the way offsets are counted
  // breaks these rows.
  std::string_view display;
};

// Offsets count from 0 in the selector text. In label[for='it's'] the quote at 13 closes the value
// 'it', so the parser wants ']' at 14 and finds 's'. An offset may also equal the length: in "a,"
// the missing selector is reported at 2. For an unterminated string the offset is that of its
// opening quote, 3 in [a='b.
constexpr InvalidCase kInvalid[] = {
    {"lone_quote_in_single_quoted_value", "label[for='it's']",
     "Invalid selector 'label[for='it's']': expected ']' at offset 14, found 's'"},
    {"empty", "", "Invalid selector '': empty selector"},
    {"blank", "  ", "Invalid selector '  ': empty selector"},
    {"trailing_comma", "a,", "Invalid selector 'a,': empty selector in list at offset 2"},
    {"double_comma", "a,,b", "Invalid selector 'a,,b': empty selector in list at offset 2"},
    {"sibling_combinator", "a + b", "Invalid selector 'a + b': unsupported combinator '+' at offset 2"},
    {"general_sibling", "a ~ b", "Invalid selector 'a ~ b': unsupported combinator '~' at offset 2"},
    {"dangling_child", "div >", "Invalid selector 'div >': expected a selector at end of selector"},
    {"pseudo_class", "a:hover", "Invalid selector 'a:hover': unsupported pseudo-class ':hover' at offset 1"},
    {"pseudo_element", "p::before", "Invalid selector 'p::before': unsupported pseudo-element at offset 1"},
    {"suffix_operator", "[a$=b]", "Invalid selector '[a$=b]': unsupported attribute operator '$=' at offset 2"},
    {"unterminated_string", "[a='b", "Invalid selector '[a='b': unterminated string starting at offset 3"},
    {"unclosed_bracket", "a[", "Invalid selector 'a[': expected an attribute name at end of selector"},
    {"id_must_be_identifier", "#123", "Invalid selector '#123': expected an id name at offset 1, found '1'"},
    {"value_not_identifier", "[a=1]",
     "Invalid selector '[a=1]': expected an attribute value at offset 3, found '1'"},
    {"not_takes_simple_selector", ":not(a b)",
     "Invalid selector ':not(a b)': ':not()' takes one simple selector; found 'b' at offset 7"},
    {"case_flag", "[a='b' i]", "Invalid selector '[a='b' i]': unsupported attribute flag at offset 7"},
    {"stray_character", "a!", "Invalid selector 'a!': unexpected character '!' at offset 1"},
};

TEST(CssSelector, InvalidSelectorsGiveErrorText) {
  for (const InvalidCase& c : kInvalid) {
    SCOPED_TRACE(c.name);
    auto sel = Selector::compile(c.selector);
    ASSERT_FALSE(sel);
    EXPECT_EQ(sel.error().display(), c.display);
    // The error also carries the rejected text by itself, so a caller needn't cut it out of the
    // message.
    EXPECT_EQ(sel.error().selector, c.selector);
  }
  // A label selector built from an id holding a quote fails, so the caller can
  // treat the input as unlabelled instead of matching something else.
  EXPECT_FALSE(fixture_page().select("label[for='a'b']"));
}

TEST(CssSelector, ScopedQueriesAndSingleElementTests) {
  const HtmlDocument& doc = fixture_page();
  auto main = doc.select_first(*Selector::compile("main"));
  ASSERT_TRUE(main);
  auto spans = main->select("span");
  ASSERT_TRUE(spans);
  EXPECT_EQ(keys(*spans), "author md-name");
  // The scope element itself never matches, but its ancestors take part.
  EXPECT_EQ(keys(*main->select("main, #root p")), "p1");
  EXPECT_EQ(keys(*main->select("body > div > main > h1")), "h1");
  auto first_img = main->select_first(*Selector::compile("div img, img"));
  ASSERT_TRUE(first_img);
  EXPECT_EQ(first_img->attr("data-k"), "img-hero");
  // The page does have a title, but it lies outside main, so a search within main doesn't find it.
  EXPECT_FALSE(main->select_first(*Selector::compile("title")));

  auto list = Selector::compile("h2, main");
  ASSERT_TRUE(list);
  // matches() tests the element itself, so main fits here, whereas a select() that starts from
  // main leaves main out.
  EXPECT_TRUE(main->matches(*list));
  EXPECT_FALSE(doc.root().matches(*list));
  // The selector keeps its source text, the whole list and not only one member.
  EXPECT_EQ(list->text(), "h2, main");
}

// Lists longer than 64 members take the plain path: same matches, same order.
TEST(CssSelector, LongListsMatchLikeShortOnes) {
  std::string text;
  // With the tail this makes 72 members, above the limit of 64. None of the x- names occurs on the
  // page, so whatever is found comes from the last two members; a list cut off at 64 would find
  // nothing.
  for (int i = 0; i < 70; ++i) text += "x-" + std::to_string(i) + ", ";
  // The first tail has only type names, while the second adds a member that names no type and can
  // only be decided by its attribute.
  const std::string tail[] = {"li, h1", "li, [itemprop='name']"};
  // The h1 comes first although li is listed before it, since results follow the document and not
  // the list.
  const std::string_view expected[] = {"h1 li1 li2", "li1 li2 md-name"};
  for (std::size_t i = 0; i < std::size(tail); ++i) {
    auto sel = Selector::compile(text + tail[i]);
    ASSERT_TRUE(sel);
    EXPECT_EQ(keys(fixture_page().select(*sel)), expected[i]);
    // The element that select_first picks must also pass matches() with the same list, which ties
    // the two ways of matching together.
    EXPECT_TRUE(fixture_page().select_first(*sel)->matches(*sel));
    EXPECT_FALSE(fixture_page().root().matches(*sel));
  }
}

// Lists whose members are lone known types, beside members with more tests or no type,
// select what testing each element finds: an element a lone type names is not tested again.
TEST(CssSelector, LoneTypesSelectWhatEachElementMatches) {
  const HtmlDocument doc = HtmlDocument::parse(
      "<main><h1 class=x>a</h1><p class=x>b <em>c</em> <strong id=s>d</strong></p><ul><li>e</li><li class=x>f</li>"
      "</ul><div><p>g <em class=x>h</em></p></div><my-card>i</my-card><blockquote>j</blockquote><pre><code>k</code>"
      "</pre></main>");
  // Some lists name an element more than once: "p, p" repeats a member, and the em inside the div
  // fits both members of "div em, em". It must still be selected once, because the loop below adds
  // each element at most once.
  const char* const lists[] = {
      "h1, h2, h3, h4, h5, h6",     "blockquote, pre, code, strong, em, mark", "em, p.x",
      "li, ul > li",                "em.x, strong, p",                         "div em, em",
      "li.x, li",                   "my-card, em",                             "p, p",
      // Beside members that name no type, tried element by element.
      "em, .x",                     "li, [id], h1",                            "p.x, [id]",
      "*, em",
  };
  // Every element in document order, the base for the element-by-element check.
  const auto all = doc.select("*");
  ASSERT_TRUE(all);
  for (const char* text : lists) {
    SCOPED_TRACE(text);
    const auto sel = Selector::compile(text);
    ASSERT_TRUE(sel) << sel.error().display();
    // "each" is filled by asking every element whether it matches, "selected" by one select()
    // call. Node indexes identify the elements here, since this page has no data-k attributes and
    // keys() couldn't tell two em elements apart.
    std::vector<std::uint32_t> each, selected;
    for (const ElementRef& e : *all)
      if (e.matches(*sel)) each.push_back(e.node_index());
    for (const ElementRef& e : doc.select(*sel)) selected.push_back(e.node_index());
    EXPECT_EQ(selected, each);
    // Two empty results would be equal too, so every list has to find something.
    EXPECT_FALSE(each.empty());
  }
}

// Foreign content keeps camel-cased attribute names (matched case-insensitively);
// names the parser has no tag for are compared as text, alone or mixed with known tags.
TEST(CssSelector, ForeignAttributesAndCustomElements) {
  // HTML parsing lowercases names in general but gives SVG names such as viewBox, clipPath and
  // foreignObject their mixed case. Inside foreignObject, ordinary HTML content is allowed again,
  // so card1 and its b sit within the svg, while the p comes before it and card2 and x-y come
  // after it.
  const HtmlDocument doc = HtmlDocument::parse(
      "<p data-k=p>x</p><svg viewBox='0 0 1 1' data-k=svg><clipPath clipPathUnits=userSpaceOnUse data-k=clip>"
      "</clipPath><foreignObject data-k=fo><my-card data-k=card1><b data-k=b1>x</b></my-card></foreignObject>"
      "</svg><my-card data-k=card2></my-card><x-y data-k=xy></x-y>");
  // Names without a known tag are compared whole, so "my" doesn't find my-card. "x-y, my-card,
  // svg" lists the last element first, yet the result begins with svg. Only card1 contains a b, so
  // "my-card b" gives b1 alone.
  constexpr QueryCase kCases[] = {
      {"camel_case_attribute", "[viewbox]", "svg"},
      {"camel_case_attribute_value", "[VIEWBOX='0 0 1 1']", "svg"},
      {"foreign_type_and_attribute", "clippath[clippathunits]", "clip"},
      {"integration_point", "foreignobject > my-card", "card1"},
      {"custom_type", "my-card", "card1 card2"},
      {"custom_and_known_types_in_order", "x-y, my-card, svg", "svg card1 card2 xy"},
      {"custom_ancestor", "my-card b", "b1"},
      {"custom_type_not_prefix", "my", ""},
      {"attribute_and_type_members", "[data-k^='card'], x-y", "card1 card2 xy"},
      {"absent_attribute", "[onclick], my-card[id]", ""},
  };
  for (const QueryCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto found = doc.select(c.selector);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(keys(*found), c.expected) << c.selector;
  }
  // The first match in document order, whichever member or list it comes from.
  const std::pair<std::string_view, std::string_view> kFirst[] = {
      {"x-y, my-card", "card1"}, {"b, [viewbox]", "svg"}, {"xy, [data-k='b1'], my-card", "card1"},
      {"clippath, p", "p"}, {"[data-k='xy']", "xy"}};
  // In "xy, [data-k='b1'], my-card" the type xy names no element, since "xy" is only the key of
  // the x-y element. b1 lies inside card1, and an ancestor comes before its descendants in
  // document order, so my-card wins with card1 although it is listed last.
  for (const auto& [selector, expected] : kFirst) {
    auto first = doc.select_first(*Selector::compile(selector));
    ASSERT_TRUE(first) << selector;
    EXPECT_EQ(first->attr("data-k"), expected) << selector;
  }
  auto svg = doc.select_first(*Selector::compile("svg"));
  ASSERT_TRUE(svg);
  // card2 and the p lie outside the svg and are left out, though the same members would find them
  // in the whole document.
  EXPECT_EQ(keys(*svg->select("my-card, b, p")), "card1 b1");
  // "*" takes in everything below the svg but not the svg itself.
  EXPECT_EQ(keys(*svg->select("*")), "clip fo card1 b1");
  // x-y adds nothing, being outside the svg, and b1 is already covered by "*", so the same four
  // come back without a repeat.
  EXPECT_EQ(keys(*svg->select("x-y, *, b")), "clip fo card1 b1");
  // A member that can match nothing must not stop the others in its list: fo is still found
  // through its attribute.
  EXPECT_EQ(keys(*svg->select(":not(*), [data-k='fo']")), "fo");
  // Both types exist in the document, but one lies before the svg and the other after it, so the
  // scoped search ends with no element.
  EXPECT_FALSE(svg->select_first(*Selector::compile("x-y, p")));
}

}  // namespace
}  // namespace corvane::platform
