// The gumbo side of the differential check, and the dump and diff formats.
//
// - dump_gumbo reports what the gumbo-based html.cpp reports through the public
//   API: known tags by gumbo_normalized_tagname, unknown ones by their source name
//   lower-cased, svg/math attributes with their xlink:/xml:/xmlns: prefix, text,
//   whitespace and CDATA as text, comments as other nodes, template contents as
//   children. The serialization is html.cpp's fragment serialization.
// - gumbo 0.10.1 keeps its assert()s and some tag soup trips one. Whoever defines
//   __assert_fail in the end calls abort(), so dump_gumbo catches SIGABRT during the
//   parse and jumps back out; gumbo allocates from a tracking heap, which frees the
//   half-built tree. The test programs run single-threaded, one parse at a time.
#include "oracle.hpp"

#include <gumbo.h>

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace corvane::platform::html_oracle {

namespace {

// --- escaping ---------------------------------------------------------------

// Length of the valid UTF-8 sequence at `i`, 0 when the bytes there are not one
// (overlongs, surrogates and values above U+10FFFF count as invalid).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // The cast matters where char is signed: without it a byte such as 0xE2 would be negative and
  // miss every range test below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, so a
  // two-byte sequence needs no minimum check later on.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as invalid, and the check keeps the loop
  // below inside the view.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0 and is overlong, ED A0 80
  // decodes to 0xD800, a surrogate, and F4 90 80 80 decodes to 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// --- dump format --------------------------------------------------------------

class DumpWriter {
 public:
  // Tags, names, values and text all pass through escape_bytes, so a newline in the input cannot
  // break the rule of one node per line that the diff relies on.
  void element(std::size_t depth, std::string_view tag) { line(depth, "<" + escape_bytes(tag) + ">"); }
  void attribute(std::size_t depth, std::string_view name, std::string_view value) {
    line(depth, escape_bytes(name) + "=\"" + escape_bytes(value) + "\"");
  }
  void text(std::size_t depth, std::string_view text) { line(depth, "\"" + escape_bytes(text) + "\""); }
  void other(std::size_t depth) { line(depth, "<other>"); }
  void problem(std::size_t depth, std::string_view what) { line(depth, "!" + std::string(what)); }

  // The serialization, a new line before every '<' so that a diff points at a tag.
  std::string finish(std::string_view serialization) {
    // Call this last and once: it ends the tree part and moves the buffer out, so the writer has
    // nothing left to add to.
    out_.append("#serialize\n");
    std::size_t start = 0;
    while (start < serialization.size()) {
      // The search starts one past `start`, or the '<' that opens the current piece would be found
      // again and the loop would not advance. "<p>a</p>" becomes the lines "<p>a" and "</p>".
      std::size_t next = serialization.find('<', start + 1);
      if (next == std::string_view::npos) next = serialization.size();
      // Quotes stay unescaped here because the line is not wrapped in quotes as text and attribute
      // values are.
      out_.append(escape_bytes(serialization.substr(start, next - start), false));
      out_.push_back('\n');
      start = next;
    }
    return std::move(out_);
  }

 private:
  void line(std::size_t depth, const std::string& content) {
    out_.append(2 * depth, ' ');
    out_.append(content);
    out_.push_back('\n');
  }
  std::string out_;
};

// --- gumbo, guarded -------------------------------------------------------------

struct BlockHeader {
  // Sits directly in front of each block handed to gumbo and links it into the circular list of
  // its heap.
  BlockHeader* prev;
  BlockHeader* next;
};
static_assert(sizeof(BlockHeader) == 16, "keeps malloc's 16-byte alignment");

// Owns every block gumbo has allocated and not yet freed. The list is circular around `head`,
// which starts out linked to itself, so linking and unlinking need no null or end checks. Copying
// is deleted because the blocks point back at this particular `head`, which must therefore also
// stay at one address.
struct TrackedHeap {
  BlockHeader head{&head, &head};
  TrackedHeap() = default;
  TrackedHeap(const TrackedHeap&) = delete;
  TrackedHeap& operator=(const TrackedHeap&) = delete;
  ~TrackedHeap() { release_all(); }
  void release_all() {
    for (BlockHeader* b = head.next; b != &head;) {
      // The link has to be read before the block holding it is freed.
      BlockHeader* next = b->next;
      std::free(b);
      b = next;
    }
    // Back to the empty state, so that the destructor can run after an explicit release without
    // freeing anything twice.
    head.prev = head.next = &head;
  }
};

// Gumbo passes the `userdata` option as the first argument, which is how the block finds its heap.
// The new block goes in right after `head`.
void* tracked_allocate(void* heap_ptr, std::size_t n) {
  auto* heap = static_cast<TrackedHeap*>(heap_ptr);
  auto* b = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + n));
  if (b == nullptr) std::abort();  // caught below like a failed check
  b->prev = &heap->head;
  b->next = heap->head.next;
  heap->head.next->prev = b;
  heap->head.next = b;
  // The caller gets the address just past the header; tracked_free steps back by the same amount
  // to find it again.
  return b + 1;
}

void tracked_free(void*, void* p) {
  // Null is accepted as free() accepts it; stepping back to a header from it would be invalid.
  if (p == nullptr) return;
  BlockHeader* b = static_cast<BlockHeader*>(p) - 1;
  b->prev->next = b->next;
  b->next->prev = b->prev;
  std::free(b);
}

// Where the SIGABRT handler jumps to, null outside a parse. The pointer itself is volatile because
// the handler reads it asynchronously to the code that sets it. It is one global, so parses may
// not nest or overlap.
sigjmp_buf* volatile g_abort_escape = nullptr;

// Without a jump target the handler just returns, and abort() then ends the process as usual, so
// an abort outside a parse is not swallowed.
extern "C" void on_abort_during_parse(int) {
  if (g_abort_escape != nullptr) siglongjmp(*g_abort_escape, 1);
}

// Null when gumbo aborted; what it allocated is then freed. No object with a
// destructor may live in this frame.
GumboOutput* guarded_parse(TrackedHeap* heap, const char* data, std::size_t size) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  options.allocator = tracked_allocate;
  options.deallocator = tracked_free;
  options.userdata = heap;
  struct sigaction handler = {};
  struct sigaction previous = {};
  handler.sa_handler = on_abort_during_parse;
  sigemptyset(&handler.sa_mask);
  // The former handler is kept and put back below, so a test framework's own SIGABRT handling is
  // suspended only for the parse.
  sigaction(SIGABRT, &handler, &previous);
  sigjmp_buf escape;
  // Volatile, because a plain local changed after sigsetjmp has an indeterminate value once
  // siglongjmp has returned here.
  GumboOutput* volatile out = nullptr;
  // The second argument saves the signal mask. SIGABRT is blocked while its handler runs, and
  // jumping out skips the normal unblocking; restoring the mask lets the next parse catch an abort
  // again. A jump makes sigsetjmp return 1, which skips the parse and leaves `out` null.
  if (sigsetjmp(escape, 1) == 0) {
    g_abort_escape = &escape;
    out = gumbo_parse_with_options(&options, data, size);
  }
  // `escape` lives in this frame, so the pointer must be cleared before returning or a later abort
  // would jump into a dead frame.
  g_abort_escape = nullptr;
  sigaction(SIGABRT, &previous, nullptr);
  if (out == nullptr) heap->release_all();
  return out;
}

// --- gumbo tree as html.cpp reports it ---------------------------------------

bool is_element(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

// Null for leaf nodes. The union member read must match the node type, so each kind with children
// is picked out first; templates use the element member too.
const GumboVector* children_of(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (is_element(n)) return &n->v.element.children;
  return nullptr;
}

const GumboNode* child_at(const GumboVector* v, unsigned i) { return static_cast<const GumboNode*>(v->data[i]); }

// ASCII only and independent of the locale, so bytes of UTF-8 sequences in a tag name pass through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Cuts the name out of the tag as written in the source: "<Foo-Bar x=1>" gives "foo-bar".
// `original_tag` points into the parsed bytes, so these must still be alive when the tree is
// dumped.
std::string source_tag_name(const GumboNode* n) {
  const GumboStringPiece& original = n->v.element.original_tag;
  std::string_view tag(original.data == nullptr ? "" : original.data, original.length);
  std::string name;
  std::size_t i = tag.starts_with("</") ? 2 : (tag.starts_with("<") ? 1 : 0);
  for (; i < tag.size(); ++i) {
    char c = tag[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>') break;
    name.push_back(ascii_lower(c));
  }
  return name;
}

std::string tag_name(const GumboNode* n) {
  GumboTag tag = n->v.element.tag;
  if (tag != GUMBO_TAG_UNKNOWN && tag <= GUMBO_TAG_LAST) return gumbo_normalized_tagname(tag);
  return source_tag_name(n);
}

// The returned view points either at a literal or at the name stored in gumbo's tree, so it must
// not outlive the tree. Namespaced names outside the lists fall through to their local name.
std::string_view attribute_name(const GumboAttribute* a) {
  std::string_view local = a->name;
  switch (a->attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK: {
      static constexpr std::string_view kXlink[] = {"xlink:actuate", "xlink:arcrole", "xlink:href", "xlink:role",
                                                    "xlink:show",    "xlink:title",   "xlink:type"};
      for (std::string_view q : kXlink) {
        // Six is the length of "xlink:", so "xlink:href" is compared by its "href" part and
        // returned whole.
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

const GumboAttribute* attribute_at(const GumboNode* n, unsigned i) {
  return static_cast<const GumboAttribute*>(n->v.element.attributes.data[i]);
}

bool is_void_element(const GumboNode* n) {
  // A foreign element that shares one of these names is not void, so it is serialized with its
  // children and an end tag.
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

// Takes a text node's parent, which may be null or the document node; both give false, and so does
// any foreign element, so an svg style or script has its text escaped.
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

// In attribute mode '"' is escaped and '<' and '>' stay; in text mode it is the other way round.
// '&' and the no-break space are replaced in both: `a<"b"` becomes `a<&quot;b&quot;` as a value
// and `a&lt;"b"` as text.
void append_escaped(std::string& out, std::string_view text, bool attribute_mode) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      out.append("&amp;");
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      out.append("&nbsp;");
      // The no-break space is two bytes, C2 A0; the second one must be skipped or it would be
      // copied out after the entity.
      ++i;
    } else if (attribute_mode && c == '"') {
      out.append("&quot;");
    } else if (!attribute_mode && c == '<') {
      out.append("&lt;");
    } else if (!attribute_mode && c == '>') {
      out.append("&gt;");
    } else {
      out.push_back(c);
    }
  }
}

void append_start_tag(std::string& out, const GumboNode* n) {
  out.push_back('<');
  out.append(tag_name(n));
  for (unsigned i = 0; i < n->v.element.attributes.length; ++i) {
    const GumboAttribute* a = attribute_at(n, i);
    out.push_back(' ');
    out.append(attribute_name(a));
    out.append("=\"");
    append_escaped(out, a->value, true);
    out.push_back('"');
  }
  out.push_back('>');
}

// The document: doctype, then the children of the document node.
std::string serialize_gumbo(const GumboOutput* output) {
  std::string out;
  const GumboDocument& doc = output->document->v.document;
  // Only the doctype's name is written; its public and system identifiers do not take part in the
  // comparison.
  if (doc.has_doctype) {
    out.append("<!DOCTYPE ");
    out.append(doc.name);
    out.push_back('>');
  }
  // A walk with its own stack, so deep nesting costs heap memory rather than call stack. `next` is
  // the index of the child to visit when the walk returns to this node.
  struct Frame {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Frame> stack{{output->document, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector* kids = children_of(f.node);
    if (kids == nullptr || f.next >= kids->length) {
      // `f` refers into the vector and dangles after pop_back, so the node is copied out first.
      const GumboNode* done = f.node;
      stack.pop_back();
      // The end tag is written once the last child is done. The document node has no tags of its
      // own.
      if (done != output->document) out.append("</" + tag_name(done) + ">");
      continue;
    }
    // The index moves on before a child is pushed, since push_back may reallocate the stack and
    // invalidate `f`.
    const GumboNode* child = child_at(kids, f.next++);
    if (is_element(child)) {
      append_start_tag(out, child);
      // A void element gets no frame and thus no end tag, and any children it had would not be
      // written.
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
  return out;
}

// Starts at the root element, not at the document node, so comments beside the root show up only
// in the serialization part.
std::string dump_gumbo_output(const GumboOutput* output) {
  DumpWriter w;
  struct Frame {
    const GumboNode* node;
    unsigned next;
    std::size_t depth;  // of the children
  };
  auto open = [&](const GumboNode* n, std::size_t depth, std::vector<Frame>& stack) {
    w.element(depth, tag_name(n));
    for (unsigned i = 0; i < n->v.element.attributes.length; ++i) {
      const GumboAttribute* a = attribute_at(n, i);
      w.attribute(depth + 1, attribute_name(a), a->value);
    }
    stack.push_back({n, 0, depth + 1});
  };
  std::vector<Frame> stack;
  open(output->root, 0, stack);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector* kids = children_of(f.node);
    // No null check on `kids`: only elements are pushed, and children_of gives those a vector.
    if (f.next >= kids->length) {
      stack.pop_back();
      continue;
    }
    const GumboNode* child = child_at(kids, f.next++);
    // Copied out of the frame because open() pushes onto the stack, after which `f` may dangle.
    std::size_t depth = f.depth;
    if (is_element(child)) {
      open(child, depth, stack);
    } else if (is_text(child)) {
      w.text(depth, child->v.text.text);
    } else {
      w.other(depth);
    }
  }
  return w.finish(serialize_gumbo(output));
}

// --- diff -----------------------------------------------------------------------

std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`. A final newline adds no empty line, while empty lines in between
  // are kept: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string escape_bytes(std::string_view bytes, bool escape_quote) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x80) {
      std::size_t n = utf8_sequence_length(bytes, i);
      if (n > 0) {
        out.append(bytes.substr(i, n));
        i += n;
        continue;
      }
    }
    // Advanced before the switch because its `continue` statements go straight to the next round
    // of the loop, which has no step of its own.
    ++i;
    switch (b) {
      case '\n': out.append("\\n"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\\': out.append("\\\\"); continue;
      case '"':
        out.append(escape_quote ? "\\\"" : "\"");
        continue;
      default:
        break;
    }
    // Bytes from 0x80 up arrive here only when they start no valid sequence. They are escaped one
    // at a time: a lone 0xA0 becomes \xA0, and the scan resumes at the next byte.
    if (b < 0x20 || b >= 0x7F) {
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

// Walks the tree through the public API depth first and cross-checks it on the way. The gumbo dump
// has no '!' lines, so a reported inconsistency makes the comparison fail even when the trees
// agree.
std::string dump_document(const HtmlDocument& doc) {
  DumpWriter w;
  struct Frame {
    ElementRef element;
    std::vector<HtmlNode> kids;
    std::size_t next;
    std::size_t depth;  // of the children
  };
  std::vector<Frame> stack;
  auto open = [&](ElementRef e, std::size_t depth) {
    w.element(depth, e.tag_name());
    for (const HtmlAttribute& a : e.attributes()) w.attribute(depth + 1, a.name, a.value);
    // The children are fetched once and kept in the frame, so the consistency check and the walk
    // look at the same list.
    std::vector<HtmlNode> kids = e.children();
    std::vector<ElementRef> listed = e.element_children();
    std::vector<ElementRef> found;
    for (const HtmlNode& k : kids) {
      if (auto c = k.element()) found.push_back(*c);
    }
    if (found != listed) w.problem(depth + 1, "element_children() differs from the elements of children()");
    stack.push_back({e, std::move(kids), 0, depth + 1});
  };
  ElementRef root = doc.root();
  if (root.parent()) w.problem(0, "root().parent() is set");
  std::string all_text;
  std::vector<std::string_view> text_nodes;
  open(root, 0);
  while (!stack.empty()) {
    // An index is used because open() may reallocate the stack.
    std::size_t top = stack.size() - 1;
    if (stack[top].next >= stack[top].kids.size()) {
      stack.pop_back();
      continue;
    }
    HtmlNode child = stack[top].kids[stack[top].next++];
    std::size_t depth = stack[top].depth;
    switch (child.kind()) {
      case HtmlNodeKind::element: {
        ElementRef e = *child.element();
        auto parent = e.parent();
        // Must run before open(), while the frame at `top` is the one whose children() listed this
        // element.
        if (!parent || !(*parent == stack[top].element)) w.problem(depth, "parent() is not the element above");
        open(e, depth);
        break;
      }
      case HtmlNodeKind::text:
        w.text(depth, child.text());
        all_text.append(child.text());
        text_nodes.push_back(child.text());
        break;
      case HtmlNodeKind::other:
        w.other(depth);
        break;
    }
  }
  // Possible only after the walk, when the text of the whole tree has been gathered in document
  // order.
  if (root.text() != all_text) w.problem(0, "root().text() is not the text nodes in order");
  if (root.text_nodes() != text_nodes) w.problem(0, "root().text_nodes() are not the text nodes in order");
  std::string serialization = doc.serialize();
  // Looks for containment, not equality, since the serialization can hold more than the root, such
  // as a doctype.
  if (serialization.find(root.outer_html()) == std::string::npos) {
    w.problem(0, "root().outer_html() is not part of serialize()");
  }
  return w.finish(serialization);
}

std::optional<std::string> dump_gumbo(std::string_view html) {
  // Has to outlive the dump, which reads the tree; the returned string is built before the heap is
  // destroyed and holds no pointers into it.
  TrackedHeap heap;
  GumboOutput* output = guarded_parse(&heap, html.data(), html.size());
  if (output == nullptr) return std::nullopt;
  return dump_gumbo_output(output);  // the heap frees the tree
}

Comparison compare_with_gumbo(std::string_view markup) {
  Comparison c;
  HtmlDocument doc = HtmlDocument::parse(std::string(markup));
  c.ours = dump_document(doc);
  c.truncated = doc.truncated();
  c.compared_bytes = doc.parsed_bytes();
  // Gumbo is given the document's own source up to where parsing stopped, so a cut document is not
  // reported as different merely for lacking the rest.
  c.gumbo = dump_gumbo(doc.source().substr(0, doc.parsed_bytes()));
  return c;
}

std::string diff_view(std::string_view gumbo, std::string_view ours, std::size_t context, std::size_t max_lines) {
  std::vector<std::string_view> a = split_lines(gumbo);
  std::vector<std::string_view> b = split_lines(ours);
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  // The common tail is counted only in what the head left over, so no line is used twice: for "x",
  // "x" against "x", the head takes one line and the tail none.
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  if (head == a.size() && head == b.size()) return "(no difference)\n";

  // Edit script: common head, the middle by longest common subsequence (when
  // small enough for a table, else all removed then all added), common tail.
  struct Op {
    char mark;  // ' ', '-' or '+'
    std::string_view line;
  };
  std::vector<Op> ops;
  for (std::size_t i = 0; i < head; ++i) ops.push_back({' ', a[i]});
  std::size_t n = a.size() - head - tail;
  std::size_t m = b.size() - head - tail;
  auto at_a = [&](std::size_t i) { return a[head + i]; };
  auto at_b = [&](std::size_t j) { return b[head + j]; };
  // The limit bounds the table to 4,000,000 four-byte cells, about 16 MB; 1999 differing lines on
  // each side just fit.
  if ((n + 1) * (m + 1) <= 4'000'000) {
    // The extra row and column stay zero and stand for an exhausted side, which spares the
    // recurrence any edge cases.
    std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
    auto cell = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        // cell(i, j) is the length of the longest common subsequence of the lines from i and from
        // j onwards. Filling from the end lets the script below be read forwards from (0, 0).
        cell(i, j) = at_a(i) == at_b(j) ? cell(i + 1, j + 1) + 1 : std::max(cell(i + 1, j), cell(i, j + 1));
      }
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && at_a(i) == at_b(j)) {
        ops.push_back({' ', at_a(i++)});
        ++j;
      } else if (i < n && (j == m || cell(i + 1, j) >= cell(i, j + 1))) {
        // Ties go to the removal, so a replaced line shows as '-' followed by '+'. Testing j == m
        // first keeps cell(i, j + 1) from reaching past its row.
        ops.push_back({'-', at_a(i++)});
      } else {
        ops.push_back({'+', at_b(j++)});
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) ops.push_back({'-', at_a(i)});
    for (std::size_t j = 0; j < m; ++j) ops.push_back({'+', at_b(j)});
  }
  for (std::size_t i = a.size() - tail; i < a.size(); ++i) ops.push_back({' ', a[i]});

  // Hunks: every changed line with `context` unchanged lines around it.
  std::vector<bool> shown(ops.size(), false);
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].mark == ' ') continue;
    // Guards against unsigned wrap-around near the start. With a context of 3, a change at index 5
    // marks 2 to 8; overlapping ranges merge into one hunk.
    std::size_t from = k > context ? k - context : 0;
    for (std::size_t x = from; x < ops.size() && x <= k + context; ++x) shown[x] = true;
  }
  std::string out = "--- gumbo\n+++ HtmlDocument\n";
  // Both counters hold the 1-based number of the next line on their side, and they advance over
  // hidden lines too.
  std::size_t line_a = 1;
  std::size_t line_b = 1;
  std::size_t printed = 0;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (shown[k] && (k == 0 || !shown[k - 1])) {
      // Header names the first changed line of the hunk.
      std::size_t first = k;
      std::size_t fa = line_a;
      std::size_t fb = line_b;
      while (ops[first].mark == ' ') {
        ++fa, ++fb, ++first;
      }
      out += "@@ gumbo line " + std::to_string(fa) + ", HtmlDocument line " + std::to_string(fb) + " @@\n";
    }
    if (shown[k]) {
      // Tested before writing, so the note appears only when another shown line is left; exactly
      // `max_lines` of them end without it.
      if (printed == max_lines) {
        out += "... more differences\n";
        break;
      }
      out += ops[k].mark + std::string(ops[k].line) + "\n";
      ++printed;
    }
    // A '-' line exists only in gumbo's dump and a '+' line only in ours, so each moves one
    // counter, while an unchanged line moves both.
    if (ops[k].mark != '+') ++line_a;
    if (ops[k].mark != '-') ++line_b;
  }
  return out;
}

std::string describe_mismatch(std::string_view label, std::string_view markup, const Comparison& c,
                              std::size_t max_input_bytes) {
  std::string out = std::string(label) + ": HtmlDocument and gumbo differ\n";
  // The cut counts raw bytes before escaping and may split a UTF-8 sequence, whose remaining bytes
  // then appear as \xNN.
  std::string_view shown = markup.substr(0, max_input_bytes);
  out += "input (" + std::to_string(markup.size()) + " bytes): \"" + escape_bytes(shown) + "\"";
  if (shown.size() < markup.size()) out += " ... (" + std::to_string(markup.size() - shown.size()) + " more bytes)";
  out += "\n";
  if (c.truncated) out += "compared on the first " + std::to_string(c.compared_bytes) + " bytes (document truncated)\n";
  // When gumbo has no dump, the placeholder takes its place and our whole dump appears as added
  // lines. The temporary string lives until diff_view has returned its own copy.
  out += diff_view(c.gumbo.value_or("(gumbo failed)\n"), c.ours);
  return out;
}

bool gumbo_knows_tag(const std::string& lower_name) {
  // gumbo_tag_enum answers GUMBO_TAG_UNKNOWN for names outside its table, the same value that
  // makes tag_name fall back to the source text.
  return gumbo_tag_enum(lower_name.c_str()) != GUMBO_TAG_UNKNOWN;
}

}  // namespace corvane::platform::html_oracle
