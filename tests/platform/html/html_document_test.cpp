/*
 * Checks the HTML document type by parsing literal or generated markup and comparing what comes
 * out with exact expected values. In each test a string goes into parse, and the resulting
 * document is read through selectors, element handles or the node walk, or written back with
 * serialize. The serialized form also acts as the reference for serialized_size, which is compared
 * with its real length in many tests. Generated inputs move special characters through many
 * offsets, or repeat a unit until the nesting guard cuts the input. The tests share just two
 * helpers and a constant table of cases, so they can run in any order.
 */
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/html.hpp"

namespace corvane::platform {
namespace {

// Takes the first match in document order for a selector that the caller expects to match, and
// names the selector when it does not. The handle is returned by value, so it outlives the local
// result list, but it still refers to a node of the document.
ElementRef first(const HtmlDocument& doc, std::string_view selector) {
  auto found = doc.select(selector);
  EXPECT_TRUE(found && !found->empty()) << selector;
  return found->front();
}

// Counts the element itself and then each ancestor up to the root, so the root has depth 1. An
// element in a div in the body has depth 4: itself, div, body and html.
std::size_t depth_of(ElementRef e) {
  std::size_t depth = 1;
  for (auto p = e.parent(); p; p = p->parent()) ++depth;
  return depth;
}

// One row of the table below: the markup is parsed as a whole document, and the inner HTML of the
// first element matching the selector must equal the last field byte for byte. The name appears
// only in failure messages.
struct SerializeCase {
  std::string_view name;
  std::string_view html;
  std::string_view selector;  // element whose inner HTML is checked
  std::string_view inner_html;
};

// Rows that select body or html show the repaired structure, while rows that select an inner
// element show how its content is escaped. In the misnested row, the end of b also closes i, and i
// is then reopened around y. In the invalid UTF-8 row, the cut-off sequence E2 82 gives one
// U+FFFD, but C0 80 gives two and ED A0 80 gives three, which makes one before the x and five
// after it.
constexpr SerializeCase kSerialize[] = {
    // Recovery: the tree as the HTML5 parser repairs it.
    {"unclosed_paragraphs", "<p>one<p>two", "body", "<p>one</p><p>two</p>"},
    {"stray_end_tags", "<div>a</span></div>b</p>", "body", "<div>a</div>b<p></p>"},
    {"misnested_formatting", "<b><i>x</b>y</i>", "body", "<b><i>x</i></b><i>y</i>"},
    {"missing_head_and_body", "<title>T</title><p>x", "html",
     "<head><title>T</title></head><body><p>x</p></body>"},
    {"table_repair", "<table><td>1</table>", "body", "<table><tbody><tr><td>1</td></tr></tbody></table>"},
    {"unclosed_list_items", "<ul><li>a<li>b</ul>", "body", "<ul><li>a</li><li>b</li></ul>"},
    // Serialization rules.
    {"void_elements", "<br><img src=x><input disabled><hr/>", "body",
     "<br><img src=\"x\"><input disabled=\"\"><hr>"},
    {"text_escaping", "<p>a &amp; b&nbsp;c &lt;d&gt; \"q\"</p>", "p", "a &amp; b&nbsp;c &lt;d&gt; \"q\""},
    {"attribute_escaping", "<a title='x \"y\" &amp; <z>&nbsp;'>t</a>", "body",
     "<a title=\"x &quot;y&quot; &amp; <z>&nbsp;\">t</a>"},
    {"script_raw", "<script>if (a < b && c > \"d\") {}</script>", "script", "if (a < b && c > \"d\") {}"},
    {"style_raw", "<style>a > b { content: \"&amp;\" }</style>", "style", "a > b { content: \"&amp;\" }"},
    {"xmp_raw", "<xmp><b>&amp;</b></xmp>", "xmp", "<b>&amp;</b>"},
    {"textarea_escaped", "<textarea><b>&amp;</textarea>", "textarea", "&lt;b&gt;&amp;"},
    {"noscript_as_markup", "<body><noscript><a href=x>a &lt; b</a></noscript>", "noscript",
     "<a href=\"x\">a &lt; b</a>"},
    {"comments", "<div><!-- c --><b>x</b></div>", "div", "<!-- c --><b>x</b>"},
    {"uppercase_markup", "<DIV CLASS=a><P>x</P></DIV>", "body", "<div class=\"a\"><p>x</p></div>"},
    {"custom_element", "<My-Widget Data-X=1>hi</My-Widget>", "body", "<my-widget data-x=\"1\">hi</my-widget>"},
    {"duplicate_attributes_first_wins", "<a b=1 a=2 b=3>x</a>", "body", "<a b=\"1\" a=\"2\">x</a>"},
    {"svg_content", "<svg><circle r=1 /></svg>", "body", "<svg><circle r=\"1\"></circle></svg>"},
    // Rules where older parsers (gumbo 0.10.1 among them) depart from the standard.
    {"space_before_form_end_stays_inside", "<form>\n<input>\n</form>\n", "form", "\n<input>\n"},
    {"quirks_doctype_keeps_table_in_p",
     "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><p><table>", "body",
     "<p><table></table></p>"},
    {"no_quirks_table_closes_p", "<!DOCTYPE html><p><table>", "body", "<p></p><table></table>"},
    {"unknown_end_tag_closes_only_its_own", "<x-a><x-b></x-c>t</x-b>u", "body", "<x-a><x-b>t</x-b>u</x-a>"},
    {"attribute_after_duplicate", "<p a=1 a=2 b=3>", "body", "<p a=\"1\" b=\"3\"></p>"},
    {"br_end_tag_leaves_svg", "<svg><g></br>x", "body", "<svg><g></g></svg><br>x"},
    {"main_is_special", "<b><main></b>x", "body", "<b></b><main><b></b>x</main>"},
    {"dialog_closes_p", "<p>x<dialog>y", "body", "<p>x</p><dialog>y</dialog>"},
    {"hr_in_select", "<select><option>a<hr><option>b</select>", "select",
     "<option>a</option><hr><option>b</option>"},
    {"white_space_kept_in_template_columns", "<template><col>a b</template>", "template", "<col> "},
    {"text_reconstructs_formatting_in_table", "<table><b><tr><td>x</td></tr></table>y", "body",
     "<b></b><table><tbody><tr><td>x</td></tr></tbody></table><b>y</b>"},
    // Input preprocessing and the tokenizer.
    {"line_endings", "<p>a\r\nb\rc</p>", "p", "a\nb\nc"},
    {"controls_and_noncharacters", "<p>a\x01" "b\x7F\xEF\xBF\xBE</p>", "p",
     "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"invalid_utf8_maximal_subparts", "<p>\xE2\x82x\xC0\x80\xED\xA0\x80</p>", "p",
     "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"character_references", "<p>&notit; &amp &#x80; &#0; &#65 &#x110000;</p>", "p",
     "\xC2\xACit; &amp; \xE2\x82\xAC \xEF\xBF\xBD A \xEF\xBF\xBD"},
    {"references_in_attributes", "<a href='?a=1&amp=2&ampx&amp;y'>", "body",
     "<a href=\"?a=1&amp;amp=2&amp;ampx&amp;y\"></a>"},
    {"script_escapes", "<body><script><!--<script></script>x</script>y", "body",
     "<script><!--<script></script>x</script>y"},
    {"comment_forms", "<p><!--><!---><!--a--!>b", "p", "<!----><!----><!--a-->b"},
};

TEST(HtmlDocument, RecoveryAndSerialization) {
  for (const SerializeCase& c : kSerialize) {
    SCOPED_TRACE(c.name);
    HtmlDocument doc = HtmlDocument::parse(std::string(c.html));
    EXPECT_EQ(first(doc, c.selector).inner_html(), c.inner_html);
    // The size is computed apart from the string, so the two can drift when an escaping rule
    // changes in only one of them. Checking it on each row covers raw text, void elements and
    // escaped attributes alike.
    EXPECT_EQ(doc.serialized_size(), doc.serialize().size());
    EXPECT_FALSE(doc.truncated());
  }
}

// Preprocessing and escaping skip plain runs eight bytes at a time: what needs
// work is found at every offset within such a run.
TEST(HtmlDocument, PreprocessingAndEscapesAtEveryOffset) {
  // The two paddings always add up to 19 letters, so the input length stays fixed while the
  // special characters move from offset 0 to 19. That crosses two eight-byte boundaries and also
  // reaches the shorter rest after them.
  for (std::size_t k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    const std::string pad(k, 'a');
    const std::string tail(19 - k, 'b');
    // The ampersand in the title is followed by a no-break space, so it starts no reference and
    // stays literal. In the text, a less-than sign directly before a greater-than sign opens no
    // tag, so both are kept as characters. The carriage return just before the end tag has no line
    // feed after it and must still become one.
    HtmlDocument changed = HtmlDocument::parse("<p title='" + pad + "\"&\xC2\xA0<" + tail + "'>" + pad +
                                               "\r\n\x01\x7F\xC3\xA9&amp;<>\xC2\xA0" + tail + "\r</p>");
    const ElementRef p = first(changed, "p");
    EXPECT_EQ(p.text(), pad + "\n\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9&<>\xC2\xA0" + tail + "\n");
    // Quotes are escaped only in the attribute value, and angle brackets only in the text. The
    // ampersand and the no-break space are escaped in both.
    EXPECT_EQ(p.outer_html(), "<p title=\"" + pad + "&quot;&amp;&nbsp;<" + tail + "\">" + pad +
                                  "\n\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9&amp;&lt;&gt;&nbsp;" + tail + "\n</p>");
    EXPECT_EQ(changed.serialized_size(), changed.serialize().size());
    // Nothing here needs preprocessing: a tab and a two-byte character must pass unchanged through
    // the code that looks for controls and invalid bytes.
    HtmlDocument plain = HtmlDocument::parse("<p>" + pad + "\xC3\xA9\t&lt;&gt;" + tail + "</p>");
    EXPECT_EQ(first(plain, "p").text(), pad + "\xC3\xA9\t<>" + tail);
    EXPECT_EQ(plain.serialized_size(), plain.serialize().size());
  }
}

TEST(HtmlDocument, WholeDocumentAndOuterHtml) {
  HtmlDocument doc = HtmlDocument::parse("<!doctype html><!--top--><html lang=en><head><title>T</title>"
                                         "</head><body><p id=a>x<br>y</p></body></html>");
  EXPECT_EQ(doc.serialize(),
            "<!DOCTYPE html><!--top--><html lang=\"en\"><head><title>T</title></head>"
            "<body><p id=\"a\">x<br>y</p></body></html>");
  EXPECT_EQ(first(doc, "p").outer_html(), "<p id=\"a\">x<br>y</p>");
  EXPECT_EQ(first(doc, "br").outer_html(), "<br>");
  EXPECT_EQ(doc.root().tag_name(), "html");
  EXPECT_EQ(doc.serialized_size(), doc.serialize().size());
  // The sibling walk visits what children() lists.
  const ElementRef p = first(doc, "p");
  // Kinds are compared rather than handles, which is enough to catch a skipped, repeated or
  // reordered child. The paragraph holds x, the br and y, hence the count of three below.
  std::vector<HtmlNodeKind> walked;
  for (auto child = p.first_child(); child; child = child->next_sibling()) walked.push_back(child->kind());
  std::vector<HtmlNodeKind> listed;
  for (const HtmlNode& child : p.children()) listed.push_back(child.kind());
  EXPECT_EQ(walked, listed);
  EXPECT_EQ(walked.size(), 3u);
  // A void element has no children, so the walk must give an empty optional here rather than move
  // on to the text after the br.
  EXPECT_FALSE(first(doc, "br").first_child());

  // Empty input still yields the html, head and body elements, so root can be used without a
  // check. No doctype is made up for it.
  HtmlDocument empty = HtmlDocument::parse("");
  EXPECT_EQ(empty.serialize(), "<html><head></head><body></body></html>");
  EXPECT_EQ(empty.serialized_size(), empty.serialize().size());
  EXPECT_EQ(empty.root().tag_name(), "html");
}

TEST(HtmlDocument, AttributesAbsentEmptyAndInSourceOrder) {
  HtmlDocument doc = HtmlDocument::parse("<a HREF download=\"\" title=x&amp;y data-z='1'>t</a>");
  ElementRef a = first(doc, "a");
  // An attribute without a value and one with an empty value both read as an empty string, and
  // only a missing attribute gives nullopt. Callers can therefore tell present but empty from
  // absent.
  EXPECT_EQ(a.attr("href"), std::optional<std::string_view>(""));
  EXPECT_EQ(a.attr("download"), std::optional<std::string_view>(""));
  EXPECT_EQ(a.attr("title"), std::optional<std::string_view>("x&y"));
  EXPECT_EQ(a.attr("missing"), std::nullopt);
  EXPECT_TRUE(a.has_attr("href"));
  EXPECT_TRUE(a.has_attr("HREF"));
  // A prefix of an existing name must not match, so the lookup has to compare lengths as well as
  // characters.
  EXPECT_FALSE(a.has_attr("hre"));
  std::vector<std::string> names;
  for (const HtmlAttribute& at : a.attributes()) names.push_back(std::string(at.name) + "=" + std::string(at.value));
  EXPECT_EQ(names, (std::vector<std::string>{"href=", "download=", "title=x&y", "data-z=1"}));

  HtmlDocument dup = HtmlDocument::parse("<meta name=first name=second content=c>");
  EXPECT_EQ(first(dup, "meta").attr("name"), "first");
  // Three attributes are written but two remain: the repeated name is dropped from the list, not
  // merely hidden from the lookup by name.
  EXPECT_EQ(first(dup, "meta").attributes().size(), 2u);
}

TEST(HtmlDocument, TreeNavigationAndText) {
  HtmlDocument doc = HtmlDocument::parse(
      "<div>a<!--c--><b>b &amp; c</b><script>s &amp;</script>\n<my-card>d</my-card></div>");
  ElementRef div = first(doc, "div");
  // The text joins all descendant text nodes in document order: a, then b & c, then the script
  // content, the line feed and d. The comment adds nothing, and the reference inside the script
  // stays undecoded because script content is raw text.
  EXPECT_EQ(div.text(), "ab & cs &amp;\nd");
  EXPECT_EQ(div.text_nodes(), (std::vector<std::string_view>{"a", "b & c", "s &amp;", "\n", "d"}));

  std::vector<HtmlNodeKind> kinds;
  for (const HtmlNode& n : div.children()) kinds.push_back(n.kind());
  EXPECT_EQ(kinds, (std::vector<HtmlNodeKind>{HtmlNodeKind::text, HtmlNodeKind::other, HtmlNodeKind::element,
                                              HtmlNodeKind::element, HtmlNodeKind::text,
                                              HtmlNodeKind::element}));
  auto kids = div.children();
  EXPECT_EQ(kids[0].text(), "a");
  // A comment node reports kind other and an empty text, so its content cannot leak into code that
  // joins the text of children.
  EXPECT_EQ(kids[1].text(), "");
  // This has to be an ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(kids[2].element());
  EXPECT_EQ(kids[2].element()->tag_name(), "b");
  EXPECT_FALSE(kids[0].element());

  std::vector<std::string> tags;
  for (const ElementRef& e : div.element_children()) tags.emplace_back(e.tag_name());
  EXPECT_EQ(tags, (std::vector<std::string>{"b", "script", "my-card"}));

  ASSERT_TRUE(div.parent());
  EXPECT_EQ(div.parent()->tag_name(), "body");
  EXPECT_EQ(div.parent()->parent()->tag_name(), "html");
  // The parent chain ends at the html element with an empty optional; depth_of relies on this to
  // stop.
  EXPECT_FALSE(doc.root().parent());
  EXPECT_EQ(depth_of(first(doc, "my-card")), 4u);
}

// The node walk (first_child, next_sibling, kind, text, element) over whole documents,
// also after the document was moved and move-assigned, gives what the element index and
// the text walk give: every element in document order and every text node.
TEST(HtmlDocument, NodeWalkAgreesWithTheIndexAfterMoves) {
  struct Case {
    const char* name;
    const char* html;
    // The number of nodes of kind other that the walk should meet; the inputs hold no such nodes
    // besides comments.
    std::size_t comments;
  };
  const Case cases[] = {
      {"flat", "<p>a<b>b</b>c</p><!--x--><p>d</p>", 1},
      {"nested and empty", "<div><div><span></span>t<i><u>u</u></i></div></div><br>", 0},
      {"table and foster text", "<table>x<tr><td>1<td>2</table>y<!---->", 1},
      {"template, svg and script", "<template><p>t</p></template><svg><g>s</g></svg><script>q</script>", 0},
      {"misnested formatting", "<b>1<p>2</b>3</p><a>4<div>5</a>6</div>", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HtmlDocument parsed = HtmlDocument::parse(c.html);
    // Covers both kinds of move, and the assignment replaces a document that already owns a tree.
    // All handles used below are taken after the moves, so they check that the new owner gives out
    // working nodes.
    HtmlDocument moved = std::move(parsed);
    HtmlDocument doc = HtmlDocument::parse("<i>other</i>");
    doc = std::move(moved);
    std::vector<std::string> walked_tags;
    std::string walked_text;
    std::size_t comments = 0;
    // An explicit stack replaces recursion. It starts at the first child of the root, so the
    // root's own tag is added by hand on the next line. Entries may be empty optionals, which
    // stand for a missing sibling or child and are skipped when popped.
    std::vector<std::optional<HtmlNode>> stack{doc.root().first_child()};
    walked_tags.emplace_back(doc.root().tag_name());
    while (!stack.empty()) {
      std::optional<HtmlNode> node = stack.back();
      stack.pop_back();
      if (!node) continue;
      // The sibling goes on the stack before the first child does, so the child is popped first
      // and the whole subtree is finished before the sibling. Swapping the two pushes would visit
      // siblings ahead of descendants and break the comparison with document order.
      stack.push_back(node->next_sibling());
      if (node->kind() == HtmlNodeKind::text) {
        EXPECT_FALSE(node->element());
        walked_text += node->text();
      } else if (node->kind() == HtmlNodeKind::element) {
        ASSERT_TRUE(node->element());
        EXPECT_EQ(node->text(), "");
        walked_tags.emplace_back(node->element()->tag_name());
        stack.push_back(node->element()->first_child());
      } else {
        EXPECT_FALSE(node->element());
        EXPECT_EQ(node->text(), "");
        ++comments;
      }
    }
    EXPECT_EQ(comments, c.comments);
    // Selecting on an element returns its descendants without the element itself, so the root's
    // tag is put in first to line up with the walked list.
    std::vector<std::string> indexed_tags{std::string(doc.root().tag_name())};
    const auto all = doc.root().select("*");
    ASSERT_TRUE(all);
    for (const ElementRef& e : *all) indexed_tags.emplace_back(e.tag_name());
    EXPECT_EQ(walked_tags, indexed_tags);
    EXPECT_EQ(walked_text, doc.root().text());
    // append_text adds the same text after what the string holds.
    std::string appended = "kept:";
    doc.root().append_text(appended);
    EXPECT_EQ(appended, "kept:" + walked_text);
  }
}

TEST(HtmlDocument, HandlesSurviveMoveAndSourceIsKept) {
  std::string src = "<p class=x>keep</p>";
  HtmlDocument doc = HtmlDocument::parse(src);
  // The handle is taken before both moves and read after them, so nodes must keep their identity
  // while the document object changes its address.
  ElementRef p = first(doc, "p.x");
  HtmlDocument moved = std::move(doc);
  HtmlDocument target = HtmlDocument::parse("<i>other</i>");
  target = std::move(moved);
  EXPECT_EQ(p.text(), "keep");
  EXPECT_EQ(target.source(), src);
  EXPECT_EQ(target.parsed_bytes(), src.size());
  // The overload taking a compiled selector returns the list directly, unlike the one taking a
  // string, whose result is an optional. Comparing with the old handle shows that the query on the
  // new owner finds the same node, not an equal copy.
  EXPECT_EQ(target.select(*Selector::compile("p")).front(), p);
}

// The guard must cut pathological nesting quickly and leave ordinary pages whole.
TEST(HtmlDocument, DepthGuard) {
  struct Case {
    std::string_view name;
    std::string prefix;
    std::string unit;  // "#" is replaced by the repetition's number
    std::size_t repeat;
    // Expected both for truncated and for whether parsed_bytes stays below the input size, so the
    // two reports must agree.
    bool truncated;
  };
  // Cases come in contrasting kinds. A slash does not close an HTML div, but it does close an svg
  // path. Bold tags with distinct ids are all reopened in each new div and pile up, whereas
  // identical ones in paragraphs stay few, since the HTML standard keeps at most three equal
  // entries in its list of active formatting elements.
  const Case cases[] = {
      {"unclosed_divs", "", "<div>", 200000, true},
      {"unclosed_bold", "", "<b>", 200000, true},
      {"self_closing_divs_are_open", "", "<div/>", 200000, true},
      {"reconstructed_formatting", "", "<div><b id=#>x</div>", 5000, true},
      {"unclosed_paragraphs", "", "<p>text", 4000, false},
      {"unclosed_list_items", "", "<li>item", 4000, false},
      {"unclosed_links", "", "<a href=/x>link", 4000, false},
      {"unclosed_bold_in_paragraphs", "", "<p><b>x", 4000, false},
      {"unclosed_cells", "<table>", "<tr><td><font size=2>cell", 5000, false},
      {"closed_nesting", "", "<div><span>x</span></div>", 4000, false},
      {"tables_close_open_tables", "", "<table>", 4000, false},
      {"tags_inside_select", "<select>", "<div>x", 4000, false},
      {"repeated_forms", "", "<form>x", 4000, false},
      {"adoption_keeps_blocks_open", "", "<dl><a>", 5000, true},
      {"nested_framesets", "", "<frameset>", 5000, true},
      {"self_closing_svg", "", "<svg><path d=x /><path d=y /></svg>", 5000, false},
      {"tags_in_scripts", "", "<script>'<div><div><div>'</script>", 5000, false},
      {"tags_in_comments", "", "<!-- <div><div> -->", 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string html = c.prefix;
    for (std::size_t i = 0; i < c.repeat; ++i) {
      std::string unit = c.unit;
      // Only the first marker is replaced. The number makes each id different, so the parser
      // cannot treat the formatting elements as equal and drop the older ones.
      if (auto at = unit.find('#'); at != std::string::npos) unit.replace(at, 1, std::to_string(i));
      html += unit;
    }
    HtmlDocument doc = HtmlDocument::parse(html);
    EXPECT_EQ(doc.truncated(), c.truncated);
    EXPECT_EQ(doc.parsed_bytes() < html.size(), c.truncated);
    std::size_t deepest = 0;
    for (const ElementRef& e : doc.select(*Selector::compile("*"))) deepest = std::max(deepest, depth_of(e));
    // The guard counts open elements by a model of its own, so the depth of the real tree is
    // allowed to exceed the limit by up to eight levels.
    EXPECT_LE(deepest, HtmlDocument::kMaxOpenElements + 8);
    // Walks and serialization of the deepest tree the guard lets through.
    EXPECT_FALSE(doc.serialize().empty());
  }

  // Nesting just inside the limit is kept whole.
  std::string nested;
  // With html and body this makes 402 open elements, and the cut offsets in the next test put the
  // limit at 512.
  for (int i = 0; i < 400; ++i) nested += "<div>";
  nested += "deep";
  HtmlDocument doc = HtmlDocument::parse(nested);
  EXPECT_FALSE(doc.truncated());
  EXPECT_EQ(first(doc, "body").text(), "deep");
}

// Where the guard cuts: before the tag that would open element number
// kMaxOpenElements + 1 by its model (html and body count), for each way the model
// opens and closes elements; the input is kept whole when nothing gets that deep.
TEST(HtmlDocument, DepthGuardCutOffsets) {
  struct Case {
    std::string_view name;
    std::string_view prefix;
    std::string_view unit;  // "#" is replaced by the repetition's number
    std::size_t parsed_bytes;  // of 1000 repetitions
  };
  // Each offset follows from counting open elements. Plain divs: 510 tags of 5 bytes plus html and
  // body make 512, so the cut is at 2550. Implied table rows: the 7-byte prefix opens the third
  // element, and each 11-byte unit adds tbody, tr, td and table; after 127 units 511 are open, and
  // the next td would add three, so the cut is at 7 + 1397 = 1404.
  constexpr Case kCases[] = {
      {"plain_elements", "", "<div>", 2550},
      {"formatting_elements", "", "<b>", 1530},
      {"reconstructed_formatting", "", "<div><b id=#>x</div>", 11093},
      {"adoption_keeps_blocks_open", "", "<dl><a>", 3563},
      {"nested_framesets", "", "<frameset>", 5100},
      {"foreign_content", "<svg>", "<g>", 1532},
      {"custom_elements", "", "<x-a>", 2550},
      {"upper_case_table_parts", "", "<TABLE><CAPTION>", 4080},
      {"implied_table_rows", "<table>", "<td><table>", 1404},
      {"headings_close_headings", "", "<h1><h2><section>", 4335},
      {"list_items_close_list_items", "", "<li><ul>", 2040},
      {"void_like_isindex", "", "<isindex><i>", 6129},
      {"select_drops_blocks", "<select>", "<optgroup><option><div>", 23008},
      {"buttons_close_buttons", "", "<button><span>", 14000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string html(c.prefix);
    for (int i = 0; i < 1000; ++i) {
      std::string unit(c.unit);
      // The number's length counts towards the offset. With ids, unit i reaches 4 + i open
      // elements, so unit 509 is the first to pass 512. The 509 units before it take 11088 bytes,
      // and its own div tag adds 5, giving 11093.
      if (auto at = unit.find('#'); at != std::string::npos) unit.replace(at, 1, std::to_string(i));
      html += unit;
    }
    HtmlDocument doc = HtmlDocument::parse(html);
    EXPECT_EQ(doc.parsed_bytes(), c.parsed_bytes);
    EXPECT_EQ(doc.truncated(), c.parsed_bytes < html.size());
  }
}

// A tag name ends at white space, "/" or ">" and is read in lower case: written in any
// case and ended by any of these, a repeated p or li closes the one before it and the
// input is kept whole, where an element of another name nests and is cut.
TEST(HtmlDocument, DepthGuardReadsNamesInAnyCaseAndEnding) {
  struct Case {
    const char* name;
    bool truncated;
  };
  constexpr Case kCases[] = {{"p", false}, {"P", false}, {"li", false}, {"LI", false}, {"lI", false},
                             {"pp", true}, {"Px", true}, {"lix", true}};
  for (const Case& c : kCases) {
    // The endings include the bare bracket, each white space character, a slash, and attributes
    // after a space or line feed. A repeated p or li keeps the depth constant, while 1000 nested
    // elements of another name go well past the limit, so one misread name changes the result.
    for (const std::string_view end : {"", " ", "\n", "\t", "\f", "\r", "/", " id=a", "\nid=a/"}) {
      const std::string unit = "<" + std::string(c.name) + std::string(end) + ">x";
      SCOPED_TRACE(testing::Message() << '"' << unit << '"');
      std::string html;
      for (int i = 0; i < 1000; ++i) html += unit;
      EXPECT_EQ(HtmlDocument::parse(html).truncated(), c.truncated);
    }
  }
}

// Text moved in front of a table joins the text node already there; names and
// values come out of the tokenizer (NUL and invalid bytes as U+FFFD).
TEST(HtmlDocument, FosterParentedTextAndTokenizerNames) {
  // Text directly inside a table is moved in front of it. The b therefore lands next to the a
  // already in the cell and must extend that node, while c comes after the inner table and stays a
  // node of its own.
  HtmlDocument doc = HtmlDocument::parse("<table><tr><td>a<table>b</table>c</td></tr></table>");
  std::vector<std::string_view> texts = first(doc, "td").text_nodes();
  EXPECT_EQ(texts, (std::vector<std::string_view>{"ab", "c"}));

  // The literal contains NUL bytes, so the length is taken from the array, less the terminator.
  // Building the string from a plain pointer would stop at the first NUL.
  static constexpr char kOdd[] = "<di\0v t='x\0y'>z</di\0v>";
  std::string odd(kOdd, sizeof kOdd - 1);
  HtmlDocument named = HtmlDocument::parse(odd);
  ElementRef body = first(named, "body");
  ASSERT_EQ(body.element_children().size(), 1u);
  ElementRef el = body.element_children()[0];
  EXPECT_EQ(el.tag_name(), "di\xEF\xBF\xBDv");
  EXPECT_EQ(el.attr("t"), std::optional<std::string_view>("x\xEF\xBF\xBDy"));
  EXPECT_EQ(el.text(), "z");
}

// The serialized length is counted a block at a time, the rest of a longer text as its
// last block: every character that is escaped, in text and in attribute values, is found
// at every place in and around a block, with every length of what follows it.
TEST(HtmlDocument, SerializedSizeFindsEscapesAtEveryOffset) {
  // Contains no character that is escaped and no quote, so any difference between the two sizes
  // comes from the special string, and the text can stand inside a double-quoted attribute.
  const std::string filler = "abcdefghijklmnopqrstuvwxyz 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ-_./:";
  // Not all entries need escaping. The apostrophe and the accented letter must add nothing to the
  // length, the lone lead byte is invalid input that is replaced, and the last entry puts two
  // escaped characters side by side.
  for (const std::string special :
       {"&amp;", "&lt;", "&gt;", "&quot;", "\xC2\xA0", "\xC3\xA9", "'", "\xC2", "&lt;&amp;"}) {
    SCOPED_TRACE(special);
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after = 0; after <= 33; ++after) {
        SCOPED_TRACE(testing::Message() << before << " before, " << after << " after");
        const std::string text = filler.substr(0, before) + special + filler.substr(before, after);
        // The same text is used as an attribute value and as content because their escaping rules
        // differ. In the pre element it is doubled, so the second special string falls at yet
        // another offset, with the first one before it in the same node.
        HtmlDocument doc = HtmlDocument::parse("<p title=\"" + text + "\">" + text + "</p><pre>" + text + text + "</pre>");
        EXPECT_EQ(doc.serialized_size(), doc.serialize().size());
      }
    }
  }
}

// Quoted values are skipped a block at a time up to their quote: upper-case names,
// U+0000, references and the other quote are found at every place.
TEST(HtmlDocument, NamesAndValuesOfEveryLength) {
  const std::string r = "\xEF\xBF\xBD";
  for (std::size_t k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    const std::string pad(k, 'a');
    const std::string tail(19 - k, 'b');
    // The four attributes cover a double-quoted value holding an apostrophe, a single-quoted one
    // holding a reference and a double quote, an unquoted one whose name contains U+0000, and a
    // value with a quote written as a reference. The NUL is added as a one-character string
    // because a literal would end there.
    std::string html = "<section-" + pad + " data-" + pad + "=\"" + pad + "'" + tail + "\" Data-" + tail + "Q='" + pad +
                       "&amp;\"" + tail + "' n" + pad + std::string(1, '\0') + "=" + pad + "&lt;" + tail +
                       " ref=\"" + pad + "&quot;" + tail + "\">x</section-" + pad + ">";
    HtmlDocument doc = HtmlDocument::parse(html);
    const ElementRef body = first(doc, "body");
    ASSERT_EQ(body.element_children().size(), 1u);
    const ElementRef el = body.element_children()[0];
    EXPECT_EQ(el.tag_name(), "section-" + pad);
    EXPECT_EQ(el.attr("data-" + pad), std::optional<std::string_view>(pad + "'" + tail));
    EXPECT_EQ(el.attr("data-" + tail + "q"), std::optional<std::string_view>(pad + "&\"" + tail));
    EXPECT_EQ(el.attr("n" + pad + r), std::optional<std::string_view>(pad + "<" + tail));
    EXPECT_EQ(el.attr("ref"), std::optional<std::string_view>(pad + "\"" + tail));
    // An exact count shows that no value ended early at the other kind of quote, which would have
    // turned its rest into extra attributes.
    EXPECT_EQ(el.attributes().size(), 4u);
    EXPECT_EQ(el.text(), "x");
    // The start tag mixes upper and lower case and the end tag is all lower case, so they match
    // only if names are folded at each length.
    HtmlDocument upper = HtmlDocument::parse("<DIV" + pad + " ID" + tail + "=v>y</div" + pad + ">z");
    const ElementRef d = first(upper, "body").element_children().at(0);
    EXPECT_EQ(d.tag_name(), "div" + pad);
    EXPECT_EQ(d.attr("id" + tail), std::optional<std::string_view>("v"));
    EXPECT_EQ(first(upper, "body").text(), "yz");
  }
}

// Past a few attributes the duplicate check works from a set: the first value
// still wins and the order stays the source order.
TEST(HtmlDocument, DuplicatesAmongManyAttributes) {
  std::string html = "<p";
  for (int i = 0; i < 40; ++i) html += " a" + std::to_string(i) + "=v" + std::to_string(i);
  // Three repeats follow the 40 distinct names, one of them in upper case to show that names are
  // folded before they are compared. Only b is new, which gives 41 attributes with b at index 40.
  html += " a3=late a39=late A20=late b=last>x";
  HtmlDocument doc = HtmlDocument::parse(html);
  std::vector<HtmlAttribute> attrs = first(doc, "p").attributes();
  ASSERT_EQ(attrs.size(), 41u);
  EXPECT_EQ(attrs[3].value, "v3");
  EXPECT_EQ(attrs[20].value, "v20");
  EXPECT_EQ(attrs[39].value, "v39");
  EXPECT_EQ(attrs[40].name, "b");

  // Repeated body tags add only the attributes the body lacks.
  HtmlDocument body = HtmlDocument::parse("<body" + html.substr(2) + "<body a0=again c=new>");
  std::vector<HtmlAttribute> merged = first(body, "body").attributes();
  ASSERT_EQ(merged.size(), 42u);
  EXPECT_EQ(merged[0].value, "v0");
  EXPECT_EQ(merged[41].name, "c");
}

// Foreign content inside a select inside a table, found by fuzzing an earlier
// parser, which failed an internal check on it.
TEST(HtmlDocument, SelectInForeignContentInTable) {
  const std::string tricky = "<table><svg><select><foreignObject><select></table>";
  const std::string html = "<title>T</title><p class=lead>before</p>" + tricky + "<p>after</p>";
  HtmlDocument doc = HtmlDocument::parse(html);
  EXPECT_FALSE(doc.truncated());
  EXPECT_EQ(doc.parsed_bytes(), html.size());
  EXPECT_EQ(first(doc, "p.lead").text(), "before");
  EXPECT_EQ(first(doc, "title").text(), "T");
  // Both paragraphs must be direct children of body, so the end of the table also has to close
  // what was left open inside the svg. Otherwise the second paragraph would be nested there.
  EXPECT_EQ(doc.select(*Selector::compile("body > p")).size(), 2u);
  EXPECT_EQ(first(doc, "body").inner_html(),
            "<p class=\"lead\">before</p><svg><select><foreignobject><select></select></foreignobject>"
            "</select></svg><table></table><p>after</p>");

  // Parsing goes on normally afterwards, and several threads may hit it at once.
  EXPECT_EQ(HtmlDocument::parse("<p>ok").serialize(), "<html><head></head><body><p>ok</p></body></html>");
  // Compiled once and then read by all the threads at the same time, while each thread parses
  // documents of its own.
  auto sel = Selector::compile("p.lead, title");
  ASSERT_TRUE(sel);
  // One slot per thread, with the size fixed before any thread starts, so the threads write to
  // different elements and need no lock. The totals are read only after the joins.
  std::vector<std::size_t> found(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < found.size(); ++t) {
    // The index is captured by value because the loop variable changes while the threads run;
    // everything else is captured by reference and must live until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        HtmlDocument d = HtmlDocument::parse(i % 2 == 0 ? html : "<title>T</title><p class=lead>x</p>");
        found[t] += d.select(*sel).size();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Both inputs hold one title and one p.lead, so each of the 20 rounds adds two matches and each
  // thread ends at 40.
  EXPECT_EQ(found, std::vector<std::size_t>(4, 40));
}

}  // namespace
}  // namespace corvane::platform
