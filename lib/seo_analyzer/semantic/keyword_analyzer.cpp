#include "seo_analyzer/semantic/keyword_analyzer.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <cstdint>
#include <vector>

#include "platform/regex.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"

namespace corvane::seo_analyzer::semantic {
namespace {

struct Tables {
  platform::Selector content = analyzers::fixed_selector(
      "p, h1, h2, h3, h4, h5, h6, li, td, th, figcaption, article, section, main, .content, .main-content");
  platform::Selector body = analyzers::fixed_selector("body");
  platform::Regex word = platform::Regex::fixed(R"(\b[a-zA-Z]+\b)");
};

const Tables& tables() {
  static const Tables t;
  return t;
}

constexpr std::string_view kAddressSuffixes[] = {"www.", ".com",    ".org",      ".net",      ".io",   ".gov",
                                                 ".edu", "github.", "marlhost.", "tarnwell.", "human."};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

using platform::CollapsedText;

// Whether the element's (lower-case) tag name is one of `names`.
bool has_tag_of(const platform::ElementRef& element, std::span<const std::string_view> names) {
  const std::string_view tag = element.tag_name();
  return std::find(names.begin(), names.end(), tag) != names.end();
}

// The list "script, style, code, pre, noscript, template" by tag name (each member is one
// type selector, which matches exactly the elements of that lower-case name).
bool is_content_excluded(const platform::ElementRef& element) {
  static constexpr std::string_view kExcluded[] = {"script", "style", "code", "pre", "noscript", "template"};
  return has_tag_of(element, kExcluded);
}

void content_text(const platform::ElementRef& element, std::string& out) {
  if (is_content_excluded(element)) return;
  for (auto child = element.first_child(); child; child = child->next_sibling()) {
    if (child->kind() == platform::HtmlNodeKind::text) {
      out.append(child->text());
    } else if (child->kind() == platform::HtmlNodeKind::element) {
      content_text(*child->element(), out);
    }
  }
  out.push_back(' ');
}

// One selected element's text collapsed on its own.
struct Segment {
  std::string text;
  bool lead = false;
};

// What content_text appends for `element`, collapsed, given the segments of the selected
// elements below it: a selected descendant's text is taken from its segment instead of
// being read again.
class ContentSegments {
 public:
  explicit ContentSegments(const std::vector<platform::ElementRef>& taken) {
    std::uint32_t last = 0;
    for (const auto& el : taken) last = std::max(last, el.node_index());
    segment_of_.assign(std::size_t{last} + 1, kNone);
    segments_.resize(taken.size());
    // Descendants come after their ancestors in document order: from the last one back,
    // every selected element below the one in hand is done.
    for (std::size_t k = taken.size(); k-- > 0;) {
      CollapsedText text;
      walk(taken[k], text);
      segments_[k].lead = text.lead();
      segments_[k].text = text.take();
      segment_of_[taken[k].node_index()] = static_cast<std::uint32_t>(k);
    }
  }

  const Segment& segment(std::size_t k) const { return segments_[k]; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::uint32_t done_segment(const platform::ElementRef& element) const {
    const std::uint32_t at = element.node_index();
    return at < segment_of_.size() ? segment_of_[at] : kNone;
  }

  // content_text into a collapsed text; nesting is bounded by the parser's open-element cap.
  void walk(const platform::ElementRef& element, CollapsedText& out) const {
    for (auto child = element.first_child(); child; child = child->next_sibling()) {
      if (child->kind() == platform::HtmlNodeKind::text) {
        out.append(child->text());
      } else if (child->kind() == platform::HtmlNodeKind::element) {
        const platform::ElementRef el = *child->element();
        if (is_content_excluded(el)) continue;
        if (const std::uint32_t k = done_segment(el); k != kNone) {
          out.append_collapsed(segments_[k].text, segments_[k].lead);
        } else {
          walk(el, out);
        }
      }
    }
    out.space();
  }

  std::vector<Segment> segments_;           // by place in the selection
  std::vector<std::uint32_t> segment_of_;  // by node number: its segment once done
};

}  // namespace

// The list "script, style, code, pre, noscript, template, svg, iframe" by tag name: each
// member is one type selector, which matches exactly the elements of that (lower-case)
// name.
bool is_element_text_excluded(const platform::ElementRef& element) {
  static constexpr std::string_view kExcluded[] = {"script",   "style", "code", "pre",
                                                   "noscript", "template", "svg", "iframe"};
  return has_tag_of(element, kExcluded);
}

void collect_element_text(const platform::ElementRef& element, std::string& out) {
  for_each_element_text_node(element, [&](std::string_view text) {
    out.append(text);
    out.push_back(' ');
  });
}

void collect_content_text(const platform::ElementRef& element, std::string& out) { content_text(element, out); }

namespace {

// The elements the content text reads, in document order: the selected ones, else the
// first body.
std::vector<platform::ElementRef> content_elements(const platform::HtmlDocument& document) {
  const Tables& t = tables();
  std::vector<platform::ElementRef> taken = document.select(t.content);
  if (taken.empty()) {
    if (auto body = document.select_first(t.body)) taken.push_back(*body);
  }
  // An excluded element adds nothing at all, not even the space after it.
  std::erase_if(taken, [](const platform::ElementRef& el) { return is_content_excluded(el); });
  return taken;
}

}  // namespace

std::string extract_content_text(const platform::HtmlDocument& document) {
  const std::vector<platform::ElementRef> taken = content_elements(document);
  const ContentSegments segments(taken);
  CollapsedText text;
  for (std::size_t k = 0; k < taken.size(); ++k) text.append_collapsed(segments.segment(k).text, segments.segment(k).lead);
  return text.take();
}

namespace {

// The walk of extract_content_blocks: text goes into the open block; a selected element
// closes the open block before and after its own text.
class ContentBlocks {
 public:
  explicit ContentBlocks(const std::vector<platform::ElementRef>& taken) {
    std::uint32_t last = 0;
    for (const auto& el : taken) last = std::max(last, el.node_index());
    state_.assign(std::size_t{last} + 1, kPlain);
    for (const auto& el : taken) state_[el.node_index()] = kSelected;
    for (const auto& el : taken) {
      if (state_[el.node_index()] == kDone) continue;  // read inside an earlier one
      take_selected(el);
    }
  }

  std::string take() { return std::move(out_); }

 private:
  static constexpr std::uint8_t kPlain = 0, kSelected = 1, kDone = 2;

  void close_block() {
    std::string text = open_.take();
    open_ = CollapsedText{};
    if (text.empty()) return;
    if (!out_.empty()) out_ += "\n\n";
    out_ += text;
  }

  void take_selected(const platform::ElementRef& element) {
    state_[element.node_index()] = kDone;
    close_block();
    walk(element);
    close_block();
  }

  // As content_text reads an element; nesting is bounded by the parser's open-element cap.
  void walk(const platform::ElementRef& element) {
    for (auto child = element.first_child(); child; child = child->next_sibling()) {
      if (child->kind() == platform::HtmlNodeKind::text) {
        open_.append(child->text());
      } else if (child->kind() == platform::HtmlNodeKind::element) {
        const platform::ElementRef el = *child->element();
        if (is_content_excluded(el)) continue;
        const std::uint32_t at = el.node_index();
        if (at < state_.size() && state_[at] == kSelected) {
          take_selected(el);
        } else {
          walk(el);
        }
      }
    }
    open_.space();
  }

  std::vector<std::uint8_t> state_;  // by node number
  CollapsedText open_;
  std::string out_;
};

}  // namespace

std::string extract_content_blocks(const platform::HtmlDocument& document) {
  ContentBlocks blocks(content_elements(document));
  return blocks.take();
}

bool looks_like_prose(std::string_view text) {
  const std::string_view trimmed = platform::trim_white_space(text);
  for (const std::string_view suffix : kAddressSuffixes) {
    if (trimmed.find(suffix) == std::string_view::npos) continue;
    std::string bare(suffix);
    std::erase(bare, '.');
    if (ends_with(trimmed, suffix) || ends_with(trimmed, bare)) return false;
  }
  std::size_t words = 0;
  std::size_t at = 0;
  while (words < 2) {
    const auto m = tables().word.find(trimmed, at);
    if (!m) break;
    ++words;
    at = m->end > m->begin ? m->end : m->end + 1;
    if (at > trimmed.size()) break;
  }
  return words >= 2;
}

}  // namespace corvane::seo_analyzer::semantic
