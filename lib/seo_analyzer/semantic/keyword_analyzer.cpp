#include "seo_analyzer/semantic/keyword_analyzer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/unicode.hpp"
#include "seo_analyzer/analyzers/content.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"

namespace corvane::seo_analyzer::semantic {
namespace {

struct Tables {
  platform::Selector content = analyzers::fixed_selector(
      "p, h1, h2, h3, h4, h5, h6, li, td, th, figcaption, article, section, main, .content, .main-content");
  platform::Selector body = analyzers::fixed_selector("body");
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

// Whether a (lower-case) tag name is one of "script, style, code, pre, noscript,
// template" and, with `media`, "svg" or "iframe" (each member of those lists is one type
// selector, which matches exactly the elements of that name). By the name's length first:
// most names are told apart without a comparison.
bool is_excluded_tag(std::string_view tag, bool media) {
  switch (tag.size()) {
    case 3:
      return tag == "pre" || (media && tag == "svg");
    case 4:
      return tag == "code";
    case 5:
      return tag == "style";
    case 6:
      return tag == "script" || (media && tag == "iframe");
    case 8:
      return tag == "noscript" || tag == "template";
    default:
      return false;
  }
}

// The list "script, style, code, pre, noscript, template" by tag name.
bool is_content_excluded(const platform::ElementRef& element) { return is_excluded_tag(element.tag_name(), false); }

void content_text(const platform::ElementRef& element, std::string& out) {
  if (is_content_excluded(element)) return;
  for (auto child = element.first_child(); child; child = child->next_sibling()) {
    const platform::HtmlNodeKind kind = child->kind();
    if (kind == platform::HtmlNodeKind::text) {
      out.append(child->text());
    } else if (kind == platform::HtmlNodeKind::element) {
      content_text(*child->element(), out);
    }
  }
  out.push_back(' ');
}

}  // namespace

// The list "script, style, code, pre, noscript, template, svg, iframe" by tag name.
bool is_element_text_excluded(const platform::ElementRef& element) { return is_excluded_tag(element.tag_name(), true); }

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

// content_text into a collapsed text, each selected element below taken from its segment
// (done before, as it comes later in document order); nesting is bounded by the parser's
// open-element cap.
class SegmentWalk {
 public:
  SegmentWalk(std::vector<ContentText::Segment>& segments, const std::vector<std::uint32_t>& segment_of)
      : segments_(segments), segment_of_(segment_of) {}

  void walk(const platform::ElementRef& element, CollapsedText& out, std::vector<ContentText::Inner>& inner) const {
    for (auto child = element.first_child(); child; child = child->next_sibling()) {
      const platform::HtmlNodeKind kind = child->kind();
      if (kind == platform::HtmlNodeKind::text) {
        out.append(child->text());
      } else if (kind == platform::HtmlNodeKind::element) {
        const platform::ElementRef el = *child->element();
        if (is_content_excluded(el)) continue;
        const std::uint32_t at = el.node_index();
        const std::uint32_t k = at < segment_of_.size() ? segment_of_[at] : kNone;
        if (k == kNone) {
          walk(el, out, inner);
          continue;
        }
        ContentText::Segment& held = segments_[k];
        held.held = true;
        out.append_collapsed(held.text, held.lead);
        const auto size = static_cast<std::uint32_t>(held.text.size());
        inner.push_back({static_cast<std::uint32_t>(out.size()) - size, size, k});
      }
    }
    out.space();
  }

  static constexpr std::uint32_t kNone = UINT32_MAX;

 private:
  std::vector<ContentText::Segment>& segments_;
  const std::vector<std::uint32_t>& segment_of_;  // by node number: its segment once done
};

}  // namespace

ContentText::ContentText(const platform::HtmlDocument& document) {
  const std::vector<platform::ElementRef> taken = content_elements(document);
  std::uint32_t last = 0;
  for (const auto& el : taken) last = std::max(last, el.node_index());
  std::vector<std::uint32_t> segment_of(std::size_t{last} + 1, SegmentWalk::kNone);
  segments_.resize(taken.size());
  const SegmentWalk walker(segments_, segment_of);
  // Descendants come after their ancestors in document order: from the last one back,
  // every selected element below the one in hand is done. The texts are collapsed in one
  // buffer that keeps its room, and each is copied out at its size: one allocation a text
  // instead of one for each time it doubles.
  // Its room is the page's size from the start (collapsed text is about as long at most),
  // so the first, outermost text does not copy itself each time it doubles.
  // The texts themselves go one after the other into blocks, the first of the page's
  // size (a held text is read again by its holder, so they may need more).
  CollapsedText text;
  text.reserve(document.source().size());
  block_size_ = document.source().size() / 2;
  for (std::size_t k = taken.size(); k-- > 0;) {
    text.clear();
    walker.walk(taken[k], text, segments_[k].inner);
    segments_[k].lead = text.lead();
    segments_[k].text = keep_text(text.view());
    segment_of[taken[k].node_index()] = static_cast<std::uint32_t>(k);
  }
}

std::string_view ContentText::keep_text(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > block_room_) {
    block_size_ = std::max({text.size(), 2 * block_size_, std::size_t{256}});
    text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    block_at_ = text_blocks_.back().get();
    block_room_ = block_size_;
  }
  std::memcpy(block_at_, text.data(), text.size());
  const std::string_view kept(block_at_, text.size());
  block_at_ += text.size();
  block_room_ -= text.size();
  return kept;
}

std::size_t ContentText::size() const {
  std::size_t size = 0;
  std::size_t pieces = 0;
  for (const Segment& segment : segments_) {
    if (segment.text.empty()) continue;
    size += segment.text.size();
    ++pieces;
  }
  return pieces == 0 ? 0 : size + pieces - 1;
}

std::string ContentText::text() const {
  std::string out;
  out.reserve(size());
  for (const Segment& segment : segments_) {
    if (segment.text.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += segment.text;
  }
  return out;
}

std::string ContentText::blocks() const {
  std::string out;
  for_each_block([&out](std::string_view text, std::uint32_t, std::uint32_t) {
    if (!out.empty()) out += "\n\n";
    out += text;
  });
  return out;
}

std::string extract_content_text(const platform::HtmlDocument& document) { return ContentText(document).text(); }

std::string extract_content_blocks(const platform::HtmlDocument& document) { return ContentText(document).blocks(); }

bool looks_like_prose(std::string_view text) {
  const std::string_view trimmed = platform::trim_white_space(text);
  for (const std::string_view suffix : kAddressSuffixes) {
    if (trimmed.find(suffix) == std::string_view::npos) continue;
    std::string bare(suffix);
    std::erase(bare, '.');
    if (ends_with(trimmed, suffix) || ends_with(trimmed, bare)) return false;
  }
  // The word pattern's matches are the content analyzer's words: a scan, not the engine.
  return analyzers::count_words_below(trimmed, 2) >= 2;
}

}  // namespace corvane::seo_analyzer::semantic
