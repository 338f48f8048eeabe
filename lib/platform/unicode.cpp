#include "platform/unicode.hpp"

#include <array>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/ascii_runs.hpp"
#include "platform/url_internal.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace corvane::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_upper_case(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_isUUppercase(static_cast<UChar32>(c)) != 0;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto ch = static_cast<UChar32>(c);
  return u_hasBinaryProperty(ch, UCHAR_ALPHABETIC) != 0 || (U_GET_GC_MASK(ch) & U_GC_N_MASK) != 0;
}

bool is_letter_or_number(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_decimal_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

bool is_valid_utf8(std::string_view s) { return url_detail::utf8_valid(s); }

void append_utf8(std::string& out, char32_t c) {
  const auto cp = static_cast<std::uint32_t>(c);
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<std::uint8_t>(s[i]);
  const std::size_t n = sequence_length(lead);
  if (n == 1) {
    ++i;
    return lead;
  }
  if (n == 0 || i + n > s.size()) {
    ++i;
    return kReplacement;
  }
  char32_t c = lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong three- and four-byte forms, surrogates and values above U+10FFFF.
  if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) {
    ++i;
    return kReplacement;
  }
  i += n;
  return c;
}

std::string_view trim_white_space_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!is_white_space(next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

namespace {

// The code point that ends `s` and its length in bytes; a byte that is not the end of
// a well-formed sequence counts as one character of its own.
char32_t last_code_point(std::string_view s, std::size_t& length) {
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t i = start;
  const char32_t c = next_code_point(s, i);
  if (i == s.size()) {
    length = s.size() - start;
    return c;
  }
  length = 1;
  return kReplacement;
}

}  // namespace

std::string_view trim_white_space_end(std::string_view s) {
  // Backwards from the end, so trimming a long buffer costs only its trailing blanks.
  while (!s.empty()) {
    std::size_t length = 0;
    if (!is_white_space(last_code_point(s, length))) break;
    s.remove_suffix(length);
  }
  return s;
}

std::string_view trim_white_space(std::string_view s) {
  return trim_white_space_end(trim_white_space_start(s));
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  for_each_non_white_run(s, [&](std::string_view p) { out.push_back(p); });
  return out;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // for_each_non_white_run with ASCII runs taken a word at a time rather than a byte.
  const auto ascii_white = [](unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); };
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  const auto flush = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    if (!out.empty()) out.push_back(' ');
    out.append(s.substr(start, end - start));
    start = std::string_view::npos;
  };
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (ascii_white(b)) {
        flush(i);
        ++i;
        continue;
      }
      if (start == std::string_view::npos) start = i;
      ++i;
      while (i < n && static_cast<unsigned char>(s[i]) < 0x80 && !ascii_white(static_cast<unsigned char>(s[i]))) ++i;
      continue;
    }
    const std::size_t at = i;
    if (is_white_space(next_code_point(s, i))) {
      flush(at);
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  flush(n);
  return out;
}

namespace {

// Bytes that continue a stretch of ASCII text as it stands: anything below 0x80 but the
// six ASCII white-space bytes.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x80; ++b) t[static_cast<std::size_t>(b)] = b != ' ' && (b < 0x09 || b > 0x0D);
  return t;
}();

bool is_plain_ascii(char c) { return kPlainAscii[static_cast<unsigned char>(c)]; }

#if defined(__SSE2__)
// One bit a byte for the sixteen bytes of `v`: ASCII but no ASCII white space.
unsigned plain_bits(__m128i v) {
  const __m128i controls = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x08)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x0E)));
  const __m128i white = _mm_or_si128(controls, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
  return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(white, v))) & 0xFFFFu;  // the sign bit: not ASCII
}
#endif

// Where the stretch of `piece` that starts with the ASCII byte at `i` (no white space) and
// is collapsed already ends: it goes on over ASCII bytes that are no white space and over
// single spaces between two of them. A byte at j belongs to it when it is such a byte, or a
// space before one; sixteen places at a time with SSE2 (the bytes at j and at j + 1).
std::size_t collapsed_stretch_end(std::string_view piece, std::size_t i) {
  const char* const p = piece.data();
  const std::size_t n = piece.size();
  std::size_t end = i + 1;
#if defined(__SSE2__)
  while (end + 17 <= n) {
    const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + end));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + end + 1));
    const auto spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(at, _mm_set1_epi8(' '))));
    const unsigned belongs = plain_bits(at) | (spaces & plain_bits(next));
    if (belongs != 0xFFFFu) return end + static_cast<std::size_t>(std::countr_zero(~belongs & 0xFFFFu));
    end += 16;
  }
  // Fewer than seventeen bytes left of a longer piece: the places up to the one before
  // the last from its last seventeen bytes, those before `end` (taken already) shifted
  // out; the last byte belongs when it is plain (no byte follows it).
  if (n >= 17 && end < n) {
    const std::size_t from = n - 17;  // the place of bit 0; end > from
    const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from + 1));
    const auto spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(at, _mm_set1_epi8(' '))));
    const unsigned belongs = (plain_bits(at) | (spaces & plain_bits(next))) >> (end - from);
    const unsigned places = (1u << (n - 1 - end)) - 1;  // end .. n - 2
    if ((belongs & places) != places) return end + static_cast<std::size_t>(std::countr_zero(~belongs & places));
    return is_plain_ascii(p[n - 1]) ? n : n - 1;
  }
#endif
  for (;;) {
    end += ascii_plain_run(p + end, n - end);
    if (end + 1 < n && p[end] == ' ' && is_plain_ascii(p[end + 1])) {
      end += 2;
      continue;
    }
    return end;
  }
}

}  // namespace

void CollapsedText::append(std::string_view piece) {
  const std::size_t n = piece.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(piece[i]);
    if (b < 0x80) {
      if (is_ascii_space(b)) {
        gap_ = true;
        ++i;
        continue;
      }
      // ASCII words with single spaces between them are already collapsed: taken at once.
      const std::size_t end = collapsed_stretch_end(piece, i);
      add(piece.substr(i, end - i));
      i = end;
      continue;
    }
    const std::size_t at = i;
    if (is_white_space(next_code_point(piece, i))) {
      gap_ = true;
    } else {
      add(piece.substr(at, i - at));
    }
  }
}

void CollapsedText::append_collapsed(std::string_view text, bool lead) {
  if (!text.empty()) {
    gap_ = gap_ || lead;
    add(text);
  }
  gap_ = true;
}

void CollapsedText::add(std::string_view run) {
  if (out_.empty()) {
    lead_ = gap_;
  } else if (gap_) {
    out_.push_back(' ');
  }
  gap_ = false;
  out_.append(run);
}

bool ends_with_white_space(std::string_view s) {
  return !s.empty() && trim_white_space_end(s).size() != s.size();
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (const char ch : s) {
    if (static_cast<std::uint8_t>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.assign(s);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    next_code_point(s, i);
    ++n;
  }
  return n;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t index) {
  if (index >= s.size()) return s.size();
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    next_code_point(s, next);
    if (next > index) return i;
    i = next;
  }
  return s.size();
}

}  // namespace corvane::platform
