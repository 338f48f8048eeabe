#pragma once
// A page's n-gram counts as the analysis keeps them: texts in byte order, all their bytes in
// one string and one small entry per text. Built once in order and freed as two blocks; a
// tree of texts (`NgramCounts`) costs two allocations per text to build and a walk to free.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "seo_analyzer/page_output.hpp"

namespace corvane::seo_analyzer {

class NgramList {
 public:
  struct Item {
    std::string_view text;
    std::uint32_t count;
  };

  class const_iterator {
   public:
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const NgramList* list, std::size_t at) : list_(list), at_(at) {}
    Item operator*() const { return (*list_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    const NgramList* list_ = nullptr;
    std::size_t at_ = 0;
  };

  NgramList() = default;
  // Any order, each text once.
  NgramList(std::initializer_list<std::pair<std::string_view, std::uint32_t>> counts);
  static NgramList from_map(const NgramCounts& counts);

  // Room for `entries` texts of `bytes` bytes in all.
  void reserve(std::size_t entries, std::size_t bytes);
  // Adds a text that sorts after every text already held (the caller's order is kept).
  void push_back(std::string_view text, std::uint32_t count);
  // The same for the words joined by single spaces.
  void push_back_joined(const std::string_view* words, std::size_t n, std::uint32_t count);

  // Fills a list whose size is known beforehand, or bounded: at most `entries` texts of at
  // most `bytes` bytes in all, each written in place by the caller, in the list's order.
  // The bytes are grown once; up to kSlack bytes past a text may be written too (the next
  // texts overwrite them).
  class Filler;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Item operator[](std::size_t i) const {
    const std::uint32_t from = i == 0 ? 0 : entries_[i - 1].end;
    return Item{std::string_view(texts_.data() + from, entries_[i].end - from), entries_[i].count};
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, entries_.size()); }
  // The bytes of all texts one after the other.
  std::string_view text_bytes() const { return std::string_view(texts_.data(), texts_.size()); }

  // By binary search (the list is in byte order of its texts).
  std::optional<std::uint32_t> find(std::string_view text) const;
  bool contains(std::string_view text) const { return find(text).has_value(); }

  NgramCounts to_map() const;

  bool operator==(const NgramList& other) const { return texts_ == other.texts_ && same_entries(other); }

 private:
  struct Entry {
    std::uint32_t end;  // of the text in `texts_`; it starts where the one before ends
    std::uint32_t count;
  };
  bool same_entries(const NgramList& other) const;

  // Bytes grown without being zeroed first (a Filler writes every byte it hands out).
  template <typename T>
  struct Uninitialized : std::allocator<T> {
    template <typename U>
    struct rebind {
      using other = Uninitialized<U>;
    };
    Uninitialized() = default;
    template <typename U>
    Uninitialized(const Uninitialized<U>&) noexcept {}
    template <typename U>
    void construct(U* at) noexcept {
      ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
      ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
  };
  std::vector<char, Uninitialized<char>> texts_;
  std::vector<Entry, Uninitialized<Entry>> entries_;
};

class NgramList::Filler {
 public:
  static constexpr std::size_t kSlack = 16;
  Filler(std::size_t entries, std::size_t bytes);
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;
  // Where the next text, of `length` bytes, goes; at most `entries` times (their room is
  // made up front, so no call checks it).
  [[gnu::always_inline]] char* next(std::size_t length, std::uint32_t count) {
    char* at = texts_ + used_;
    used_ += length;
    *entry_++ = Entry{static_cast<std::uint32_t>(used_), count};
    return at;
  }
  // The list of the texts given out.
  NgramList finish() &&;

 private:
  NgramList list_;
  char* texts_;   // list_'s bytes
  Entry* entry_;  // where the next entry goes
  std::size_t used_ = 0;
};

}  // namespace corvane::seo_analyzer
