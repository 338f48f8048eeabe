// Host parsing: IPv6 and IPv4 literals, domain names through UTS #46, opaque hosts.
// Tested in tests/platform/url/url_host_test.cpp.
#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url.hpp"
#include "platform/url_internal.hpp"

namespace corvane::platform {
namespace url_detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Forbidden host code points; domains also forbid C0 controls, "%" and DEL.
constexpr bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0a: case 0x0d: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
constexpr bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// The IPv6 parser of the standard, step for step: at most one "::", up to eight pieces
// of at most four hex digits, an optional dotted IPv4 tail filling the last two pieces.
std::optional<Ipv6Pieces> parse_ipv6(std::string_view in) {
  Ipv6Pieces address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_digit(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(in[p])) return std::nullopt;
        while (at(p) != -1 && is_digit(in[p])) {
          const int d = in[p] - '0';
          if (v4 == -1) {
            v4 = d;
          } else if (v4 == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            v4 = v4 * 10 + d;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// An IPv4 "number": decimal, octal with a leading 0, hex with 0x; "0x" alone is 0.
// Values beyond 32 bits are clamped, which every caller then refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : in) {
    const int d = hex_digit(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    if (value > 0xffffffffull) value = 0x100000000ull;
  }
  return value;
}

// "Ends in a number": the last label (after dropping one empty last label) is all
// digits or parses as an IPv4 number, so the host must be an IPv4 address.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') {
    if (host.size() == 1) return false;
    host.remove_suffix(1);
  }
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  std::array<std::uint64_t, 4> numbers{};
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return std::nullopt;
    auto v = parse_ipv4_number(part);
    if (!v) return std::nullopt;
    numbers[count++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ull << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// UTS #46 with the URL Standard's flags: non-transitional, CheckBidi and CheckJoiners on,
// UseSTD3ASCIIRules off. ICU always checks hyphens and DNS lengths; those error bits are
// ignored, as CheckHyphens and VerifyDnsLength are off. The instance is thread-safe.
const UIDNA* idna() {
  static const UIDNA* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                            UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return instance;
}

std::optional<std::string> domain_to_ascii_icu(std::string_view domain) {
  const UIDNA* id = idna();
  if (id == nullptr || domain.size() > 0x7fffffff / 4) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t len =
        uidna_nameToASCII_UTF8(id, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return std::nullopt;
}

// Plain ASCII names need no UTS #46 run: the mapping only lower-cases them. A label
// starting with "xn--" still goes through ICU so that bad Punycode is refused.
bool ascii_fast_path(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  std::size_t start = 0;
  while (start < domain.size()) {
    if (domain.size() - start >= 4 && (domain[start] | 0x20) == 'x' &&
        (domain[start + 1] | 0x20) == 'n' && domain[start + 2] == '-' && domain[start + 3] == '-') {
      return false;
    }
    const std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

constexpr std::uint8_t kForbidden = 1, kNonAscii = 2, kPercent = 4;
struct HostByte {
  std::uint8_t lower;
  std::uint8_t flags;
};
constexpr std::array<HostByte, 256> make_host_bytes() {
  std::array<HostByte, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const auto u = static_cast<unsigned char>(c);
    t[c].lower = (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : static_cast<std::uint8_t>(c);
    t[c].flags = static_cast<std::uint8_t>((c >= 0x80 ? kNonAscii : 0) | (c == '%' ? kPercent : 0) |
                                           (c < 0x80 && forbidden_domain(u) && c != '%' ? kForbidden : 0));
  }
  return t;
}
constexpr std::array<HostByte, 256> kHostBytes = make_host_bytes();

// A label that starts with "xn--" (any case) must be checked as Punycode by ICU.
bool has_ace_label(std::string_view lower) {
  std::size_t pos = lower.find("xn--");
  while (pos != std::string_view::npos) {
    if (pos == 0 || lower[pos - 1] == '.') return true;
    pos = lower.find("xn--", pos + 1);
  }
  return false;
}

}  // namespace

tl::expected<ParsedHost, UrlError> parse_host(std::string_view input, bool special,
                                              std::string& out) {
  ParsedHost result;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return tl::unexpected(UrlError::invalid_ipv6);
    auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return tl::unexpected(UrlError::invalid_ipv6);
    result.kind = HostKind::ipv6;
    result.ipv6 = *pieces;
    out += '[';
    out += ipv6_text(*pieces);
    out += ']';
    return result;
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return tl::unexpected(UrlError::invalid_host);
    }
    append_encoded(out, input, EncodeSet::c0_control);
    result.kind = HostKind::opaque;
    return result;
  }

  // Fast path: plain ASCII without escapes is lower-cased straight into `out` in one
  // pass that also notes forbidden bytes.
  const std::size_t start = out.size();
  out.resize(start + input.size());
  char* dst = out.data() + start;
  std::uint8_t seen = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    dst[i] = static_cast<char>(kHostBytes[c].lower);
    seen |= kHostBytes[c].flags;
  }
  std::string_view ascii(out.data() + start, input.size());
  if ((seen & (kNonAscii | kPercent)) == 0 && !has_ace_label(ascii)) {
    if (seen & kForbidden) {
      out.resize(start);
      return tl::unexpected(UrlError::invalid_host);
    }
  } else {
    out.resize(start);
    // Domain: percent-decode, read as UTF-8 (ill-formed bytes become U+FFFD, which
    // UTS #46 then refuses), map to ASCII.
    std::string decoded;
    std::string_view domain = input;
    if (seen & kPercent) {
      decoded = percent_decode(input);
      if (!utf8_valid(decoded)) decoded = utf8_replace_invalid(decoded);
      domain = decoded;
    }
    std::string mapped;
    if (ascii_fast_path(domain)) {
      mapped.assign(domain);
      for (char& c : mapped) c = static_cast<char>(kHostBytes[static_cast<unsigned char>(c)].lower);
    } else {
      auto icu = domain_to_ascii_icu(domain);
      if (!icu) return tl::unexpected(UrlError::idna_failure);
      mapped = std::move(*icu);
    }
    if (mapped.empty()) return tl::unexpected(UrlError::idna_failure);
    for (char c : mapped) {
      if (forbidden_domain(static_cast<unsigned char>(c))) return tl::unexpected(UrlError::invalid_host);
    }
    out += mapped;
    ascii = std::string_view(out.data() + start, mapped.size());
  }
  if (ends_in_number(ascii)) {
    auto v4 = parse_ipv4(ascii);
    out.resize(start);
    if (!v4) return tl::unexpected(UrlError::invalid_ipv4);
    result.kind = HostKind::ipv4;
    result.ipv4 = *v4;
    out += ipv4_text(*v4);
    return result;
  }
  result.kind = HostKind::domain;
  return result;
}

}  // namespace url_detail

std::string ipv4_text(std::uint32_t address) {
  char buf[16];
  char* p = buf;
  for (int shift = 24; shift >= 0; shift -= 8) {
    p = std::to_chars(p, buf + sizeof buf, (address >> shift) & 0xff).ptr;
    if (shift != 0) *p++ = '.';
  }
  return std::string(buf, p);
}

std::string ipv6_text(const Ipv6Pieces& pieces) {
  // Longest run of zero pieces of length two or more; the first one on a tie.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  out.reserve(40);
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  return out;
}

}  // namespace corvane::platform
