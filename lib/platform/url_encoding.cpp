// Percent-encoding, percent-decoding, UTF-8 repair and form decoding for URLs.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/url.hpp"
#include "platform/url_internal.hpp"

namespace corvane::platform {
namespace url_detail {
namespace {

// Encodes URL text by byte class, decodes it again and repairs broken UTF-8. One compile-time
// table holds a bit mask per byte, and the encoder and its pre-check test that mask against the
// bit of the requested set, so EncodeSet values must equal these constants. Form parsing splits
// the raw text first, then decodes each name and value, and replaces ill-formed sequences last.
// The functions share only constant tables, so no call order is needed between them.
constexpr std::uint8_t kC0 = 1, kFragment = 2, kQuery = 4, kSpecialQuery = 8, kPath = 16,
                       kUserinfo = 32;

// One bit per set a byte belongs to. The sets nest: C0 control < fragment, C0 control <
// query < special-query, query < path < userinfo. "^" is only in the userinfo set: paths
// keep it as written, as browsers do.
constexpr std::array<std::uint8_t, 256> make_table() {
  // Bytes not named below keep mask 0 and pass through. "%" is one of them, so an escape already
  // in the input is not encoded twice.
  std::array<std::uint8_t, 256> t{};
  constexpr std::uint8_t kAll = kC0 | kFragment | kQuery | kSpecialQuery | kPath | kUserinfo;
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7e) t[c] = kAll;
  }
  for (unsigned char c : std::string_view(" \"<>")) t[c] = kAll & ~kC0;
  t['`'] = kFragment | kPath | kUserinfo;
  t['#'] = kQuery | kSpecialQuery | kPath | kUserinfo;
  // The apostrophe is in no other set, so it becomes %27 in a special query but stays as written
  // in a path.
  t['\''] = kSpecialQuery;
  for (unsigned char c : std::string_view("?{}")) t[c] = kPath | kUserinfo;
  for (unsigned char c : std::string_view("/:;=@[\\]^|")) t[c] = kUserinfo;
  return t;
}
constexpr std::array<std::uint8_t, 256> kSets = make_table();
constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Copies unescaped stretches in one go, with `run` marking where the pending stretch starts. "a b"
// with the path set appends "a", "%20", then "b". `in` must not view `out`, whose buffer may move
// while growing.
void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  const auto bit = static_cast<std::uint8_t>(set);
  std::size_t run = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if ((kSets[c] & bit) == 0) continue;
    out.append(in.data() + run, i - run);
    const char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(esc, 3);
    run = i + 1;
  }
  out.append(in.data() + run, in.size() - run);
}

bool needs_encoding(std::string_view in, EncodeSet set) {
  const auto bit = static_cast<std::uint8_t>(set);
  for (char c : in) {
    if (kSets[static_cast<unsigned char>(c)] & bit) return true;
  }
  return false;
}

// Returns the length of the well-formed sequence at `i`, or 0 with `bad` set to the number of
// bytes to skip. `i` must be below in.size(); `bad` is left alone on success.
std::size_t utf8_sequence(std::string_view in, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(in[i]);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // These bounds narrow only the second byte: they shut out overlong forms after E0 and F0, and
  // values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= in.size()) break;
    const auto b = static_cast<unsigned char>(in[i + k]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xbf;
  }
  if (k == need + 1) return k;
  // Only the matching prefix is skipped: E2 82 41 gives 2, so the 41 is read again as "A".
  bad = k;
  return 0;
}


bool utf8_valid(std::string_view in) {
  std::size_t i = 0;
  while (i < in.size()) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(in, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_replace_invalid(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 8);
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(in, i, bad);
    if (n > 0) {
      out.append(in.data() + i, n);
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // `bad` is at least 1, so the loop always advances.
      i += bad;
    }
  }
  return out;
}

}  // namespace url_detail

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = url_detail::hex_value(text[i + 1]);
      const int lo = url_detail::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Decoding is single-pass: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

namespace {

std::string form_decode(std::string_view piece) {
  std::string plus_free(piece);
  for (char& c : plus_free) {
    // This must precede the decoding, or a "+" written as %2B would turn into a space.
    if (c == '+') c = ' ';
  }
  std::string bytes = percent_decode(plus_free);
  if (url_detail::utf8_valid(bytes)) return bytes;
  return url_detail::utf8_replace_invalid(bytes);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The final piece sets `start` to size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode(piece), std::string());
      } else {
        // Splitting before decoding keeps %26 and %3D as data; "b=x=y" gives {"b", "x=y"}.
        pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace corvane::platform
