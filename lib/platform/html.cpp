// HTML documents over gumbo 0.10.1.
//
// - gumbo runs with max_errors = 0: we never read its error list, and recording
//   errors costs time and memory on broken pages.
// - gumbo's nodes point into the parsed buffer, so the document owns the source.
// - Every walk here is iterative (explicit stacks); tree depth is also bounded by
//   the nesting guard (html_depth_guard.cpp) because gumbo's own cost grows with
//   the number of open elements.
// - Serialization follows the HTML fragment serialization algorithm: void elements
//   without end tags, attribute values escaped for & U+00A0 ", text escaped for
//   & U+00A0 < >, and the text of style, script, xmp, iframe, noembed, noframes
//   and plaintext written raw. noscript content is escaped like any text (the
//   parser runs with scripting off, so its children are ordinary nodes).
// - gumbo 0.10.1 as Debian builds it keeps its assert()s, and some broken markup
//   trips one (found by fuzzing: "<table><svg><select><foreignObject><select>
//   </table>"), which would abort the whole crawler. We define __assert_fail:
//   during a parse on this thread it jumps back out of gumbo, everywhere else it
//   prints the usual message and aborts. gumbo allocates through a tracking heap,
//   so the half-built tree of an aborted parse is freed. The document is then
//   built from the longest prefix of the source that parses (bisection, at most
//   kMaxReparses attempts) and reports truncated(). Tested in
//   tests/platform/html/html_document_test.cpp (GumboAssertion).
#include "platform/html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "platform/html_depth_guard.hpp"

namespace corvane::platform {

namespace {

thread_local std::jmp_buf* t_gumbo_escape = nullptr;

// Every block gumbo allocates, in a list, so that an aborted parse can be freed
// and a finished tree freed without gumbo's recursive destroy.
struct BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
};
static_assert(sizeof(BlockHeader) == 16, "keeps malloc's 16-byte alignment");

struct TrackedHeap {
  BlockHeader head{&head, &head};

  TrackedHeap() = default;
  TrackedHeap(const TrackedHeap&) = delete;
  TrackedHeap& operator=(const TrackedHeap&) = delete;
  ~TrackedHeap() { release_all(); }

  void release_all() {
    BlockHeader* b = head.next;
    while (b != &head) {
      BlockHeader* next = b->next;
      std::free(b);
      b = next;
    }
    head.prev = head.next = &head;
  }

  // Moves every block of `other` into this heap.
  void take(TrackedHeap& other) {
    if (other.head.next == &other.head) return;
    BlockHeader* first = other.head.next;
    BlockHeader* last = other.head.prev;
    last->next = head.next;
    head.next->prev = last;
    head.next = first;
    first->prev = &head;
    other.head.prev = other.head.next = &other.head;
  }
};

void* tracked_allocate(void* heap_ptr, std::size_t n) {
  auto* heap = static_cast<TrackedHeap*>(heap_ptr);
  auto* b = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + n));
  if (b == nullptr) {
    if (t_gumbo_escape != nullptr) std::longjmp(*t_gumbo_escape, 1);
    std::abort();
  }
  b->prev = &heap->head;
  b->next = heap->head.next;
  heap->head.next->prev = b;
  heap->head.next = b;
  return b + 1;
}

void tracked_free(void*, void* p) {
  if (p == nullptr) return;
  BlockHeader* b = static_cast<BlockHeader*>(p) - 1;
  b->prev->next = b->next;
  b->next->prev = b->prev;
  std::free(b);
}

// Parses with gumbo allocating from `heap`. Returns null when gumbo failed an
// assertion (or ran out of memory) and then frees what the attempt allocated.
// No object with a destructor may live in this frame.
GumboOutput* guarded_gumbo_parse(TrackedHeap* heap, const char* data, std::size_t size) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  options.allocator = tracked_allocate;
  options.deallocator = tracked_free;
  options.userdata = heap;
  std::jmp_buf escape;
  std::jmp_buf* volatile previous = t_gumbo_escape;
  if (setjmp(escape) != 0) {
    t_gumbo_escape = previous;
    heap->release_all();
    return nullptr;
  }
  t_gumbo_escape = &escape;
  GumboOutput* out = gumbo_parse_with_options(&options, data, size);
  t_gumbo_escape = previous;
  return out;
}

}  // namespace

struct HtmlTree {
  std::string source;
  TrackedHeap heap;  // owns every block of the gumbo output
  GumboOutput* output = nullptr;
  std::size_t parsed_bytes = 0;
  bool truncated = false;
  std::vector<const GumboNode*> elements;  // every element, document order
  std::unordered_map<const GumboNode*, std::string> unknown_names;

  HtmlTree() = default;
  HtmlTree(const HtmlTree&) = delete;
  HtmlTree& operator=(const HtmlTree&) = delete;
  ~HtmlTree() = default;  // the heap frees the tree
};

namespace {

bool is_element(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
         n->type == GUMBO_NODE_CDATA;
}

const GumboVector* children_of(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (is_element(n)) return &n->v.element.children;
  return nullptr;
}

const GumboNode* child_at(const GumboVector* v, unsigned i) {
  return static_cast<const GumboNode*>(v->data[i]);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// gumbo's names of the tags it knows, measured once (selector matching compares
// tag names all the time).
const std::string_view* known_tag_names() {
  static const auto* names = [] {
    auto* table = new std::string_view[GUMBO_TAG_LAST + 1];
    for (int t = 0; t <= GUMBO_TAG_LAST; ++t) table[t] = gumbo_normalized_tagname(static_cast<GumboTag>(t));
    return table;
  }();
  return names;
}

std::string_view tag_name_of(const HtmlTree* tree, const GumboNode* n) {
  GumboTag tag = n->v.element.tag;
  if (tag != GUMBO_TAG_UNKNOWN && tag <= GUMBO_TAG_LAST) return known_tag_names()[tag];
  auto it = tree->unknown_names.find(n);
  return it == tree->unknown_names.end() ? std::string_view() : std::string_view(it->second);
}

// Qualified names of the namespaced attributes gumbo splits off in svg/math.
std::string_view attribute_name(const GumboAttribute* a) {
  std::string_view local = a->name;
  switch (a->attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK: {
      static constexpr std::string_view kXlink[] = {"xlink:actuate", "xlink:arcrole", "xlink:href",
                                                    "xlink:role",    "xlink:show",    "xlink:title",
                                                    "xlink:type"};
      for (std::string_view q : kXlink) {
        if (q.substr(6) == local) return q;
      }
      break;
    }
    case GUMBO_ATTR_NAMESPACE_XML:
      if (local == "lang") return "xml:lang";
      if (local == "space") return "xml:space";
      break;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      if (local == "xlink") return "xmlns:xlink";
      break;
    case GUMBO_ATTR_NAMESPACE_NONE:
      break;
  }
  return local;
}

// ASCII case-insensitive comparison of a NUL-terminated name with `name`,
// without measuring the former first.
bool name_is(const char* stored, std::string_view name) {
  for (char c : name) {
    if (*stored == '\0' || ascii_lower(*stored) != ascii_lower(c)) return false;
    ++stored;
  }
  return *stored == '\0';
}

const GumboAttribute* find_attribute(const GumboNode* n, std::string_view name) {
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    bool same = a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE ? name_is(a->name, name)
                                                               : iequals(attribute_name(a), name);
    if (same) return a;
  }
  return nullptr;
}

bool is_void_element(const GumboNode* n) {
  if (n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  switch (n->v.element.tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED: case GUMBO_TAG_FRAME:
    case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

bool holds_raw_text(const GumboNode* n) {
  if (n == nullptr || !is_element(n) || n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  switch (n->v.element.tag) {
    case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

constexpr std::string_view kNbsp = "\xC2\xA0";

void append_escaped(std::string& out, std::string_view text, bool attribute_mode) {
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

void append_start_tag(std::string& out, const HtmlTree* tree, const GumboNode* n) {
  out.push_back('<');
  std::string_view name = tag_name_of(tree, n);
  out.append(name);
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    out.push_back(' ');
    out.append(attribute_name(a));
    out.append("=\"");
    append_escaped(out, a->value, true);
    out.push_back('"');
  }
  out.push_back('>');
}

void append_end_tag(std::string& out, const HtmlTree* tree, const GumboNode* n) {
  out.append("</");
  out.append(tag_name_of(tree, n));
  out.push_back('>');
}

// Serializes the children of `root` (and `root` itself when `with_self`).
void serialize_node(std::string& out, const HtmlTree* tree, const GumboNode* root, bool with_self) {
  if (with_self) {
    append_start_tag(out, tree, root);
    if (is_void_element(root)) return;
  }
  struct Frame {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Frame> stack;
  stack.push_back({root, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector* kids = children_of(f.node);
    if (kids == nullptr || f.next >= kids->length) {
      const GumboNode* done = f.node;
      stack.pop_back();
      if (done != root || with_self) append_end_tag(out, tree, done);
      continue;
    }
    const GumboNode* child = child_at(kids, f.next++);
    if (is_element(child)) {
      append_start_tag(out, tree, child);
      if (!is_void_element(child)) stack.push_back({child, 0});
    } else if (is_text(child)) {
      if (holds_raw_text(child->parent)) {
        out.append(child->v.text.text);
      } else {
        append_escaped(out, child->v.text.text, false);
      }
    } else if (child->type == GUMBO_NODE_COMMENT) {
      out.append("<!--");
      out.append(child->v.text.text);
      out.append("-->");
    }
  }
}

// The name of an element gumbo does not know, from its start tag in the source
// ("<My-Widget a=1>" gives "my-widget"), lower-cased as the tokenizer does.
// (gumbo_tag_from_original_text would do, but asserts on odd input.)
std::string source_tag_name(const GumboNode* n) {
  std::string_view tag(n->v.element.original_tag.data == nullptr ? "" : n->v.element.original_tag.data,
                       n->v.element.original_tag.length);
  std::string name;
  std::size_t i = tag.starts_with("</") ? 2 : (tag.starts_with("<") ? 1 : 0);
  for (; i < tag.size(); ++i) {
    char c = tag[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>') break;
    name.push_back(ascii_lower(c));
  }
  return name;
}

template <typename Visit>
void walk_descendants(const GumboNode* root, Visit&& visit) {
  std::vector<const GumboNode*> stack;
  auto push_children = [&](const GumboNode* n) {
    const GumboVector* kids = children_of(n);
    if (kids == nullptr) return;
    for (unsigned i = kids->length; i-- > 0;) stack.push_back(child_at(kids, i));
  };
  push_children(root);
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    visit(n);
    push_children(n);
  }
}

}  // namespace

// --- HtmlNode ---------------------------------------------------------------

HtmlNodeKind HtmlNode::kind() const {
  if (is_element(node_)) return HtmlNodeKind::element;
  if (is_text(node_)) return HtmlNodeKind::text;
  return HtmlNodeKind::other;
}

std::string_view HtmlNode::text() const {
  return is_text(node_) ? std::string_view(node_->v.text.text) : std::string_view();
}

std::optional<ElementRef> HtmlNode::element() const {
  if (!is_element(node_)) return std::nullopt;
  return ElementRef(tree_, node_);
}

// --- ElementRef -------------------------------------------------------------

std::string_view ElementRef::tag_name() const { return tag_name_of(tree_, node_); }

std::optional<std::string_view> ElementRef::attr(std::string_view name) const {
  const GumboAttribute* a = find_attribute(node_, name);
  if (a == nullptr) return std::nullopt;
  return std::string_view(a->value);
}

bool ElementRef::has_attr(std::string_view name) const { return find_attribute(node_, name) != nullptr; }

std::vector<HtmlAttribute> ElementRef::attributes() const {
  std::vector<HtmlAttribute> out;
  const GumboVector& attrs = node_->v.element.attributes;
  out.reserve(attrs.length);
  for (unsigned i = 0; i < attrs.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    out.push_back({attribute_name(a), a->value});
  }
  return out;
}

std::optional<ElementRef> ElementRef::parent() const {
  const GumboNode* p = node_->parent;
  if (p == nullptr || !is_element(p)) return std::nullopt;
  return ElementRef(tree_, p);
}

std::vector<HtmlNode> ElementRef::children() const {
  std::vector<HtmlNode> out;
  const GumboVector& kids = node_->v.element.children;
  out.reserve(kids.length);
  for (unsigned i = 0; i < kids.length; ++i) out.push_back(HtmlNode(tree_, child_at(&kids, i)));
  return out;
}

std::vector<ElementRef> ElementRef::element_children() const {
  std::vector<ElementRef> out;
  const GumboVector& kids = node_->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    const GumboNode* c = child_at(&kids, i);
    if (is_element(c)) out.push_back(ElementRef(tree_, c));
  }
  return out;
}

std::string ElementRef::text() const {
  std::string out;
  walk_descendants(node_, [&](const GumboNode* n) {
    if (is_text(n)) out.append(n->v.text.text);
  });
  return out;
}

std::vector<std::string_view> ElementRef::text_nodes() const {
  std::vector<std::string_view> out;
  walk_descendants(node_, [&](const GumboNode* n) {
    if (is_text(n)) out.emplace_back(n->v.text.text);
  });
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
  walk_descendants(node_, [&](const GumboNode* n) {
    if (!is_element(n)) return;
    ElementRef e(tree_, n);
    if (selector.matches(e)) out.push_back(e);
  });
  return out;
}

tl::expected<std::vector<ElementRef>, SelectorError> ElementRef::select(std::string_view selector) const {
  auto compiled = Selector::compile(selector);
  if (!compiled) return tl::make_unexpected(std::move(compiled.error()));
  return select(*compiled);
}

std::optional<ElementRef> ElementRef::select_first(const Selector& selector) const {
  // Same order as select(); stops at the first match.
  std::vector<const GumboNode*> stack;
  auto push_children = [&](const GumboNode* n) {
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = kids.length; i-- > 0;) {
      const GumboNode* c = child_at(&kids, i);
      if (is_element(c)) stack.push_back(c);
    }
  };
  push_children(node_);
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    ElementRef e(tree_, n);
    if (selector.matches(e)) return e;
    push_children(n);
  }
  return std::nullopt;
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
  // gumbo keeps offsets in 32 bits.
  cut = std::min<std::size_t>(cut, std::numeric_limits<unsigned>::max());
  tree->truncated = cut < src.size();
  tree->parsed_bytes = cut;
  tree->output = guarded_gumbo_parse(&tree->heap, src.data(), cut);
  if (tree->output == nullptr) {
    // The longest prefix that parses, assuming that a prefix of a parsable
    // prefix parses too; the empty source always does.
    std::size_t good = 0;
    std::size_t bad = cut;
    TrackedHeap scratch;
    for (int attempt = 0; attempt < kMaxReparses && bad - good > 1; ++attempt) {
      std::size_t mid = good + (bad - good) / 2;
      GumboOutput* out = guarded_gumbo_parse(&scratch, src.data(), mid);
      if (out == nullptr) {
        bad = mid;
        continue;
      }
      tree->heap.release_all();
      tree->heap.take(scratch);
      tree->output = out;
      good = mid;
    }
    if (tree->output == nullptr) {
      good = 0;
      tree->output = guarded_gumbo_parse(&tree->heap, src.data(), 0);
      if (tree->output == nullptr) std::abort();  // gumbo cannot parse the empty string
    }
    tree->truncated = true;
    tree->parsed_bytes = good;
  }

  HtmlTree* t = tree.get();
  walk_descendants(t->output->document, [t](const GumboNode* n) {
    if (!is_element(n)) return;
    t->elements.push_back(n);
    if (n->v.element.tag == GUMBO_TAG_UNKNOWN) t->unknown_names.emplace(n, source_tag_name(n));
  });
  return HtmlDocument(std::move(tree));
}

ElementRef HtmlDocument::root() const { return ElementRef(tree_.get(), tree_->output->root); }

std::vector<ElementRef> HtmlDocument::select(const Selector& selector) const {
  std::vector<ElementRef> out;
  for (const GumboNode* n : tree_->elements) {
    ElementRef e(tree_.get(), n);
    if (selector.matches(e)) out.push_back(e);
  }
  return out;
}

tl::expected<std::vector<ElementRef>, SelectorError> HtmlDocument::select(std::string_view selector) const {
  auto compiled = Selector::compile(selector);
  if (!compiled) return tl::make_unexpected(std::move(compiled.error()));
  return select(*compiled);
}

std::optional<ElementRef> HtmlDocument::select_first(const Selector& selector) const {
  for (const GumboNode* n : tree_->elements) {
    ElementRef e(tree_.get(), n);
    if (selector.matches(e)) return e;
  }
  return std::nullopt;
}

std::string HtmlDocument::serialize() const {
  std::string out;
  const GumboDocument& doc = tree_->output->document->v.document;
  if (doc.has_doctype) {
    out.append("<!DOCTYPE ");
    out.append(doc.name);
    out.push_back('>');
  }
  serialize_node(out, tree_.get(), tree_->output->document, false);
  return out;
}

std::string_view HtmlDocument::source() const { return tree_->source; }
bool HtmlDocument::truncated() const { return tree_->truncated; }
std::size_t HtmlDocument::parsed_bytes() const { return tree_->parsed_bytes; }

}  // namespace corvane::platform

// See the top of this file: assertion failures inside gumbo end the parse, not
// the process.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept {
  if (corvane::platform::t_gumbo_escape != nullptr) std::longjmp(*corvane::platform::t_gumbo_escape, 1);
  std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file, line,
               function == nullptr ? "?" : function, assertion);
  std::abort();
}
