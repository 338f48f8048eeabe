#pragma once
// A set of places in a list, looked up by the text each place holds. The list keeps the
// texts; the set keeps only their places, in one open-addressed table (linear probing, at
// most half full), so recording a place allocates nothing but the table's growth, where a
// set of texts would copy each text into a node of its own. `TextOf` gives the text of a
// place and must keep giving it while the set is used.
// Tested in tests/seo_analyzer/analyzers/support_routines_test.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::seo_analyzer::utils {

template <typename TextOf>
class TextPlaces {
 public:
  explicit TextPlaces(TextOf text_of, std::size_t expected = 0) : text_of_(std::move(text_of)) {
    std::size_t size = 16;
    while (size < expected * 2) size *= 2;
    slots_.assign(size, kEmpty);
  }

  static std::size_t hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

  // Whether some recorded place holds `text` (whose hash is `text_hash`).
  bool contains(std::string_view text, std::size_t text_hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = text_hash & mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      if (slot == kEmpty) return false;
      if (text_of_(slot - 1) == text) return true;
    }
  }
  bool contains(std::string_view text) const { return contains(text, hash(text)); }

  // Records `place`, whose text (of hash `text_hash`) no recorded place holds yet.
  void add(std::size_t place, std::size_t text_hash) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    put(place, text_hash);
  }

  // Records `place` unless its text is recorded already; whether it was recorded.
  bool insert(std::size_t place) {
    const std::string_view text = text_of_(place);
    const std::size_t text_hash = hash(text);
    if (contains(text, text_hash)) return false;
    add(place, text_hash);
    return true;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0;  // a slot holds its place plus one

  void put(std::size_t place, std::size_t text_hash) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = text_hash & mask;
    while (slots_[at] != kEmpty) at = (at + 1) & mask;
    slots_[at] = static_cast<std::uint32_t>(place + 1);
    ++used_;
  }
  void grow() {
    std::vector<std::uint32_t> old = std::exchange(slots_, std::vector<std::uint32_t>(slots_.size() * 2, kEmpty));
    used_ = 0;
    for (const std::uint32_t slot : old) {
      if (slot != kEmpty) put(slot - 1, hash(text_of_(slot - 1)));
    }
  }

  TextOf text_of_;
  std::vector<std::uint32_t> slots_;
  std::size_t used_ = 0;
};

}  // namespace corvane::seo_analyzer::utils
