// HTML tree construction.
//
// One function per insertion mode, in the order of the HTML standard; each one
// returns true when the token must be reprocessed (the mode has changed). The
// tokenizer hands character data over in runs, so the modes that treat white
// space apart split a run and reprocess its remainder.
//
// Nodes live in one vector and are linked by index (parent, first/last child,
// siblings), which makes the moves of the adoption agency and foster parenting
// cheap. Text that is one piece of the input stays a view into the input; a text
// node built from several pieces (a character reference in the middle, say) gets
// its own string.
#include "platform/html_tree_builder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/html_tokenizer.hpp"

namespace corvane::platform::html_detail {

// Copies the bytes into a bump allocator and returns a view of the copy. Chunks are separate heap
// arrays, so growing the list of chunks moves none of the bytes handed out earlier, and views stay
// valid as long as the arena keeps its chunks. An empty input takes no space and gives a view with
// a null data pointer.
std::string_view StringArena::store(std::string_view s) {
  if (s.empty()) return std::string_view();
  if (s.size() > left_) {
    // A chunk is at least 16 KiB, or as large as the string when that is longer: a 20000-byte
    // string gets a chunk of exactly 20000 bytes. What was left of the previous chunk is given up,
    // since cursor_ and left_ describe just the newest one.
    std::size_t size = std::max<std::size_t>(s.size(), 16u << 10);
    chunks_.push_back(std::make_unique<char[]>(size));
    cursor_ = chunks_.back().get();
    left_ = size;
  }
  std::memcpy(cursor_, s.data(), s.size());
  std::string_view out(cursor_, s.size());
  cursor_ += s.size();
  left_ -= s.size();
  return out;
}

namespace {

// Entry of the formatting list that stands for a scope boundary instead of a node. It is not a
// valid index, so code walking the list must test for it before calling node() on an entry.
constexpr std::uint32_t kMarker = 0xFFFFFFFEu;

// Length of the leading white space, which is the size of the whole string when nothing else is in
// it and 0 for an empty string.
std::size_t ws_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// True for an empty string too, because a prefix of length 0 then equals the size.
bool all_ws(std::string_view s) { return ws_prefix(s) == s.size(); }

// The white-space characters of a run (for the modes that drop everything else).
std::string only_ws(std::string_view run) {
  std::string out;
  for (char c : run) {
    if (is_space(c)) out.push_back(c);
  }
  return out;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// Folds the comparisons with ||, so it stops at the first match. It looks at the tag alone;
// callers that need an HTML element have to check the namespace as well or pass the result of
// html_tag().
template <typename... T>
bool tag_in(Tag t, T... tags) {
  return ((t == tags) || ...);
}

// Elements of the "special" category in the HTML namespace.
bool is_special_html(Tag t) {
  switch (t) {
    case Tag::address: case Tag::applet: case Tag::area: case Tag::article: case Tag::aside:
    case Tag::base: case Tag::basefont: case Tag::bgsound: case Tag::blockquote: case Tag::body:
    case Tag::br: case Tag::button: case Tag::caption: case Tag::center: case Tag::col:
    case Tag::colgroup: case Tag::dd: case Tag::details: case Tag::dir: case Tag::div: case Tag::dl:
    case Tag::dt: case Tag::embed: case Tag::fieldset: case Tag::figcaption: case Tag::figure:
    case Tag::footer: case Tag::form: case Tag::frame: case Tag::frameset: case Tag::h1: case Tag::h2:
    case Tag::h3: case Tag::h4: case Tag::h5: case Tag::h6: case Tag::head: case Tag::header:
    case Tag::hgroup: case Tag::hr: case Tag::html: case Tag::iframe: case Tag::img: case Tag::input:
    case Tag::keygen: case Tag::li: case Tag::link: case Tag::listing: case Tag::main:
    case Tag::marquee: case Tag::menu: case Tag::meta: case Tag::nav: case Tag::noembed:
    case Tag::noframes: case Tag::noscript: case Tag::object: case Tag::ol: case Tag::p:
    case Tag::param: case Tag::plaintext: case Tag::pre: case Tag::script: case Tag::search:
    case Tag::section: case Tag::select: case Tag::source: case Tag::style: case Tag::summary:
    case Tag::table: case Tag::tbody: case Tag::td: case Tag::template_: case Tag::textarea:
    case Tag::tfoot: case Tag::th: case Tag::thead: case Tag::title: case Tag::tr: case Tag::track:
    case Tag::ul: case Tag::wbr: case Tag::xmp:
      return true;
    default:
      return false;
  }
}

bool is_heading(Tag t) { return tag_in(t, Tag::h1, Tag::h2, Tag::h3, Tag::h4, Tag::h5, Tag::h6); }


// SVG attribute names the tokenizer lower-cased, restored.
constexpr std::array<std::string_view, 58> kSvgAttributes = {
    "attributeName", "attributeType", "baseFrequency", "baseProfile", "calcMode", "clipPathUnits",
    "diffuseConstant", "edgeMode", "filterUnits", "glyphRef", "gradientTransform", "gradientUnits",
    "kernelMatrix", "kernelUnitLength", "keyPoints", "keySplines", "keyTimes", "lengthAdjust",
    "limitingConeAngle", "markerHeight", "markerUnits", "markerWidth", "maskContentUnits", "maskUnits",
    "numOctaves", "pathLength", "patternContentUnits", "patternTransform", "patternUnits", "pointsAtX",
    "pointsAtY", "pointsAtZ", "preserveAlpha", "preserveAspectRatio", "primitiveUnits", "refX", "refY",
    "repeatCount", "repeatDur", "requiredExtensions", "requiredFeatures", "specularConstant",
    "specularExponent", "spreadMethod", "startOffset", "stdDeviation", "stitchTiles", "surfaceScale",
    "systemLanguage", "tableValues", "targetX", "targetY", "textLength", "viewBox", "viewTarget",
    "xChannelSelector", "yChannelSelector", "zoomAndPan"};

// Attributes in the xlink, xml and xmlns namespaces keep their qualified name.
constexpr std::array<std::string_view, 10> kForeignAttributes = {
    "xlink:actuate", "xlink:arcrole", "xlink:href", "xlink:role", "xlink:show", "xlink:title",
    "xlink:type", "xml:lang", "xml:space", "xmlns:xlink"};

// Returns the spelling an attribute must have in foreign content, or an empty view when the
// tokenizer's lower-case name is already right. For svg, "viewbox" matches "viewBox" without
// regard to case and the table entry is returned. Results point at static storage, so the caller
// need not copy them.
std::string_view adjusted_attribute_name(Namespace ns, std::string_view name) {
  if (ns == Namespace::svg) {
    for (std::string_view a : kSvgAttributes) {
      if (iequals_ascii(a, name)) return a;
    }
  } else if (ns == Namespace::mathml && name == "definitionurl") {
    return "definitionURL";
  }
  for (std::string_view a : kForeignAttributes) {
    if (a == name) return a;
  }
  return std::string_view();
}

// Doctype public identifiers that put a document in quirks mode (by prefix).
constexpr std::string_view kQuirksPrefixes[] = {
    "+//silmaril//dtd html pro v0r11 19970101//",
    "-//as//dtd html 3.0 aswedit + extensions//",
    "-//advasoft ltd//dtd html 3.0 aswedit + extensions//",
    "-//ietf//dtd html 2.0 level 1//",
    "-//ietf//dtd html 2.0 level 2//",
    "-//ietf//dtd html 2.0 strict level 1//",
    "-//ietf//dtd html 2.0 strict level 2//",
    "-//ietf//dtd html 2.0 strict//",
    "-//ietf//dtd html 2.0//",
    "-//ietf//dtd html 2.1e//",
    "-//ietf//dtd html 3.0//",
    "-//ietf//dtd html 3.2 final//",
    "-//ietf//dtd html 3.2//",
    "-//ietf//dtd html 3//",
    "-//ietf//dtd html level 0//",
    "-//ietf//dtd html level 1//",
    "-//ietf//dtd html level 2//",
    "-//ietf//dtd html level 3//",
    "-//ietf//dtd html strict level 0//",
    "-//ietf//dtd html strict level 1//",
    "-//ietf//dtd html strict level 2//",
    "-//ietf//dtd html strict level 3//",
    "-//ietf//dtd html strict//",
    "-//ietf//dtd html//",
    "-//metrius//dtd metrius presentational//",
    "-//microsoft//dtd internet explorer 2.0 html strict//",
    "-//microsoft//dtd internet explorer 2.0 html//",
    "-//microsoft//dtd internet explorer 2.0 tables//",
    "-//microsoft//dtd internet explorer 3.0 html strict//",
    "-//microsoft//dtd internet explorer 3.0 html//",
    "-//microsoft//dtd internet explorer 3.0 tables//",
    "-//netscape comm. corp.//dtd html//",
    "-//netscape comm. corp.//dtd strict html//",
    "-//o'reilly and associates//dtd html 2.0//",
    "-//o'reilly and associates//dtd html extended 1.0//",
    "-//o'reilly and associates//dtd html extended relaxed 1.0//",
    "-//sq//dtd html 2.0 hotmetal + extensions//",
    "-//softquad software//dtd hotmetal pro 6.0::19990601::extensions to html 4.0//",
    "-//softquad//dtd hotmetal pro 4.0::19971010::extensions to html 4.0//",
    "-//spyglass//dtd html 2.0 extended//",
    "-//sun microsystems corp.//dtd hotjava html//",
    "-//sun microsystems corp.//dtd hotjava strict html//",
    "-//w3c//dtd html 3 1995-03-24//",
    "-//w3c//dtd html 3.2 draft//",
    "-//w3c//dtd html 3.2 final//",
    "-//w3c//dtd html 3.2//",
    "-//w3c//dtd html 3.2s draft//",
    "-//w3c//dtd html 4.0 frameset//",
    "-//w3c//dtd html 4.0 transitional//",
    "-//w3c//dtd html experimental 19960712//",
    "-//w3c//dtd html experimental 970421//",
    "-//w3c//dtd w3 html//",
    "-//w3o//dtd w3 html 3.0//",
    "-//webtechs//dtd mozilla html 2.0//",
    "-//webtechs//dtd mozilla html//",
};

// Decides quirks mode from the doctype alone. A missing or different name or the force-quirks flag
// settles it at once; then public identifiers are compared whole or by prefix, ignoring case. The
// trailing part, such as the language after the last "//", is left out of the prefixes so that
// every variant matches.
bool doctype_means_quirks(const Token& t) {
  if (t.force_quirks || t.name != "html") return true;
  if (t.has_public_id) {
    const std::string& id = t.public_id;
    if (iequals_ascii(id, "-//W3O//DTD W3 HTML Strict 3.0//EN//") || iequals_ascii(id, "-/W3C/DTD HTML 4.0 Transitional/EN") ||
        iequals_ascii(id, "HTML")) {
      return true;
    }
    for (std::string_view prefix : kQuirksPrefixes) {
      if (istarts_with(id, prefix)) return true;
    }
    // These two 4.01 prefixes count only when the doctype has no system identifier; with one, the
    // same public identifier does not lead to quirks mode here.
    if (!t.has_system_id &&
        (istarts_with(id, "-//W3C//DTD HTML 4.01 Frameset//") || istarts_with(id, "-//W3C//DTD HTML 4.01 Transitional//"))) {
      return true;
    }
  }
  return t.has_system_id && iequals_ascii(t.system_id, "http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd");
}

// The insertion modes. The mode selects the function that handles a token, but a function often
// passes the token to that of another mode, so mode_ may name a table mode while in_body() is
// running. Code in in_body() that reads mode_ relies on this.
enum class Mode : std::uint8_t {
  initial, before_html, before_head, in_head, in_head_noscript, after_head, in_body, text, in_table,
  in_table_text, in_caption, in_column_group, in_table_body, in_row, in_cell, in_select,
  in_select_in_table, in_template, after_body, in_frameset, after_frameset, after_after_body,
  after_after_frameset
};

// Holds the state of one build. run() pulls tokens and dispatch() sends each either to the foreign
// content rules or to the function of the current mode; these change the tree, the stack of open
// elements, the formatting list and mode_. Nodes are referred to by index, since the node vector
// moves when it grows.
class Builder {
 public:
  Builder(std::string_view input, Tree& tree, std::size_t max_open)
      : input_(input), tree_(tree), tokenizer_(input), max_open_(max_open) {}

  // Returns where the build stopped (input.size() when it used all of it).
  std::size_t run();

 private:
  // --- node store ------------------------------------------------------------
  Node& node(std::uint32_t i) { return tree_.nodes[i]; }
  // The namespace test matters because tags are shared: the title of an svg has the same Tag as an
  // HTML title and must not match here.
  bool is_html_el(std::uint32_t i, Tag t) {
    const Node& n = tree_.nodes[i];
    return n.ns == Namespace::html && n.tag == t;
  }
  bool is_html(std::uint32_t i) { return tree_.nodes[i].ns == Namespace::html; }
  // Maps every element outside the HTML namespace to Tag::unknown, so a switch or tag_in on the
  // result cannot mistake a foreign element for an HTML one.
  Tag html_tag(std::uint32_t i) {
    const Node& n = tree_.nodes[i];
    return n.ns == Namespace::html ? n.tag : Tag::unknown;
  }
  // Appends a node and returns its index. The vector may reallocate, so a Node reference obtained
  // before this call must not be used after it; take a fresh one with node().
  std::uint32_t new_node(NodeType type) {
    tree_.nodes.emplace_back();
    tree_.nodes.back().type = type;
    return static_cast<std::uint32_t>(tree_.nodes.size() - 1);
  }
  void detach(std::uint32_t child);
  void insert_at(std::uint32_t parent, std::uint32_t before, std::uint32_t child);
  void append_child(std::uint32_t parent, std::uint32_t child) { insert_at(parent, kNoNode, child); }
  std::string_view keep(std::string_view s);
  std::uint32_t create_element(const Token& t, Namespace ns);
  std::uint32_t create_element_named(Tag tag);
  std::uint32_t clone_element(std::uint32_t original);
  void add_missing_attributes(std::uint32_t element, const Token& t);
  bool same_attributes(std::uint32_t a, std::uint32_t b);
  std::string_view attribute(std::uint32_t element, std::string_view name);

  // --- insertion -------------------------------------------------------------
  struct Place {
    std::uint32_t parent;
    // The position is kept as indices, so a Place worked out before a node is created still holds
    // afterwards.
    std::uint32_t before;  // kNoNode: append
  };
  Place appropriate_place(std::uint32_t override_target = kNoNode);
  void insert_text(std::string_view run);
  // What a mode does with the white space that starts a character run.
  enum class LeadingSpace : std::uint8_t { drop, insert, as_in_body };
  // Handles the run's leading white space; true when that was the whole run,
  // else the token keeps only the rest.
  bool take_leading_space(Token& t, LeadingSpace how);
  // Inserts just the white-space characters of `run` (modes where every other
  // character is ignored one by one); `as_in_body` goes through the body rules.
  void insert_space_of(std::string_view run, bool as_in_body = false);
  void insert_comment(const Token& t, Place place);
  void insert_comment(const Token& t) { insert_comment(t, appropriate_place()); }
  std::uint32_t insert_element(const Token& t, Namespace ns = Namespace::html);
  std::uint32_t insert_element_named(Tag tag);
  void insert_foreign(Token& t, Namespace ns);
  void generic_text_element(const Token& t, Tokenizer::State state);

  // --- stacks ----------------------------------------------------------------
  std::uint32_t current() { return open_.back(); }
  void pop() { open_.pop_back(); }
  void pop_until(Tag t);  // pops up to and including the html element `t`
  void pop_until_heading();
  void pop_until_cell();
  void remove_from_stack(std::uint32_t element);
  // From the top: the elements asked about are usually recent.
  bool in_stack(std::uint32_t element) { return std::find(open_.rbegin(), open_.rend(), element) != open_.rend(); }
  bool stack_has(Tag t);
  // Which elements end an upward search of the open stack. The first three share the common
  // boundaries and two of them add to these (ol and ul, or button); table uses html, table and
  // template; select is inverted, with every element except optgroup and option acting as a
  // boundary.
  enum class Scope : std::uint8_t { normal, list_item, button, table, select };
  bool in_scope(Tag t, Scope scope = Scope::normal);
  bool element_in_scope(std::uint32_t element);
  bool heading_in_scope();
  void generate_implied_end_tags(Tag except = Tag::unknown);
  void generate_implied_end_tags_thoroughly();
  void close_p_if_in_button_scope();
  void close_p();
  void push_formatting(std::uint32_t element);
  void reconstruct_formatting();
  void clear_formatting_to_marker();
  void remove_formatting(std::uint32_t element);
  std::size_t formatting_index(std::uint32_t element);
  bool adoption_agency(const Token& t);  // false: act as "any other end tag"
  void reset_insertion_mode();
  void clear_to_table_context();
  void clear_to_table_body_context();
  void clear_to_row_context();
  void close_cell();

  // --- dispatch --------------------------------------------------------------
  bool dispatch(Token& t);
  bool process(Mode m, Token& t);
  bool foreign_content(Token& t);
  bool is_mathml_text_integration_point(std::uint32_t i);
  bool is_html_integration_point(std::uint32_t i);

  bool initial(Token& t);
  bool before_html(Token& t);
  bool before_head(Token& t);
  bool in_head(Token& t);
  bool in_head_noscript(Token& t);
  bool after_head(Token& t);
  bool in_body(Token& t);
  void in_body_characters(std::string_view run);
  bool in_body_any_other_end_tag(const Token& t);
  bool text(Token& t);
  bool in_table(Token& t);
  bool in_table_anything_else(Token& t);
  bool in_table_text(Token& t);
  bool in_caption(Token& t);
  bool in_column_group(Token& t);
  bool in_table_body(Token& t);
  bool in_row(Token& t);
  bool in_cell(Token& t);
  bool in_select(Token& t);
  bool in_select_in_table(Token& t);
  bool in_template(Token& t);
  bool after_body(Token& t);
  bool in_frameset(Token& t);
  bool after_frameset(Token& t);
  bool after_after_body(Token& t);
  bool after_after_frameset(Token& t);

  std::string_view input_;
  Tree& tree_;
  Tokenizer tokenizer_;
  // The stack of open elements as node indices, with the html element at the bottom once it exists
  // and the current node at the back. An element can leave the stack and stay in the tree, and the
  // order here need not match the nesting of the tree.
  std::vector<std::uint32_t> open_;
  // Active formatting elements, oldest first, with kMarker entries where a cell, caption, template
  // or object-like element began. An element closed by its parent's end stays listed here, which
  // is how reconstruct_formatting() knows to open it again.
  std::vector<std::uint32_t> formatting_;
  // One entry per open template, innermost last: the mode its contents are parsed in.
  // in_template() replaces the last entry as it learns what the template holds, and
  // reset_insertion_mode() reads it.
  std::vector<Mode> template_modes_;
  Mode mode_ = Mode::initial;
  // The mode to return to from both text and in_table_text. One field is enough because
  // in_table_text restores mode_ before it passes on a token that might start raw text.
  Mode original_mode_ = Mode::initial;
  // Kept after the head is closed, so that after_head() can put late head elements into it and
  // reset_insertion_mode() can tell whether a head was seen.
  std::uint32_t head_ = kNoNode;
  // The form that is open for the purpose of ignoring nested forms. It is not set for a form
  // inside a template, and it can outlast the element's place on the stack, as for a form directly
  // in a table.
  std::uint32_t form_ = kNoNode;
  // Whether a frameset start tag may still replace the body. It starts true and is cleared by
  // content that counts as real, such as text other than white space; nothing sets it back.
  bool frameset_ok_ = true;
  // Switches appropriate_place() to put content meant for a table in front of it. It is raised
  // just around a call to the body rules and lowered right after, so normal table children are not
  // affected.
  bool foster_parenting_ = false;
  bool quirks_ = false;
  // Set after pre, listing and textarea start tags: a single line feed at the very start of their
  // content is not part of it. run() clears it at the next token whatever its kind.
  bool skip_next_lf_ = false;
  bool stopped_ = false;
  std::size_t max_open_;
  // Character runs collected in in_table_text until another kind of token arrives, because where
  // they go depends on all of them together.
  std::vector<std::string_view> pending_table_text_;
  // True once a collected run has a character other than white space, which sends the whole
  // collection through foster parenting.
  bool pending_table_text_dirty_ = false;
};

// --- node store ----------------------------------------------------------------

void Builder::detach(std::uint32_t child) {
  Node& c = node(child);
  if (c.parent == kNoNode) return;
  Node& p = node(c.parent);
  if (c.prev_sibling != kNoNode) {
    node(c.prev_sibling).next_sibling = c.next_sibling;
  } else {
    p.first_child = c.next_sibling;
  }
  if (c.next_sibling != kNoNode) {
    node(c.next_sibling).prev_sibling = c.prev_sibling;
  } else {
    p.last_child = c.prev_sibling;
  }
  c.parent = c.prev_sibling = c.next_sibling = kNoNode;
}

// Links the child in front of `before`, or as the last child when that is kNoNode. Detaching first
// makes the same call serve for moving a node, and it must come before the parent's last child is
// read: that may be the very node being moved. No node is created here, so the references stay
// valid.
void Builder::insert_at(std::uint32_t parent, std::uint32_t before, std::uint32_t child) {
  detach(child);
  Node& c = node(child);
  Node& p = node(parent);
  c.parent = parent;
  if (before == kNoNode) {
    c.prev_sibling = p.last_child;
    if (p.last_child != kNoNode) {
      node(p.last_child).next_sibling = child;
    } else {
      p.first_child = child;
    }
    p.last_child = child;
    return;
  }
  Node& b = node(before);
  c.next_sibling = before;
  c.prev_sibling = b.prev_sibling;
  if (b.prev_sibling != kNoNode) {
    node(b.prev_sibling).next_sibling = child;
  } else {
    p.first_child = child;
  }
  b.prev_sibling = child;
}

// Gives a view that lasts as long as the tree needs it. Text lying wholly inside the input is
// returned unchanged; anything else, such as a decoded value in a token's reused buffer, is copied
// to the arena. An empty view comes back with a null data pointer.
std::string_view Builder::keep(std::string_view s) {
  if (s.empty()) return std::string_view();
  if (s.data() >= input_.data() && s.data() + s.size() <= input_.data() + input_.size()) return s;
  return tree_.strings.store(s);
}

// Builds an unattached element from a token. Its attributes go to the end of the shared vector as
// one contiguous range, so nothing else may append attributes while the loop runs. No other node
// is created either, which keeps the reference to the new one valid.
std::uint32_t Builder::create_element(const Token& t, Namespace ns) {
  std::uint32_t id = new_node(NodeType::element);
  Node& n = node(id);
  n.ns = ns;
  n.tag = t.tag;
  n.name = t.tag != Tag::unknown ? tag_name(t.tag) : tree_.strings.store(t.name);
  n.attr_begin = static_cast<std::uint32_t>(tree_.attributes.size());
  n.attr_count = static_cast<std::uint32_t>(t.attr_count);
  for (std::size_t i = 0; i < t.attr_count; ++i) {
    const TokenAttribute& a = t.attrs[i];
    // In foreign namespaces a fixed spelling may replace the lower-case name. The token's own
    // string is overwritten by later tokens, so a name that is not in the static tables is copied.
    std::string_view name = ns == Namespace::html ? std::string_view() : adjusted_attribute_name(ns, a.name);
    if (name.empty()) name = tree_.strings.store(a.name);
    tree_.attributes.push_back({name, keep(a.value)});
  }
  return id;
}

// For elements the document implies but does not spell out, such as html, head, body, tbody and
// tr. The namespace is left at the node's default and the attribute range has no entries added to
// it.
std::uint32_t Builder::create_element_named(Tag tag) {
  std::uint32_t id = new_node(NodeType::element);
  Node& n = node(id);
  n.tag = tag;
  n.name = tag_name(tag);
  n.attr_begin = static_cast<std::uint32_t>(tree_.attributes.size());
  return id;
}

std::uint32_t Builder::clone_element(std::uint32_t original) {
  // The original is copied by value because new_node() can reallocate the vector, which would
  // leave a reference to it dangling. Children, siblings and parent are deliberately not carried
  // over to the clone.
  Node copy = node(original);
  std::uint32_t id = new_node(NodeType::element);
  Node& n = node(id);
  n.ns = copy.ns;
  n.tag = copy.tag;
  n.name = copy.name;
  n.attr_begin = copy.attr_begin;  // attribute ranges are shared: they never change
  n.attr_count = copy.attr_count;
  return id;
}

// Used for a repeated html or body start tag: attributes already on the element keep their value
// and new ones are added. With lang="a" present, a tag with lang="b" dir="rtl" adds just dir.
void Builder::add_missing_attributes(std::uint32_t element, const Token& t) {
  std::vector<Attribute> added;
  std::unordered_set<std::string_view> present;
  {
    const Node& n = node(element);
    for (std::uint32_t i = 0; i < n.attr_count; ++i) present.insert(tree_.attributes[n.attr_begin + i].name);
  }
  for (std::size_t i = 0; i < t.attr_count; ++i) {
    const TokenAttribute& a = t.attrs[i];
    if (present.count(a.name) == 0) added.push_back({tree_.strings.store(a.name), keep(a.value)});
  }
  if (added.empty()) return;
  Node& n = node(element);
  // The element's range cannot be extended in place, since other elements' attributes may follow
  // it and clones may share it. A new range is written at the end, the old entries first, and the
  // element is pointed at it; the old range stays behind unused by this element.
  std::uint32_t begin = static_cast<std::uint32_t>(tree_.attributes.size());
  for (std::uint32_t i = 0; i < n.attr_count; ++i) tree_.attributes.push_back(tree_.attributes[n.attr_begin + i]);
  for (const Attribute& a : added) tree_.attributes.push_back(a);
  n.attr_begin = begin;
  n.attr_count = static_cast<std::uint32_t>(tree_.attributes.size() - begin);
}

// The value of an attribute, or a view with a null data pointer when absent.
std::string_view Builder::attribute(std::uint32_t element, std::string_view name) {
  const Node& n = node(element);
  for (std::uint32_t i = 0; i < n.attr_count; ++i) {
    const Attribute& a = tree_.attributes[n.attr_begin + i];
    // An attribute with an empty value can hold a null view, because keep() returns one for empty
    // text. It is turned into a non-null empty view so that callers can tell it from an absent
    // attribute.
    if (a.name == name) return a.value.data() == nullptr ? std::string_view("", 0) : a.value;
  }
  return std::string_view();
}

// Compares as sets, so the order of attributes does not matter: equal counts plus a match for each
// entry of one side is enough because names are unique. Above 16 attributes a map avoids the
// quadratic comparison, which matters as push_formatting() calls this for many pairs.
bool Builder::same_attributes(std::uint32_t a, std::uint32_t b) {
  const Node& x = node(a);
  const Node& y = node(b);
  if (x.attr_count != y.attr_count) return false;
  if (x.attr_begin == y.attr_begin) return true;  // clones share their range
  if (x.attr_count > 16) {
    // Names are unique within an element, so a map of one side decides.
    std::unordered_map<std::string_view, std::string_view> values;
    for (std::uint32_t j = 0; j < y.attr_count; ++j) {
      const Attribute& ya = tree_.attributes[y.attr_begin + j];
      values.emplace(ya.name, ya.value);
    }
    for (std::uint32_t i = 0; i < x.attr_count; ++i) {
      const Attribute& xa = tree_.attributes[x.attr_begin + i];
      auto it = values.find(xa.name);
      if (it == values.end() || it->second != xa.value) return false;
    }
    return true;
  }
  for (std::uint32_t i = 0; i < x.attr_count; ++i) {
    const Attribute& xa = tree_.attributes[x.attr_begin + i];
    bool found = false;
    for (std::uint32_t j = 0; j < y.attr_count && !found; ++j) {
      const Attribute& ya = tree_.attributes[y.attr_begin + j];
      found = xa.name == ya.name && xa.value == ya.value;
    }
    if (!found) return false;
  }
  return true;
}

// --- insertion -------------------------------------------------------------------

Builder::Place Builder::appropriate_place(std::uint32_t override_target) {
  std::uint32_t target = override_target != kNoNode ? override_target : current();
  if (foster_parenting_ && is_html(target) &&
      tag_in(node(target).tag, Tag::table, Tag::tbody, Tag::tfoot, Tag::thead, Tag::tr)) {
    std::ptrdiff_t last_template = -1;
    std::ptrdiff_t last_table = -1;
    // The walk runs from the top of the stack, and the first hit of each kind is kept, so both
    // indices name the innermost template and table.
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(open_.size()) - 1; i >= 0; --i) {
      if (last_template < 0 && is_html_el(open_[i], Tag::template_)) last_template = i;
      if (last_table < 0 && is_html_el(open_[i], Tag::table)) last_table = i;
    }
    // A template opened inside the table, or without any table, takes the content itself. For a
    // stack of html, body, table, template the indices are 3 and 2, so the template wins.
    if (last_template >= 0 && (last_table < 0 || last_template > last_table)) return {open_[last_template], kNoNode};
    if (last_table < 0) return {open_[0], kNoNode};
    std::uint32_t table = open_[last_table];
    // The usual case puts the node directly before the table, as in a body holding a table that
    // then gets stray text: the text becomes the table's previous sibling. If the table has been
    // left without a parent, the element below it on the stack receives the node at its end.
    if (node(table).parent != kNoNode) return {node(table).parent, table};
    return {open_[last_table - 1], kNoNode};
  }
  return {target, kNoNode};
}

// Adds characters at the appropriate place and joins them to a text node just before it, so that
// adjacent text does not become several nodes. Text aimed at the document node itself is dropped,
// as a document cannot hold text.
void Builder::insert_text(std::string_view run) {
  if (run.empty()) return;
  Place place = appropriate_place();
  if (node(place.parent).type == NodeType::document) return;
  // The neighbour to join is the one in front of the insertion point. Under foster parenting that
  // is the sibling before the table, not the last child, so repeated stray runs gather in one node
  // ahead of the table.
  std::uint32_t prev = place.before == kNoNode ? node(place.parent).last_child : node(place.before).prev_sibling;
  if (prev != kNoNode && node(prev).type == NodeType::text) {
    Node& t = node(prev);
    if (t.owned_text == kNoNode) {
      // If the run starts exactly where the node's text ends in the input, the view is just
      // lengthened: text at bytes 10 to 14 followed by a run from 15 to 19 becomes one view of 10
      // bytes with no copy. A skipped byte or a decoded reference breaks this.
      const bool contiguous = t.text.data() + t.text.size() == run.data() && run.data() >= input_.data() &&
                              run.data() + run.size() <= input_.data() + input_.size();
      if (contiguous) {
        t.text = std::string_view(t.text.data(), t.text.size() + run.size());
        return;
      }
      // From here on the string in tree_.owned is the real content and the node's own view is out
      // of date. Later runs are appended to the string, and run() refreshes the view once at the
      // end, because appending can move the string's buffer.
      t.owned_text = static_cast<std::uint32_t>(tree_.owned.size());
      tree_.owned.emplace_back(t.text);
    }
    tree_.owned[t.owned_text].append(run);
    return;
  }
  std::uint32_t id = new_node(NodeType::text);
  node(id).text = keep(run);
  insert_at(place.parent, place.before, id);
}

// Returns true for an empty run as well, as nothing is left to process. Otherwise the token is
// shortened in place, so the caller can change the mode and have the same token reprocessed: from
// "  x" the two blanks are dealt with here and "x" remains.
bool Builder::take_leading_space(Token& t, LeadingSpace how) {
  std::size_t ws = ws_prefix(t.text);
  if (ws > 0 && how == LeadingSpace::insert) insert_text(t.text.substr(0, ws));
  if (ws > 0 && how == LeadingSpace::as_in_body) in_body_characters(t.text.substr(0, ws));
  if (ws == t.text.size()) return true;
  t.text.remove_prefix(ws);
  return false;
}

// A run that is white space throughout is passed on unchanged and can stay a view of the input. A
// mixed one is filtered first: "a b\n" gives a blank and a line feed. If no white space is left,
// nothing is inserted and no formatting is reconstructed.
void Builder::insert_space_of(std::string_view run, bool as_in_body) {
  if (!all_ws(run)) {
    std::string ws = only_ws(run);
    if (ws.empty()) return;
    run = tree_.strings.store(ws);
  }
  if (as_in_body) {
    in_body_characters(run);
  } else {
    insert_text(run);
  }
}

void Builder::insert_comment(const Token& t, Place place) {
  std::uint32_t id = new_node(NodeType::comment);
  node(id).text = keep(t.text);
  insert_at(place.parent, place.before, id);
}

// Creates the element, links it in and makes it the current node. The place must be found before
// the push, since it depends on the current node. Callers that insert an element without content
// pop it again straight away.
std::uint32_t Builder::insert_element(const Token& t, Namespace ns) {
  Place place = appropriate_place();
  std::uint32_t id = create_element(t, ns);
  insert_at(place.parent, place.before, id);
  open_.push_back(id);
  return id;
}

std::uint32_t Builder::insert_element_named(Tag tag) {
  Place place = appropriate_place();
  std::uint32_t id = create_element_named(tag);
  insert_at(place.parent, place.before, id);
  open_.push_back(id);
  return id;
}

void Builder::insert_foreign(Token& t, Namespace ns) {
  // Names in svg and math are told apart from HTML ones by namespace; a tag such
  // as <title> inside svg is svg's title.
  insert_element(t, ns);
  // In svg and math a trailing slash really closes the element. HTML elements ignore it, which is
  // why insert_element() does not look at the flag.
  if (t.self_closing) pop();
}

// Starts an element whose content is text up to its end tag. The tokenizer has to be switched
// before the next token is read, and the present mode is saved so that text() can return to it;
// after_head, for example, is restored when a late title ends.
void Builder::generic_text_element(const Token& t, Tokenizer::State state) {
  insert_element(t);
  tokenizer_.switch_to(state);
  original_mode_ = mode_;
  mode_ = Mode::text;
}

// --- stacks -------------------------------------------------------------------------

void Builder::pop_until(Tag t) {
  while (!open_.empty()) {
    std::uint32_t n = current();
    pop();
    if (is_html_el(n, t)) return;
  }
}

// Ends at the nearest heading of any level, which lets an h3 end tag close an open h2. The caller
// has already made sure with heading_in_scope() that there is one.
void Builder::pop_until_heading() {
  while (!open_.empty()) {
    std::uint32_t n = current();
    pop();
    if (is_html(n) && is_heading(node(n).tag)) return;
  }
}

void Builder::pop_until_cell() {
  while (!open_.empty()) {
    std::uint32_t n = current();
    pop();
    if (is_html(n) && tag_in(node(n).tag, Tag::td, Tag::th)) return;
  }
}

// Takes out one entry from anywhere in the stack. Elements opened above it stay open, unlike with
// pop_until(), and the tree is not changed.
void Builder::remove_from_stack(std::uint32_t element) {
  auto it = std::find(open_.begin(), open_.end(), element);
  if (it != open_.end()) open_.erase(it);
}

bool Builder::stack_has(Tag t) {
  for (std::uint32_t n : open_) {
    if (is_html_el(n, t)) return true;
  }
  return false;
}

namespace {

// The common boundaries of a scope search, by namespace. The foreign entries are the points where
// HTML content can sit inside math or svg, so an end tag in there does not reach out to HTML
// elements around it. They also serve as the special elements of foreign namespaces.
bool is_scope_boundary(const Node& n) {
  switch (n.ns) {
    case Namespace::html:
      return tag_in(n.tag, Tag::applet, Tag::caption, Tag::html, Tag::table, Tag::td, Tag::th, Tag::marquee,
                    Tag::object, Tag::template_);
    case Namespace::mathml:
      return tag_in(n.tag, Tag::mi, Tag::mo, Tag::mn, Tag::ms, Tag::mtext, Tag::annotation_xml);
    case Namespace::svg:
      return tag_in(n.tag, Tag::foreignobject, Tag::desc, Tag::title);
  }
  return false;
}

}  // namespace

// Searches from the current node downwards. The element itself is tested before the boundary, so a
// tag that is also a boundary can be found: in table scope the innermost table is a hit, but a
// table beyond it is not seen.
bool Builder::in_scope(Tag t, Scope scope) {
  for (std::size_t i = open_.size(); i-- > 0;) {
    const Node& n = node(open_[i]);
    if (n.ns == Namespace::html && n.tag == t) return true;
    switch (scope) {
      case Scope::normal:
        if (is_scope_boundary(n)) return false;
        break;
      case Scope::list_item:
        if (is_scope_boundary(n) || (n.ns == Namespace::html && tag_in(n.tag, Tag::ol, Tag::ul))) return false;
        break;
      case Scope::button:
        if (is_scope_boundary(n) || (n.ns == Namespace::html && n.tag == Tag::button)) return false;
        break;
      case Scope::table:
        if (n.ns == Namespace::html && tag_in(n.tag, Tag::html, Tag::table, Tag::template_)) return false;
        break;
      case Scope::select:
        if (!(n.ns == Namespace::html && tag_in(n.tag, Tag::optgroup, Tag::option))) return false;
        break;
    }
  }
  return false;
}

// Looks for one given node instead of a tag, for the form pointer and the adoption agency, where
// another open element of the same tag must not count.
bool Builder::element_in_scope(std::uint32_t element) {
  for (std::size_t i = open_.size(); i-- > 0;) {
    if (open_[i] == element) return true;
    if (is_scope_boundary(node(open_[i]))) return false;
  }
  return false;
}

bool Builder::heading_in_scope() {
  for (std::size_t i = open_.size(); i-- > 0;) {
    const Node& n = node(open_[i]);
    if (n.ns == Namespace::html && is_heading(n.tag)) return true;
    if (is_scope_boundary(n)) return false;
  }
  return false;
}

// Pops elements whose end tag may be left out, stopping at the first other element or at `except`.
// Foreign elements map to Tag::unknown and so end the loop. With a stack ending in ul, li, p, the
// default pops p and li; with li excepted it pops just p.
void Builder::generate_implied_end_tags(Tag except) {
  while (!open_.empty()) {
    Tag t = html_tag(current());
    if (t == except) return;
    if (!tag_in(t, Tag::dd, Tag::dt, Tag::li, Tag::optgroup, Tag::option, Tag::p, Tag::rb, Tag::rp, Tag::rt,
                Tag::rtc)) {
      return;
    }
    pop();
  }
}

// Also closes table parts, for the end of a template: its content may begin with a bare tr or td
// that no table surrounds, and these are implied to end there.
void Builder::generate_implied_end_tags_thoroughly() {
  while (!open_.empty()) {
    Tag t = html_tag(current());
    if (!tag_in(t, Tag::caption, Tag::colgroup, Tag::dd, Tag::dt, Tag::li, Tag::optgroup, Tag::option, Tag::p,
                Tag::rb, Tag::rp, Tag::rt, Tag::rtc, Tag::tbody, Tag::td, Tag::tfoot, Tag::th, Tag::thead,
                Tag::tr)) {
      return;
    }
    pop();
  }
}

// Expects an open p, normally found in button scope first; otherwise pop_until() would empty the
// stack. The p is excepted from the implied end tags so that it is still there to be popped.
void Builder::close_p() {
  generate_implied_end_tags(Tag::p);
  pop_until(Tag::p);
}

void Builder::close_p_if_in_button_scope() {
  if (in_scope(Tag::p, Scope::button)) close_p();
}

// Searches from the newest entry and returns the largest size_t value when the element is not
// listed; callers compare with that value before using the index.
std::size_t Builder::formatting_index(std::uint32_t element) {
  for (std::size_t i = formatting_.size(); i-- > 0;) {
    if (formatting_[i] == element) return i;
  }
  return static_cast<std::size_t>(-1);
}

void Builder::push_formatting(std::uint32_t element) {
  // At most three equal elements after the last marker: the earliest goes.
  int equal = 0;
  std::size_t earliest = 0;
  // Going backwards means the last assignment to `earliest` is the oldest match since the marker.
  // With three identical b elements at 0, 1 and 2, the entry at 0 is erased before the new one is
  // appended, so runs of repeated tags cannot make reconstruction grow without limit.
  for (std::size_t i = formatting_.size(); i-- > 0;) {
    std::uint32_t e = formatting_[i];
    if (e == kMarker) break;
    const Node& a = node(e);
    const Node& b = node(element);
    if (a.ns == b.ns && a.tag == b.tag && a.name == b.name && same_attributes(e, element)) {
      ++equal;
      earliest = i;
    }
  }
  if (equal >= 3) formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(earliest));
  formatting_.push_back(element);
}

// Reopens formatting that was closed by the end of its parent. After <p><b><i>x</p>, b and i are
// still listed but no longer open, so following text first gets clones of b and i around it. If
// the newest entry is a marker or open, there is nothing to do.
void Builder::reconstruct_formatting() {
  if (formatting_.empty()) return;
  std::uint32_t last = formatting_.back();
  if (last == kMarker || in_stack(last)) return;
  std::size_t i = formatting_.size() - 1;
  // Steps back to the first entry after the last marker or after the last element still open. When
  // it reaches index 0 without meeting either, the whole list is reopened.
  while (i > 0) {
    std::uint32_t e = formatting_[i - 1];
    if (e == kMarker || in_stack(e)) break;
    --i;
  }
  // Clones are made oldest first, and each becomes the current node before the next is placed,
  // which nests them in their original order. The list entry is replaced by the clone so that it
  // refers to the element now open.
  for (; i < formatting_.size(); ++i) {
    std::uint32_t clone = clone_element(formatting_[i]);
    Place place = appropriate_place();
    insert_at(place.parent, place.before, clone);
    open_.push_back(clone);
    formatting_[i] = clone;
  }
}

// Drops the entries added since the last marker and the marker too, so formatting opened within a
// cell or caption does not continue outside it. Without a marker the list ends up empty.
void Builder::clear_formatting_to_marker() {
  while (!formatting_.empty()) {
    std::uint32_t e = formatting_.back();
    formatting_.pop_back();
    if (e == kMarker) return;
  }
}

void Builder::remove_formatting(std::uint32_t element) {
  std::size_t i = formatting_index(element);
  if (i != static_cast<std::size_t>(-1)) formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Handles the end tag of a formatting element that may be wrongly nested. For <b>1<p>2</b>3</p> it
// moves p out of b and puts a clone of b around "2", giving <b>1</b><p><b>2</b>3</p>. Each pass
// deals with one formatting element and one block inside it, and there are at most eight passes.
bool Builder::adoption_agency(const Token& t) {
  const Tag subject = t.tag;
  std::uint32_t cur = current();
  // Short cut for a current node that matches but is not in the formatting list, for instance
  // because push_formatting() dropped it as a fourth equal entry: it is just popped.
  if (is_html_el(cur, subject) && formatting_index(cur) == static_cast<std::size_t>(-1)) {
    pop();
    return true;
  }
  for (int outer = 0; outer < 8; ++outer) {
    std::uint32_t fmt = kNoNode;
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      std::uint32_t e = formatting_[i];
      if (e == kMarker) break;
      if (is_html_el(e, subject)) {
        fmt = e;
        break;
      }
    }
    if (fmt == kNoNode) return false;
    auto fmt_pos = std::find(open_.begin(), open_.end(), fmt);
    // The element is listed but no longer open, so the end tag has nothing to close. Removing the
    // entry keeps it from being reopened by the next text.
    if (fmt_pos == open_.end()) {
      remove_formatting(fmt);
      return true;
    }
    if (!element_in_scope(fmt)) return true;
    std::size_t fmt_index = static_cast<std::size_t>(fmt_pos - open_.begin());
    std::uint32_t furthest = kNoNode;
    std::size_t furthest_index = 0;
    // The furthest block is the first special element opened after the formatting element, that
    // is, the lowest one above it on the stack. In <b>1<p>2</b> it is p; with only inline elements
    // above, there is none.
    for (std::size_t i = fmt_index + 1; i < open_.size(); ++i) {
      const Node& n = node(open_[i]);
      bool special = n.ns == Namespace::html ? is_special_html(n.tag) : is_scope_boundary(n);
      if (special) {
        furthest = open_[i];
        furthest_index = i;
        break;
      }
    }
    // Simple nesting: the formatting element and everything opened inside it leave the stack. This
    // is also how the second pass ends for the <b>1<p>2</b> case, where the clone from the first
    // pass has nothing special above it.
    if (furthest == kNoNode) {
      open_.resize(fmt_index);
      remove_formatting(fmt);
      return true;
    }
    std::uint32_t common_ancestor = open_[fmt_index - 1];
    // Position in the formatting list where the clone will go. It has to be corrected at each
    // erase below it, or the clone would end up among the wrong neighbours.
    std::size_t bookmark = formatting_index(fmt);
    std::uint32_t last = furthest;
    std::size_t node_index = furthest_index;
    // Walks from the furthest block towards the formatting element, cloning each formatting
    // element on the way and hanging the chain built so far under the clone. For <b><i>1<p>2</b>,
    // i is cloned and p becomes the child of that clone.
    for (int inner = 1;; ++inner) {
      --node_index;
      std::uint32_t n = open_[node_index];
      if (n == fmt) break;
      std::size_t n_fmt = formatting_index(n);
      // Past the third step, elements are removed from the formatting list instead of being
      // cloned, which bounds the copies made for deep nesting. An element not in the list, now or
      // before, leaves the stack and gets no clone.
      if (inner > 3 && n_fmt != static_cast<std::size_t>(-1)) {
        formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(n_fmt));
        if (n_fmt < bookmark) --bookmark;
        n_fmt = static_cast<std::size_t>(-1);
      }
      if (n_fmt == static_cast<std::size_t>(-1)) {
        // Erasing at node_index shifts just the entries above it, so the decrement at the top of
        // the loop still arrives at the next element down.
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(node_index));
        continue;
      }
      std::uint32_t clone = clone_element(n);
      formatting_[n_fmt] = clone;
      open_[node_index] = clone;
      n = clone;
      // The first clone takes over the place next to the furthest block, so the final clone has to
      // be listed right after it. With b at 0 and i at 1, the bookmark becomes 2.
      if (last == furthest) bookmark = n_fmt + 1;
      append_child(n, last);
      last = n;
    }
    // The common ancestor is the element just below the formatting element on the stack. Going
    // through appropriate_place() matters when that ancestor is a table part and foster parenting
    // is on: the chain then lands in front of the table.
    Place place = appropriate_place(common_ancestor);
    insert_at(place.parent, place.before, last);
    std::uint32_t clone = clone_element(fmt);
    while (node(furthest).first_child != kNoNode) append_child(clone, node(furthest).first_child);
    // By now the block's former children sit inside the clone, so this makes the clone its one
    // child. Appending it earlier would have the move loop try to put the clone into itself.
    append_child(furthest, clone);
    std::size_t old = formatting_index(fmt);
    formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(old));
    // Erasing the old entry moves later ones down by one. In the case with b at 0 and i at 1, the
    // bookmark goes from 2 to 1 and the list becomes the clone of i, then the clone of b.
    if (old < bookmark) --bookmark;
    bookmark = std::min(bookmark, formatting_.size());
    formatting_.insert(formatting_.begin() + static_cast<std::ptrdiff_t>(bookmark), clone);
    remove_from_stack(fmt);
    // Looked up again because the inner loop and the removal above have shifted the stack. The
    // clone goes directly above the block, making it the inner of the two, and the next pass can
    // find it as the formatting element.
    auto fb = std::find(open_.begin(), open_.end(), furthest);
    open_.insert(fb + 1, clone);
  }
  return true;
}

// Works out the mode from the stack after elements such as select, table or template were popped
// at once. It goes from the current node down and takes the first element that decides; others,
// such as div, are passed over. The template entry must already have been popped from
// template_modes_ when its element was closed.
void Builder::reset_insertion_mode() {
  for (std::size_t i = open_.size(); i-- > 0;) {
    std::uint32_t n = open_[i];
    const bool last = i == 0;
    Tag t = html_tag(n);
    switch (t) {
      case Tag::select:
        if (!last) {
          // A select inside a table needs the variant that lets table tags close it. A template
          // between the two hides the table, so the search ends there with the plain select mode.
          for (std::size_t j = i; j-- > 0;) {
            if (is_html_el(open_[j], Tag::template_)) break;
            if (is_html_el(open_[j], Tag::table)) {
              mode_ = Mode::in_select_in_table;
              return;
            }
          }
        }
        mode_ = Mode::in_select;
        return;
      case Tag::td: case Tag::th:
        if (!last) {
          mode_ = Mode::in_cell;
          return;
        }
        break;
      case Tag::tr: mode_ = Mode::in_row; return;
      case Tag::tbody: case Tag::thead: case Tag::tfoot: mode_ = Mode::in_table_body; return;
      case Tag::caption: mode_ = Mode::in_caption; return;
      case Tag::colgroup: mode_ = Mode::in_column_group; return;
      case Tag::table: mode_ = Mode::in_table; return;
      case Tag::template_: mode_ = template_modes_.empty() ? Mode::in_body : template_modes_.back(); return;
      case Tag::head:
        if (!last) {
          mode_ = Mode::in_head;
          return;
        }
        break;
      case Tag::body: mode_ = Mode::in_body; return;
      case Tag::frameset: mode_ = Mode::in_frameset; return;
      // Only html is left to decide: without a head so far, one may still come; otherwise parsing
      // goes on behind the head.
      case Tag::html: mode_ = head_ == kNoNode ? Mode::before_head : Mode::after_head; return;
      default:
        break;
    }
    if (last) {
      mode_ = Mode::in_body;
      return;
    }
  }
  mode_ = Mode::in_body;
}

// Pops down to the table, or to the template or html element that stands in for it. Stopping at
// these two keeps a stray table part inside a template from closing the template itself.
void Builder::clear_to_table_context() {
  while (!open_.empty() && !tag_in(html_tag(current()), Tag::table, Tag::template_, Tag::html)) pop();
}

void Builder::clear_to_table_body_context() {
  while (!open_.empty() &&
         !tag_in(html_tag(current()), Tag::tbody, Tag::tfoot, Tag::thead, Tag::template_, Tag::html)) {
    pop();
  }
}

void Builder::clear_to_row_context() {
  while (!open_.empty() && !tag_in(html_tag(current()), Tag::tr, Tag::template_, Tag::html)) pop();
}

// Closes the open cell, td or th, for a token that implies its end. The caller has checked that a
// cell is in table scope. The marker pushed when the cell began is removed together with the
// formatting opened in it.
void Builder::close_cell() {
  generate_implied_end_tags();
  pop_until_cell();
  clear_formatting_to_marker();
  mode_ = Mode::in_row;
}

// --- dispatch -------------------------------------------------------------------------

bool Builder::is_mathml_text_integration_point(std::uint32_t i) {
  const Node& n = node(i);
  return n.ns == Namespace::mathml && tag_in(n.tag, Tag::mi, Tag::mo, Tag::mn, Tag::ms, Tag::mtext);
}

// Points where foreign markup holds HTML content. For annotation-xml the value of the encoding
// attribute decides, compared without regard to case; an absent attribute yields an empty view,
// which matches neither value.
bool Builder::is_html_integration_point(std::uint32_t i) {
  const Node& n = node(i);
  if (n.ns == Namespace::svg) return tag_in(n.tag, Tag::foreignobject, Tag::desc, Tag::title);
  if (n.ns == Namespace::mathml && n.tag == Tag::annotation_xml) {
    std::string_view enc = attribute(i, "encoding");
    return iequals_ascii(enc, "text/html") || iequals_ascii(enc, "application/xhtml+xml");
  }
  return false;
}

// Chooses between the current mode and the foreign content rules by looking at the current node.
// The first test must come first, since current() needs a non-empty stack and no element is open
// yet before html. Integration points take start tags and characters by the HTML rules, whereas
// comments and end tags there still go to foreign_content().
bool Builder::dispatch(Token& t) {
  if (open_.empty() || t.kind == TokenKind::eof) return process(mode_, t);
  std::uint32_t acn = current();
  if (is_html(acn)) return process(mode_, t);
  const bool start = t.kind == TokenKind::start_tag;
  const bool chars = t.kind == TokenKind::characters;
  // mglyph and malignmark are left out because they belong to MathML even inside its text elements
  // and should keep that namespace.
  if (is_mathml_text_integration_point(acn) &&
      ((start && t.tag != Tag::mglyph && t.tag != Tag::malignmark) || chars)) {
    return process(mode_, t);
  }
  const Node& n = node(acn);
  // An svg start tag directly in annotation-xml is handled by the mode, whose body rules then
  // create it in the svg namespace; as foreign content it would have become a MathML element.
  if (n.ns == Namespace::mathml && n.tag == Tag::annotation_xml && start && t.tag == Tag::svg) {
    return process(mode_, t);
  }
  if (is_html_integration_point(acn) && (start || chars)) return process(mode_, t);
  return foreign_content(t);
}

bool Builder::process(Mode m, Token& t) {
  switch (m) {
    case Mode::initial: return initial(t);
    case Mode::before_html: return before_html(t);
    case Mode::before_head: return before_head(t);
    case Mode::in_head: return in_head(t);
    case Mode::in_head_noscript: return in_head_noscript(t);
    case Mode::after_head: return after_head(t);
    case Mode::in_body: return in_body(t);
    case Mode::text: return text(t);
    case Mode::in_table: return in_table(t);
    case Mode::in_table_text: return in_table_text(t);
    case Mode::in_caption: return in_caption(t);
    case Mode::in_column_group: return in_column_group(t);
    case Mode::in_table_body: return in_table_body(t);
    case Mode::in_row: return in_row(t);
    case Mode::in_cell: return in_cell(t);
    case Mode::in_select: return in_select(t);
    case Mode::in_select_in_table: return in_select_in_table(t);
    case Mode::in_template: return in_template(t);
    case Mode::after_body: return after_body(t);
    case Mode::in_frameset: return in_frameset(t);
    case Mode::after_frameset: return after_frameset(t);
    case Mode::after_after_body: return after_after_body(t);
    case Mode::after_after_frameset: return after_after_frameset(t);
  }
  return false;
}

bool Builder::foreign_content(Token& t) {
  switch (t.kind) {
    case TokenKind::characters:
      // In foreign content a U+0000 is replaced by U+FFFD rather than dropped as in the body. It
      // arrives as a run of its own, so a comparison with the one-byte run is enough, and this
      // replacement leaves frameset_ok_ alone.
      if (t.text == std::string_view("\0", 1)) {
        insert_text("\xEF\xBF\xBD");
      } else {
        insert_text(t.text);
        if (!all_ws(t.text)) frameset_ok_ = false;
      }
      return false;
    case TokenKind::comment:
      insert_comment(t);
      return false;
    case TokenKind::doctype:
      return false;
    case TokenKind::start_tag: {
      // These HTML start tags show that the author has left the svg or math. The foreign elements
      // are popped until an HTML element or an integration point is current, and the tag is then
      // dispatched again, this time to the insertion mode. A font tag counts just when it has a
      // color, face or size attribute.
      bool breakout =
          tag_in(t.tag, Tag::b, Tag::big, Tag::blockquote, Tag::body, Tag::br, Tag::center, Tag::code, Tag::dd,
                 Tag::div, Tag::dl, Tag::dt, Tag::em, Tag::embed, Tag::h1, Tag::h2, Tag::h3, Tag::h4, Tag::h5,
                 Tag::h6, Tag::head, Tag::hr, Tag::i, Tag::img, Tag::li, Tag::listing, Tag::menu, Tag::meta,
                 Tag::nobr, Tag::ol, Tag::p, Tag::pre, Tag::ruby, Tag::s, Tag::small, Tag::span, Tag::strong,
                 Tag::strike, Tag::sub, Tag::sup, Tag::table, Tag::tt, Tag::u, Tag::ul, Tag::var);
      if (!breakout && t.tag == Tag::font) {
        for (std::size_t i = 0; i < t.attr_count; ++i) {
          const std::string& a = t.attrs[i].name;
          if (a == "color" || a == "face" || a == "size") breakout = true;
        }
      }
      if (breakout) {
        while (!open_.empty() && !is_html(current()) && !is_mathml_text_integration_point(current()) &&
               !is_html_integration_point(current())) {
          pop();
        }
        return true;
      }
      // Other elements take the namespace of the current node, so children of svg are svg and
      // children of math are math.
      insert_foreign(t, node(current()).ns);
      return false;
    }
    case TokenKind::end_tag: {
      if (t.tag == Tag::br || t.tag == Tag::p) {
        while (!open_.empty() && !is_html(current()) && !is_mathml_text_integration_point(current()) &&
               !is_html_integration_point(current())) {
          pop();
        }
        return true;
      }
      // Looks for a foreign element of that name, from the top. A match closes it and all above
      // it. As soon as the next element down is HTML, the insertion mode gets the end tag instead,
      // so </div> inside an open svg can still close the div around it.
      for (std::size_t i = open_.size(); i-- > 0;) {
        std::uint32_t n = open_[i];
        if (i == 0) return false;
        if (node(n).name == t.name) {
          open_.resize(i);
          return false;
        }
        if (i > 0 && is_html(open_[i - 1])) return process(mode_, t);
      }
      return false;
    }
    case TokenKind::eof:
      return process(mode_, t);
  }
  return false;
}

// --- insertion modes ------------------------------------------------------------------

bool Builder::initial(Token& t) {
  if (t.kind == TokenKind::characters) {
    if (take_leading_space(t, LeadingSpace::drop)) return false;
  } else if (t.kind == TokenKind::comment) {
    insert_comment(t, {0, kNoNode});
    return false;
  } else if (t.kind == TokenKind::doctype) {
    std::uint32_t id = new_node(NodeType::doctype);
    node(id).name = keep(t.name);
    append_child(0, id);
    quirks_ = doctype_means_quirks(t);
    mode_ = Mode::before_html;
    return false;
  }
  quirks_ = true;
  mode_ = Mode::before_html;
  return true;
}

// The html element is linked to the document by hand in both branches: insert_element() asks for
// the current node, and the stack is still empty here. End tags other than the four listed are
// ignored and do not create the element.
bool Builder::before_html(Token& t) {
  switch (t.kind) {
    case TokenKind::doctype:
      return false;
    case TokenKind::comment:
      insert_comment(t, {0, kNoNode});
      return false;
    case TokenKind::characters: {
      if (take_leading_space(t, LeadingSpace::drop)) return false;
      break;
    }
    case TokenKind::start_tag:
      if (t.tag == Tag::html) {
        std::uint32_t id = create_element(t, Namespace::html);
        append_child(0, id);
        open_.push_back(id);
        tree_.html = id;
        mode_ = Mode::before_head;
        return false;
      }
      break;
    case TokenKind::end_tag:
      if (!tag_in(t.tag, Tag::head, Tag::body, Tag::html, Tag::br)) return false;
      break;
    case TokenKind::eof:
      break;
  }
  std::uint32_t id = create_element_named(Tag::html);
  append_child(0, id);
  open_.push_back(id);
  tree_.html = id;
  mode_ = Mode::before_head;
  return true;
}

bool Builder::before_head(Token& t) {
  switch (t.kind) {
    case TokenKind::characters: {
      if (take_leading_space(t, LeadingSpace::drop)) return false;
      break;
    }
    case TokenKind::comment:
      insert_comment(t);
      return false;
    case TokenKind::doctype:
      return false;
    case TokenKind::start_tag:
      // A second html start tag only contributes attributes, which the body rules merge into the
      // first element. Several other modes pass it on for the same reason.
      if (t.tag == Tag::html) return in_body(t);
      if (t.tag == Tag::head) {
        head_ = insert_element(t);
        mode_ = Mode::in_head;
        return false;
      }
      break;
    case TokenKind::end_tag:
      if (!tag_in(t.tag, Tag::head, Tag::body, Tag::html, Tag::br)) return false;
      break;
    case TokenKind::eof:
      break;
  }
  // Anything not dealt with above implies a head. The token is then tried again inside it, and if
  // it does not belong there, in_head() closes the new head at once, so a document without head
  // content still gets an empty one.
  head_ = insert_element_named(Tag::head);
  mode_ = Mode::in_head;
  return true;
}

// Serves as the shared handler for title, script, style, template and the like, and is called from
// many other modes. These pass just the tags it finishes itself; a token that fell through to the
// end would pop the current node as if it were the head.
bool Builder::in_head(Token& t) {
  switch (t.kind) {
    case TokenKind::characters: {
      if (take_leading_space(t, LeadingSpace::insert)) return false;
      break;
    }
    case TokenKind::comment:
      insert_comment(t);
      return false;
    case TokenKind::doctype:
      return false;
    case TokenKind::start_tag:
      switch (t.tag) {
        case Tag::html:
          return in_body(t);
        case Tag::base: case Tag::basefont: case Tag::bgsound: case Tag::link: case Tag::meta:
          insert_element(t);
          pop();
          return false;
        case Tag::title:
          generic_text_element(t, Tokenizer::State::rcdata);
          return false;
        case Tag::noframes: case Tag::style:
          generic_text_element(t, Tokenizer::State::rawtext);
          return false;
        case Tag::noscript:
          insert_element(t);
          mode_ = Mode::in_head_noscript;
          return false;
        case Tag::script:
          generic_text_element(t, Tokenizer::State::script_data);
          return false;
        case Tag::template_:
          insert_element(t);
          // The marker shields formatting outside the template from its contents. The entry in
          // template_modes_ must be pushed along with it, since the end tag takes one of each away
          // again.
          formatting_.push_back(kMarker);
          frameset_ok_ = false;
          mode_ = Mode::in_template;
          template_modes_.push_back(Mode::in_template);
          return false;
        case Tag::head:
          return false;
        default:
          break;
      }
      break;
    case TokenKind::end_tag:
      if (t.tag == Tag::head) {
        pop();
        mode_ = Mode::after_head;
        return false;
      }
      if (t.tag == Tag::template_) {
        if (!stack_has(Tag::template_)) return false;
        generate_implied_end_tags_thoroughly();
        pop_until(Tag::template_);
        clear_formatting_to_marker();
        if (!template_modes_.empty()) template_modes_.pop_back();
        // Has to follow the pop of template_modes_: with an outer template still open, its own
        // saved mode is the one to be read, not that of the template just closed.
        reset_insertion_mode();
        return false;
      }
      if (!tag_in(t.tag, Tag::body, Tag::html, Tag::br)) return false;
      break;
    case TokenKind::eof:
      break;
  }
  pop();  // the head element
  mode_ = Mode::after_head;
  return true;
}

// The noscript content is parsed as markup here, with the few elements allowed in a head sent to
// in_head(). Any other content closes the noscript and is tried again in the head, which will
// usually close that too.
bool Builder::in_head_noscript(Token& t) {
  switch (t.kind) {
    case TokenKind::doctype:
      return false;
    case TokenKind::comment:
      return in_head(t);
    case TokenKind::characters: {
      if (take_leading_space(t, LeadingSpace::insert)) return false;
      break;
    }
    case TokenKind::start_tag:
      if (t.tag == Tag::html) return in_body(t);
      if (tag_in(t.tag, Tag::basefont, Tag::bgsound, Tag::link, Tag::meta, Tag::noframes, Tag::style)) {
        return in_head(t);
      }
      if (tag_in(t.tag, Tag::head, Tag::noscript)) return false;
      break;
    case TokenKind::end_tag:
      if (t.tag == Tag::noscript) {
        pop();
        mode_ = Mode::in_head;
        return false;
      }
      if (t.tag != Tag::br) return false;
      break;
    case TokenKind::eof:
      break;
  }
  pop();  // the noscript element
  mode_ = Mode::in_head;
  return true;
}

bool Builder::after_head(Token& t) {
  switch (t.kind) {
    case TokenKind::characters: {
      if (take_leading_space(t, LeadingSpace::insert)) return false;
      break;
    }
    case TokenKind::comment:
      insert_comment(t);
      return false;
    case TokenKind::doctype:
      return false;
    case TokenKind::start_tag:
      switch (t.tag) {
        case Tag::html:
          return in_body(t);
        case Tag::body:
          insert_element(t);
          frameset_ok_ = false;
          mode_ = Mode::in_body;
          return false;
        case Tag::frameset:
          insert_element(t);
          mode_ = Mode::in_frameset;
          return false;
        case Tag::base: case Tag::basefont: case Tag::bgsound: case Tag::link: case Tag::meta:
        case Tag::noframes: case Tag::script: case Tag::style: case Tag::template_: case Tag::title: {
          // These elements belong in the head although it has been closed, so the head is put back
          // on the stack for the length of the call. It is then removed by index rather than
          // popped, because a title, script or template just inserted now sits above it.
          open_.push_back(head_);
          bool again = in_head(t);
          remove_from_stack(head_);
          return again;
        }
        case Tag::head:
          return false;
        default:
          break;
      }
      break;
    case TokenKind::end_tag:
      if (t.tag == Tag::template_) return in_head(t);
      if (!tag_in(t.tag, Tag::body, Tag::html, Tag::br)) return false;
      break;
    case TokenKind::eof:
      break;
  }
  // Content without a body tag implies the body. Unlike an explicit body tag this leaves
  // frameset_ok_ alone, so a frameset may still replace the implied body as long as nothing
  // substantial follows.
  insert_element_named(Tag::body);
  mode_ = Mode::in_body;
  return true;
}

// Formatting is reopened before the text goes in, for white space as well, so that the text ends
// up inside it. A U+0000 run is dropped before that and has no effect at all.
void Builder::in_body_characters(std::string_view run) {
  if (run == std::string_view("\0", 1)) return;
  reconstruct_formatting();
  insert_text(run);
  if (frameset_ok_ && !all_ws(run)) frameset_ok_ = false;
}

// Closes the nearest HTML element of that name unless a special element lies in between. With div,
// span, em open, </span> closes both em and span; with span, div open, </span> is ignored because
// div is met first. Names are compared rather than tags so that unknown elements can match too.
bool Builder::in_body_any_other_end_tag(const Token& t) {
  for (std::size_t i = open_.size(); i-- > 0;) {
    std::uint32_t n = open_[i];
    const Node& nn = node(n);
    if (nn.ns == Namespace::html && nn.name == t.name) {
      generate_implied_end_tags(t.tag == Tag::unknown ? Tag::count : t.tag);
      open_.resize(i);
      return false;
    }
    if (nn.ns == Namespace::html ? is_special_html(nn.tag) : is_scope_boundary(nn)) return false;
  }
  return false;
}

// The largest rule set, also used by the table, caption, cell and template modes for whatever they
// do not handle. Its end tags are finished inside the first switch, while start tags go on to the
// second. As it may run for another mode, mode_ is changed only where the element demands it.
bool Builder::in_body(Token& t) {
  switch (t.kind) {
    case TokenKind::characters:
      in_body_characters(t.text);
      return false;
    case TokenKind::comment:
      insert_comment(t);
      return false;
    case TokenKind::doctype:
      return false;
    case TokenKind::eof:
      if (!template_modes_.empty()) return in_template(t);
      stopped_ = true;
      return false;
    case TokenKind::start_tag:
      break;
    case TokenKind::end_tag: {
      switch (t.tag) {
        case Tag::template_:
          return in_head(t);
        case Tag::body:
          if (!in_scope(Tag::body)) return false;
          mode_ = Mode::after_body;
          return false;
        case Tag::html:
          if (!in_scope(Tag::body)) return false;
          mode_ = Mode::after_body;
          // The first pass acts like a body end tag; the second, now in after_body, takes the html
          // end tag itself and moves on to after_after_body.
          return true;
        case Tag::address: case Tag::article: case Tag::aside: case Tag::blockquote: case Tag::button:
        case Tag::center: case Tag::details: case Tag::dialog: case Tag::dir: case Tag::div: case Tag::dl:
        case Tag::fieldset: case Tag::figcaption: case Tag::figure: case Tag::footer: case Tag::header:
        case Tag::hgroup: case Tag::listing: case Tag::main: case Tag::menu: case Tag::nav: case Tag::ol:
        case Tag::pre: case Tag::search: case Tag::section: case Tag::summary: case Tag::ul:
          if (!in_scope(t.tag)) return false;
          generate_implied_end_tags();
          pop_until(t.tag);
          return false;
        case Tag::form:
          if (!stack_has(Tag::template_)) {
            // The pointer is cleared even if the form turns out not to be in scope. The form is
            // taken from the middle of the stack, so in <form><div></form> the div stays open and
            // later content still goes into it.
            std::uint32_t f = form_;
            form_ = kNoNode;
            if (f == kNoNode || !element_in_scope(f)) return false;
            generate_implied_end_tags();
            remove_from_stack(f);
          } else {
            if (!in_scope(Tag::form)) return false;
            generate_implied_end_tags();
            pop_until(Tag::form);
          }
          return false;
        case Tag::p:
          // An end tag without an open p creates an empty p element, since close_p() needs one to
          // close.
          if (!in_scope(Tag::p, Scope::button)) insert_element_named(Tag::p);
          close_p();
          return false;
        case Tag::li:
          if (!in_scope(Tag::li, Scope::list_item)) return false;
          generate_implied_end_tags(Tag::li);
          pop_until(Tag::li);
          return false;
        case Tag::dd: case Tag::dt:
          if (!in_scope(t.tag)) return false;
          // The element being closed is excepted, so that the implied end tags stop at it and
          // pop_until() cannot run past it to an outer element of the same tag.
          generate_implied_end_tags(t.tag);
          pop_until(t.tag);
          return false;
        case Tag::h1: case Tag::h2: case Tag::h3: case Tag::h4: case Tag::h5: case Tag::h6:
          if (!heading_in_scope()) return false;
          generate_implied_end_tags();
          pop_until_heading();
          return false;
        case Tag::a: case Tag::b: case Tag::big: case Tag::code: case Tag::em: case Tag::font: case Tag::i:
        case Tag::nobr: case Tag::s: case Tag::small: case Tag::strike: case Tag::strong: case Tag::tt:
        case Tag::u:
          if (!adoption_agency(t)) return in_body_any_other_end_tag(t);
          return false;
        case Tag::applet: case Tag::marquee: case Tag::object:
          if (!in_scope(t.tag)) return false;
          generate_implied_end_tags();
          pop_until(t.tag);
          clear_formatting_to_marker();
          return false;
        case Tag::br:
          // A br end tag is turned into a plain br start tag without attributes and dispatched
          // again, so the insertion happens in the usual branch.
          t.kind = TokenKind::start_tag;
          t.attr_count = 0;
          t.self_closing = false;
          return true;
        default:
          return in_body_any_other_end_tag(t);
      }
    }
  }

  // Start tags.
  switch (t.tag) {
    case Tag::html:
      if (stack_has(Tag::template_)) return false;
      add_missing_attributes(open_[0], t);
      return false;
    case Tag::base: case Tag::basefont: case Tag::bgsound: case Tag::link: case Tag::meta: case Tag::noframes:
    case Tag::script: case Tag::style: case Tag::template_: case Tag::title:
      return in_head(t);
    case Tag::body:
      // The second entry on the stack is the body, if there is one. In a frameset document, or
      // inside a template, the tag has nothing to add attributes to and is ignored.
      if (open_.size() < 2 || !is_html_el(open_[1], Tag::body) || stack_has(Tag::template_)) return false;
      frameset_ok_ = false;
      add_missing_attributes(open_[1], t);
      return false;
    case Tag::frameset:
      if (open_.size() < 2 || !is_html_el(open_[1], Tag::body) || !frameset_ok_) return false;
      // The frameset takes the body's place: the body is cut out of the tree with its contents,
      // and the stack is reduced to html so that the frameset becomes its child. The node itself
      // stays in the vector, unreachable from the document.
      detach(open_[1]);
      open_.resize(1);
      insert_element(t);
      mode_ = Mode::in_frameset;
      return false;
    case Tag::address: case Tag::article: case Tag::aside: case Tag::blockquote: case Tag::center:
    case Tag::details: case Tag::dialog: case Tag::dir: case Tag::div: case Tag::dl: case Tag::fieldset:
    case Tag::figcaption: case Tag::figure: case Tag::footer: case Tag::header: case Tag::hgroup:
    case Tag::main: case Tag::menu: case Tag::nav: case Tag::ol: case Tag::p: case Tag::search:
    case Tag::section: case Tag::summary: case Tag::ul:
      close_p_if_in_button_scope();
      insert_element(t);
      return false;
    case Tag::h1: case Tag::h2: case Tag::h3: case Tag::h4: case Tag::h5: case Tag::h6:
      close_p_if_in_button_scope();
      // Headings do not nest directly: in <h1>a<h2> the h1 is closed first. One with another
      // element in between, such as a span, stays open.
      if (is_html(current()) && is_heading(node(current()).tag)) pop();
      insert_element(t);
      return false;
    case Tag::pre: case Tag::listing:
      close_p_if_in_button_scope();
      insert_element(t);
      skip_next_lf_ = true;
      frameset_ok_ = false;
      return false;
    case Tag::form:
      if (form_ != kNoNode && !stack_has(Tag::template_)) return false;
      close_p_if_in_button_scope();
      {
        std::uint32_t f = insert_element(t);
        // Within a template the pointer is left untouched, so forms there neither block nor are
        // blocked by a form outside.
        if (!stack_has(Tag::template_)) form_ = f;
      }
      return false;
    case Tag::li:
    case Tag::dd:
    case Tag::dt: {
      frameset_ok_ = false;
      // Looks for an open item that the new one ends: li for li, and dd or dt for either of these.
      // The search gives up at a special element, so a li in a nested ul does not close the outer
      // li. Three special tags, address, div and p, are looked through, which lets <li><div><li>
      // close the first item.
      for (std::size_t i = open_.size(); i-- > 0;) {
        std::uint32_t n = open_[i];
        Tag nt = html_tag(n);
        const bool hit = t.tag == Tag::li ? nt == Tag::li : tag_in(nt, Tag::dd, Tag::dt);
        if (hit) {
          generate_implied_end_tags(nt);
          pop_until(nt);
          break;
        }
        const Node& nn = node(n);
        bool special = nn.ns == Namespace::html ? is_special_html(nn.tag) : is_scope_boundary(nn);
        if (special && !tag_in(nt, Tag::address, Tag::div, Tag::p)) break;
      }
      close_p_if_in_button_scope();
      insert_element(t);
      return false;
    }
    case Tag::plaintext:
      close_p_if_in_button_scope();
      insert_element(t);
      tokenizer_.switch_to(Tokenizer::State::plaintext);
      return false;
    case Tag::button:
      // Buttons do not nest; an open one in scope is closed with its contents before the new one
      // begins.
      if (in_scope(Tag::button)) {
        generate_implied_end_tags();
        pop_until(Tag::button);
      }
      reconstruct_formatting();
      insert_element(t);
      frameset_ok_ = false;
      return false;
    case Tag::a: {
      // A link cannot contain another link, so an a element listed since the last marker is closed
      // as if its end tag had been seen. The marker limits this to the same cell, caption or
      // template.
      for (std::size_t i = formatting_.size(); i-- > 0;) {
        std::uint32_t e = formatting_[i];
        if (e == kMarker) break;
        if (is_html_el(e, Tag::a)) {
          Token end;
          end.kind = TokenKind::end_tag;
          end.tag = Tag::a;
          end.name = "a";
          if (!adoption_agency(end)) in_body_any_other_end_tag(end);
          // The adoption agency may leave the element in both places, for example in
          // <a><table><a>, where the table hides the first link from scope. The two removals make
          // sure that the old link is neither reopened nor found again.
          remove_formatting(e);
          remove_from_stack(e);
          break;
        }
      }
      reconstruct_formatting();
      // The element is placed on the stack and then in the formatting list; push_formatting()
      // reads its node, so it has to exist first.
      push_formatting(insert_element(t));
      return false;
    }
    case Tag::b: case Tag::big: case Tag::code: case Tag::em: case Tag::font: case Tag::i: case Tag::s:
    case Tag::small: case Tag::strike: case Tag::strong: case Tag::tt: case Tag::u:
      reconstruct_formatting();
      push_formatting(insert_element(t));
      return false;
    case Tag::nobr:
      reconstruct_formatting();
      if (in_scope(Tag::nobr)) {
        Token end;
        end.kind = TokenKind::end_tag;
        end.tag = Tag::nobr;
        end.name = "nobr";
        if (!adoption_agency(end)) in_body_any_other_end_tag(end);
        // Closing the old nobr can take other formatting elements off the stack; they are reopened
        // so that the new nobr nests inside them.
        reconstruct_formatting();
      }
      push_formatting(insert_element(t));
      return false;
    case Tag::applet: case Tag::marquee: case Tag::object:
      reconstruct_formatting();
      insert_element(t);
      // Formatting from outside must not be changed by end tags within these elements. The marker
      // is removed by the matching end tag through clear_formatting_to_marker().
      formatting_.push_back(kMarker);
      frameset_ok_ = false;
      return false;
    case Tag::table:
      // In quirks mode a table may sit inside a paragraph; otherwise it ends an open p.
      if (!quirks_) close_p_if_in_button_scope();
      insert_element(t);
      frameset_ok_ = false;
      mode_ = Mode::in_table;
      return false;
    case Tag::area: case Tag::br: case Tag::embed: case Tag::img: case Tag::keygen: case Tag::wbr:
      reconstruct_formatting();
      insert_element(t);
      pop();
      frameset_ok_ = false;
      return false;
    case Tag::input: {
      reconstruct_formatting();
      std::uint32_t e = insert_element(t);
      pop();
      std::string_view type = attribute(e, "type");
      // A hidden input shows nothing, so it does not rule out a later frameset. A missing type
      // attribute gives a null pointer and counts as visible.
      if (type.data() == nullptr || !iequals_ascii(type, "hidden")) frameset_ok_ = false;
      return false;
    }
    case Tag::param: case Tag::source: case Tag::track:
      insert_element(t);
      pop();
      return false;
    case Tag::hr:
      close_p_if_in_button_scope();
      insert_element(t);
      pop();
      frameset_ok_ = false;
      return false;
    case Tag::image:
      // The misspelt tag is renamed, keeping its attributes, and dispatched again as img.
      t.tag = Tag::img;
      t.name = "img";
      return true;
    case Tag::textarea:
      insert_element(t);
      skip_next_lf_ = true;
      tokenizer_.switch_to(Tokenizer::State::rcdata);
      // Set up by hand like generic_text_element(), with the extra skip of a first line feed.
      original_mode_ = mode_;
      frameset_ok_ = false;
      mode_ = Mode::text;
      return false;
    case Tag::xmp:
      close_p_if_in_button_scope();
      reconstruct_formatting();
      frameset_ok_ = false;
      generic_text_element(t, Tokenizer::State::rawtext);
      return false;
    case Tag::iframe:
      frameset_ok_ = false;
      generic_text_element(t, Tokenizer::State::rawtext);
      return false;
    case Tag::noembed:
      generic_text_element(t, Tokenizer::State::rawtext);
      return false;
    case Tag::select:
      reconstruct_formatting();
      insert_element(t);
      frameset_ok_ = false;
      // mode_ still names the table mode on whose behalf this runs, and that is how a select
      // within a table is recognised. The test must therefore be made before mode_ is overwritten.
      mode_ = (mode_ == Mode::in_table || mode_ == Mode::in_caption || mode_ == Mode::in_table_body ||
               mode_ == Mode::in_row || mode_ == Mode::in_cell)
                  ? Mode::in_select_in_table
                  : Mode::in_select;
      return false;
    case Tag::optgroup: case Tag::option:
      if (is_html_el(current(), Tag::option)) pop();
      reconstruct_formatting();
      insert_element(t);
      return false;
    case Tag::rb: case Tag::rtc:
      if (in_scope(Tag::ruby)) generate_implied_end_tags();
      insert_element(t);
      return false;
    case Tag::rp: case Tag::rt:
      // An open rtc is kept, as rt and rp may be its children, whereas rb and rtc start tags close
      // it.
      if (in_scope(Tag::ruby)) generate_implied_end_tags(Tag::rtc);
      insert_element(t);
      return false;
    case Tag::math:
      reconstruct_formatting();
      insert_foreign(t, Namespace::mathml);
      return false;
    case Tag::svg:
      reconstruct_formatting();
      insert_foreign(t, Namespace::svg);
      return false;
    // These tags mean something in other modes alone; in the body they are ignored and their
    // content goes to the current node.
    case Tag::caption: case Tag::col: case Tag::colgroup: case Tag::frame: case Tag::head: case Tag::tbody:
    case Tag::td: case Tag::tfoot: case Tag::th: case Tag::thead: case Tag::tr:
      return false;
    default:
      reconstruct_formatting();
      insert_element(t);
      return false;
  }
}

// The end tag needs no comparison with the open element, because in this state the tokenizer
// delivers other tags as text. At the end of the input the element is closed and the eof token
// goes on to the saved mode.
bool Builder::text(Token& t) {
  switch (t.kind) {
    case TokenKind::characters:
      // Raw text never holds U+0000 (the tokenizer replaced it).
      insert_text(t.text);
      return false;
    case TokenKind::eof:
      pop();
      mode_ = original_mode_;
      return true;
    case TokenKind::end_tag:
      pop();
      mode_ = original_mode_;
      return false;
    default:
      return false;
  }
}

// Content that a table may not hold goes through the body rules with foster parenting on. The flag
// works solely while the current node is a table, section or row; inside an element already moved
// out, insertion goes on normally.
bool Builder::in_table_anything_else(Token& t) {
  foster_parenting_ = true;
  bool again = in_body(t);
  foster_parenting_ = false;
  return again;
}

bool Builder::in_table(Token& t) {
  switch (t.kind) {
    case TokenKind::characters:
      // Text directly in the table structure is collected first, as its treatment depends on
      // whether it is all white space. The test on the current node leaves out text within a
      // fostered element such as a b, which goes straight to the body rules.
      if (tag_in(html_tag(current()), Tag::table, Tag::tbody, Tag::template_, Tag::tfoot, Tag::thead, Tag::tr)) {
        pending_table_text_.clear();
        pending_table_text_dirty_ = false;
        original_mode_ = mode_;
        mode_ = Mode::in_table_text;
        return true;
      }
      return in_table_anything_else(t);
    case TokenKind::comment:
      insert_comment(t);
      return false;
    case TokenKind::doctype:
      return false;
    case TokenKind::eof:
      return in_body(t);
    case TokenKind::start_tag:
      switch (t.tag) {
        case Tag::caption:
          clear_to_table_context();
          // The marker goes in before the caption is inserted, and closing the caption clears back
          // to it.
          formatting_.push_back(kMarker);
          insert_element(t);
          mode_ = Mode::in_caption;
          return false;
        case Tag::colgroup:
          clear_to_table_context();
          insert_element(t);
          mode_ = Mode::in_column_group;
          return false;
        case Tag::col:
          clear_to_table_context();
          // A lone col implies a colgroup, and the col is then handled inside it. In the same way
          // a td directly in a table first gets a tbody here, then a tr in in_table_body(), and is
          // inserted at the third attempt in in_row().
          insert_element_named(Tag::colgroup);
          mode_ = Mode::in_column_group;
          return true;
        case Tag::tbody: case Tag::tfoot: case Tag::thead:
          clear_to_table_context();
          insert_element(t);
          mode_ = Mode::in_table_body;
          return false;
        case Tag::td: case Tag::th: case Tag::tr:
          clear_to_table_context();
          insert_element_named(Tag::tbody);
          mode_ = Mode::in_table_body;
          return true;
        case Tag::table:
          if (!in_scope(Tag::table, Scope::table)) return false;
          // A table start tag directly inside a table closes the open one. The new table is then
          // processed in whatever mode the surroundings call for, and becomes a sibling instead of
          // a child.
          pop_until(Tag::table);
          reset_insertion_mode();
          return true;
        case Tag::style: case Tag::script: case Tag::template_:
          return in_head(t);
        case Tag::input: {
          bool hidden = false;
          for (std::size_t i = 0; i < t.attr_count; ++i) {
            if (t.attrs[i].name == "type") {
              hidden = iequals_ascii(t.attrs[i].value, "hidden");
              break;
            }
          }
          // A visible input is moved out in front of the table; a hidden one may stay inside, as
          // it takes up no room.
          if (!hidden) return in_table_anything_else(t);
          insert_element(t);
          pop();
          return false;
        }
        case Tag::form:
          if (stack_has(Tag::template_) || form_ != kNoNode) return false;
          // The form is popped at once, so the rows that follow do not become its children, but
          // the pointer stays set and further forms are ignored until its end tag clears it.
          form_ = insert_element(t);
          pop();
          return false;
        default:
          return in_table_anything_else(t);
      }
    case TokenKind::end_tag:
      switch (t.tag) {
        case Tag::table:
          if (!in_scope(Tag::table, Scope::table)) return false;
          pop_until(Tag::table);
          reset_insertion_mode();
          return false;
        case Tag::body: case Tag::caption: case Tag::col: case Tag::colgroup: case Tag::html: case Tag::tbody:
        case Tag::td: case Tag::tfoot: case Tag::th: case Tag::thead: case Tag::tr:
          return false;
        case Tag::template_:
          return in_head(t);
        default:
          return in_table_anything_else(t);
      }
  }
  return false;
}

bool Builder::in_table_text(Token& t) {
  if (t.kind == TokenKind::characters) {
    if (t.text == std::string_view("\0", 1)) return false;
    std::string_view run = t.text;
    // A decoded character reference lies in a buffer that the tokenizer reuses. Since the run is
    // held back until later tokens have been read, it has to be copied; views into the input can
    // be stored as they are.
    if (!(run.data() >= input_.data() && run.data() + run.size() <= input_.data() + input_.size())) {
      run = tree_.strings.store(run);
    }
    pending_table_text_.push_back(run);
    if (!all_ws(run)) pending_table_text_dirty_ = true;
    return false;
  }
  // One character other than white space sends every collected run in front of the table, blanks
  // included, which keeps the text in one piece: "a", " " and "b" stay together. If all is white
  // space, the runs go into the table as its ordinary children.
  if (pending_table_text_dirty_) {
    for (std::string_view run : pending_table_text_) {
      foster_parenting_ = true;
      in_body_characters(run);
      foster_parenting_ = false;
    }
  } else {
    for (std::string_view run : pending_table_text_) insert_text(run);
  }
  pending_table_text_.clear();
  pending_table_text_dirty_ = false;
  // The token that ended the text has not been handled yet; it is reprocessed in the table mode
  // from which the collecting began, which may be a section or row mode.
  mode_ = original_mode_;
  return true;
}

bool Builder::in_caption(Token& t) {
  const bool start = t.kind == TokenKind::start_tag;
  const bool end = t.kind == TokenKind::end_tag;
  if ((end && t.tag == Tag::caption) ||
      (start && tag_in(t.tag, Tag::caption, Tag::col, Tag::colgroup, Tag::tbody, Tag::td, Tag::tfoot, Tag::th,
                       Tag::thead, Tag::tr)) ||
      (end && t.tag == Tag::table)) {
    if (!in_scope(Tag::caption, Scope::table)) return false;
    generate_implied_end_tags();
    pop_until(Tag::caption);
    clear_formatting_to_marker();
    mode_ = Mode::in_table;
    // Just the caption's own end tag is used up. The start of a table part or the end of the table
    // merely implies that the caption is over and is tried again in in_table().
    return !(end && t.tag == Tag::caption);
  }
  if (end && tag_in(t.tag, Tag::body, Tag::col, Tag::colgroup, Tag::html, Tag::tbody, Tag::td, Tag::tfoot, Tag::th,
                    Tag::thead, Tag::tr)) {
    return false;
  }
  return in_body(t);
}

bool Builder::in_column_group(Token& t) {
  switch (t.kind) {
    case TokenKind::characters: {
      if (take_leading_space(t, LeadingSpace::insert)) return false;
      if (!is_html_el(current(), Tag::colgroup)) {
        // Each character is a token of its own: the white space among the
        // ignored characters is still inserted.
        insert_space_of(t.text);
        return false;
      }
      break;
    }
    case TokenKind::comment:
      insert_comment(t);
      return false;
    case TokenKind::doctype:
      return false;
    case TokenKind::start_tag:
      if (t.tag == Tag::html) return in_body(t);
      if (t.tag == Tag::col) {
        insert_element(t);
        pop();
        return false;
      }
      if (t.tag == Tag::template_) return in_head(t);
      break;
    case TokenKind::end_tag:
      if (t.tag == Tag::colgroup) {
        if (!is_html_el(current(), Tag::colgroup)) return false;
        pop();
        mode_ = Mode::in_table;
        return false;
      }
      if (t.tag == Tag::col) return false;
      if (t.tag == Tag::template_) return in_head(t);
      break;
    case TokenKind::eof:
      return in_body(t);
  }
  // The current node can be something else than a colgroup, namely a template whose content was
  // taken for columns. Nothing can be closed then, and the token is ignored.
  if (!is_html_el(current(), Tag::colgroup)) return false;
  pop();
  mode_ = Mode::in_table;
  return true;
}

bool Builder::in_table_body(Token& t) {
  const bool start = t.kind == TokenKind::start_tag;
  const bool end = t.kind == TokenKind::end_tag;
  if (start && t.tag == Tag::tr) {
    clear_to_table_body_context();
    insert_element(t);
    mode_ = Mode::in_row;
    return false;
  }
  if (start && tag_in(t.tag, Tag::th, Tag::td)) {
    clear_to_table_body_context();
    insert_element_named(Tag::tr);
    mode_ = Mode::in_row;
    return true;
  }
  if (end && tag_in(t.tag, Tag::tbody, Tag::tfoot, Tag::thead)) {
    if (!in_scope(t.tag, Scope::table)) return false;
    clear_to_table_body_context();
    // After the clearing, the current node is the section itself, as the scope check has shown
    // that one is open; this pop closes it.
    pop();
    mode_ = Mode::in_table;
    return false;
  }
  if ((start && tag_in(t.tag, Tag::caption, Tag::col, Tag::colgroup, Tag::tbody, Tag::tfoot, Tag::thead)) ||
      (end && t.tag == Tag::table)) {
    // Any of the three sections will do, because the tag does not say which one is open. Without a
    // section, as for rows directly in a template, the token is ignored and nothing is popped.
    if (!in_scope(Tag::tbody, Scope::table) && !in_scope(Tag::thead, Scope::table) &&
        !in_scope(Tag::tfoot, Scope::table)) {
      return false;
    }
    clear_to_table_body_context();
    pop();
    mode_ = Mode::in_table;
    return true;
  }
  if (end && tag_in(t.tag, Tag::body, Tag::caption, Tag::col, Tag::colgroup, Tag::html, Tag::td, Tag::th, Tag::tr)) {
    return false;
  }
  return in_table(t);
}

bool Builder::in_row(Token& t) {
  const bool start = t.kind == TokenKind::start_tag;
  const bool end = t.kind == TokenKind::end_tag;
  if (start && tag_in(t.tag, Tag::th, Tag::td)) {
    clear_to_row_context();
    insert_element(t);
    mode_ = Mode::in_cell;
    // Pushed after the cell is inserted. It separates the cell's formatting from that around the
    // table until the cell is closed.
    formatting_.push_back(kMarker);
    return false;
  }
  if (end && t.tag == Tag::tr) {
    if (!in_scope(Tag::tr, Scope::table)) return false;
    clear_to_row_context();
    pop();
    mode_ = Mode::in_table_body;
    return false;
  }
  if ((start && tag_in(t.tag, Tag::caption, Tag::col, Tag::colgroup, Tag::tbody, Tag::tfoot, Tag::thead, Tag::tr)) ||
      (end && t.tag == Tag::table)) {
    if (!in_scope(Tag::tr, Scope::table)) return false;
    clear_to_row_context();
    pop();
    // The row is closed and the token goes on to in_table_body(). For a table end tag this repeats
    // level by level: row, then section, then in_table() closes the table itself.
    mode_ = Mode::in_table_body;
    return true;
  }
  if (end && tag_in(t.tag, Tag::tbody, Tag::tfoot, Tag::thead)) {
    if (!in_scope(t.tag, Scope::table)) return false;
    // The section named by the tag must be open, and so must a row; the clearing below would
    // otherwise stop at something that is not a row.
    if (!in_scope(Tag::tr, Scope::table)) return false;
    clear_to_row_context();
    pop();
    mode_ = Mode::in_table_body;
    return true;
  }
  if (end && tag_in(t.tag, Tag::body, Tag::caption, Tag::col, Tag::colgroup, Tag::html, Tag::td, Tag::th)) {
    return false;
  }
  return in_table(t);
}

bool Builder::in_cell(Token& t) {
  const bool start = t.kind == TokenKind::start_tag;
  const bool end = t.kind == TokenKind::end_tag;
  if (end && tag_in(t.tag, Tag::td, Tag::th)) {
    if (!in_scope(t.tag, Scope::table)) return false;
    generate_implied_end_tags();
    pop_until(t.tag);
    clear_formatting_to_marker();
    mode_ = Mode::in_row;
    return false;
  }
  if (start && tag_in(t.tag, Tag::caption, Tag::col, Tag::colgroup, Tag::tbody, Tag::td, Tag::tfoot, Tag::th,
                      Tag::thead, Tag::tr)) {
    // Either kind of cell counts, as close_cell() ends at the nearest td or th. In a template
    // without a cell there is nothing to close and the tag is dropped.
    if (!in_scope(Tag::td, Scope::table) && !in_scope(Tag::th, Scope::table)) return false;
    close_cell();
    return true;
  }
  if (end && tag_in(t.tag, Tag::body, Tag::caption, Tag::col, Tag::colgroup, Tag::html)) return false;
  if (end && tag_in(t.tag, Tag::table, Tag::tbody, Tag::tfoot, Tag::thead, Tag::tr)) {
    // The end tag has to name something that is really open around the cell. For a stray </tfoot>
    // in a tbody the cell stays open.
    if (!in_scope(t.tag, Scope::table)) return false;
    close_cell();
    return true;
  }
  return in_body(t);
}

// Keeps just options, groups, rules, text and scripts inside a select; other start tags are
// ignored while their text still goes in. Options and groups are closed by the next one without an
// end tag.
bool Builder::in_select(Token& t) {
  switch (t.kind) {
    case TokenKind::characters:
      if (t.text == std::string_view("\0", 1)) return false;
      insert_text(t.text);
      return false;
    case TokenKind::comment:
      insert_comment(t);
      return false;
    case TokenKind::doctype:
      return false;
    case TokenKind::eof:
      return in_body(t);
    case TokenKind::start_tag:
      switch (t.tag) {
        case Tag::html:
          return in_body(t);
        case Tag::option:
          if (is_html_el(current(), Tag::option)) pop();
          insert_element(t);
          return false;
        case Tag::optgroup:
          if (is_html_el(current(), Tag::option)) pop();
          if (is_html_el(current(), Tag::optgroup)) pop();
          insert_element(t);
          return false;
        case Tag::hr:
          if (is_html_el(current(), Tag::option)) pop();
          if (is_html_el(current(), Tag::optgroup)) pop();
          insert_element(t);
          pop();
          return false;
        // A second select start tag acts as the end tag and is used up, whereas an input, keygen
        // or textarea closes the select and is then processed behind it.
        case Tag::select:
          if (!in_scope(Tag::select, Scope::select)) return false;
          pop_until(Tag::select);
          reset_insertion_mode();
          return false;
        case Tag::input: case Tag::keygen: case Tag::textarea:
          if (!in_scope(Tag::select, Scope::select)) return false;
          pop_until(Tag::select);
          reset_insertion_mode();
          return true;
        case Tag::script: case Tag::template_:
          return in_head(t);
        default:
          return false;
      }
    case TokenKind::end_tag:
      switch (t.tag) {
        case Tag::optgroup:
          // With an option open directly inside a group, the end tag of the group closes both. An
          // option elsewhere is left alone, and the check after it then fails.
          if (is_html_el(current(), Tag::option) && open_.size() >= 2 &&
              is_html_el(open_[open_.size() - 2], Tag::optgroup)) {
            pop();
          }
          if (is_html_el(current(), Tag::optgroup)) pop();
          return false;
        case Tag::option:
          if (is_html_el(current(), Tag::option)) pop();
          return false;
        case Tag::select:
          if (!in_scope(Tag::select, Scope::select)) return false;
          pop_until(Tag::select);
          reset_insertion_mode();
          return false;
        case Tag::template_:
          return in_head(t);
        default:
          return false;
      }
  }
  return false;
}

bool Builder::in_select_in_table(Token& t) {
  const bool table_tag = tag_in(t.tag, Tag::caption, Tag::table, Tag::tbody, Tag::tfoot, Tag::thead, Tag::tr,
                                Tag::td, Tag::th);
  if (t.kind == TokenKind::start_tag && table_tag) {
    // Table structure overrides an open select: the select is dropped from the stack and the tag
    // goes to the table mode found by reset_insertion_mode(). For an end tag the matching element
    // must be in table scope first, or the tag is ignored and the select stays open.
    pop_until(Tag::select);
    reset_insertion_mode();
    return true;
  }
  if (t.kind == TokenKind::end_tag && table_tag) {
    if (!in_scope(t.tag, Scope::table)) return false;
    pop_until(Tag::select);
    reset_insertion_mode();
    return true;
  }
  return in_select(t);
}

bool Builder::in_template(Token& t) {
  switch (t.kind) {
    case TokenKind::characters: case TokenKind::comment: case TokenKind::doctype:
      return in_body(t);
    case TokenKind::start_tag: {
      Mode next;
      switch (t.tag) {
        case Tag::base: case Tag::basefont: case Tag::bgsound: case Tag::link: case Tag::meta:
        case Tag::noframes: case Tag::script: case Tag::style: case Tag::template_: case Tag::title:
          return in_head(t);
        case Tag::caption: case Tag::colgroup: case Tag::tbody: case Tag::tfoot: case Tag::thead:
          next = Mode::in_table;
          break;
        case Tag::col:
          next = Mode::in_column_group;
          break;
        case Tag::tr:
          next = Mode::in_table_body;
          break;
        case Tag::td: case Tag::th:
          next = Mode::in_row;
          break;
        default:
          next = Mode::in_body;
          break;
      }
      // The first telling start tag fixes how the template's content is read: a tr makes it
      // in_table_body, a td in_row. The saved mode is replaced, not added, so the list keeps one
      // entry per open template, and reset_insertion_mode() returns to the same mode later.
      if (!template_modes_.empty()) template_modes_.pop_back();
      template_modes_.push_back(next);
      mode_ = next;
      return true;
    }
    case TokenKind::end_tag:
      if (t.tag == Tag::template_) return in_head(t);
      return false;
    case TokenKind::eof:
      if (!stack_has(Tag::template_)) {
        stopped_ = true;
        return false;
      }
      // An unclosed template at the end of the input is closed and eof is tried again, so nested
      // templates unwind one per pass until none is left and the build stops.
      pop_until(Tag::template_);
      clear_formatting_to_marker();
      if (!template_modes_.empty()) template_modes_.pop_back();
      reset_insertion_mode();
      return true;
  }
  return false;
}

// White space after the body still goes into the body, because the body element was never taken
// off the stack. A comment is added to the html element instead. Any other content switches back
// to in_body and carries on as if the body had not ended.
bool Builder::after_body(Token& t) {
  switch (t.kind) {
    case TokenKind::characters: {
      if (take_leading_space(t, LeadingSpace::as_in_body)) return false;
      break;
    }
    case TokenKind::comment:
      insert_comment(t, {open_[0], kNoNode});
      return false;
    case TokenKind::doctype:
      return false;
    case TokenKind::start_tag:
      if (t.tag == Tag::html) return in_body(t);
      break;
    case TokenKind::end_tag:
      if (t.tag == Tag::html) {
        mode_ = Mode::after_after_body;
        return false;
      }
      break;
    case TokenKind::eof:
      stopped_ = true;
      return false;
  }
  mode_ = Mode::in_body;
  return true;
}


bool Builder::in_frameset(Token& t) {
  switch (t.kind) {
    case TokenKind::characters:
      insert_space_of(t.text);
      return false;
    case TokenKind::comment:
      insert_comment(t);
      return false;
    case TokenKind::doctype:
      return false;
    case TokenKind::start_tag:
      switch (t.tag) {
        case Tag::html:
          return in_body(t);
        case Tag::frameset:
          insert_element(t);
          return false;
        case Tag::frame:
          insert_element(t);
          pop();
          return false;
        case Tag::noframes:
          return in_head(t);
        default:
          return false;
      }
    case TokenKind::end_tag:
      if (t.tag == Tag::frameset) {
        // The stack can hold just the html element, and then there is no frameset to close.
        // Otherwise the end tag pops one, and the mode changes when that was the outermost.
        if (open_.size() == 1) return false;
        pop();
        if (!is_html_el(current(), Tag::frameset)) mode_ = Mode::after_frameset;
      }
      return false;
    case TokenKind::eof:
      stopped_ = true;
      return false;
  }
  return false;
}

// Behind the outermost frameset just white space, comments and noframes are accepted; other
// content is dropped and, unlike after a body, does not lead back to an earlier mode.
bool Builder::after_frameset(Token& t) {
  switch (t.kind) {
    case TokenKind::characters:
      insert_space_of(t.text);
      return false;
    case TokenKind::comment:
      insert_comment(t);
      return false;
    case TokenKind::doctype:
      return false;
    case TokenKind::start_tag:
      if (t.tag == Tag::html) return in_body(t);
      if (t.tag == Tag::noframes) return in_head(t);
      return false;
    case TokenKind::end_tag:
      if (t.tag == Tag::html) mode_ = Mode::after_after_frameset;
      return false;
    case TokenKind::eof:
      stopped_ = true;
      return false;
  }
  return false;
}

bool Builder::after_after_body(Token& t) {
  switch (t.kind) {
    case TokenKind::comment:
      // After the html end tag, comments are attached to the document itself, node 0, as siblings
      // of the html element.
      insert_comment(t, {0, kNoNode});
      return false;
    case TokenKind::doctype:
      return in_body(t);
    case TokenKind::characters: {
      if (take_leading_space(t, LeadingSpace::as_in_body)) return false;
      break;
    }
    case TokenKind::start_tag:
      if (t.tag == Tag::html) return in_body(t);
      break;
    case TokenKind::eof:
      stopped_ = true;
      return false;
    case TokenKind::end_tag:
      break;
  }
  mode_ = Mode::in_body;
  return true;
}

bool Builder::after_after_frameset(Token& t) {
  switch (t.kind) {
    case TokenKind::comment:
      insert_comment(t, {0, kNoNode});
      return false;
    case TokenKind::doctype:
      return in_body(t);
    case TokenKind::characters:
      insert_space_of(t.text, true);
      return false;
    case TokenKind::start_tag:
      if (t.tag == Tag::html) return in_body(t);
      if (t.tag == Tag::noframes) return in_head(t);
      return false;
    case TokenKind::eof:
      stopped_ = true;
      return false;
    case TokenKind::end_tag:
      return false;
  }
  return false;
}

// Drives the build: one token at a time is read and offered to the modes until it is used up. Node
// 0 has to be the document before the first token, as the modes name it by that index. The return
// value is an offset into the prepared input.
std::size_t Builder::run() {
  std::size_t stopped_at = input_.size();
  // A guess of one node per 24 bytes plus a little, so that the vector seldom has to move: 2400
  // bytes reserve 116 nodes. It is no limit.
  tree_.nodes.reserve(input_.size() / 24 + 16);
  tree_.nodes.emplace_back();
  tree_.nodes[0].type = NodeType::document;
  Token t;
  while (!stopped_) {
    // Must be set before each token is read, because whether a CDATA section may open depends on
    // the element that is current at that moment.
    tokenizer_.set_cdata_allowed(!open_.empty() && !is_html(current()));
    tokenizer_.next(t);
    if (skip_next_lf_) {
      skip_next_lf_ = false;
      if (t.kind == TokenKind::characters && !t.text.empty() && t.text[0] == '\n') {
        t.text.remove_prefix(1);
        // The run was just the skipped line feed. The empty token is not dispatched, so it cannot
        // reopen formatting or change the mode.
        if (t.text.empty()) continue;
      }
    }
    const bool eof = t.kind == TokenKind::eof;
    int guard = 0;
    // A token is offered again as long as a mode hands it on. For a document that is just "x", the
    // token passes initial, before_html, before_head, in_head and after_head, creating html, head
    // and body on the way, before in_body inserts it.
    while (dispatch(t)) {
      if (++guard > 64) break;  // every reprocess changes the mode; never loops for long
    }
    if (eof) break;
    // Checked after the token has been handled, so the element that went over the limit is already
    // in the tree. The offset returned is where that token starts, and elements still open simply
    // remain as they are.
    if (open_.size() > max_open_) {
      stopped_at = tokenizer_.token_start();
      break;
    }
  }
  if (tree_.html == kNoNode) {
    std::uint32_t id = create_element_named(Tag::html);
    append_child(0, id);
    tree_.html = id;
  }
  // Text built from several pieces gets its final view here. Doing it earlier would not hold,
  // since the strings can still grow or move during the build; from now on tree_.owned must not be
  // changed while the nodes are in use.
  for (Node& n : tree_.nodes) {
    if (n.owned_text != kNoNode) n.text = tree_.owned[n.owned_text];
  }
  return stopped_at;
}

}  // namespace

// Builds into the given tree and returns the offset where it stopped, which is input.size() if the
// open elements stayed within max_open. Text and attribute values may be views into the input, so
// the input has to outlive the tree.
std::size_t build_tree(std::string_view input, Tree& tree, std::size_t max_open) {
  Builder builder(input, tree, max_open);
  return builder.run();
}

}  // namespace corvane::platform::html_detail
