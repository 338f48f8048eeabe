#pragma once
// Element text for the keyword pipeline, and the two text operations of the content
// analyzer: the page's main text and the prose test for short sentences. Pure, never
// fail; the selectors are compiled once per process.
// Tested in tests/seo_analyzer/semantic/.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html.hpp"

namespace corvane::seo_analyzer::semantic {

// Appends the text of `element` and its descendants, each text node followed by one
// space. Nothing of an element matching "script, style, code, pre, noscript, template,
// svg, iframe" (the element itself or below) is appended. White space is kept as it is.
void collect_element_text(const platform::ElementRef& element, std::string& out);

// Whether collect_element_text leaves `element` and everything below it out.
bool is_element_text_excluded(const platform::ElementRef& element);

// Calls `text` with each text node collect_element_text appends, in order (views into the
// document), without building the text.
template <typename Text>
void for_each_element_text_node(const platform::ElementRef& element, Text&& text) {
  // Nesting is bounded by the parser's open-element cap, so plain recursion is safe.
  if (is_element_text_excluded(element)) return;
  for (auto child = element.first_child(); child; child = child->next_sibling()) {
    const platform::HtmlNodeKind kind = child->kind();  // read once: it is a call
    if (kind == platform::HtmlNodeKind::text) {
      text(child->text());
    } else if (kind == platform::HtmlNodeKind::element) {
      for_each_element_text_node(*child->element(), text);
    }
  }
}

// The page's main text: every element matching "p, h1, h2, h3, h4, h5, h6, li, td, th,
// figcaption, article, section, main, .content, .main-content" in document order (an
// element inside another one is read again), else the first body element; white space
// collapsed to single spaces, none at either end.
std::string extract_content_text(const platform::HtmlDocument& document);

// The content text as it is made: each selected element's text collapsed on its own (its
// segment), with where the segments of the selected elements read inside it lie in it.
// The content text is the non-empty segments joined by single spaces, and the blocks are
// the segments' texts around their inner segments, so one walk of the selected elements
// gives both, and counts over the text can be summed from the segments' own texts.
class ContentText {
 public:
  // A selected element read inside a segment: its segment, and where its text lies in the
  // holder's (an empty one marks the place its block boundary falls).
  struct Inner {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
    std::uint32_t segment = 0;
  };
  struct Segment {
    std::string_view text;     // in the holder's blocks of segment texts
    bool lead = false;         // white space came before the first character
    bool held = false;         // read inside another segment
    std::vector<Inner> inner;  // in text order; their segments come later in the list
  };

  explicit ContentText(const platform::HtmlDocument& document);
  // The segments' texts point into the holder's blocks: a move keeps the blocks where they
  // are, a copy would not.
  ContentText(const ContentText&) = delete;
  ContentText& operator=(const ContentText&) = delete;
  ContentText(ContentText&&) = default;
  ContentText& operator=(ContentText&&) = default;

  // In document order of the selected elements.
  const std::vector<Segment>& segments() const { return segments_; }
  // extract_content_text's text, and its size without building it.
  std::string text() const;
  std::size_t size() const;
  // extract_content_blocks' text.
  std::string blocks() const;

  // Calls `block(text, segment, piece)` with each of those blocks in order: the piece-th
  // text of segment `segment` around its inner segments (0 before the first one).
  template <typename Block>
  void for_each_block(Block&& block) const {
    for (std::uint32_t k = 0; k < segments_.size(); ++k)
      if (!segments_[k].held) for_each_block_of(k, block);
  }

  // The block a piece of a segment's text gives (maybe empty, then no block): the piece
  // without the separator spaces at its ends.
  static std::string_view block_of_piece(std::string_view piece) {
    if (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    if (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    return piece;
  }

 private:
  // A selected element closes the open block before and after its own text, so the blocks
  // are the pieces of the segments not read inside another, around their inner segments,
  // in text order. Each piece is collapsed already: only the separator spaces at its ends
  // go. Nesting is bounded by the parser's open-element cap.
  template <typename Block>
  void for_each_block_of(std::uint32_t k, Block& block) const {
    const Segment& segment = segments_[k];
    const std::string_view text = segment.text;
    std::size_t from = 0;
    std::uint32_t piece = 0;
    const auto emit = [&](std::string_view part) {
      part = block_of_piece(part);
      if (!part.empty()) block(part, k, piece);
      ++piece;
    };
    for (const Inner& inner : segment.inner) {
      emit(text.substr(from, inner.at - from));
      for_each_block_of(inner.segment, block);
      from = std::size_t{inner.at} + inner.size;
    }
    emit(text.substr(from));
  }

  // A copy of `text` in the blocks, which never move: a full block stays as it is and the
  // next, twice its size (or the text's), takes the text.
  std::string_view keep_text(std::string_view text);

  std::vector<Segment> segments_;
  // Every segment's text, one after the other.
  std::vector<std::unique_ptr<char[]>> text_blocks_;
  char* block_at_ = nullptr;
  std::size_t block_room_ = 0;
  std::size_t block_size_ = 0;
};

// The page's blocks for the paragraph and sentence checks: the texts of the content text
// cut at the start and the end of every selected element, so that each text node counts
// once, in the block of the nearest selected element around it (a "p" inside an
// "article" is a block of its own, and the article's text around it makes others). Each
// block collapsed as extract_content_text collapses; empty ones left out; joined by
// "\n\n" (a collapsed text holds no line break).
std::string extract_content_blocks(const platform::HtmlDocument& document);

// Appends `element`'s text for extract_content_text: text nodes as they are, one space
// after the element's children; "script, style, code, pre, noscript, template"
// subtrees are left out.
void collect_content_text(const platform::ElementRef& element, std::string& out);

// Whether a trimmed text reads as prose rather than a bare web address: false when it
// holds one of "www.", ".com", ".org", ".net", ".io", ".gov", ".edu", "github.",
// "marlhost.", "tarnwell.", "human." and ends with it (or with it without its full
// stops); otherwise true when it holds at least two runs of ASCII letters between word
// boundaries (the content analyzer's words).
bool looks_like_prose(std::string_view text);

}  // namespace corvane::seo_analyzer::semantic
