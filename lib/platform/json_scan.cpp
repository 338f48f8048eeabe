#include "platform/json_scan.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace corvane::platform {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each of the 8 bytes that is '"', '\\', below 0x20 or above 0x7F: the
// bytes a string scan must look at one by one (stored texts are mostly plain ASCII). A
// borrow can set a false bit only above a true one, so the lowest bit set is exact.
std::uint64_t attention_bits(std::uint64_t w) {
  const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return (w & kHighs) | below_space | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
}

// The first index from `i` whose byte a string scan must look at, or where fewer than
// eight bytes are left (those are looked at one by one).
inline __attribute__((always_inline)) std::size_t skip_plain(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // Sixteen bytes a step: a signed compare below 0x20 also catches every byte of 0x80
  // and above.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (const std::uint64_t bits = attention_bits(w); bits != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      i += static_cast<std::size_t>(std::countr_zero(bits)) / 8;  // the first such byte
#endif
      return i;
    }
  }
  return i;
}

int hex_value(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

// The power of ten of a number token's leading digit plus its exponent (saturated); the
// token is a checked JSON number that is not zero.
long long decimal_magnitude(std::string_view t) {
  std::size_t i = t[0] == '-' ? 1 : 0;
  long long magnitude = 0;
  bool found = false;
  const std::size_t int_begin = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  for (std::size_t k = int_begin; k < i; ++k) {
    if (t[k] != '0') {
      magnitude = static_cast<long long>(i - k) - 1;
      found = true;
      break;
    }
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t frac_begin = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (!found && t[i] != '0') {
        magnitude = -static_cast<long long>(i - frac_begin) - 1;
        found = true;
      }
      ++i;
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool negative = t[i] == '-';
    if (t[i] == '+' || t[i] == '-') ++i;
    long long e = 0;
    for (; i < t.size(); ++i) e = std::min<long long>(e * 10 + (t[i] - '0'), 1000000000LL);
    magnitude += negative ? -e : e;
  }
  return magnitude;
}

// The full parser refuses a number whose double value is not finite ("number overflow")
// and reads one too small as zero.
bool fits_double(std::string_view token, bool exponent) {
  // Without an exponent only a number of more than 308 digits can overflow.
  if (!exponent && token.size() < 300) return true;
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec == std::errc()) return std::isfinite(value);
  return ec == std::errc::result_out_of_range && decimal_magnitude(token) < 0;
}

std::uint32_t hex4_at(std::string_view raw, std::size_t i) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<std::uint32_t>(hex_value(raw[i + k]));
  return v;
}

}  // namespace

JsonScanner::JsonScanner(std::string_view text) : s_(text) {
  if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
}

void JsonScanner::skip_ws() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
}

char JsonScanner::peek() {
  skip_ws();
  return i_ < s_.size() ? s_[i_] : '\0';
}

bool JsonScanner::take(char c) {
  skip_ws();
  if (i_ < s_.size() && s_[i_] == c) {
    ++i_;
    return true;
  }
  return false;
}

bool JsonScanner::take_null() {
  skip_ws();
  if (s_.substr(i_, 4) != "null") return false;
  i_ += 4;
  return true;
}

bool JsonScanner::at_end() {
  skip_ws();
  return i_ == s_.size();
}

bool JsonScanner::string(std::string_view& raw, bool& escaped) {
  skip_ws();
  const std::size_t begin = i_;
  if (!scan_string()) return false;
  raw = s_.substr(begin + 1, i_ - begin - 2);
  escaped = escaped_;
  return true;
}

// A string starting at the opening quote.
bool JsonScanner::scan_string() {
  if (i_ >= s_.size() || s_[i_] != '"') return false;
  ++i_;
  escaped_ = false;
  const char* const p = s_.data();
  const std::size_t n = s_.size();
  for (;;) {
    i_ = skip_plain(p, i_, n);
    if (i_ >= n) return false;
    const auto c = static_cast<unsigned char>(p[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      escaped_ = true;
      if (!escape()) return false;
    } else if (c < 0x80) {
      ++i_;
    } else if (!utf8_sequence()) {
      return false;
    }
  }
}

static_assert(kScanMaxDepth == kMaxJsonDepth);

bool JsonScanner::skip_value(std::size_t max_depth) {
  std::string open;  // '{' or '[' per level; short nesting stays in the string itself
  const auto member_key = [&] {
    skip_ws();
    return scan_string() && take(':');
  };
  for (;;) {
    const char c = peek();
    if (c == '{' || c == '[') {
      ++i_;
      if (open.size() >= max_depth) return false;
      open.push_back(c);
      const char close = c == '{' ? '}' : ']';
      if (take(close)) {
        open.pop_back();
      } else {
        if (c == '{' && !member_key()) return false;
        continue;
      }
    } else if (!scalar()) {
      return false;
    }
    // After a value: a comma leads to the next one, or containers close.
    for (;;) {
      if (open.empty()) return true;
      const char close = open.back() == '{' ? '}' : ']';
      if (take(',')) {
        if (open.back() != '{') break;
        // Runs of members that are plain texts with integers (a stored record's n-gram
        // maps are thousands of them) take a tight loop; anything else the general one.
        if (plain_members()) continue;
        if (!member_key()) return false;
        break;
      }
      if (!take(close)) return false;
      open.pop_back();
    }
  }
}

// From a member's opening quote: "text":integer, the text without escapes, control or
// non-ASCII bytes and the integer short enough to fit a double, followed by neither a
// digit nor a fraction or exponent. The end of the integer, or 0 (not in that form; the
// general scan then decides).
std::size_t JsonScanner::plain_member_end(std::size_t at) const {
  const char* const p = s_.data();
  const std::size_t n = s_.size();
  if (at >= n || p[at] != '"') return 0;
  std::size_t i = skip_plain(p, at + 1, n);
  if (i + 1 >= n || p[i] != '"' || p[i + 1] != ':') return 0;
  i += 2;
  const std::size_t begin = i;
  if (i < n && p[i] == '-') ++i;
  if (i >= n) return 0;
  if (p[i] == '0') {
    ++i;
  } else if (p[i] >= '1' && p[i] <= '9') {
    while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
  } else {
    return 0;
  }
  if (i < n && ((p[i] >= '0' && p[i] <= '9') || p[i] == '.' || p[i] == 'e' || p[i] == 'E')) return 0;
  if (i - begin >= 300) return 0;
  return i;
}

bool JsonScanner::plain_members() {
  std::size_t end = plain_member_end(i_);
  if (end == 0) return false;
  for (;;) {
    i_ = end;
    if (i_ >= s_.size() || s_[i_] != ',') return true;
    end = plain_member_end(i_ + 1);
    if (end == 0) return true;  // the comma is the general scan's
  }
}

bool JsonScanner::scalar() {
  const char c = peek();
  if (c == '"') return scan_string();
  if (c == 't' || c == 'f' || c == 'n') {
    const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  return number();
}

bool JsonScanner::digits() {
  const std::size_t start = i_;
  while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  return i_ > start;
}

bool JsonScanner::number() {
  const std::size_t begin = i_;
  if (i_ < s_.size() && s_[i_] == '-') ++i_;
  if (i_ < s_.size() && s_[i_] == '0') {
    ++i_;
  } else if (i_ >= s_.size() || s_[i_] < '1' || s_[i_] > '9' || !digits()) {
    return false;
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    if (!digits()) return false;
  }
  bool exponent = false;
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    exponent = true;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (!digits()) return false;
  }
  return fits_double(s_.substr(begin, i_ - begin), exponent);
}

int JsonScanner::hex4() {
  if (i_ + 4 > s_.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_value(s_[i_ + k]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  i_ += 4;
  return v;
}

bool JsonScanner::escape() {
  ++i_;  // the backslash
  if (i_ >= s_.size()) return false;
  const char e = s_[i_++];
  if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') return true;
  if (e != 'u') return false;
  const int unit = hex4();
  if (unit < 0) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
  if (unit < 0xD800 || unit > 0xDBFF) return true;
  if (s_.substr(i_, 2) != "\\u") return false;
  i_ += 2;
  const int low = hex4();
  return low >= 0xDC00 && low <= 0xDFFF;
}

// One multi-byte UTF-8 sequence: no overlong form, no surrogate, at most U+10FFFF.
bool JsonScanner::utf8_sequence() {
  const auto b0 = static_cast<unsigned char>(s_[i_]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return false;
  }
  if (i_ + len > s_.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s_[i_ + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return false;
  }
  i_ += len;
  return true;
}

std::string JsonScanner::decode(std::string_view raw, bool escaped) {
  if (!escaped) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '\\') {
      out.push_back(raw[i++]);
      continue;
    }
    const char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = hex4_at(raw, i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {  // the scan checked that a low half follows
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4_at(raw, i + 2) - 0xDC00);
          i += 6;
        }
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: out.push_back(e); break;  // '"', '\\', '/'
    }
  }
  return out;
}

std::vector<std::optional<std::string>> top_level_text_members(std::string_view text,
                                                               std::span<const std::string_view> names,
                                                               std::size_t max_bytes, std::size_t max_depth) {
  std::vector<std::optional<std::string>> none(names.size());
  if (text.size() > max_bytes || max_depth == 0) return none;
  JsonScanner sc(text);
  if (!sc.take('{')) return none;  // not an object (or not JSON): nothing to read either way
  struct Found {
    std::string_view raw;
    bool escaped = false;
    bool is_text = false;
  };
  std::vector<Found> found(names.size());
  if (!sc.take('}')) {
    for (;;) {
      std::string_view raw_key;
      bool key_escaped = false;
      if (!sc.string(raw_key, key_escaped) || !sc.take(':')) return none;
      std::string decoded_key;
      if (key_escaped) decoded_key = JsonScanner::decode(raw_key, true);
      const std::string_view key = key_escaped ? std::string_view(decoded_key) : raw_key;
      Found value;
      if (sc.peek() == '"') {
        if (!sc.string(value.raw, value.escaped)) return none;
        value.is_text = true;
      } else if (!sc.skip_value(max_depth - 1)) {  // a member is one level down
        return none;
      }
      for (std::size_t n = 0; n < names.size(); ++n) {
        if (key == names[n]) found[n] = value;
      }
      if (sc.take(',')) continue;
      if (!sc.take('}')) return none;
      break;
    }
  }
  if (!sc.at_end()) return none;
  std::vector<std::optional<std::string>> out(names.size());
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (found[n].is_text) out[n] = JsonScanner::decode(found[n].raw, found[n].escaped);
  }
  return out;
}

std::optional<std::vector<std::optional<std::string_view>>> top_level_raw_members(
    std::string_view text, std::span<const std::string_view> names, std::size_t max_bytes, std::size_t max_depth) {
  if (text.size() > max_bytes || max_depth == 0) return std::nullopt;
  // The full parser refuses what nests too deep; so does this reader, or a text would
  // give members here that the full parser gives none of.
  JsonScanner sc(text);
  if (!sc.take('{')) return std::nullopt;
  std::vector<std::optional<std::string_view>> found(names.size());
  if (!sc.take('}')) {
    for (;;) {
      std::string_view raw_key;
      bool key_escaped = false;
      if (!sc.string(raw_key, key_escaped) || !sc.take(':')) return std::nullopt;
      std::string decoded_key;
      if (key_escaped) decoded_key = JsonScanner::decode(raw_key, true);
      const std::string_view key = key_escaped ? std::string_view(decoded_key) : raw_key;
      sc.peek();  // past the white space before the value
      const std::size_t begin = sc.pos();
      if (!sc.skip_value(max_depth - 1)) return std::nullopt;
      const std::string_view value = text.substr(begin, sc.pos() - begin);
      for (std::size_t n = 0; n < names.size(); ++n) {
        if (key == names[n]) found[n] = value;
      }
      if (sc.take(',')) continue;
      if (!sc.take('}')) return std::nullopt;
      break;
    }
  }
  if (!sc.at_end()) return std::nullopt;
  return found;
}

std::optional<std::size_t> json_array_length(std::string_view text) {
  JsonScanner sc(text);
  if (!sc.take('[')) return std::nullopt;
  std::size_t n = 0;
  if (!sc.take(']')) {
    for (;;) {
      if (!sc.skip_value()) return std::nullopt;
      ++n;
      if (sc.take(',')) continue;
      if (!sc.take(']')) return std::nullopt;
      break;
    }
  }
  if (!sc.at_end()) return std::nullopt;
  return n;
}

std::optional<JsonNumber> read_json_number(std::string_view token) {
  if (token.empty() || !(token.front() == '-' || (token.front() >= '0' && token.front() <= '9'))) return std::nullopt;
  const char* first = token.data();
  const char* last = token.data() + token.size();
  const bool negative = token.front() == '-';
  JsonNumber n;
  if (token.find_first_of(".eE") == std::string_view::npos) {
    if (negative) {
      if (const auto r = std::from_chars(first, last, n.signed_value); r.ec == std::errc() && r.ptr == last) {
        n.kind = JsonNumber::Kind::signed_integer;
        n.value = static_cast<double>(n.signed_value);
        return n;
      }
    } else if (const auto r = std::from_chars(first, last, n.unsigned_value); r.ec == std::errc() && r.ptr == last) {
      n.kind = JsonNumber::Kind::unsigned_integer;
      n.value = static_cast<double>(n.unsigned_value);
      return n;
    }
  }
  n.kind = JsonNumber::Kind::floating;
  const auto [end, ec] = std::from_chars(first, last, n.value);
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on both sides of the range; the parser's strtod
    // gives a zero of the token's sign below it and refuses the text above it.
    if (decimal_magnitude(token) >= 0) return std::nullopt;
    n.value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return n;
}

}  // namespace corvane::platform
