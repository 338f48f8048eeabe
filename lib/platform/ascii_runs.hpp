#pragma once
// Lengths of runs of ASCII word bytes, eight bytes at a time on little-endian machines (a
// byte at a time elsewhere and for the last few bytes). The scanners of page text spend
// most of their time finding where a word ends; a byte loop pays a mispredicted branch
// for nearly every word, a block of eight bytes holds most words whole.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::platform {

namespace ascii_detail {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// The high bit of each zero byte of `v`, and maybe of some above one (the subtraction
// borrows upwards): the lowest mark is always a true one, and "any mark" is exact.
constexpr std::uint64_t zero_bytes(std::uint64_t v) { return (v - kOnes) & ~v & kHigh; }

// The high bit of each byte of `low` (bytes below 0x80) that lies in [from, to]. Exact for
// every byte: the sums never carry out of a byte.
constexpr std::uint64_t in_range(std::uint64_t low, unsigned char from, unsigned char to) {
  return (low + kOnes * (0x80u - from)) & ~(low + kOnes * (0x80u - to - 1u)) & kHigh;
}

// The high bit of each byte of `low` (bytes below 0x80) equal to `c`.
constexpr std::uint64_t equal_to(std::uint64_t low, unsigned char c) {
  return ~((low ^ (kOnes * c)) + kOnes * 0x7F) & kHigh;
}

// The high bit of each byte of `v` that is an ASCII letter.
constexpr std::uint64_t letter_bytes(std::uint64_t v) {
  const std::uint64_t lower = (v | (kOnes * 0x20)) & (kOnes * 0x7F);
  return in_range(lower, 'a', 'z') & ~v & kHigh;
}

// The high bit of each byte of `v` that is an ASCII letter, digit, "_" or "-".
constexpr std::uint64_t word_bytes(std::uint64_t v) {
  const std::uint64_t low = v & (kOnes * 0x7F);
  return (letter_bytes(v) | ((in_range(low, '0', '9') | equal_to(low, '_') | equal_to(low, '-')) & ~v)) & kHigh;
}

// The high bit of each byte of `v` below 0x80 that is no ASCII white space (tab, line
// feed, vertical tab, form feed, carriage return, space).
constexpr std::uint64_t plain_bytes(std::uint64_t v) {
  const std::uint64_t low = v & (kOnes * 0x7F);
  return ~(in_range(low, 0x09, 0x0D) | equal_to(low, ' ') | v) & kHigh;
}

inline bool is_plain(unsigned char c) { return c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D); }
inline bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_word_byte(unsigned char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

template <std::uint64_t (*Marks)(std::uint64_t), bool (*Single)(unsigned char)>
std::size_t run_length(const char* p, std::size_t n) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t v = 0;
      std::memcpy(&v, p + i, 8);
      const std::uint64_t stop = ~Marks(v) & kHigh;
      if (stop != 0) return i + static_cast<std::size_t>(std::countr_zero(stop)) / 8;
    }
  }
  while (i < n && Single(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

}  // namespace ascii_detail

// The high bit of each of the eight bytes at `p` (in memory order on a little-endian
// machine) that equals `a`, `b` or `c`, and maybe of some above one that does (the
// zero-byte test borrows upwards): the lowest mark is always a true one.
inline std::uint64_t marks_of_three(const char* p, char a, char b, char c) {
  using ascii_detail::kOnes;
  using ascii_detail::zero_bytes;
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return zero_bytes(v ^ (kOnes * static_cast<unsigned char>(a))) | zero_bytes(v ^ (kOnes * static_cast<unsigned char>(b))) |
         zero_bytes(v ^ (kOnes * static_cast<unsigned char>(c)));
}

// How many of the `n` bytes at `p` are, from the first, ASCII but no ASCII white space.
inline std::size_t ascii_plain_run(const char* p, std::size_t n) {
  return ascii_detail::run_length<ascii_detail::plain_bytes, ascii_detail::is_plain>(p, n);
}

// How many of the `n` bytes at `p` are, from the first, ASCII letters.
inline std::size_t ascii_letter_run(const char* p, std::size_t n) {
  return ascii_detail::run_length<ascii_detail::letter_bytes, ascii_detail::is_letter>(p, n);
}

// How many of the `n` bytes at `p` are, from the first, ASCII letters, digits, "_" or "-".
inline std::size_t ascii_word_run(const char* p, std::size_t n) {
  return ascii_detail::run_length<ascii_detail::word_bytes, ascii_detail::is_word_byte>(p, n);
}

}  // namespace corvane::platform
