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

// Set membership by tag: each set above is one bit of a per-tag table, so a
// lookup is one tag-name search instead of a scan of every set.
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

const std::array<std::uint16_t, static_cast<std::size_t>(Tag::count)>& set_table() {
  static const auto table = [] {
    std::array<std::uint16_t, static_cast<std::size_t>(Tag::count)> t{};
    auto mark = [&t](const auto& set, std::uint16_t bit) {
      for (std::string_view name : set) t[static_cast<std::size_t>(tag_from_name(name))] |= bit;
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
  return table;
}

std::uint16_t sets_of(std::string_view name) {
  // The model asks about the same tag name several times in a row.
  thread_local std::string last_name;
  thread_local std::uint16_t last_sets = 0;
  if (name != last_name) {
    last_name.assign(name);
    last_sets = set_table()[static_cast<std::size_t>(tag_from_name(name))];
  }
  return last_sets;
}

bool one_of(std::string_view name, std::uint16_t set) { return (sets_of(name) & set) != 0; }

bool is_heading(std::string_view n) {
  return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6';
}

struct OpenElement {
  std::string name;
  std::uint32_t serial = 0;  // non-zero for formatting elements
  bool foreign = false;      // svg/math root or inside one
  std::uint16_t sets = 0;    // sets_of(name)
};

struct FormattingEntry {
  std::string name;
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

  bool start_tag(std::string_view name, std::string_view attrs, bool self_closing) {
    if (in_foreign() && (name == "head" || name == "body")) {
      while (!stack_.empty() && stack_.back().foreign) pop();
    }
    if (!in_foreign() && (name == "html" || name == "head" || name == "body")) return true;
    if (in_select() && !in_foreign()) {
      // In select only options, optgroups and a few others count; another
      // select closes the open one.
      if (name == "select" || name == "input" || name == "keygen" || name == "textarea") {
        pop_to("select");
        return name == "select" ? true : start_tag(name, attrs, self_closing);
      }
      if (name != "option" && name != "optgroup" && name != "script" && name != "template") return true;
    }
    if (!stack_.empty() && stack_.back().name == "frameset") {
      // Frameset content: framesets nest, everything else is dropped.
      return name == "frameset" ? push(name, 0, false) : true;
    }
    if (name == "form" && form_open_) return true;
    if (name == "noscript" && !in_body_ && !stack_.empty() && stack_.back().name == "noscript") return true;
    if (!in_body_ && !one_of(name, kInHeadElements)) in_body_ = true;
    if (in_foreign()) {
      bool breakout = one_of(name, kInBreakout) ||
                      (name == "font" && (attrs.find("color") != std::string_view::npos ||
                                          attrs.find("face") != std::string_view::npos ||
                                          attrs.find("size") != std::string_view::npos));
      if (!breakout) return self_closing ? true : push(name, 0, true);
      while (!stack_.empty() && stack_.back().foreign) pop();
    }
    if (name == "svg" || name == "math") {
      if (!reconstruct()) return false;
      return self_closing ? true : push(name, 0, true);
    }
    if (one_of(name, kInVoid) || name == "isindex" || name == "menuitem") return reconstruct();
    if (name == "table" && in_table_body()) pop_to("table");
    if (one_of(name, kInClosesP)) {
      close_p();
      if (name == "form") form_open_ = true;
      if (is_heading(name) && !stack_.empty() && is_heading(stack_.back().name)) pop();
      return push(name, 0, false);
    }
    if (name == "li" || name == "dd" || name == "dt") {
      close_list_item(name);
      close_p();
      return push(name, 0, false);
    }
    if (name == "option" || name == "optgroup") {
      if (!stack_.empty() && stack_.back().name == "option") pop();
      if (name == "optgroup" && in_select() && stack_.back().name == "optgroup") pop();
      if (!reconstruct()) return false;
      return push(name, 0, false);
    }
    if (name == "tr" || name == "td" || name == "th" || name == "tbody" || name == "thead" ||
        name == "tfoot" || name == "caption" || name == "colgroup") {
      return table_part(name);
    }
    if (name == "button") {
      pop_to_in_scope("button");
      if (!reconstruct()) return false;
      return push(name, 0, false);
    }
    if (one_of(name, kInFormatting)) {
      if (name == "a" || name == "nobr") close_formatting(name);
      if (!reconstruct()) return false;
      noahs_ark(name, attrs);
      std::uint32_t serial = ++serial_;
      if (!push(name, serial, false)) return false;
      formatting_.push_back({std::string(name), attrs, serial, false, true});
      return true;
    }
    if (!reconstruct()) return false;
    if (!push(name, 0, false)) return false;
    if (one_of(name, kInMarkerElements) || name == "template") formatting_.push_back({{}, {}, 0, true, false});
    return true;
  }

  void end_tag(std::string_view name) {
    if (name == "form") form_open_ = false;
    if (!stack_.empty() && stack_.back().name == "frameset") {
      if (name == "frameset") pop();
      return;
    }
    if (in_select() && name != "select" && name != "option" && name != "optgroup" && name != "template") {
      return;
    }
    if (name == "html" || name == "body" || name == "head" || name == "br" || name == "p") {
      if (name == "p") pop_to_in_scope("p");
      return;
    }
    if (one_of(name, kInFormatting) && close_formatting(name)) return;
    const bool name_special = one_of(name, kInSpecial);
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].name == name) {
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
      std::string_view n = stack_[i].name;
      if (n == "select") return true;
      if (n != "option" && n != "optgroup") return false;
    }
    return false;
  }

  // In table insertion modes (a table open and no cell or caption inside it) a
  // new table closes the open one; foster-parented elements do not change that.
  bool in_table_body() const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      std::string_view n = stack_[i].name;
      if (n == "table") return true;
      if (n == "td" || n == "th" || n == "caption" || n == "template" || n == "select" || stack_[i].foreign) {
        return false;
      }
    }
    return false;
  }

 private:
  // The html and body elements are always open below the modelled stack.
  bool push(std::string_view name, std::uint32_t serial, bool foreign) {
    if (stack_.size() + 2 >= max_open_) return false;
    stack_.push_back({std::string(name), serial, foreign, sets_of(name)});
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
    } else if ((top.sets & kInMarkerElements) != 0 || top.name == "template") {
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

  void pop_to_in_scope(std::string_view name) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].name == name) {
        while (stack_.size() > i) pop();
        return;
      }
      if ((stack_[i].sets & kInScopeBoundary) != 0) return;
    }
  }

  void close_p() { pop_to_in_scope("p"); }

  void pop_to(std::string_view name) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].name == name) {
        while (stack_.size() > i) pop();
        return;
      }
    }
  }

  void close_list_item(std::string_view name) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      std::string_view n = stack_[i].name;
      bool same = name == "li" ? n == "li" : (n == "dd" || n == "dt");
      if (same) {
        while (stack_.size() > i) pop();
        return;
      }
      if ((stack_[i].sets & kInSpecial) != 0 && n != "address" && n != "div" && n != "p") return;
    }
  }

  bool table_part(std::string_view name) {
    auto find_nearest = [&](std::initializer_list<std::string_view> names) -> std::size_t {
      for (std::size_t i = stack_.size(); i-- > 0;) {
        if (std::find(names.begin(), names.end(), stack_[i].name) != names.end()) return i;
      }
      return stack_.size();
    };
    std::size_t at;
    if (name == "td" || name == "th") {
      at = find_nearest({"tr", "tbody", "thead", "tfoot", "table"});
    } else if (name == "tr") {
      at = find_nearest({"tbody", "thead", "tfoot", "table"});
    } else {
      at = find_nearest({"table"});
    }
    if (at == stack_.size()) {  // outside a table the parser ignores these tags
      return true;
    }
    while (stack_.size() > at + 1) pop();
    std::string_view ctx = stack_.back().name;
    if ((name == "tr" || name == "td" || name == "th") && ctx == "table" && !push("tbody", 0, false)) {
      return false;
    }
    if ((name == "td" || name == "th") && stack_.back().name != "tr" && !push("tr", 0, false)) {
      return false;
    }
    if (!push(name, 0, false)) return false;
    if (name == "td" || name == "th" || name == "caption") formatting_.push_back({{}, {}, 0, true, false});
    return true;
  }

  // The adoption agency, as far as depth goes. Without a special element above
  // it, the element and everything above it leave the stack (formatting elements
  // above it stay in the list and come back at the next reconstruction). With one
  // (the "furthest block"), only the element itself leaves the stack and the
  // block stays open, reparented under a clone.
  bool close_formatting(std::string_view name) {
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      if (formatting_[i].marker) return false;
      if (formatting_[i].name != name) continue;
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

  void noahs_ark(std::string_view name, std::string_view attrs) {
    std::size_t same = 0;
    std::size_t earliest = formatting_.size();
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      if (formatting_[i].marker) break;
      if (formatting_[i].name == name && formatting_[i].attrs == attrs) {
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
      if (!push(formatting_[i].name, serial, false)) return false;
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
  std::string name;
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
    if (s.compare(i, 4, "<!--") == 0) {
      std::size_t end = s.find("-->", i + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    if (s.compare(i, 9, "<![CDATA[") == 0 && model.in_foreign()) {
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
    name.clear();
    while (n < s.size() && !is_space(s[n]) && s[n] != '/' && s[n] != '>') name.push_back(to_lower_ascii(s[n++]));
    std::size_t end = tag_end(s, n);
    if (end_tag) {
      model.end_tag(name);
      i = end;
      continue;
    }
    bool self_closing = end >= 2 && end <= s.size() && s[end - 1] == '>' && s[end - 2] == '/';
    std::string_view attrs = s.substr(n, end - n);
    if (!model.start_tag(name, attrs, self_closing)) return start;
    i = end;
    if (!model.in_foreign()) {
      if (name == "plaintext") return s.size();
      if (one_of(name, kInRawText)) {
        i = raw_text_end(s, i, name);
        if (i < s.size()) {
          model.end_tag(name);
          i = tag_end(s, i + 2);
        }
      }
    }
  }
  return s.size();
}

}  // namespace corvane::platform::html_detail
