// HtmlDocument compared with gumbo run directly on the same bytes: hand-written
// markup for each area of HTML5 tree construction, seeded tag soup, and every
// .html fixture. On the gumbo-based html.cpp all of them agree, which proves the
// harness; a new parser behind the same API has to keep them agreeing.
//
// A difference that was reviewed and accepted goes into kExemptions with a
// one-line reason; the key is "case:<name>", "seed:<n>" or
// "fixture:<path below tests/fixtures>".
// CORVANE_HTML_ORACLE_SEEDS=N (or A-B) runs other seeds than 1..kDefaultSeeds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.hpp"

namespace corvane::platform::html_oracle {
namespace {

using namespace std::string_view_literals;

// A key has to match whole, with no patterns. A hand-written case is keyed by its name alone,
// without its table, so one entry covers cases of the same name in two tables. The reason is for
// readers and is not read by the tests.
struct Exemption {
  std::string_view key;
  std::string_view reason;
};

// Places where gumbo 0.10.1 departs from the HTML standard and our parser follows
// the standard (each one is also pinned in tests/platform/html/html_document_test.cpp).
const std::vector<Exemption> kExemptions = {
    {"case:table_in_table", "foster-parented text joins the text node before the table; gumbo keeps two nodes"},
    {"case:text_in_tbody", "foster-parented text joins the text node before the table; gumbo keeps two nodes"},
    {"case:nul_in_tag_name", "the tag name is the tokenizer's (U+FFFD for NUL); gumbo gives the raw source bytes"},
    {"case:in_tag_name", "the tag name is the tokenizer's (U+FFFD for invalid UTF-8); gumbo gives the raw bytes"},
    {"case:quirks_public", "4.01 Transitional without a system id is quirks mode, so <table> stays inside <p>"},
    {"seed:27160", "text before an svg end tag stays where it was; gumbo flushes it into the next text"},
    {"fixture:analyzers/product_page.html",
     "white space before </form> stays inside the form; gumbo flushes it after the form"},
};

// A linear search is enough for a list this short. The pointer goes into the constant vector
// above, so callers may keep it; nullptr means the key is not listed and a difference has to be
// reported.
const Exemption* exemption_for(std::string_view key) {
  auto it = std::find_if(kExemptions.begin(), kExemptions.end(), [&](const Exemption& e) { return e.key == key; });
  return it == kExemptions.end() ? nullptr : &*it;
}

// agree also covers a difference that has an exemption. not_judged means gumbo gave no tree to
// compare with, which is neither a pass nor a failure of HtmlDocument.
enum class Verdict { agree, differ, not_judged };

// Compares one input and reports a difference that is not exempted. `detail`
// controls whether the full description goes with the failure.
Verdict check(std::string_view key, std::string_view markup, bool detail = true, bool* truncated = nullptr) {
  Comparison c = compare_with_gumbo(markup);
  // Written ahead of the early return, so the caller learns of a cut input even when gumbo could
  // not judge it.
  if (truncated != nullptr) *truncated = c.truncated;
  if (!c.judged()) {
    // A string_view need not end in NUL, so printf gets the length as an int precision and then
    // the data pointer.
    std::printf("%.*s: gumbo failed an internal check on these bytes, not compared\n", static_cast<int>(key.size()),
                key.data());
    return Verdict::not_judged;
  }
  const Exemption* exempt = exemption_for(key);
  if (c.same()) {
    // An exemption that is no longer needed prints a note and does not fail the test, so the list
    // can be trimmed later without blocking a run.
    if (exempt != nullptr) {
      std::printf("%.*s: exempted but agrees now, the exemption can go\n", static_cast<int>(key.size()), key.data());
    }
    return Verdict::agree;
  }
  // From here on the trees are known to differ. A listed key ends quietly, and other keys go on to
  // the failure below.
  if (exempt != nullptr) return Verdict::agree;
  if (detail) {
    ADD_FAILURE() << describe_mismatch(key, markup, c);
  } else {
    ADD_FAILURE() << key << ": HtmlDocument and gumbo differ (detail omitted)";
  }
  // ADD_FAILURE is not fatal, so control gets here and the caller goes on with its next input. One
  // run reports all the differing cases of a table.
  return Verdict::differ;
}

// The name becomes part of the exemption key, so renaming a case that is exempted also means
// changing its entry in kExemptions.
struct OracleCase {
  std::string_view name;
  std::string_view markup;
};

// Prefixes each name with "case:" to form the key that check looks up. For example, the case
// quirks_public is searched as "case:quirks_public". The joined string lives until the call
// returns, which is long enough for the string_view parameter.
void check_cases(std::span<const OracleCase> cases) {
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.name);
    check("case:" + std::string(c.name), c.markup);
  }
}

// --- the harness itself -----------------------------------------------------------

TEST(HtmlOracle, DumpFormat) {
  // One small input covers the rules of the dump: names in lower case, head and body added by the
  // parser, two spaces for each level, attributes a step deeper than their element, and a comment
  // shown as "<other>" without its text. The comment's text is compared only through the
  // serialization after "#serialize".
  HtmlDocument doc = HtmlDocument::parse("<!DOCTYPE html><P CLASS=a id=\"b\">x\n\"y\\\t</p><!--c-->");
  // The same text is written in two ways. In the tree part it stands in quotes, so its own quote
  // is escaped too; in the serialization the quote stays plain. Newline, tab and backslash are
  // escaped in both, which keeps a text on one line for the line-based diff.
  EXPECT_EQ(dump_document(doc),
            "<html>\n"
            "  <head>\n"
            "  <body>\n"
            "    <p>\n"
            "      class=\"a\"\n"
            "      id=\"b\"\n"
            "      \"x\\n\\\"y\\\\\\t\"\n"
            "    <other>\n"
            "#serialize\n"
            "<!DOCTYPE html>\n"
            "<html>\n"
            "<head>\n"
            "</head>\n"
            "<body>\n"
            "<p class=\"a\" id=\"b\">x\\n\"y\\\\\\t\n"
            "</p>\n"
            "<!--c-->\n"
            "</body>\n"
            "</html>\n");
  // Valid UTF-8 stays readable and other bytes are escaped one by one: C3 A9 is kept, C3 before ED
  // is cut off, and ED A0 80 would be a surrogate. The first literal is split because a hex escape
  // takes in as many hex digits as follow, and the letter a is one.
  EXPECT_EQ(escape_bytes("\x80" "a\xC3\xA9\xC3\xED\xA0\x80\x7F\x01"), "\\x80a\xC3\xA9\\xC3\\xED\\xA0\\x80\\x7F\\x01");
}

TEST(HtmlOracle, DiffPointsAtTheFirstDifference) {
  std::string a = "l1\nl2\nl3\nl4\nold\nl6\nl7\n";
  std::string b = "l1\nl2\nl3\nl4\nnew\nextra\nl6\nl7\n";
  // With a context of 2 the hunk shows l3 and l4 before the change and l6 and l7 after it. The
  // header counts lines from 1 and names the first differing line, 5 on both sides, not the first
  // line of context.
  EXPECT_EQ(diff_view(a, b, 2),
            "--- gumbo\n+++ HtmlDocument\n"
            "@@ gumbo line 5, HtmlDocument line 5 @@\n"
            " l3\n l4\n-old\n+new\n+extra\n l6\n l7\n");
  EXPECT_EQ(diff_view(a, a), "(no difference)\n");

  // Two different inputs give different dumps, and the description carries the input.
  Comparison c = compare_with_gumbo("<b>x</b>");
  // Both parsers agree on this markup, so a mismatch is made by hand: the gumbo side is replaced
  // by the dump of other markup while the HtmlDocument side stays.
  c.gumbo = dump_gumbo("<i>x</i>");
  ASSERT_TRUE(c.judged());
  EXPECT_FALSE(c.same());
  // The input is passed separately from the comparison, so an extra control byte can be added to
  // see it escaped. The 8 bytes of markup and that one byte give the 9 in the expected text.
  std::string text = describe_mismatch("seed:7", "<b>x</b>\x01", c);
  EXPECT_NE(text.find("seed:7: HtmlDocument and gumbo differ"), std::string::npos) << text;
  EXPECT_NE(text.find("input (9 bytes): \"<b>x</b>\\x01\""), std::string::npos) << text;
  // A minus marks the gumbo side and a plus the HtmlDocument side. The four spaces are the depth
  // of an element in body, which itself stands at two.
  EXPECT_NE(text.find("\n-    <i>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n+    <b>\n"), std::string::npos) << text;
}

// Checks that the comparison stays fair when HtmlDocument builds its tree from a part of the
// input: gumbo must then be given those same bytes, or each guarded input would show up as a
// difference.
TEST(HtmlOracle, GuardedInputsCompareOnTheSamePrefix) {
  // gumbo fails an internal check on this markup (the message on stderr is
  // expected): run directly, the failure is caught and reported. A document that
  // was built from a prefix of it is compared on that prefix; one built from all
  // of it has nothing to be compared with.
  constexpr std::string_view kTripsGumbo = "<table><svg><select><foreignObject><select></table>";
  EXPECT_FALSE(dump_gumbo(kTripsGumbo).has_value());
  Comparison tripped = compare_with_gumbo(kTripsGumbo);
  EXPECT_EQ(tripped.truncated, tripped.compared_bytes < kTripsGumbo.size());
  // Holds for this markup because gumbo fails on the whole of it. A verdict is possible only if
  // HtmlDocument stopped earlier and the shorter prefix no longer trips the check.
  EXPECT_EQ(tripped.judged(), tripped.truncated);
  if (tripped.judged()) {
    EXPECT_TRUE(tripped.same()) << describe_mismatch("tripped", kTripsGumbo, tripped);
  }

  // The nesting guard cuts deep markup; gumbo sees the same cut.
  std::string deep;
  // 700 open divs make 3500 bytes, enough nesting to reach the guard. Unlike the markup above,
  // gumbo can judge the prefix, so the cut and the equality are both required here.
  for (int i = 0; i < 700; ++i) deep += "<div>";
  Comparison cut = compare_with_gumbo(deep);
  EXPECT_TRUE(cut.truncated);
  EXPECT_LT(cut.compared_bytes, deep.size());
  EXPECT_TRUE(cut.same()) << describe_mismatch("deep", deep, cut);
}

// --- hand-written markup, by area ---------------------------------------------

constexpr OracleCase kDocumentStructure[] = {
    {"empty", ""},
    {"only_text", "hello"},
    {"only_whitespace", " \n\t "},
    {"implied_head_and_body", "<title>T</title><p>x"},
    {"whitespace_before_html", "  \n<html><head></head><body>x</body></html>"},
    {"text_before_head", "x<head><title>T</title></head>"},
    {"whitespace_after_head", "<head></head> \n <body>x"},
    {"text_after_head", "<head></head>x<body>y"},
    {"meta_after_head", "<head></head><meta charset=utf-8><link rel=x><p>x"},
    {"title_after_head", "<head></head><title>late</title><body>"},
    {"whitespace_after_body", "<body>x</body> \n "},
    {"text_after_body", "<body>x</body>after"},
    {"element_after_body", "<body>x</body><p>after"},
    {"text_after_html", "<html><body>x</body></html>after"},
    {"whitespace_after_html", "<html><body>x</body></html>\n\n"},
    {"comment_before_html", "<!--a--><html><!--b--><head><!--c--></head><!--d--><body>x"},
    {"comment_after_body_and_html", "<body>x</body><!--a--></html><!--b-->"},
    {"repeated_html_attributes", "<html lang=en><body><html lang=fr dir=rtl class=x>"},
    {"repeated_body_attributes", "<body id=a><p>x<body id=b class=c>"},
    {"stray_head_end_tags", "</head></body></html><p>x"},
    {"head_in_body", "<body><head><title>x</title></head>"},
    {"base_link_meta_in_body", "<body><base href=/><link rel=a><meta name=b>"},
    {"end_tags_before_head", "</p></div></br><title>T</title>"},
};

// Many cases come in pairs that differ in one condition. With the doctype, a table start tag
// closes the open p; without one the document is in quirks mode and the table stays inside it.
// Likewise an end p with no open p makes an empty paragraph instead of being ignored.
constexpr OracleCase kParagraphsAndBlocks[] = {
    {"p_closed_by_div", "<p>a<div>b</div>"},
    {"p_closed_by_list_and_heading", "<p>a<ul><li>b</ul><p>c<h1>d</h1>"},
    {"p_table_no_quirks", "<!DOCTYPE html><p>a<table><td>b</table>"},
    {"p_table_quirks", "<p>a<table><td>b</table>"},
    {"end_p_without_p", "x</p>y"},
    {"end_br", "a</br>b"},
    {"end_p_in_button", "<p><button></p>x</button>"},
    {"p_in_button", "<button><p>x</button>y"},
    {"button_in_button", "<button>a<button>b"},
    {"li_auto_close", "<ul><li>a<li>b<ol><li>c<li>d</ol><li>e</ul>"},
    {"li_through_div", "<ul><li><div><li>x</div></ul>"},
    {"li_outside_list", "<li>a<li>b"},
    {"dd_dt_auto_close", "<dl><dt>a<dd>b<dt>c<dd>d<dd>e</dl>"},
    {"dt_through_address", "<dl><dt><address><dd>x</dl>"},
    {"headings_nested", "<h1>a<h2>b</h2>c</h1>"},
    {"heading_mismatched_end", "<h1>a</h2>b<h3>c</h6>d"},
    {"pre_leading_newline", "<pre>\nx</pre><pre>\n\ny</pre>"},
    {"pre_leading_crlf", "<pre>\r\nx</pre>"},
    {"listing_leading_newline", "<listing>\nx</listing>"},
    {"hr_in_p", "<p>a<hr>b"},
    {"form_in_form", "<form id=a><form id=b><input></form>x</form>"},
    {"form_end_mismatched", "<div><form></div><input></form>"},
    {"image_becomes_img", "<image src=x><IMAGE alt=y>"},
    {"plaintext", "<p>a<plaintext>b</plaintext><p>&amp;"},
    {"menu_li", "<menu><li>a<li>b</menu>"},
    {"ruby", "<ruby>a<rb>b<rt>c<rp>d<rtc>e<rt>f</ruby>"},
    {"stray_end_tags", "<div>a</span></section></div>b</p>"},
    {"end_body_then_content", "<body><div>a</body><div>b"},
    {"address_center_section", "<address><center><section>x</address>y"},
    {"details_summary", "<details><summary>a<p>b</details>"},
};

// Misnested formatting goes through the adoption agency and the list of active formatting
// elements, where order and limits matter. The list keeps at most three equal entries, counted
// with their attributes, so b with class b is not a fourth copy of b with class a. The outer loop
// case nests more divs than the eight rounds the standard allows.
constexpr OracleCase kFormattingElements[] = {
    {"b_i_misnested", "<b><i></b></i>"},
    {"b_i_text_misnested", "<b>1<i>2</b>3</i>4"},
    {"a_in_a", "<a href=1>x<a href=2>y</a>"},
    {"a_in_a_through_div", "<a>1<div>2<a>3</div>4"},
    {"p_b_div", "<p><b><div>x</div></b>"},
    {"b_p_misnested", "<b>1<p>2</b>3</p>"},
    {"three_copies_rule", "<b><b><b><b>x</p>y"},
    {"three_copies_with_attributes", "<b class=a><b class=a><b class=a><b class=b><p>x</b>y"},
    {"nobr_in_nobr", "<nobr>a<nobr>b</nobr>c"},
    {"nobr_table_nobr", "<nobr>a<table><nobr>b</table>c"},
    {"formatting_across_table", "<b><table><td></b><i>x</table>y"},
    {"a_table_a", "<a><table><a>x</table>"},
    {"font_div", "<font color=red><div>x</font>y</div>"},
    {"em_strong", "<em><strong>a</em>b</strong>"},
    {"nested_u_div", "<u><div><u><div><u>x</div></u></div>y</u>"},
    {"adoption_outer_loop", "<a><div><div><div><div><div><div><div><div><div>x</a>y"},
    {"adoption_inner_loop", "<b><div><div><div><div><p>x</b>y"},
    {"b_marquee", "<b><marquee>x</b>y</marquee>"},
    {"object_marker", "<b><object><i>x</b>y</object>z"},
    {"applet_marker", "<i><applet><b>x</applet>y"},
    {"s_in_cells", "<s><table><tr><td><s>x</td></tr></table>y"},
    {"stray_formatting_end", "</b></i>x</a>"},
    {"reconstruct_after_block", "<b><i>x<p>y</b>z"},
    {"formatting_with_whitespace", "<b> <i> </b> </i>"},
    {"tt_code_big_small", "<tt><code><big><small>x</tt>y</code>"},
};

// Content that may not stand in a table is moved before it, and missing tbody and tr elements are
// added. Small details decide the result: a hidden input stays in the table, with the type
// compared without regard to case, while a text input is moved out.
constexpr OracleCase kTables[] = {
    {"foster_text", "<table>x<tr><td>y</table>"},
    {"foster_elements", "<table><div>a</div><tr><td>b</td><p>c</table>"},
    {"foster_formatting", "<table><b>x<tr><td>y</b>z</table>"},
    {"table_tr_implicit_tbody", "<table><tr><td>1<td>2<tr><td>3</table>"},
    {"caption", "<table><caption>c<p>d</caption><tr><td>x</table>"},
    {"caption_closed_by_tr", "<table><caption>c<tr><td>x</table>"},
    {"colgroup_col", "<table><colgroup><col span=2><col></colgroup><col><tr><td>x</table>"},
    {"colgroup_text", "<table><colgroup> x<col></table>"},
    {"nested_tables", "<table><tr><td><table><tr><td>in</table>out</td></tr></table>"},
    {"table_in_table", "<table><tr><td>a<table>b</table>"},
    {"table_start_in_table", "<table><table><tr><td>x"},
    {"end_table_in_cell", "<table><tr><td>a</table>b"},
    {"whitespace_only_text", "<table> \n <tr> <td>x</td> </tr> </table>"},
    {"td_outside_table", "<td>a</td><th>b</th><tr>c</tr>x"},
    {"th_cells", "<table><tr><th>h<td>d</table>"},
    {"thead_tfoot", "<table><thead><tr><td>h<tbody><tr><td>b<tfoot><td>f</table>"},
    {"form_in_table", "<table><form><tr><td><input></form></table>"},
    {"input_hidden_in_table", "<table><input type=hidden name=a><input type=HIDDEN><input type=text></table>"},
    {"style_script_in_table", "<table><style>a{}</style><script>b()</script><tr><td>x</table>"},
    {"td_end_mismatch", "<table><tr><td>a</th>b</td></tr></table>"},
    {"tr_end_stray", "<table></tr></td><td>x</table>"},
    {"cell_closes_on_table_end_tags", "<table><tr><td>a</tbody>b</table>"},
    {"select_in_table_cell", "<table><tr><td><select><option>a</td>b</table>"},
    {"template_in_table", "<table><template><tr><td>x</template><tr><td>y</table>"},
    {"table_in_p_body_text", "<p><table><tr><td>x</td></tr></table>y"},
    {"svg_in_table", "<table><svg><g>x</g></svg><tr><td>y</table>"},
    {"hr_in_table", "<table><hr><tr><td>x</table>"},
    {"caption_end_misnested", "<table><caption>a</table>b"},
    {"col_outside_table", "<col><colgroup><caption>x"},
    {"text_in_tbody", "<table><tbody>t<tr>u<td>v</table>"},
};

// A select takes few kinds of children, so these cases show which tags are dropped with their text
// kept and which ones close it. A nested select start tag acts as an end tag, and inside a table
// the row and cell tags can close the select as well.
constexpr OracleCase kSelect[] = {
    {"options", "<select><option>a<option selected>b</select>"},
    {"optgroup", "<select><optgroup label=g><option>a<optgroup><option>b</select>"},
    {"select_in_select", "<select><option>a<select><option>b</select>"},
    {"input_in_select", "<select><option>a<input>b</select>"},
    {"textarea_in_select", "<select><textarea>x</textarea></select>"},
    {"keygen_in_select", "<select><keygen>x</select>"},
    {"select_in_table", "<table><select><option>a</select><tr><td>x</table>"},
    {"select_in_table_td_end", "<table><tr><td><select><option>a</tr>b</table>"},
    {"select_disallowed_content", "<select><div>a</div><b>b</b><p>c</select>"},
    {"option_outside_select", "<option>a<option>b<optgroup>c"},
    {"end_option_optgroup", "<select><optgroup><option>a</optgroup>b</option></select>"},
    {"select_script", "<select><script>x</script><option>y</select>"},
    {"select_eof", "<select><option>a"},
    {"svg_in_select", "<select><svg><g>x</g></svg></select>"},
};

// The element decides how the tokenizer reads what follows. In "<!--<script>x</script>y-->" the
// inner end tag only leaves the double-escaped state, so the script runs on to the next one.
// References are decoded in title and textarea but not in script or style, and textarea drops one
// leading newline.
constexpr OracleCase kRawTextAndRcdata[] = {
    {"script_escapes", "<script><!--<script>x</script>y--></script>z"},
    {"script_double_escape_end", "<script><!--<script></script>still</script>after"},
    {"script_end_tag_variants", "<script>a</SCRIPT >b<script>c</script/>d"},
    {"script_in_head", "<head><script>if (a<b) {}</script></head>"},
    {"style", "<style>a > b { content: \"</p>\" }</style>"},
    {"title_rcdata", "<title>a<b>&amp;</title>"},
    {"title_in_body", "<body><title>x</title>"},
    {"textarea_leading_newline", "<textarea>\nx</textarea><textarea>\n\ny&lt;</textarea>"},
    {"textarea_markup", "<textarea><b>&amp;</b></textarea>"},
    {"xmp", "<p>a<xmp><b>&amp;</xmp>"},
    {"iframe", "<iframe><p>x</iframe>"},
    {"noembed", "<noembed><p>&amp;</noembed>"},
    {"noframes", "<noframes><p>x</noframes>"},
    {"noframes_in_head", "<head><noframes>a</noframes></head>"},
    {"script_eof", "<script>never closed"},
    {"style_eof", "<style>a{"},
    {"textarea_eof", "<textarea>a<b"},
    {"script_less_than_sequences", "<script></scrip></scriptx></ script><</script>"},
};

// A template picks its insertion mode from the tags inside it, so a td or col directly in a
// template is kept although it would be dropped in body. The nested and stray end tags check that
// the stack of template modes is pushed and popped in step.
constexpr OracleCase kHeadNoscriptTemplate[] = {
    {"noscript_in_head", "<head><noscript><link rel=a><style>x</style></noscript></head>"},
    {"noscript_in_head_bad_content", "<head><noscript><p>x</p></noscript></head>"},
    {"noscript_in_head_text", "<head><noscript>text</noscript>"},
    {"noscript_in_body", "<body><noscript><p>a &lt; b</p></noscript>"},
    {"template_in_head", "<head><template><p>x</p></template></head>"},
    {"template_in_body", "<body><template><tr><td>x</template>"},
    {"template_nested", "<template><template><b>x</template>y</template>"},
    {"template_col", "<template><col><col></template>"},
    {"template_td", "<template><td>x</td></template>"},
    {"template_frame", "<template><frame></template>"},
    {"template_stray_end", "</template><template></template></template>"},
    {"template_in_table_body", "<table><tbody><template><tr></template></tbody></table>"},
    {"template_eof", "<template><div>x"},
    {"template_caption", "<template><caption>x</caption></template>"},
    {"template_after_head", "<head></head><template>x</template>"},
};

// A frameset can replace the body only while nothing has ruled it out. White space and a div leave
// that chance open, while text or a pre ends it, so nearly equal inputs give quite different
// trees.
constexpr OracleCase kFramesets[] = {
    {"frameset", "<frameset><frame src=a><frame></frameset>"},
    {"frameset_in_body_ok", "<body> \n<frameset><frame>"},
    {"frameset_after_content", "<p>x<frameset><frame>"},
    {"frameset_after_div", "<div><frameset>"},
    {"frameset_after_pre", "<pre><frameset>"},
    {"frameset_text", "<frameset>x \n y</frameset>z"},
    {"frameset_noframes", "<frameset><noframes>n</noframes></frameset><noframes>m</noframes>"},
    {"after_frameset", "<frameset></frameset><frame>x <!--c-->"},
    {"nested_frameset", "<frameset><frameset><frame></frameset></frameset>"},
    {"frameset_after_head", "<head></head><frameset>"},
};

// In svg and math the tree builder follows other rules: names get their mixed case back,
// self-closing tags count, and CDATA is text where HTML would make a comment of it. Some HTML tags
// break out of foreign content, and font does so only with a color, face or size attribute.
constexpr OracleCase kForeignContent[] = {
    {"svg_self_closing", "<svg><circle r=1 /><path d=M0/></svg>"},
    {"math_self_closing", "<math><mi/><mo>+</mo></math>"},
    {"svg_attribute_case", "<svg viewbox='0 0 1 1' PreserveAspectRatio=x><clippath><lineargradient/>"},
    {"svg_tag_case", "<svg><foreignobject><feGaussianBlur><textpath>"},
    {"xlink_xml_attributes", "<svg xmlns:xlink=u><a xlink:href=x xml:lang=en xlink:title=t>l</a></svg>"},
    {"math_definitionurl", "<math definitionurl=x><mi>x</mi></math>"},
    {"foreign_object_html", "<svg><foreignObject><p>x<b>y</b></foreignObject>z</svg>"},
    {"svg_desc_title", "<svg><desc><div>a</div></desc><title><b>t</b></title></svg>"},
    {"annotation_xml_html", "<math><annotation-xml encoding=\"text/html\"><div>x</div></annotation-xml></math>"},
    {"annotation_xml_xhtml", "<math><annotation-xml encoding='APPLICATION/XHTML+XML'><p>x</annotation-xml>"},
    {"annotation_xml_svg", "<math><annotation-xml><svg><g/></svg></annotation-xml></math>"},
    {"mtext_integration", "<math><mi><b>x</b></mi><mtext><mglyph/><malignmark/></mtext></math>"},
    {"break_out_p", "<svg><g><p>x</g>"},
    {"break_out_div", "<math><mi>a<div>b</div></math>"},
    {"break_out_font_color", "<svg><font color=red>x</font><font>y</font></svg>"},
    {"break_out_font_size", "<svg><font size=2>x</svg>"},
    {"cdata_in_svg", "<svg><![CDATA[a<b>&amp;]]></svg>"},
    {"cdata_outside_svg", "<div><![CDATA[x]]></div>"},
    {"cdata_unclosed", "<svg><![CDATA[x"},
    {"svg_in_math", "<math><svg><g/></svg></math>"},
    {"svg_script", "<svg><script>a<b</script></svg>"},
    {"svg_end_tag_mismatch", "<svg><g><circle></g></svg>x"},
    {"html_end_tag_in_svg", "<div><svg><g></div>x"},
    {"svg_in_p_and_table", "<p><svg><td>x</td></svg>"},
    {"svg_style_raw", "<svg><style>a<b</style></svg>"},
    {"math_table", "<math><table><tr><td>x</td></tr></table></math>"},
};

// Names without a semicolon match by the longest known prefix, so "&notit;" in text gives the not
// sign and "it;". In an attribute the same input stays as written, because a letter or an equals
// sign after such a match cancels it. That keeps query strings in links intact.
constexpr OracleCase kCharacterReferences[] = {
    {"named_with_semicolon", "&amp;&lt;&gt;&quot;&copy;&nbsp;"},
    {"named_without_semicolon", "&amp &lt &copy &nbspx"},
    {"notit", "&notit; &notin; &noti; &not"},
    {"unknown_named", "&bogus; &xyz &;"},
    {"uppercase_named", "&AMP; &Amp; &LT"},
    {"multi_codepoint", "&ThickSpace; &NotEqualTilde;"},
    {"in_attribute_amp_equals", "<a href='?a=1&amp=2&ampx=3&amp;y&copy=4&notit;'>x</a>"},
    {"in_attribute_unquoted", "<a title=&amp;&lt&copy;>x</a>"},
    {"numeric_decimal_hex", "&#65;&#x41;&#X41;&#65 x&#x41g"},
    {"numeric_c1_remap", "&#x80;&#x9F;&#150;"},
    {"numeric_zero", "&#0;"},
    {"numeric_surrogate", "&#xD800;&#xDFFF;"},
    {"numeric_too_large", "&#x110000;&#9999999999;"},
    {"numeric_noncharacter", "&#xFFFE;&#x1FFFF;"},
    {"numeric_control", "&#x0C;&#13;&#x1;"},
    {"numeric_empty", "&#;&#x;&#xg;"},
    {"in_rcdata", "<title>&amp;&lt</title><textarea>&copy</textarea>"},
    {"not_in_rawtext", "<script>&amp;</script><style>&lt;</style>"},
};

// The sv suffix is needed where the markup holds a NUL: a plain literal would be measured up to
// the first NUL and the case would test a shorter input. What becomes of a NUL depends on the
// place, so it is tried in text, attributes, raw text, tables and foreign content.
constexpr OracleCase kNulAndLineEndings[] = {
    {"nul_in_text", "a\0b<p>\0</p>"sv},
    {"nul_in_attribute", "<a title='x\0y' b=\0>z</a>"sv},
    {"nul_in_comment", "<!--a\0b-->"sv},
    {"nul_in_script", "<script>a\0b</script><style>\0</style>"sv},
    {"nul_in_tag_name", "<di\0v>x</di\0v>"sv},
    {"nul_in_rcdata", "<title>\0</title><textarea>\0</textarea>"sv},
    {"nul_in_svg", "<svg>\0<g>\0</g></svg>"sv},
    {"nul_in_table", "<table>\0<tr><td>\0</table>"sv},
    {"nul_in_select", "<select>\0<option>\0</select>"sv},
    {"nul_in_doctype", "<!DOCTYPE h\0tml>"sv},
    {"nul_after_body", "<body></body>\0</html>\0"sv},
    {"cr_in_text", "a\rb\r\nc\n\rd"},
    {"cr_in_attributes", "<a title='a\rb' alt=\"c\r\nd\">x</a>"},
    {"cr_in_raw_text", "<script>a\r\nb\r</script><textarea>\r\nx</textarea>"},
    {"cr_in_comment", "<!--a\r\nb\r-->"},
    {"cr_between_attributes", "<a\rb=1\r\nc=2>x</a>"},
    {"crlf_pre", "<pre>\r\n\r\nx</pre>"},
    {"form_feed", "<p\x0C" "class=a>x\x0Cy</p>"},
};

// The number of replacement characters matters as well as their places, since a cut sequence of
// two bytes becomes a single U+FFFD. Literals are split where the next letter would be read as
// part of the hex escape.
constexpr OracleCase kInvalidUtf8[] = {
    {"lone_continuation", "a\x80" "b"},
    {"truncated_two_byte", "a\xC3" "b"},
    {"truncated_three_byte", "a\xE2\x82" "b"},
    {"truncated_at_eof", "a\xF0\x9F\x98"},
    {"overlong", "a\xC0\xAF" "b\xE0\x80\xAF"},
    {"surrogate_encoded", "a\xED\xA0\x80" "b"},
    {"above_max", "a\xF4\x90\x80\x80" "b"},
    {"byte_ff", "\xFF\xFE" "x"},
    {"in_attribute", "<a title='\x80\xC3'>x</a>"},
    {"in_tag_name", "<d\x80iv>x</d\x80iv>"},
    {"in_comment_and_script", "<!--\x80--><script>\xC3</script>"},
    {"noncharacter", "\xEF\xBF\xBE\xEF\xBF\xBF"},
    {"controls", "\x01\x7F\xC2\x80"},
};

// A comment can end early, as in "<!-->", or at "--!>", while "--!y" does not end it. Markup such
// as "<?php" or "</ 3>" turns into a comment up to the next ">", whereas "</>" leaves nothing
// behind.
constexpr OracleCase kComments[] = {
    {"abrupt_empty", "<!-->x"},
    {"abrupt_dash", "<!--->x"},
    {"double_dash_inside", "<!-- -- -->x"},
    {"bang_close", "<!--x--!>y"},
    {"bang_no_close", "<!--x--!y-->z"},
    {"nested_open", "<!-- <!-- -->x"},
    {"unclosed_at_eof", "<p>x<!-- never"},
    {"unclosed_dash_at_eof", "<!--x-"},
    {"processing_instruction", "<?php echo 1 ?>x"},
    {"end_tag_bogus", "</ 3>x</>y"},
    {"bang_bogus", "<!x>y<!>z"},
    {"comment_in_table_select_svg", "<table><!--a--><tr><!--b--><td>x</table><select><!--c--></select>"
                                    "<svg><!--d--></svg>"},
    {"comment_after_html", "</html><!--x-->"},
    {"dashes", "<!------>x<!-- --->y"},
};

// The doctype has two effects to compare: how it is written back in the serialization, and whether
// it selects quirks mode. The second shows in the tree only where a table follows an open p, which
// is why quirks_public has that markup.
constexpr OracleCase kDoctypes[] = {
    {"no_doctype", "<p>x"},
    {"html5", "<!DOCTYPE html><p>x"},
    {"lowercase", "<!doctype html><p>x"},
    {"legacy_public", "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">"},
    {"quirks_public", "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><p><table>"},
    {"xhtml", "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
              "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">"},
    {"legacy_compat", "<!DOCTYPE html SYSTEM \"about:legacy-compat\">"},
    {"empty_doctype", "<!DOCTYPE>x"},
    {"no_space", "<!DOCTYPEhtml>x"},
    {"public_without_id", "<!DOCTYPE html PUBLIC>x"},
    {"garbage_after_ids", "<!DOCTYPE html PUBLIC 'x' 'y' z>x"},
    {"doctype_in_body", "<p>x<!DOCTYPE html>y"},
    {"two_doctypes", "<!DOCTYPE html><!DOCTYPE other>x"},
    {"uppercase_name", "<!DOCTYPE HTML>x"},
    {"eof_in_doctype", "<!DOCTYPE html PUBLIC \"-//W3C"},
};

// Names are lowered before duplicates are looked for and the first value wins, so in the first
// case b stays 1 and both b=3 and B=4 are dropped. A slash inside a tag only separates attributes,
// and it does not close an element such as div.
constexpr OracleCase kTagsAndAttributes[] = {
    {"duplicate_attributes", "<a b=1 a=2 b=3 B=4>x</a>"},
    {"uppercase", "<DIV CLASS=A ID='B'><P>x</P></DIV>"},
    {"custom_elements", "<My-Widget Data-X=1>hi</My-Widget><x-foo><X-FOO>y"},
    {"unknown_elements", "<sarcasm>x</sarcasm><dialog open>y</dialog>"},
    {"quoting", "<a a=1 b='2' c=\"3\" d e= f=\"\" g='' h=a\"b i=x'y>z</a>"},
    {"odd_attribute_names", "<a \"q=1 x'=2 <y=3 =z=4>t</a>"},
    {"attributes_without_space", "<a x=\"1\"y='2'z=3>t</a>"},
    {"slash_in_tag", "<a/b/c=1/>x<br/ id=2>"},
    {"lt_in_tag_name", "<div<div>x</div<div>"},
    {"self_closing_non_void", "<div/>x<span/>y"},
    {"end_tag_with_attributes", "<p>x</p id=1 class=2>y"},
    {"gt_in_attribute", "<a title='x>y'>z</a>"},
    {"void_elements", "<br><img src=x><input disabled><hr/><wbr><area><embed><source><track><param>"},
    {"end_tag_void", "</img></input>x"},
    {"attribute_entities_unquoted", "<a href=x&amp;y&z>t</a>"},
    {"many_attributes_body_merge", "<body a=1><body b=2 a=3><html c=4>"},
};

// A tag that is cut off by the end of the input gives no element, whatever part of it was read. An
// unfinished reference, a lone "<" or a partial end tag in raw text stays as text instead.
constexpr OracleCase kEndOfFile[] = {
    {"in_tag_name", "<di"},
    {"after_tag_name", "<div "},
    {"in_attribute_name", "<div cla"},
    {"after_attribute_name", "<div class "},
    {"before_attribute_value", "<div class="},
    {"in_double_quoted", "<div class=\"ab"},
    {"in_single_quoted", "<div class='ab"},
    {"in_unquoted", "<div class=ab"},
    {"in_self_closing", "<div/"},
    {"in_end_tag", "<p>x</p"},
    {"in_markup_declaration", "<!"},
    {"in_comment_start", "<!-"},
    {"in_doctype_name", "<!DOCTYPE ht"},
    {"in_doctype_public", "<!DOCTYPE html PUBLIC \"x"},
    {"in_raw_text_end", "<script>x</scr"},
    {"in_rcdata_end", "<title>x</tit"},
    {"in_character_reference", "x&am"},
    {"in_numeric_reference", "x&#x4"},
    {"after_less_than", "x<"},
    {"in_cdata", "<svg><![CDATA[x]"},
};

// A table has a test of its own, so a failure names the area at once and a filter can run one
// area. A new table runs only when a line is added for it here.
TEST(HtmlOracle, DocumentStructure) { check_cases(kDocumentStructure); }
TEST(HtmlOracle, ParagraphsAndBlocks) { check_cases(kParagraphsAndBlocks); }
TEST(HtmlOracle, FormattingElements) { check_cases(kFormattingElements); }
TEST(HtmlOracle, Tables) { check_cases(kTables); }
TEST(HtmlOracle, Select) { check_cases(kSelect); }
TEST(HtmlOracle, RawTextAndRcdata) { check_cases(kRawTextAndRcdata); }
TEST(HtmlOracle, HeadNoscriptTemplate) { check_cases(kHeadNoscriptTemplate); }
TEST(HtmlOracle, Framesets) { check_cases(kFramesets); }
TEST(HtmlOracle, ForeignContent) { check_cases(kForeignContent); }
TEST(HtmlOracle, CharacterReferences) { check_cases(kCharacterReferences); }
TEST(HtmlOracle, NulAndLineEndings) { check_cases(kNulAndLineEndings); }
TEST(HtmlOracle, InvalidUtf8) { check_cases(kInvalidUtf8); }
TEST(HtmlOracle, Comments) { check_cases(kComments); }
TEST(HtmlOracle, Doctypes) { check_cases(kDoctypes); }
TEST(HtmlOracle, TagsAndAttributes) { check_cases(kTagsAndAttributes); }
TEST(HtmlOracle, EndOfFile) { check_cases(kEndOfFile); }

// --- seeded tag soup -------------------------------------------------------------

constexpr std::uint32_t kDefaultSeeds = 3000;
// The first ten unexplained seeds get a full description with the diff. Later ones appear only by
// number in the final list, so a broad regression does not flood the log.
constexpr std::size_t kDetailedMismatches = 10;

// Both ends are included, so equal values run exactly one seed.
struct SeedRange {
  std::uint32_t first = 1;
  std::uint32_t last = kDefaultSeeds;
};

// A single number sets the upper end only: "500" runs seeds 1 to 500, and "500-500" runs just seed
// 500. An unset or empty variable gives the default range.
SeedRange seed_range() {
  SeedRange r;
  const char* env = std::getenv("CORVANE_HTML_ORACLE_SEEDS");
  if (env == nullptr || *env == '\0') return r;
  std::string_view text(env);
  std::size_t dash = text.find('-');
  try {
    if (dash == std::string_view::npos) {
      r.last = static_cast<std::uint32_t>(std::stoul(std::string(text)));
    } else {
      r.first = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(0, dash))));
      r.last = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(dash + 1))));
    }
  } catch (const std::exception&) {
    // The failure does not stop the run, and a bound that was read before the exception keeps its
    // value. With "5-x" the test fails and still goes through seeds 5 to 3000.
    ADD_FAILURE() << "CORVANE_HTML_ORACLE_SEEDS is neither N nor A-B: " << text;
  }
  return r;
}

// Adjacent text lines of a dump become one: gumbo does not append foster-parented
// text to the text node before the table, as the standard does.
std::string join_adjacent_text(std::string_view dump) {
  std::vector<std::string> lines;
  bool in_serialization = false;
  std::size_t start = 0;
  while (start < dump.size()) {
    std::size_t end = dump.find('\n', start);
    // A last line without a newline still counts. Setting start to one past the end then ends the
    // loop.
    if (end == std::string_view::npos) end = dump.size();
    std::string line(dump.substr(start, end - start));
    start = end + 1;
    // Past this marker the lines are serialized markup, where a leading quote is plain text and
    // not the start of a text node. Nothing is merged from here on.
    if (line == "#serialize") in_serialization = true;
    if (!in_serialization && !lines.empty()) {
      std::size_t indent = line.find_first_not_of(' ');
      std::string& prev = lines.back();
      std::size_t prev_indent = prev.find_first_not_of(' ');
      // Two lines are joined only if they have the same indent and both begin with a quote.
      // Attributes begin with their name and elements with "<", so neither is taken for text.
      // Equal indents also prove that prev_indent is not npos before it is used as an index.
      if (indent != std::string::npos && indent == prev_indent && line[indent] == '"' && prev[prev_indent] == '"') {
        // Drops the closing quote of the first line and then adds the second from just after its
        // opening quote, so "a" and "b" become "ab" in one pair of quotes. The result stays the
        // last line, which lets a third text join it too.
        prev.pop_back();
        prev.append(line, indent + 1);
        continue;
      }
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Changes only A to Z. Bytes of UTF-8 sequences pass through untouched, and the result does not
// depend on the locale as std::tolower would.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
  return out;
}

// The five white space characters of HTML. Vertical tab is not one of them, so it counts as part
// of a name here.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Constructs on which gumbo 0.10.1 departs from the HTML standard (reviewed
// case by case); a seed whose trees differ must hold one of them.
struct Deviation {
  std::string_view name;
  // Looks at the markup only, not at the two trees, so a match excuses the whole seed whatever its
  // difference is. New entries should therefore be as narrow as they can be. A plain function
  // pointer suffices because the lambdas capture nothing.
  bool (*present)(std::string_view lower_markup);
};

// Names of the start or end tags in the markup (lower case).
std::vector<std::string> tag_names(std::string_view m, bool end_tags) {
  // The search is textual and knows nothing of comments, attribute values or raw text. It goes on
  // one byte after each match, so "<div<div>" gives "div<div" and then "div".
  std::vector<std::string> names;
  std::string_view open = end_tags ? "</" : "<";
  for (std::size_t i = m.find(open); i != std::string_view::npos; i = m.find(open, i + 1)) {
    std::size_t j = i + open.size();
    // A name starts with a lower-case letter, so the markup must have been lowered first. This
    // also keeps "</", "<!" and "<?" out of the start tags.
    if (j >= m.size() || !((m[j] >= 'a' && m[j] <= 'z'))) continue;
    std::string name;
    while (j < m.size() && !is_space(m[j]) && m[j] != '/' && m[j] != '>') name.push_back(m[j++]);
    // The name ends only at white space, "/" or ">". Odd bytes remain in it, and the entry for odd
    // bytes in a tag name depends on that.
    names.push_back(name);
  }
  return names;
}

const Deviation kDeviations[] = {
    // gumbo matches an end tag it does not know against any element it does not
    // know (both are GUMBO_TAG_UNKNOWN), so </x-foo> closes <my-widget>.
    {"unknown end tag", [](std::string_view m) {
       // One unknown end tag anywhere is enough, even if no unknown element is open at that point.
       for (const std::string& name : tag_names(m, true)) {
         if (!gumbo_knows_tag(name)) return true;
       }
       return false;
     }},
    // After a duplicate attribute gumbo glues the next attribute's name to it.
    {"duplicate attribute", [](std::string_view m) {
       for (std::size_t i = m.find('<'); i != std::string_view::npos; i = m.find('<', i + 1)) {
         // The tag is taken up to the first ">", even one inside a quoted value, or to the end of
         // the input when there is none.
         std::size_t end = m.find('>', i);
         std::string_view tag = m.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
         std::vector<std::string> names;
         // Skips the tag name, so that it is not taken for an attribute. A tag without white space
         // or a slash has no attributes to look at, and npos keeps the loop from starting.
         std::size_t k = tag.find_first_of(" \t\n\r\f/");
         while (k != std::string_view::npos && k < tag.size()) {
           while (k < tag.size() && (is_space(tag[k]) || tag[k] == '/')) ++k;
           std::size_t b = k;
           // In "<a =z=4" this step takes the first equals sign into the name, which gives "=z"
           // with the value 4. Without it the name would be empty and z would be read as a value.
           if (k < tag.size() && tag[k] == '=') ++k;  // a name may start with '='
           while (k < tag.size() && !is_space(tag[k]) && tag[k] != '/' && tag[k] != '=' && tag[k] != '>') ++k;
           if (k > b) {
             std::string n(tag.substr(b, k - b));
             // The markup is in lower case by now, so "B=4" after "b=1" is found as a duplicate,
             // just as a parser sees it.
             if (std::find(names.begin(), names.end(), n) != names.end()) return true;
             names.push_back(n);
           }
           if (k < tag.size() && tag[k] == '=') {
             ++k;
             while (k < tag.size() && is_space(tag[k])) ++k;
             if (k < tag.size() && (tag[k] == '"' || tag[k] == '\'')) {
               // A quoted value may hold spaces and equals signs, so it is skipped as a whole up
               // to the same kind of quote. If that quote is not found, the rest of the tag
               // belongs to the value.
               std::size_t q = tag.find(tag[k], k + 1);
               k = q == std::string_view::npos ? tag.size() : q + 1;
             } else {
               while (k < tag.size() && !is_space(tag[k])) ++k;
             }
           }
           // No name was read, as after trailing white space, so k is moved by hand to make sure
           // that the loop ends.
           if (k == b) ++k;
         }
       }
       return false;
     }},
    // </br> and </p> in svg or math leave foreign content first (the standard
    // changed after gumbo was written).
    {"</br> or </p> in foreign content", [](std::string_view m) {
       return (m.find("<svg") != std::string_view::npos || m.find("<math") != std::string_view::npos) &&
              (m.find("</br") != std::string_view::npos || m.find("</p") != std::string_view::npos);
     }},
    // </br> acts as <br>, which also ends the chance of a frameset.
    {"</br> before <frameset>", [](std::string_view m) {
       // The order counts here: only a frameset start tag after the first such end tag can be
       // affected.
       std::size_t br = m.find("</br");
       return br != std::string_view::npos && m.find("<frameset", br) != std::string_view::npos;
     }},
    // NUL inside a tag: gumbo drops it where the tokenizer makes it U+FFFD.
    {"NUL in a tag", [](std::string_view m) {
       for (std::size_t z = m.find('\0'); z != std::string_view::npos; z = m.find('\0', z + 1)) {
         // The NUL is inside a tag when the nearest "<" before it has no ">" in between. For "<p>"
         // and then a NUL, the "<" is at 0 and the ">" at 2, so the NUL is text and does not
         // match.
         std::size_t lt = m.rfind('<', z);
         std::size_t gt = m.rfind('>', z);
         if (lt != std::string_view::npos && (gt == std::string_view::npos || gt < lt)) return true;
       }
       return false;
     }},
    // Elements newer than gumbo: dialog and search close an open p, hr may stand in a select.
    {"dialog, search or hr in select", [](std::string_view m) {
       return m.find("<dialog") != std::string_view::npos || m.find("<search") != std::string_view::npos ||
              (m.find("<select") != std::string_view::npos && m.find("<hr") != std::string_view::npos);
     }},
    // gumbo names unknown elements by their raw source bytes (NUL, controls,
    // invalid UTF-8) and loses the name of the tag after "</>".
    {"odd bytes in a tag name", [](std::string_view m) {
       if (m.find("</>") != std::string_view::npos) return true;
       for (const std::string& name : tag_names(m, false)) {
         for (char c : name) {
           // A plain char may be signed, and then a byte such as 0xC3 would be negative and the
           // test for 0x80 and above could not match it.
           auto b = static_cast<unsigned char>(c);
           if (b < 0x20 || b == 0x7F || b >= 0x80) return true;
         }
       }
       return false;
     }},
    // gumbo does not count main among the special elements, so the adoption
    // agency stops at it.
    {"main", [](std::string_view m) { return m.find("<main") != std::string_view::npos; }},
    // A comment before the doctype: gumbo serializes the doctype first.
    {"comment before the doctype", [](std::string_view m) {
       std::size_t doctype = m.find("<!doctype");
       if (doctype == std::string_view::npos) return false;
       // Finds the first "<" of any kind, so a tag ahead of the doctype matches as well as a
       // comment. When the doctype itself comes first the two positions are equal and the entry
       // does not apply.
       std::size_t markup = m.find_first_of("<", 0);
       return markup < doctype;
     }},
    // gumbo inserts the text before </form> after the form.
    {"</form>", [](std::string_view m) { return m.find("</form") != std::string_view::npos; }},
    // Legacy doctypes: gumbo misses some quirks-mode public identifiers.
    {"public doctype", [](std::string_view m) { return m.find("public") != std::string_view::npos; }},
};

TEST(HtmlOracle, RandomTagSoup) {
  SeedRange range = seed_range();
  std::vector<std::uint32_t> mismatches;
  // Runs parallel to kDeviations, with one counter for each entry at the same index.
  std::vector<std::size_t> explained(std::size(kDeviations), 0);
  std::size_t agree = 0;
  std::size_t not_judged = 0;
  std::size_t on_prefix = 0;
  auto started = std::chrono::steady_clock::now();
  // When the upper end is the largest 32-bit value, the increment wraps to 0 and the comparison
  // alone would stay true forever. The test for 0 stops the loop there; it also means that a range
  // starting at 0 runs nothing.
  for (std::uint32_t seed = range.first; seed <= range.last && seed != 0; ++seed) {
    std::string markup = random_tag_soup(seed);
    Comparison c = compare_with_gumbo(markup);
    on_prefix += c.truncated ? 1 : 0;
    if (!c.judged()) {
      ++not_judged;
      continue;
    }
    // Only a judged comparison has a gumbo dump to read, so this must come after the check above.
    // Both sides are joined in the same way to keep the comparison even.
    std::string gumbo = join_adjacent_text(*c.gumbo);
    std::string ours = join_adjacent_text(c.ours);
    if (gumbo == ours) {
      ++agree;
      continue;
    }
    // An exempted seed is counted neither as agreeing nor as explained, but it still belongs to
    // the total used at the end.
    if (exemption_for("seed:" + std::to_string(seed)) != nullptr) continue;
    std::string lower = lowered(markup);
    // The first matching entry takes the seed, so each seed is counted once even if it holds
    // several deviations. The order of the table thus affects the printed counts, but not which
    // seeds fail.
    auto deviation = std::find_if(std::begin(kDeviations), std::end(kDeviations),
                                  [&](const Deviation& d) { return d.present(lower); });
    if (deviation != std::end(kDeviations)) {
      ++explained[static_cast<std::size_t>(deviation - std::begin(kDeviations))];
      continue;
    }
    if (mismatches.size() < kDetailedMismatches) {
      // The joined dumps replace the raw ones so that the description does not show split text
      // nodes, which were already accepted as equal.
      c.gumbo = gumbo;
      c.ours = ours;
      ADD_FAILURE() << describe_mismatch("seed:" + std::to_string(seed), markup, c);
    }
    mismatches.push_back(seed);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("seeds %u..%u in %.2f s: %zu agree, %zu differ unexplained, %zu not judged (gumbo failed), "
              "%zu compared on a prefix\n",
              range.first, range.last, seconds, agree, mismatches.size(), not_judged, on_prefix);
  std::size_t explained_total = 0;
  for (std::size_t i = 0; i < std::size(kDeviations); ++i) {
    std::printf("  differ on a known gumbo deviation (%.*s): %zu\n", static_cast<int>(kDeviations[i].name.size()),
                kDeviations[i].name.data(), explained[i]);
    explained_total += explained[i];
  }
  // Lists the seeds that were not described in full as well, so each of them can be run again on
  // its own.
  if (!mismatches.empty()) {
    std::ostringstream list;
    for (std::uint32_t s : mismatches) list << ' ' << s;
    ADD_FAILURE() << mismatches.size() << " seeds differ:" << list.str()
                  << "\n(rerun one with CORVANE_HTML_ORACLE_SEEDS=A-B)";
  }
  // The comparison keeps its teeth only while most documents are judged equal.
  std::size_t total = range.last >= range.first ? range.last - range.first + 1 : 0;
  // Whole numbers stand in for a share of 80 percent: the default 3000 seeds need at least 2400
  // that agree. Seeds that gumbo could not judge are part of the total, so too many of those fail
  // the test as well. A range of one seed passes only if that seed agrees.
  EXPECT_GE(agree * 10, total * 8) << "too many seeds differ on known deviations: " << explained_total;
}

TEST(HtmlOracle, SoupIsDeterministicAndVaried) {
  // The same seed must give the same bytes, or a seed number could serve neither as an exemption
  // key nor to repeat a failure.
  EXPECT_EQ(random_tag_soup(42), random_tag_soup(42));
  EXPECT_NE(random_tag_soup(1), random_tag_soup(2));
  // Over the default seeds the generator reaches the areas it is meant to mix.
  std::string all;
  for (std::uint32_t seed = 1; seed <= 200; ++seed) all += random_tag_soup(seed);
  // The pieces are string_views so that the one holding a NUL has length 1. As a plain literal it
  // would be empty and would be found in any string.
  for (std::string_view piece : {"<table"sv, "<svg"sv, "<select"sv, "<template"sv, "<!--"sv, "&#"sv, "\0"sv,
                                 "\r"sv, "\x80"sv, "</"sv, "='"sv, "<frameset"sv}) {
    EXPECT_NE(all.find(piece), std::string::npos) << escape_bytes(piece);
  }
}

// --- fixtures ---------------------------------------------------------------------

TEST(HtmlOracle, HtmlFixtures) {
  namespace fs = std::filesystem;
  fs::path root = CORVANE_FIXTURES_DIR;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The extension is compared exactly, so a file ending in ".htm" or ".HTML" is not picked up.
    if (entry.is_regular_file() && entry.path().extension() == ".html") files.push_back(entry.path());
  }
  // A directory is read in no fixed order, so sorting makes the order of failures the same from
  // run to run.
  std::sort(files.begin(), files.end());
  // Without this a root that holds no fixtures would let the test pass with nothing compared.
  ASSERT_FALSE(files.empty()) << "no .html file below " << root;
  for (const fs::path& file : files) {
    // Binary mode keeps carriage returns as they are in the file on every platform, and the
    // parsers have to see them.
    std::ifstream in(file, std::ios::binary);
    std::string markup((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The path is taken relative to the root and written with forward slashes, so the keys in
    // kExemptions match on Windows too and do not depend on where the sources are.
    check("fixture:" + fs::relative(file, root).generic_string(), markup);
  }
}

}  // namespace
}  // namespace corvane::platform::html_oracle
