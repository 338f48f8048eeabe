#pragma once
// The crawl's queue of URLs still to visit, used as a stack: pushed and taken at the back.
// Every push is one entry, repeats included, so the order in which entries come back is
// that of a queue of texts; each distinct text is held once and an entry is its 4-byte
// number. Not thread-safe: the crawler state keeps it behind its own lock.
// Tested in tests/seo_analyzer/crawler/loop/url_queue_test.cpp.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::seo_analyzer::crawler {

class UrlQueue {
 public:
  // Front to back (the back is taken first); a view lives until the queue is changed.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    const_iterator() = default;
    std::string_view operator*() const { return queue_->text(*at_); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++at_;
      return old;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class UrlQueue;
    const_iterator(const UrlQueue* queue, const std::uint32_t* at) : queue_(queue), at_(at) {}
    const UrlQueue* queue_ = nullptr;
    const std::uint32_t* at_ = nullptr;
  };

  void push_back(std::string_view url);
  // Replaces the entries with [first, last), pushed in that order.
  template <class It>
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) push_back(std::string_view(*first));
  }
  // The last entry pushed and not yet taken. Precondition: not empty.
  std::string_view back() const { return text(entries_.back()); }
  // Drops the back entry; the texts go once no entry is left.
  void pop_back();
  // Drops every entry and every text, and gives their memory back.
  void clear();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Distinct texts held for the entries (the repeats share one).
  std::size_t distinct_urls() const { return spans_.size(); }
  const_iterator begin() const { return {this, entries_.data()}; }
  const_iterator end() const { return {this, entries_.data() + entries_.size()}; }

 private:
  // Where one text lies: blocks are appended to and never moved, so places stay valid
  // (also in a copy of the queue).
  struct Span {
    std::uint32_t block = 0, offset = 0, length = 0;
  };
  std::string_view text(std::uint32_t id) const {
    const Span& s = spans_[id];
    return std::string_view(blocks_[s.block]).substr(s.offset, s.length);
  }
  std::uint32_t intern(std::string_view url);
  void grow_index();

  std::vector<std::uint32_t> entries_;  // text numbers, front to back
  std::vector<Span> spans_;             // by text number
  std::vector<std::string> blocks_;
  // Open addressing over the text numbers: a slot holds number + 1, 0 is free.
  std::vector<std::uint32_t> index_;
};

}  // namespace corvane::seo_analyzer::crawler
