/*
 * Converts IP addresses between text, integers, 16-bit segments and the octet array that holds
 * either family. The factories set the family and fill the octets, and parse ends in one of them
 * once inet_pton accepts the text. The accessors and to_string rebuild their results from the
 * octets alone, so nothing is cached.
 */
#include "platform/ip_address.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace corvane::platform {

IpAddress IpAddress::v4(std::uint32_t value) {
  return v4(std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress a;
  a.family_ = Family::v4;
  // The other twelve octets must stay zero, because the defaulted equality compares the whole
  // array.
  for (std::size_t i = 0; i < 4; ++i) a.octets_[i] = octets[i];
  return a;
}

IpAddress IpAddress::v6(std::array<std::uint16_t, 8> segments) {
  IpAddress a;
  a.family_ = Family::v6;
  for (std::size_t i = 0; i < 8; ++i) {
    // High byte first: segment 0x2001 is stored as 0x20, 0x01.
    a.octets_[2 * i] = static_cast<std::uint8_t>(segments[i] >> 8);
    a.octets_[2 * i + 1] = static_cast<std::uint8_t>(segments[i]);
  }
  return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> octets) {
  IpAddress a;
  a.family_ = Family::v6;
  a.octets_ = octets;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a view does not promise.
  const std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return v4(std::array<std::uint8_t, 4>{buf[0], buf[1], buf[2], buf[3]});
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return v6(buf);
  return std::nullopt;
}

std::uint32_t IpAddress::v4_value() const {
  // Widened before shifting, since a bare octet promotes to signed int and 128 or more shifted by
  // 24 would reach its sign bit.
  return (std::uint32_t{octets_[0]} << 24) | (std::uint32_t{octets_[1]} << 16) | (std::uint32_t{octets_[2]} << 8) |
         std::uint32_t{octets_[3]};
}

std::array<std::uint16_t, 8> IpAddress::v6_segments() const {
  std::array<std::uint16_t, 8> s{};
  for (std::size_t i = 0; i < 8; ++i) s[i] = static_cast<std::uint16_t>((octets_[2 * i] << 8) | octets_[2 * i + 1]);
  return s;
}

std::string IpAddress::to_string() const {
  const auto& o = octets_;
  if (is_v4()) return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
  const auto seg = v6_segments();
  // RFC 5952 5: only the IPv4-mapped prefix keeps the dotted tail.
  if (seg[0] == 0 && seg[1] == 0 && seg[2] == 0 && seg[3] == 0 && seg[4] == 0 && seg[5] == 0xffff)
    return fmt::format("::ffff:{}.{}.{}.{}", o[12], o[13], o[14], o[15]);
  // RFC 5952 4.2: compress the longest run of two or more zero segments, the first on a tie.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (seg[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && seg[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment skips the run's last segment: in 2001:db8:0:0:1:0:0:1 the run
      // starts at 2 with length 2, so i becomes 3, then 4, giving 2001:db8::1:0:0:1.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", seg[static_cast<std::size_t>(i)]);
  }
  return out;
}

}  // namespace corvane::platform
