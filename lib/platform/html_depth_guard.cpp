// Why a pre-scan: HTML tree construction walks the stack of open elements for
// scope checks and rebuilds the list of active formatting elements
// for each text run. With thousands of unclosed tags every token costs time in
// proportion to the depth; 100 KB of "<div>" already takes 1.7 s, and
// "<div><b id=N>x</div>" repeated re-creates every earlier <b> in each new div,
// so even the node count grows quadratically (100 KB: 14 s). Measured with a cap
// of 512 open elements, 10 MiB of markup parses in 2-3 s, as fast as flat input.
//
// The model below follows tree construction only as far as the depth goes: it
// keeps a stack of tag names and the list of active formatting elements (with
// markers, the three-copies rule, reconstruction and a rough adoption agency),
// closes p, li, dd/dt, option, table parts, a, nobr, select and nested tables
// implicitly as the parser would, drops what select, frameset and form content
// drops, skips raw text (script, style, textarea, title, ...), comments and
// doctypes, and knows that "/>" closes only inside svg and math, and which tags
// leave them. Checked against the real depth of a full tree builder (gumbo's; ours
// follows the same algorithm) for every tag repeated alone and
// inside eleven contexts (table, svg, select, template, p, td, ...): no pattern
// nests past the limit unnoticed, and none is cut below 400 levels except
// framesets after body content (counted although the parser may ignore them). Random
// tag soup mixing many kinds of tags can still run past the estimate (fuzzing saw
// real depths up to about 1100 where the estimate stayed under 512); the tree
// builder's own limit (HtmlDocument::kHardMaxOpenElements) bounds those. Tested in
// tests/platform/html/html_document_test.cpp (DepthGuard).
#include "platform/html_depth_guard.hpp"

#include "platform/html_tags.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace corvane::platform::html_detail {
namespace {

constexpr std::array<std::string_view, 19> kVoid = {
    "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img",
    "image", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"};
constexpr std::array<std::string_view, 8> kRawText = {
    "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"};
constexpr std::array<std::string_view, 14> kFormatting = {
    "a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"};
constexpr std::array<std::string_view, 6> kMarkerElements = {
    "td", "th", "caption", "applet", "marquee", "object"};
// Start tags that close an open p ("close a p element") and do not reconstruct
// the formatting elements.
constexpr std::array<std::string_view, 34> kClosesP = {
    "address", "article", "aside", "blockquote", "center", "details", "dir", "div",
    "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main",
    "menu", "nav", "ol", "p", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5",
    "h6", "pre", "listing", "form", "table", "hr"};
// Boundaries of "has an element in button scope" (default scope plus button).
constexpr std::array<std::string_view, 12> kScopeBoundary = {
    "applet", "caption", "html", "table", "td", "th", "marquee", "object", "template",
    "button", "svg", "math"};
// Special elements that stop the li/dd/dt search and the generic end-tag search.
constexpr std::array<std::string_view, 52> kSpecial = {
    "address", "applet", "area", "article", "aside", "blockquote", "body", "button",
    "caption", "center", "dd", "details", "dir", "div", "dl", "dt", "fieldset",
    "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6",
    "header", "hgroup", "li", "main", "marquee", "menu", "nav", "object", "ol", "p",
    "pre", "section", "select", "summary", "table", "tbody", "td", "template", "tfoot",
    "th", "thead", "tr", "ul", "svg", "math"};
// Start tags that leave svg/math content (the "breakout" list).
constexpr std::array<std::string_view, 42> kBreakout = {
    "b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt",
    "em", "embed", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li",
    "listing", "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small", "span",
    "strong", "strike", "sub", "sup", "table", "tt", "u"};

constexpr std::array<std::string_view, 11> kHeadElements = {
    "base", "basefont", "bgsound", "link", "meta", "title", "noscript", "noframes", "style", "script",
    "template"};

// Set membership by tag: each set above is one bit of a per-tag table (built at
// compile time), so a token's sets are one read once its name is looked up.
enum SetBit : std::uint16_t {
  kInVoid = 1 << 0,
  kInRawText = 1 << 1,
  kInFormatting = 1 << 2,
  kInMarkerElements = 1 << 3,
  kInClosesP = 1 << 4,
  kInScopeBoundary = 1 << 5,
  kInSpecial = 1 << 6,
  kInBreakout = 1 << 7,
  kInHeadElements = 1 << 8,
};

// The tag of a name, for building the table at compile time (tag_from_name is
// the fast lookup for run time).
constexpr Tag tag_at_compile_time(std::string_view name) {
  constexpr std::string_view kNames[] = {
      "",
#define CORVANE_HTML_TAG_NAME(id, text) text,
      CORVANE_HTML_TAGS(CORVANE_HTML_TAG_NAME)
#undef CORVANE_HTML_TAG_NAME
  };
  for (std::size_t i = 1; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<Tag>(i);
  }
  return Tag::unknown;
}

constexpr std::array<std::uint16_t, static_cast<std::size_t>(Tag::count)> kSetTable = [] {
  std::array<std::uint16_t, static_cast<std::size_t>(Tag::count)> t{};
  auto mark = [&t](const auto& set, std::uint16_t bit) {
    for (std::string_view name : set) t[static_cast<std::size_t>(tag_at_compile_time(name))] |= bit;
  };
  mark(kVoid, kInVoid);
  mark(kRawText, kInRawText);
  mark(kFormatting, kInFormatting);
  mark(kMarkerElements, kInMarkerElements);
  mark(kClosesP, kInClosesP);
  mark(kScopeBoundary, kInScopeBoundary);
  mark(kSpecial, kInSpecial);
  mark(kBreakout, kInBreakout);
  mark(kHeadElements, kInHeadElements);
  t[static_cast<std::size_t>(Tag::unknown)] = 0;  // every name in the sets is a known tag
  return t;
}();
static_assert(kSetTable[static_cast<std::size_t>(Tag::image)] == kInVoid, "set table built at compile time");

std::uint16_t sets_of(Tag tag) { return kSetTable[static_cast<std::size_t>(tag)]; }

bool is_heading(Tag t) {
  return t == Tag::h1 || t == Tag::h2 || t == Tag::h3 || t == Tag::h4 || t == Tag::h5 || t == Tag::h6;
}

// A tag name as the model sees it: lower case, with its tag id (Tag::unknown for
// names the parser has no id for; those compare by text).
struct TagName {
  std::string_view text;
  Tag tag = Tag::unknown;
  std::uint16_t sets = 0;  // sets_of(tag)

  static TagName of(Tag tag) { return TagName{tag_name(tag), tag, sets_of(tag)}; }
};

struct OpenElement {
  Tag tag = Tag::unknown;
  std::string name;          // kept for Tag::unknown only
  std::uint32_t serial = 0;  // non-zero for formatting elements
  bool foreign = false;      // svg/math root or inside one
  std::uint16_t sets = 0;    // sets_of(tag)

  bool is(Tag t) const { return tag == t; }
  bool is(const TagName& n) const { return tag == n.tag && (tag != Tag::unknown || name == n.text); }
};

struct FormattingEntry {
  Tag tag = Tag::unknown;  // a formatting element (never Tag::unknown) unless a marker
  std::string_view attrs;  // raw attribute text, compared for the three-copies rule
  std::uint32_t serial = 0;
  bool marker = false;
  bool on_stack = false;
};

class DepthModel {
 public:
  explicit DepthModel(std::size_t max_open) : max_open_(max_open) {}

  // Each returns false when the token would exceed the limit.
  bool text(bool blank) {
    if (!blank) in_body_ = true;
    return reconstruct();
  }

  bool start_tag(const TagName& name, std::string_view attrs, bool self_closing) {
    const Tag t = name.tag;
    if (in_foreign() && (t == Tag::head || t == Tag::body)) {
      while (!stack_.empty() && stack_.back().foreign) pop();
    }
    if (!in_foreign() && (t == Tag::html || t == Tag::head || t == Tag::body)) return true;
    if (in_select() && !in_foreign()) {
      // In select only options, optgroups and a few others count; another
      // select closes the open one.
      if (t == Tag::select || t == Tag::input || t == Tag::keygen || t == Tag::textarea) {
        pop_to(Tag::select);
        return t == Tag::select ? true : start_tag(name, attrs, self_closing);
      }
      if (t != Tag::option && t != Tag::optgroup && t != Tag::script && t != Tag::template_) return true;
    }
    if (!stack_.empty() && stack_.back().is(Tag::frameset)) {
      // Frameset content: framesets nest, everything else is dropped.
      return t == Tag::frameset ? push(name, 0, false) : true;
    }
    if (t == Tag::form && form_open_) return true;
    if (t == Tag::noscript && !in_body_ && !stack_.empty() && stack_.back().is(Tag::noscript)) return true;
    if (!in_body_ && (name.sets & kInHeadElements) == 0) in_body_ = true;
    if (in_foreign()) {
      bool breakout = (name.sets & kInBreakout) != 0 ||
                      (t == Tag::font && (attrs.find("color") != std::string_view::npos ||
                                          attrs.find("face") != std::string_view::npos ||
                                          attrs.find("size") != std::string_view::npos));
      if (!breakout) return self_closing ? true : push(name, 0, true);
      while (!stack_.empty() && stack_.back().foreign) pop();
    }
    if (t == Tag::svg || t == Tag::math) {
      if (!reconstruct()) return false;
      return self_closing ? true : push(name, 0, true);
    }
    if ((name.sets & kInVoid) != 0 || (t == Tag::unknown && (name.text == "isindex" || name.text == "menuitem"))) {
      return reconstruct();
    }
    if (t == Tag::table && in_table_body()) pop_to(Tag::table);
    if ((name.sets & kInClosesP) != 0) {
      close_p();
      if (t == Tag::form) form_open_ = true;
      if (is_heading(t) && !stack_.empty() && is_heading(stack_.back().tag)) pop();
      return push(name, 0, false);
    }
    if (t == Tag::li || t == Tag::dd || t == Tag::dt) {
      close_list_item(t);
      close_p();
      return push(name, 0, false);
    }
    if (t == Tag::option || t == Tag::optgroup) {
      if (!stack_.empty() && stack_.back().is(Tag::option)) pop();
      if (t == Tag::optgroup && in_select() && stack_.back().is(Tag::optgroup)) pop();
      if (!reconstruct()) return false;
      return push(name, 0, false);
    }
    if (t == Tag::tr || t == Tag::td || t == Tag::th || t == Tag::tbody || t == Tag::thead || t == Tag::tfoot ||
        t == Tag::caption || t == Tag::colgroup) {
      return table_part(t);
    }
    if (t == Tag::button) {
      pop_to_in_scope(Tag::button);
      if (!reconstruct()) return false;
      return push(name, 0, false);
    }
    if ((name.sets & kInFormatting) != 0) {
      if (t == Tag::a || t == Tag::nobr) close_formatting(t);
      if (!reconstruct()) return false;
      noahs_ark(t, attrs);
      std::uint32_t serial = ++serial_;
      if (!push(name, serial, false)) return false;
      formatting_.push_back({t, attrs, serial, false, true});
      return true;
    }
    if (!reconstruct()) return false;
    if (!push(name, 0, false)) return false;
    if ((name.sets & kInMarkerElements) != 0 || t == Tag::template_) {
      formatting_.push_back({Tag::unknown, {}, 0, true, false});
    }
    return true;
  }

  void end_tag(const TagName& name) {
    const Tag t = name.tag;
    if (t == Tag::form) form_open_ = false;
    if (!stack_.empty() && stack_.back().is(Tag::frameset)) {
      if (t == Tag::frameset) pop();
      return;
    }
    if (in_select() && t != Tag::select && t != Tag::option && t != Tag::optgroup && t != Tag::template_) {
      return;
    }
    if (t == Tag::html || t == Tag::body || t == Tag::head || t == Tag::br || t == Tag::p) {
      if (t == Tag::p) pop_to_in_scope(Tag::p);
      return;
    }
    if ((name.sets & kInFormatting) != 0 && close_formatting(t)) return;
    const bool name_special = (name.sets & kInSpecial) != 0;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].is(name)) {
        while (stack_.size() > i) pop();
        return;
      }
      if (name_special ? (stack_[i].sets & kInScopeBoundary) != 0 : (stack_[i].sets & kInSpecial) != 0) {
        return;
      }
    }
  }

  bool in_foreign() const { return !stack_.empty() && stack_.back().foreign; }

  bool in_select() const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Tag n = stack_[i].tag;
      if (n == Tag::select) return true;
      if (n != Tag::option && n != Tag::optgroup) return false;
    }
    return false;
  }

  // In table insertion modes (a table open and no cell or caption inside it) a
  // new table closes the open one; foster-parented elements do not change that.
  bool in_table_body() const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Tag n = stack_[i].tag;
      if (n == Tag::table) return true;
      if (n == Tag::td || n == Tag::th || n == Tag::caption || n == Tag::template_ || n == Tag::select ||
          stack_[i].foreign) {
        return false;
      }
    }
    return false;
  }

 private:
  // The html and body elements are always open below the modelled stack.
  bool push(const TagName& name, std::uint32_t serial, bool foreign) {
    if (stack_.size() + 2 >= max_open_) return false;
    OpenElement& e = stack_.emplace_back();
    e.tag = name.tag;
    if (name.tag == Tag::unknown) e.name.assign(name.text);
    e.serial = serial;
    e.foreign = foreign;
    e.sets = name.sets;
    return true;
  }

  void pop() {
    const OpenElement& top = stack_.back();
    if (top.serial != 0) {
      for (std::size_t i = formatting_.size(); i-- > 0;) {
        if (formatting_[i].serial == top.serial) {
          formatting_[i].on_stack = false;
          break;
        }
      }
    } else if ((top.sets & kInMarkerElements) != 0 || top.tag == Tag::template_) {
      clear_to_marker();
    }
    stack_.pop_back();
  }

  void clear_to_marker() {
    while (!formatting_.empty()) {
      bool marker = formatting_.back().marker;
      formatting_.pop_back();
      if (marker) break;
    }
  }

  void pop_to_in_scope(Tag tag) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].tag == tag) {
        while (stack_.size() > i) pop();
        return;
      }
      if ((stack_[i].sets & kInScopeBoundary) != 0) return;
    }
  }

  void close_p() { pop_to_in_scope(Tag::p); }

  void pop_to(Tag tag) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].tag == tag) {
        while (stack_.size() > i) pop();
        return;
      }
    }
  }

  void close_list_item(Tag tag) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Tag n = stack_[i].tag;
      bool same = tag == Tag::li ? n == Tag::li : (n == Tag::dd || n == Tag::dt);
      if (same) {
        while (stack_.size() > i) pop();
        return;
      }
      if ((stack_[i].sets & kInSpecial) != 0 && n != Tag::address && n != Tag::div && n != Tag::p) return;
    }
  }

  bool table_part(Tag tag) {
    auto find_nearest = [&](std::initializer_list<Tag> tags) -> std::size_t {
      for (std::size_t i = stack_.size(); i-- > 0;) {
        if (std::find(tags.begin(), tags.end(), stack_[i].tag) != tags.end()) return i;
      }
      return stack_.size();
    };
    std::size_t at;
    if (tag == Tag::td || tag == Tag::th) {
      at = find_nearest({Tag::tr, Tag::tbody, Tag::thead, Tag::tfoot, Tag::table});
    } else if (tag == Tag::tr) {
      at = find_nearest({Tag::tbody, Tag::thead, Tag::tfoot, Tag::table});
    } else {
      at = find_nearest({Tag::table});
    }
    if (at == stack_.size()) {  // outside a table the parser ignores these tags
      return true;
    }
    while (stack_.size() > at + 1) pop();
    const Tag ctx = stack_.back().tag;
    if ((tag == Tag::tr || tag == Tag::td || tag == Tag::th) && ctx == Tag::table &&
        !push(TagName::of(Tag::tbody), 0, false)) {
      return false;
    }
    if ((tag == Tag::td || tag == Tag::th) && !stack_.back().is(Tag::tr) && !push(TagName::of(Tag::tr), 0, false)) {
      return false;
    }
    if (!push(TagName::of(tag), 0, false)) return false;
    if (tag == Tag::td || tag == Tag::th || tag == Tag::caption) {
      formatting_.push_back({Tag::unknown, {}, 0, true, false});
    }
    return true;
  }

  // The adoption agency, as far as depth goes. Without a special element above
  // it, the element and everything above it leave the stack (formatting elements
  // above it stay in the list and come back at the next reconstruction). With one
  // (the "furthest block"), only the element itself leaves the stack and the
  // block stays open, reparented under a clone.
  bool close_formatting(Tag tag) {
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      if (formatting_[i].marker) return false;
      if (formatting_[i].tag != tag) continue;
      std::uint32_t serial = formatting_[i].serial;
      bool on_stack = formatting_[i].on_stack;
      formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(i));
      if (on_stack) {
        for (std::size_t s = stack_.size(); s-- > 0;) {
          if (stack_[s].serial != serial) continue;
          stack_[s].serial = 0;
          bool furthest_block = false;
          for (std::size_t k = s + 1; k < stack_.size() && !furthest_block; ++k) {
            furthest_block = (stack_[k].sets & kInSpecial) != 0;
          }
          if (furthest_block) {
            stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(s));
          } else {
            while (stack_.size() > s) pop();
          }
          break;
        }
      }
      return true;
    }
    return false;
  }

  void noahs_ark(Tag tag, std::string_view attrs) {
    std::size_t same = 0;
    std::size_t earliest = formatting_.size();
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      if (formatting_[i].marker) break;
      if (formatting_[i].tag == tag && formatting_[i].attrs == attrs) {
        ++same;
        earliest = i;
      }
    }
    if (same >= 3) formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(earliest));
  }

  bool reconstruct() {
    std::size_t first = formatting_.size();
    while (first > 0 && !formatting_[first - 1].marker && !formatting_[first - 1].on_stack) --first;
    for (std::size_t i = first; i < formatting_.size(); ++i) {
      std::uint32_t serial = ++serial_;
      if (!push(TagName::of(formatting_[i].tag), serial, false)) return false;
      formatting_[i].serial = serial;
      formatting_[i].on_stack = true;
    }
    return true;
  }

  std::size_t max_open_;
  std::uint32_t serial_ = 0;
  bool form_open_ = false;
  bool in_body_ = false;  // past the head: text or a body element was seen
  std::vector<OpenElement> stack_;
  std::vector<FormattingEntry> formatting_;
};

// The bytes of a tag name by kind: kNameUpper an upper-case letter, kNameEnd what ends the
// name (white space, "/" and ">"), 0 any other.
constexpr std::uint8_t kNameUpper = 1, kNameEnd = 2;
constexpr std::array<std::uint8_t, 256> kNameByte = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = kNameUpper;
  for (const char c : {' ', '\n', '\t', '\f', '\r', '/', '>'}) t[static_cast<unsigned char>(c)] = kNameEnd;
  return t;
}();

// Index just past the '>' that ends a tag begun at `from`, honouring quoted
// attribute values; s.size() when the tag never ends.
std::size_t tag_end(std::string_view s, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      // A quote opens a value only right after '=' (with optional spaces).
      std::size_t j = i;
      while (j > from && is_space(s[j - 1])) --j;
      if (j > from && s[j - 1] == '=') quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return s.size();
}

// Offset of the "</name" that ends raw text started at `from`; s.size() if none.
std::size_t raw_text_end(std::string_view s, std::size_t from, std::string_view name) {
  std::size_t i = from;
  while ((i = s.find("</", i)) != std::string_view::npos) {
    std::size_t n = 0;
    while (n < name.size() && i + 2 + n < s.size() && to_lower_ascii(s[i + 2 + n]) == name[n]) ++n;
    if (n == name.size()) {
      std::size_t after = i + 2 + n;
      if (after >= s.size() || is_space(s[after]) || s[after] == '/' || s[after] == '>') return i;
    }
    i += 2;
  }
  return s.size();
}

}  // namespace

std::size_t depth_cut_offset(std::string_view s, std::size_t max_open) {
  DepthModel model(max_open);
  std::string lowered;  // a tag name with upper-case letters, lowered
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      const void* lt = std::memchr(s.data() + i, '<', s.size() - i);
      std::size_t next = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - s.data()) : s.size();
      bool blank = true;
      for (std::size_t k = i; k < next && blank; ++k) blank = is_space(s[k]);
      if (!model.text(blank)) return i;
      i = next;
      continue;
    }
    std::size_t start = i;
    const bool bang = i + 1 < s.size() && s[i + 1] == '!';
    if (bang && s.compare(i, 4, "<!--") == 0) {
      std::size_t end = s.find("-->", i + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    if (bang && s.compare(i, 9, "<![CDATA[") == 0 && model.in_foreign()) {
      std::size_t end = s.find("]]>", i + 9);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
      std::size_t end = s.find('>', i + 2);
      i = end == std::string_view::npos ? s.size() : end + 1;
      continue;
    }
    bool end_tag = i + 1 < s.size() && s[i + 1] == '/';
    std::size_t name_at = i + (end_tag ? 2 : 1);
    if (name_at >= s.size() || !is_ascii_alpha(s[name_at])) {
      if (!model.text(false)) return start;
      ++i;
      continue;
    }
    std::size_t n = name_at;
    std::uint8_t upper = 0;
    for (; n < s.size(); ++n) {
      const std::uint8_t kind = kNameByte[static_cast<unsigned char>(s[n])];
      if (kind == kNameEnd) break;
      upper |= kind;
    }
    std::string_view name = s.substr(name_at, n - name_at);
    if (upper != 0) {
      lowered.assign(name);
      for (char& c : lowered) c = to_lower_ascii(c);
      name = lowered;
    }
    const Tag tag = tag_from_name(name);
    const TagName token{name, tag, sets_of(tag)};
    std::size_t end = tag_end(s, n);
    if (end_tag) {
      model.end_tag(token);
      i = end;
      continue;
    }
    bool self_closing = end >= 2 && end <= s.size() && s[end - 1] == '>' && s[end - 2] == '/';
    std::string_view attrs = s.substr(n, end - n);
    if (!model.start_tag(token, attrs, self_closing)) return start;
    i = end;
    if (!model.in_foreign()) {
      if (tag == Tag::plaintext) return s.size();
      if ((token.sets & kInRawText) != 0) {
        i = raw_text_end(s, i, name);
        if (i < s.size()) {
          model.end_tag(token);
          i = tag_end(s, i + 2);
        }
      }
    }
  }
  return s.size();
}

}  // namespace corvane::platform::html_detail
