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
// filled at compile time with linear probing. Tag names are at most 14 bytes: each is
// kept as two little-endian words padded with zero bytes and its length, so a lookup
// compares three numbers, and the hash reads the same words.
constexpr std::size_t kSlots = 512;

struct NameKey {
  std::uint64_t low = 0, high = 0;  // bytes 0-7 and 8-15
  std::uint32_t size = 0;
};

constexpr NameKey key_of(std::string_view name) {
  NameKey k;
  k.size = static_cast<std::uint32_t>(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(name[i]));
    if (i < 8) {
      k.low |= byte << (8 * i);
    } else {
      k.high |= byte << (8 * (i - 8));
    }
  }
  return k;
}

constexpr std::size_t slot_of(const NameKey& k) {
  const std::uint64_t h = (k.low * 0x9E3779B97F4A7C15u) ^ (k.high * 0xC2B2AE3D27D4EB4Fu) ^ k.size;
  return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15u) >> 55);  // 9 bits: kSlots
}

struct NameTable {
  std::uint8_t slot[kSlots] = {};
  NameKey key[kSlots] = {};
};

constexpr NameTable name_table() {
  NameTable t;
  for (std::size_t i = 1; i < std::size(kNames); ++i) {
    const NameKey k = key_of(kNames[i]);
    std::size_t s = slot_of(k);
    while (t.slot[s] != 0) s = (s + 1) % kSlots;
    t.slot[s] = static_cast<std::uint8_t>(i);
    t.key[s] = k;
  }
  return t;
}

constexpr NameTable kNameTable = name_table();
static_assert(std::size(kNames) < 256, "table slots are bytes");

// key_of for a name of 1 to 14 bytes at run time, from loads that overlap instead of a
// loop: bytes that two loads both give land in the same place.
NameKey loaded_key_of(std::string_view name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t n = name.size();
  const auto bytes = [](const unsigned char* q, std::size_t m) -> std::uint64_t {  // 1 <= m <= 8
    if (m >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, q, 4);
      std::memcpy(&b, q + m - 4, 4);
      return std::uint64_t{a} | (std::uint64_t{b} << (8 * (m - 4)));
    }
    if (m >= 2) {
      std::uint16_t a, b;
      std::memcpy(&a, q, 2);
      std::memcpy(&b, q + m - 2, 2);
      return std::uint64_t{a} | (std::uint64_t{b} << (8 * (m - 2)));
    }
    return q[0];
  };
  NameKey k;
  k.size = static_cast<std::uint32_t>(n);
  if (n <= 8) {
    k.low = bytes(p, n);
  } else {
    std::memcpy(&k.low, p, 8);
    k.high = bytes(p + 8, n - 8);
  }
  return k;
}

}  // namespace

Tag tag_from_name(std::string_view lower_name) {
  if (lower_name.empty() || lower_name.size() > 14) return Tag::unknown;
  const NameKey k = loaded_key_of(lower_name);
  for (std::size_t s = slot_of(k);; s = (s + 1) % kSlots) {
    const std::uint8_t i = kNameTable.slot[s];
    if (i == 0) return Tag::unknown;
    const NameKey& e = kNameTable.key[s];
    if (e.low == k.low && e.high == k.high && e.size == k.size) return static_cast<Tag>(i);
  }
}

std::string_view tag_name(Tag tag) {
  auto i = static_cast<std::size_t>(tag);
  return i < std::size(kNames) ? kNames[i] : std::string_view();
}

}  // namespace corvane::platform::html_detail
