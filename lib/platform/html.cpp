// HTML documents over our own tokenizer and tree builder (html_tokenizer.cpp,
// html_tree_builder.cpp).
//
// - The document owns its source: text and attribute values are views into it
//   (or into a prepared copy when the source had CR characters or invalid UTF-8).
// - Every walk here is iterative; tree depth is also bounded by the nesting
//   guard (html_depth_guard.cpp), because tree construction costs grow with the
//   number of open elements.
// - After building, the elements are listed once in document order with the end
//   of each subtree, their parents, tag ids and attribute signatures
//   (html_document_tree.hpp), so whole-document and scoped queries are loops over
//   a range of that list (css_selector.cpp runs them).
// - Serialization follows the HTML fragment serialization algorithm: void elements
//   without end tags, attribute values escaped for & U+00A0 ", text escaped for
//   & U+00A0 < >, and the text of style, script, xmp, iframe, noembed, noframes
//   and plaintext written raw. noscript content is escaped like any text (the
//   parser runs with scripting off, so its children are ordinary nodes).
#include "platform/html.hpp"

#include <algorithm>
#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/html_depth_guard.hpp"
#include "platform/html_document_tree.hpp"
#include "platform/html_tokenizer.hpp"
#include "platform/html_tree_builder.hpp"

namespace corvane::platform {

using html_detail::kNoNode;
using html_detail::Namespace;
using html_detail::Node;
using html_detail::NodeType;
using html_detail::Tag;

namespace {

bool is_text(const Node& n) { return n.type == NodeType::text; }
bool is_element(const Node& n) { return n.type == NodeType::element; }

const html_detail::Attribute* find_attribute(const HtmlTree* tree, const Node& n, std::string_view name) {
  const html_detail::Attribute* a = tree->tree.attributes.data() + n.attr_begin;
  for (std::uint32_t i = 0; i < n.attr_count; ++i) {
    if (html_detail::iequals_ascii(a[i].name, name)) return &a[i];
  }
  return nullptr;
}

bool is_void_element(const Node& n) {
  if (n.ns != Namespace::html) return false;
  switch (n.tag) {
    case Tag::area: case Tag::base: case Tag::basefont: case Tag::bgsound: case Tag::br: case Tag::col:
    case Tag::embed: case Tag::frame: case Tag::hr: case Tag::img: case Tag::input: case Tag::keygen:
    case Tag::link: case Tag::meta: case Tag::param: case Tag::source: case Tag::track: case Tag::wbr:
      return true;
    default:
      return false;
  }
}

bool holds_raw_text(const Node& n) {
  if (!is_element(n) || n.ns != Namespace::html) return false;
  switch (n.tag) {
    case Tag::style: case Tag::script: case Tag::xmp: case Tag::iframe: case Tag::noembed: case Tag::noframes:
    case Tag::plaintext:
      return true;
    default:
      return false;
  }
}

constexpr std::string_view kNbsp = "\xC2\xA0";

// Counts what serialization would write (HtmlDocument::serialized_size).
struct SizeSink {
  std::size_t size = 0;
  void append(std::string_view text) { size += text.size(); }
  void push_back(char) { ++size; }
};

template <typename Out>
void append_escaped(Out& out, std::string_view text, bool attribute_mode) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view rep;
    char c = text[i];
    if (c == '&') {
      rep = "&amp;";
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      rep = "&nbsp;";
    } else if (attribute_mode ? c == '"' : (c == '<' || c == '>')) {
      rep = attribute_mode ? "&quot;" : (c == '<' ? "&lt;" : "&gt;");
    } else {
      continue;
    }
    out.append(text.substr(run, i - run));
    out.append(rep);
    i += rep == "&nbsp;" ? 1 : 0;
    run = i + 1;
  }
  out.append(text.substr(run));
}

// What append_escaped adds to a SizeSink: the text's length plus, per escaped
// character, its reference's length less the bytes it replaces.
struct EscapeGrowth {
  std::array<std::uint8_t, 256> text{};
  std::array<std::uint8_t, 256> attribute{};
  constexpr EscapeGrowth() {
    text['&'] = attribute['&'] = 4;  // &amp;
    text['<'] = text['>'] = 3;       // &lt; &gt;
    attribute['"'] = 5;              // &quot;
  }
};
constexpr EscapeGrowth kEscapeGrowth;

void append_escaped(SizeSink& out, std::string_view text, bool attribute_mode) {
  const std::array<std::uint8_t, 256>& growth = attribute_mode ? kEscapeGrowth.attribute : kEscapeGrowth.text;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t size = n;
#if defined(__SSE2__)
  // One bit for each of the sixteen bytes at `p` that may grow.
  const auto growing = [attribute_mode](const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i grows =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\xC2'))),
                     attribute_mode ? _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))
                                    : _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
    return static_cast<unsigned>(_mm_movemask_epi8(grows));
  };
#endif
  for (std::size_t i = 0; i < n; ++i) {
    // Blocks and words without any byte that grows are skipped whole.
#if defined(__SSE2__)
    while (i + 16 <= n) {
      if (const unsigned m = growing(s + i); m != 0) {
        i += static_cast<std::size_t>(__builtin_ctz(m));
        break;
      }
      i += 16;
    }
    // Fewer than sixteen bytes left of a longer text: the last sixteen bytes, those before
    // `i` (looked at already) shifted out.
    if (n >= 16 && i + 16 > n && i < n) {
      const unsigned m = growing(s + n - 16) >> (16 - (n - i));
      if (m == 0) break;
      i += static_cast<std::size_t>(__builtin_ctz(m));
    }
#endif
    while (i + 8 <= n) {
      const std::uint64_t w = html_detail::load8(s + i);
      const std::uint64_t hits = html_detail::has_byte(w, '&') | html_detail::has_byte(w, 0xC2) |
                                 (attribute_mode ? html_detail::has_byte(w, '"')
                                                 : html_detail::has_byte(w, '<') | html_detail::has_byte(w, '>'));
      if (hits != 0) break;
      i += 8;
    }
    if (i >= n) break;
    size += growth[s[i]];
    if (s[i] == 0xC2 && i + 1 < n && s[i + 1] == 0xA0) {  // U+00A0 (2 bytes) as &nbsp; (6)
      size += 4;
      ++i;
    }
  }
  out.size += size;
}

template <typename Out>
void append_start_tag(Out& out, const HtmlTree* tree, const Node& n) {
  out.push_back('<');
  out.append(n.name);
  const html_detail::Attribute* a = tree->tree.attributes.data() + n.attr_begin;
  for (std::uint32_t i = 0; i < n.attr_count; ++i) {
    out.push_back(' ');
    out.append(a[i].name);
    out.append("=\"");
    append_escaped(out, a[i].value, true);
    out.push_back('"');
  }
  out.push_back('>');
}

template <typename Out>
void append_end_tag(Out& out, const Node& n) {
  out.append("</");
  out.append(n.name);
  out.push_back('>');
}

// Serializes the children of `root` (and `root` itself when `with_self`) into a string,
// or into a SizeSink to learn the length alone.
template <typename Out>
void serialize_node(Out& out, const HtmlTree* tree, std::uint32_t root, bool with_self) {
  const Node& r = tree->node(root);
  if (with_self) {
    append_start_tag(out, tree, r);
    if (is_void_element(r)) return;
  }
  std::uint32_t cur = r.first_child;
  std::uint32_t parent = root;
  while (cur != kNoNode || parent != root) {
    if (cur == kNoNode) {
      // Done with `parent`'s children: close it and continue after it.
      const Node& p = tree->node(parent);
      append_end_tag(out, p);
      cur = p.next_sibling;
      parent = p.parent;
      continue;
    }
    const Node& c = tree->node(cur);
    switch (c.type) {
      case NodeType::element:
        append_start_tag(out, tree, c);
        if (!is_void_element(c)) {
          parent = cur;
          cur = c.first_child;
          continue;
        }
        break;
      case NodeType::text:
        if (holds_raw_text(tree->node(c.parent))) {
          out.append(c.text);
        } else {
          append_escaped(out, c.text, false);
        }
        break;
      case NodeType::comment:
        out.append("<!--");
        out.append(c.text);
        out.append("-->");
        break;
      case NodeType::doctype:
        out.append("<!DOCTYPE ");
        out.append(c.name);
        out.push_back('>');
        break;
      case NodeType::document:
        break;
    }
    cur = c.next_sibling;
  }
  if (with_self) append_end_tag(out, r);
}

// Text nodes below `root` in document order.
template <typename Visit>
void visit_text(const HtmlTree* tree, std::uint32_t root, Visit&& visit) {
  std::uint32_t cur = tree->node(root).first_child;
  while (cur != kNoNode) {
    const Node& c = tree->node(cur);
    if (is_text(c)) visit(c.text);
    if (c.first_child != kNoNode) {
      cur = c.first_child;
      continue;
    }
    while (cur != root && tree->node(cur).next_sibling == kNoNode) cur = tree->node(cur).parent;
    if (cur == root) break;
    cur = tree->node(cur).next_sibling;
  }
}

// Lists the elements in document order with the ends of their subtrees, their
// parents, tags and attribute signatures, then groups the positions by tag.
void index_elements(HtmlTree& t) {
  const auto& nodes = t.tree.nodes;
  t.position.assign(nodes.size(), kNoNode);
  t.elements.reserve(nodes.size() / 2);
  t.subtree_end.reserve(nodes.size() / 2);
  t.parent.reserve(nodes.size() / 2);
  t.tags.reserve(nodes.size() / 2);
  t.attribute_bits.reserve(nodes.size() / 2);
  std::vector<std::uint32_t> open;  // positions of the elements whose subtree is being listed
  std::uint32_t cur = nodes[0].first_child;
  while (cur != kNoNode) {
    const Node& c = nodes[cur];
    if (c.type == NodeType::element) {
      const auto pos = static_cast<std::uint32_t>(t.elements.size());
      t.position[cur] = pos;
      t.elements.push_back(cur);
      t.subtree_end.push_back(0);
      t.parent.push_back(open.empty() ? kNoNode : open.back());
      t.tags.push_back(c.tag);
      std::uint64_t bits = 0;
      const html_detail::Attribute* a = t.tree.attributes.data() + c.attr_begin;
      for (std::uint32_t i = 0; i < c.attr_count; ++i) bits |= html_detail::attribute_name_bit(a[i].name);
      t.attribute_bits.push_back(bits);
      t.any_attribute_bits |= bits;
      if (c.first_child != kNoNode) {
        open.push_back(pos);
        cur = c.first_child;
        continue;
      }
      t.subtree_end.back() = static_cast<std::uint32_t>(t.elements.size());
    }
    // Next node after `cur`, closing the subtrees we leave.
    while (cur != kNoNode && nodes[cur].next_sibling == kNoNode) {
      cur = nodes[cur].parent;
      if (cur == kNoNode || nodes[cur].type != NodeType::element) {
        cur = kNoNode;
        break;
      }
      t.subtree_end[open.back()] = static_cast<std::uint32_t>(t.elements.size());
      open.pop_back();
    }
    if (cur != kNoNode) cur = nodes[cur].next_sibling;
  }
  for (std::uint32_t p : open) t.subtree_end[p] = static_cast<std::uint32_t>(t.elements.size());

  // Positions grouped by tag, ascending within each group (a counting sort).
  constexpr std::size_t kTags = static_cast<std::size_t>(Tag::count);
  t.tag_offsets.assign(kTags + 1, 0);
  for (Tag tag : t.tags) ++t.tag_offsets[static_cast<std::size_t>(tag) + 1];
  for (std::size_t i = 1; i <= kTags; ++i) t.tag_offsets[i] += t.tag_offsets[i - 1];
  t.tag_positions.resize(t.tags.size());
  std::vector<std::uint32_t> next(t.tag_offsets.begin(), t.tag_offsets.end() - 1);
  for (std::uint32_t p = 0; p < t.tags.size(); ++p) t.tag_positions[next[static_cast<std::size_t>(t.tags[p])]++] = p;
}

}  // namespace

// --- ElementRef -------------------------------------------------------------

std::string_view ElementRef::tag_name() const { return tree_->node(node_).name; }

std::optional<std::string_view> ElementRef::attr(std::string_view name) const {
  const html_detail::Attribute* a = find_attribute(tree_, tree_->node(node_), name);
  if (a == nullptr) return std::nullopt;
  return a->value;
}

bool ElementRef::has_attr(std::string_view name) const {
  return find_attribute(tree_, tree_->node(node_), name) != nullptr;
}

std::vector<HtmlAttribute> ElementRef::attributes() const {
  const Node& n = tree_->node(node_);
  std::vector<HtmlAttribute> out;
  out.reserve(n.attr_count);
  const html_detail::Attribute* a = tree_->tree.attributes.data() + n.attr_begin;
  for (std::uint32_t i = 0; i < n.attr_count; ++i) out.push_back({a[i].name, a[i].value});
  return out;
}

std::optional<ElementRef> ElementRef::parent() const {
  std::uint32_t p = tree_->node(node_).parent;
  if (p == kNoNode || !is_element(tree_->node(p))) return std::nullopt;
  return ElementRef(tree_, p);
}

std::vector<HtmlNode> ElementRef::children() const {
  std::vector<HtmlNode> out;
  for (std::uint32_t c = tree_->node(node_).first_child; c != kNoNode; c = tree_->node(c).next_sibling) {
    out.push_back(HtmlNode(tree_, tree_->tree.nodes.data(), c));
  }
  return out;
}

std::optional<HtmlNode> ElementRef::first_child() const {
  const std::uint32_t first = tree_->node(node_).first_child;
  if (first == kNoNode) return std::nullopt;
  return HtmlNode(tree_, tree_->tree.nodes.data(), first);
}

std::vector<ElementRef> ElementRef::element_children() const {
  std::vector<ElementRef> out;
  for (std::uint32_t c = tree_->node(node_).first_child; c != kNoNode; c = tree_->node(c).next_sibling) {
    if (is_element(tree_->node(c))) out.push_back(ElementRef(tree_, c));
  }
  return out;
}

std::string ElementRef::text() const {
  std::string out;
  append_text(out);
  return out;
}

void ElementRef::append_text(std::string& out) const {
  visit_text(tree_, node_, [&](std::string_view t) { out.append(t); });
}

std::vector<std::string_view> ElementRef::text_nodes() const {
  std::vector<std::string_view> out;
  visit_text(tree_, node_, [&](std::string_view t) { out.push_back(t); });
  return out;
}

std::string ElementRef::inner_html() const {
  std::string out;
  serialize_node(out, tree_, node_, false);
  return out;
}

std::string ElementRef::outer_html() const {
  std::string out;
  serialize_node(out, tree_, node_, true);
  return out;
}

std::vector<ElementRef> ElementRef::select(const Selector& selector) const {
  std::vector<ElementRef> out;
  const std::uint32_t pos = tree_->position[node_];
  selector.select_into(*tree_, pos + 1, tree_->subtree_end[pos], out);
  return out;
}

tl::expected<std::vector<ElementRef>, SelectorError> ElementRef::select(std::string_view selector) const {
  auto compiled = Selector::compile(selector);
  if (!compiled) return tl::make_unexpected(std::move(compiled.error()));
  return select(*compiled);
}

std::optional<ElementRef> ElementRef::select_first(const Selector& selector) const {
  const std::uint32_t pos = tree_->position[node_];
  return selector.first_in(*tree_, pos + 1, tree_->subtree_end[pos]);
}

bool ElementRef::matches(const Selector& selector) const { return selector.matches(*this); }

// --- HtmlDocument -----------------------------------------------------------

HtmlDocument::HtmlDocument(std::unique_ptr<HtmlTree> tree) : tree_(std::move(tree)) {}
HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;
HtmlDocument::~HtmlDocument() = default;

HtmlDocument HtmlDocument::parse(std::string source) {
  auto tree = std::make_unique<HtmlTree>();
  tree->source = std::move(source);
  const std::string& src = tree->source;
  std::size_t cut = html_detail::depth_cut_offset(src, kMaxOpenElements);
  tree->truncated = cut < src.size();
  tree->parsed_bytes = cut;
  std::string_view input(src.data(), cut);
  const bool prepared = html_detail::prepare_input(input, tree->prepared);
  if (prepared) input = tree->prepared;
  // The pre-scan only estimates the depth; the builder itself stops well past
  // the limit, so no input can make tree construction quadratic.
  std::size_t built = html_detail::build_tree(input, tree->tree, kHardMaxOpenElements);
  if (built < input.size()) {
    tree->truncated = true;
    tree->parsed_bytes = prepared ? html_detail::original_offset(src, built) : built;
  }
  index_elements(*tree);
  return HtmlDocument(std::move(tree));
}

ElementRef HtmlDocument::root() const { return ElementRef(tree_.get(), tree_->tree.html); }

std::vector<ElementRef> HtmlDocument::select(const Selector& selector) const {
  std::vector<ElementRef> out;
  selector.select_into(*tree_, 0, static_cast<std::uint32_t>(tree_->elements.size()), out);
  return out;
}

tl::expected<std::vector<ElementRef>, SelectorError> HtmlDocument::select(std::string_view selector) const {
  auto compiled = Selector::compile(selector);
  if (!compiled) return tl::make_unexpected(std::move(compiled.error()));
  return select(*compiled);
}

std::optional<ElementRef> HtmlDocument::select_first(const Selector& selector) const {
  return selector.first_in(*tree_, 0, static_cast<std::uint32_t>(tree_->elements.size()));
}

std::string HtmlDocument::serialize() const {
  std::string out;
  serialize_node(out, tree_.get(), 0, false);
  return out;
}

std::size_t HtmlDocument::serialized_size() const {
  SizeSink sink;
  serialize_node(sink, tree_.get(), 0, false);
  return sink.size;
}

std::string_view HtmlDocument::source() const { return tree_->source; }
std::string HtmlDocument::release_source() && { return tree_ ? std::move(tree_->source) : std::string(); }
bool HtmlDocument::truncated() const { return tree_->truncated; }
std::size_t HtmlDocument::parsed_bytes() const { return tree_->parsed_bytes; }

}  // namespace corvane::platform
