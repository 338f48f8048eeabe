/*
 * Draws ordinary numbers and UUIDs from a per-thread Mersenne Twister, whose output is predictable
 * once enough of it is seen, while secure_uuid_v4 takes kernel bytes instead; both UUID paths end
 * in format_uuid.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>

namespace corvane::platform {

namespace {
std::mt19937_64& generator() {
  // Seeded on a thread's first call; having one engine per thread lets callers draw without a
  // lock.
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return gen;
}

std::string format_uuid(std::array<unsigned char, 16> bytes) {
  // Keeps the low four bits and forces the high ones: 0xff becomes 0x4f here and 0xbf below.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t v = generator()();
    // Spreads one 64-bit draw over eight bytes, lowest first, so two draws fill the UUID.
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  return format_uuid(bytes);
}

std::string secure_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    // May return fewer bytes than asked, so each pass requests only the remainder.
    ssize_t n = ::getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    // Linux has had getrandom since 3.17; without a secure source no token may be made.
    if (n < 0) std::abort();
    have += static_cast<std::size_t>(n);
  }
  return format_uuid(bytes);
}

std::uint64_t random_between(std::uint64_t lo, std::uint64_t hi) {
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(generator());
}

double random_unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(generator()); }

}  // namespace corvane::platform
