#include "platform/html_tags.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace corvane::platform::html_detail {

namespace {

constexpr std::string_view kNames[] = {
    "",
#define CORVANE_HTML_TAG_NAME(id, name) name,
    CORVANE_HTML_TAGS(CORVANE_HTML_TAG_NAME)
#undef CORVANE_HTML_TAG_NAME
};
static_assert(std::size(kNames) == static_cast<std::size_t>(Tag::count));

constexpr bool names_sorted() {
  for (std::size_t i = 2; i < std::size(kNames); ++i) {
    if (!(kNames[i - 1] < kNames[i])) return false;
  }
  return true;
}
static_assert(names_sorted(), "keep CORVANE_HTML_TAGS sorted by name");

// For each first letter, the range of kNames starting with it (names are sorted).
struct LetterRanges {
  std::uint8_t begin[26] = {};
  std::uint8_t end[26] = {};
};

constexpr LetterRanges letter_ranges() {
  LetterRanges r;
  for (std::size_t i = 1; i < std::size(kNames); ++i) {
    auto letter = static_cast<std::size_t>(kNames[i][0] - 'a');
    if (r.end[letter] == 0) r.begin[letter] = static_cast<std::uint8_t>(i);
    r.end[letter] = static_cast<std::uint8_t>(i + 1);
  }
  return r;
}

constexpr LetterRanges kLetterRanges = letter_ranges();
static_assert(std::size(kNames) < 256, "letter ranges are bytes");

}  // namespace

Tag tag_from_name(std::string_view lower_name) {
  if (lower_name.empty() || lower_name.size() > 14) return Tag::unknown;
  const char first = lower_name[0];
  if (first < 'a' || first > 'z') return Tag::unknown;
  const auto letter = static_cast<std::size_t>(first - 'a');
  for (std::size_t i = kLetterRanges.begin[letter]; i < kLetterRanges.end[letter]; ++i) {
    const std::string_view candidate = kNames[i];
    if (candidate.size() == lower_name.size() &&
        std::memcmp(candidate.data() + 1, lower_name.data() + 1, candidate.size() - 1) == 0) {
      return static_cast<Tag>(i);
    }
  }
  return Tag::unknown;
}

std::string_view tag_name(Tag tag) {
  auto i = static_cast<std::size_t>(tag);
  return i < std::size(kNames) ? kNames[i] : std::string_view();
}

}  // namespace corvane::platform::html_detail
