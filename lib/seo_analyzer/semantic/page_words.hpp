#pragma once
// The words the n-gram step found in each text node of the page's body, kept for the
// other users of the same text nodes: the page's one scan of them also counts, per node,
// the words the keyword text counts (maximal runs of word characters made of ASCII
// letters only, the matches of \b[a-zA-Z]+\b), so that count reads them instead of
// scanning the nodes again. A node whose count the scan could not settle exactly (a
// character that is not ASCII next to or inside a run, an address the n-gram step
// blanks) is marked uncounted and counted by its user as before.
// Filled by extract_sorted_page_ngrams; read by page::extract_keyword_text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::seo_analyzer::semantic {

class PageWords {
 public:
  // The scan's count for the text node `text` (a view into the document), in document order.
  void add(std::string_view text, std::optional<std::uint32_t> letter_words) {
    if (text.empty()) return;  // no words, whoever counts
    nodes_.push_back(Node{text.data(), text.size(), letter_words ? *letter_words : kUncounted});
  }
  void clear() {
    nodes_.clear();
    by_place_.clear();
    indexed_ = 0;
    in_place_order_ = false;
    next_ = 0;
    used_ = 0;
  }
  std::size_t size() const { return nodes_.size(); }
  // How many counts letter_words has handed out.
  std::size_t used() const { return used_; }

  // The count of `text` when the scan settled it. A node is known by where its text lies
  // (distinct text nodes never start at one byte). Users walk in document order too, so
  // the node after the last one found is looked at first; past nodes they leave out (an
  // excluded region) or nodes the scan left out (script text), a search by place.
  std::optional<std::uint32_t> letter_words(std::string_view text) {
    std::size_t at = next_;
    if (at >= nodes_.size() || nodes_[at].data != text.data()) at = find(text.data());
    if (at >= nodes_.size() || nodes_[at].size != text.size()) return std::nullopt;
    next_ = at + 1;
    if (nodes_[at].words == kUncounted) return std::nullopt;
    ++used_;
    return nodes_[at].words;
  }

 private:
  static constexpr std::uint32_t kUncounted = UINT32_MAX;
  struct Node {
    const char* data;
    std::size_t size;
    std::uint32_t words;
  };

  // The node whose text starts at `data`, or size() (the index by place is made on first
  // need). Text nodes mostly lie in the document's bytes in document order; when they all
  // do, the nodes themselves are the index and none is built.
  std::size_t find(const char* data) {
    const auto before = [](const char* a, const char* b) { return std::less<const char*>()(a, b); };
    if (indexed_ != nodes_.size()) {
      indexed_ = nodes_.size();
      in_place_order_ = std::is_sorted(nodes_.begin(), nodes_.end(),
                                       [&](const Node& a, const Node& b) { return before(a.data, b.data); });
      by_place_.clear();
      if (!in_place_order_) {
        by_place_.resize(nodes_.size());
        for (std::size_t i = 0; i < nodes_.size(); ++i) by_place_[i] = static_cast<std::uint32_t>(i);
        std::sort(by_place_.begin(), by_place_.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return before(nodes_[a].data, nodes_[b].data); });
      }
    }
    if (in_place_order_) {
      const auto it = std::lower_bound(nodes_.begin(), nodes_.end(), data,
                                       [&](const Node& n, const char* d) { return before(n.data, d); });
      return it != nodes_.end() && it->data == data ? static_cast<std::size_t>(it - nodes_.begin()) : nodes_.size();
    }
    const auto it = std::lower_bound(by_place_.begin(), by_place_.end(), data,
                                     [&](std::uint32_t i, const char* d) { return before(nodes_[i].data, d); });
    return it != by_place_.end() && nodes_[*it].data == data ? *it : nodes_.size();
  }

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> by_place_;  // node numbers ordered by where their text lies
  std::size_t indexed_ = 0;              // the nodes there were when the index was made
  bool in_place_order_ = false;          // the nodes are already ordered by place (no by_place_)
  std::size_t next_ = 0;
  std::size_t used_ = 0;
};

}  // namespace corvane::seo_analyzer::semantic
