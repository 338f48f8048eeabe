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

constexpr bool names_short() {
  for (std::size_t i = 1; i < std::size(kNames); ++i) {
    if (kNames[i].empty() || kNames[i].size() > 14) return false;
  }
  return true;
}
static_assert(names_short(), "tag_from_name takes names of 1 to 14 bytes");

// Names by hash: an open-addressing table of kNames indexes (0 is an empty slot),
// filled at compile time with linear probing. Tag names are at most 14 bytes;
// the hash reads the length and three of their bytes.
constexpr std::size_t kSlots = 512;

constexpr std::size_t slot_of(std::string_view name) {
  const std::uint32_t h = static_cast<std::uint32_t>(name.size()) * 0x9E3779B1u ^
                          static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) * 0x85EBCA6Bu ^
                          static_cast<std::uint32_t>(static_cast<unsigned char>(name[1 % name.size()])) * 0xC2B2AE35u ^
                          static_cast<std::uint32_t>(static_cast<unsigned char>(name.back())) * 0x27D4EB2Fu;
  return (h * 0x9E3779B1u) >> 23;
}

struct NameTable {
  std::uint8_t slot[kSlots] = {};
};

constexpr NameTable name_table() {
  NameTable t;
  for (std::size_t i = 1; i < std::size(kNames); ++i) {
    std::size_t s = slot_of(kNames[i]);
    while (t.slot[s] != 0) s = (s + 1) % kSlots;
    t.slot[s] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr NameTable kNameTable = name_table();
static_assert(std::size(kNames) < 256, "table slots are bytes");

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

Tag tag_from_name(std::string_view lower_name) {
  if (lower_name.empty() || lower_name.size() > 14) return Tag::unknown;
  for (std::size_t s = slot_of(lower_name);; s = (s + 1) % kSlots) {
    const std::uint8_t i = kNameTable.slot[s];
    if (i == 0) return Tag::unknown;
    if (same_name(kNames[i], lower_name)) return static_cast<Tag>(i);
  }
}

std::string_view tag_name(Tag tag) {
  auto i = static_cast<std::size_t>(tag);
  return i < std::size(kNames) ? kNames[i] : std::string_view();
}

}  // namespace corvane::platform::html_detail
