#pragma once
// Parsed HTML documents (the HTML parsing algorithm: our own tokenizer and tree
// builder, scripting off) and read-only element handles. Parsing never fails:
// malformed markup is repaired the way browsers do. Every walk is iterative, so
// deep trees cannot overflow the stack.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/css_selector.hpp"
#include "platform/html_node.hpp"

namespace corvane::platform {

struct HtmlTree;  // the node store plus side tables, private to html.cpp

class ElementRef;

enum class HtmlNodeKind : std::uint8_t { text, element, other };

// One child node of an element: text (also whitespace and CDATA), an element,
// or anything else (comments).
class HtmlNode {
 public:
  HtmlNodeKind kind() const {
    const html_detail::NodeType type = nodes_[node_].type;
    if (type == html_detail::NodeType::element) return HtmlNodeKind::element;
    return type == html_detail::NodeType::text ? HtmlNodeKind::text : HtmlNodeKind::other;
  }
  // text nodes: the decoded text; others: empty
  std::string_view text() const {
    const html_detail::Node& n = nodes_[node_];
    return n.type == html_detail::NodeType::text ? n.text : std::string_view();
  }
  std::optional<ElementRef> element() const;  // set when kind() is element
  // The node after this one among its parent's children; nullopt for the last.
  std::optional<HtmlNode> next_sibling() const {
    const std::uint32_t next = nodes_[node_].next_sibling;
    if (next == html_detail::kNoNode) return std::nullopt;
    return HtmlNode(tree_, nodes_, next);
  }

 private:
  friend class ElementRef;
  HtmlNode(const HtmlTree* tree, const html_detail::Node* nodes, std::uint32_t node)
      : tree_(tree), nodes_(nodes), node_(node) {}
  const HtmlTree* tree_;
  const html_detail::Node* nodes_;  // the tree's node store
  std::uint32_t node_;
};

struct HtmlAttribute {
  std::string_view name;   // lower case, as the tokenizer gives it
  std::string_view value;  // entities decoded; empty for `<a href>` and `<a href="">`
};

// A cheap handle to one element. Valid while the document that produced it lives
// (moving the document keeps it valid). Views it returns live as long.
class ElementRef {
 public:
  // Lower-case local name ("div", "svg"; custom elements such as "my-widget" by
  // their source name, lower-cased by the tokenizer).
  std::string_view tag_name() const;

  // Attribute value as written (entities decoded); nullopt when absent, empty when
  // present without a value. For a duplicated attribute the first one counts.
  std::optional<std::string_view> attr(std::string_view name) const;
  bool has_attr(std::string_view name) const;
  std::vector<HtmlAttribute> attributes() const;  // source order

  std::optional<ElementRef> parent() const;  // nullopt for the html element
  std::vector<HtmlNode> children() const;
  // The first of children() (then HtmlNode::next_sibling): a walk without the vector.
  std::optional<HtmlNode> first_child() const;
  std::vector<ElementRef> element_children() const;

  // All text nodes below this element concatenated in document order, nothing
  // inserted between them (script and style contents included).
  std::string text() const;
  // text() appended to `out` (whose room the caller may have made).
  void append_text(std::string& out) const;
  // The same text nodes one by one (views into the document).
  std::vector<std::string_view> text_nodes() const;
  // HTML fragment serialization of the content / of the element itself.
  std::string inner_html() const;
  std::string outer_html() const;

  // Descendants (the element itself excluded) matching `selector`, in document
  // order, each once.
  std::vector<ElementRef> select(const Selector& selector) const;
  tl::expected<std::vector<ElementRef>, SelectorError> select(std::string_view selector) const;
  std::optional<ElementRef> select_first(const Selector& selector) const;
  bool matches(const Selector& selector) const;

  friend bool operator==(const ElementRef& a, const ElementRef& b) {
    return a.tree_ == b.tree_ && a.node_ == b.node_;
  }
  // A number that tells apart the elements of one document (for per-element tables).
  std::uint32_t node_index() const { return node_; }

 private:
  friend class HtmlDocument;
  friend class HtmlNode;
  friend class Selector;
  ElementRef(const HtmlTree* tree, std::uint32_t node) : tree_(tree), node_(node) {}
  const HtmlTree* tree_;
  std::uint32_t node_;
};

inline std::optional<ElementRef> HtmlNode::element() const {
  if (nodes_[node_].type != html_detail::NodeType::element) return std::nullopt;
  return ElementRef(tree_, node_);
}

class HtmlDocument {
 public:
  // Nesting guard: tree construction costs grow with the number of open elements
  // (scope checks, formatting reconstruction), so 10 MiB of unclosed tags would
  // take minutes. The source is cut before the tag that would open element number
  // kMaxOpenElements + 1 (as estimated by a pre-scan); truncated() then reports it.
  static constexpr std::size_t kMaxOpenElements = 512;
  // The estimate can fall short on tag soup; tree construction itself stops
  // after the token that takes the real depth past this.
  static constexpr std::size_t kHardMaxOpenElements = 4 * kMaxOpenElements;

  // Parses a whole document. Never fails; the document owns `source`. A document
  // is read-only after parsing and may be queried from several threads at once;
  // a moved-from document may only be destroyed or assigned to. Template contents
  // are ordinary descendants of their template element.
  static HtmlDocument parse(std::string source);

  HtmlDocument(HtmlDocument&&) noexcept;
  HtmlDocument& operator=(HtmlDocument&&) noexcept;
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;
  ~HtmlDocument();

  ElementRef root() const;  // the html element, always present

  // Elements matching `selector` over the whole document, in document order, each once.
  std::vector<ElementRef> select(const Selector& selector) const;
  tl::expected<std::vector<ElementRef>, SelectorError> select(std::string_view selector) const;
  std::optional<ElementRef> select_first(const Selector& selector) const;

  // The whole document by the HTML fragment serialization algorithm (doctype,
  // comments outside html, the html element).
  std::string serialize() const;
  // serialize().size(), without building the text.
  std::size_t serialized_size() const;

  std::string_view source() const;  // the bytes given to parse()
  // The bytes given to parse(), moved out (no copy): for a document read no more, whose
  // nodes still point into them.
  std::string release_source() &&;
  bool truncated() const;           // the source was cut (nesting guard)
  std::size_t parsed_bytes() const; // bytes of source() the tree was built from

 private:
  explicit HtmlDocument(std::unique_ptr<HtmlTree> tree);
  std::unique_ptr<HtmlTree> tree_;
};

}  // namespace corvane::platform
