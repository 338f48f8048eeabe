#pragma once
// An IPv4 or IPv6 address as a plain value: 4 or 16 octets, most significant first.
// Used by the HTTP client's resolver and connect hooks and by the network guard.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

class IpAddress {
 public:
  enum class Family : std::uint8_t { v4, v6 };

  static IpAddress v4(std::uint32_t value);
  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v6(std::array<std::uint16_t, 8> segments);
  static IpAddress v6(std::array<std::uint8_t, 16> octets);

  // Strict numeric text only (dotted quad, or IPv6 with optional brackets); no names,
  // no shortened IPv4 number forms (those are the URL parser's business).
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::v4; }
  bool is_v6() const { return family_ == Family::v6; }
  // Octets 0..3 for IPv4, 0..15 for IPv6; the rest of the array is zero.
  const std::array<std::uint8_t, 16>& octets() const { return octets_; }
  std::uint32_t v4_value() const;
  std::array<std::uint16_t, 8> v6_segments() const;

  // Dotted decimal, or the RFC 5952 form without brackets; an IPv4-mapped address is
  // written "::ffff:" followed by the dotted IPv4 address.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::v4;
  std::array<std::uint8_t, 16> octets_{};
};

}  // namespace corvane::platform
