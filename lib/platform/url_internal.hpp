#pragma once
// Pieces shared by url.cpp, url_host.cpp and url_encoding.cpp; not for other modules.
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/url.hpp"

namespace corvane::platform::url_detail {

// The standard's percent-encode sets, each a superset of the one before it except
// special_query, which is query plus "'".
enum class EncodeSet : std::uint8_t {
  c0_control = 1,
  fragment = 2,
  query = 4,
  special_query = 8,
  path = 16,
  userinfo = 32,
};

// Appends `in` to `out`, writing every byte of the set as %XX (upper-case hex).
void append_encoded(std::string& out, std::string_view in, EncodeSet set);
// True when some byte of `in` would be encoded.
bool needs_encoding(std::string_view in, EncodeSet set);

bool utf8_valid(std::string_view in);
// Length of the well-formed UTF-8 sequence at in[i], or 0 when it is ill-formed. On 0,
// `bad` is the length of the maximal subpart to replace by one U+FFFD.
std::size_t utf8_sequence(std::string_view in, std::size_t i, std::size_t& bad);
// Copy of `in` with every ill-formed sequence replaced by U+FFFD (maximal subparts, as
// the WHATWG UTF-8 decoder does).
std::string utf8_replace_invalid(std::string_view in);

struct ParsedHost {
  HostKind kind = HostKind::none;
  std::uint32_t ipv4 = 0;
  Ipv6Pieces ipv6{};
};

// Host parser: appends the serialised host to `out` (unchanged on failure). `special`
// selects domain/IPv4 parsing; otherwise the host is opaque. `input` is not empty.
tl::expected<ParsedHost, UrlError> parse_host(std::string_view input, bool special,
                                              std::string& out);

}  // namespace corvane::platform::url_detail
