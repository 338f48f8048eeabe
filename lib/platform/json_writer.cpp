#include "platform/json_writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "platform/ascii_runs.hpp"
#include "platform/json.hpp"
#include "platform/json_scan.hpp"
#include "platform/url_internal.hpp"

namespace corvane::platform {

namespace {

// std::to_chars in scientific form gives the shortest round-trip digits; the layout
// (positional or exponent, no exponent padding, ".0" on whole numbers) is ours, since
// neither to_chars nor nlohmann writes "0.00001" and "1.5e-7" the way records need.
template <class F>
std::string float_text(F v, int lowest_positional_exp, int highest_positional_exp) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const auto n = static_cast<int>(digits.size());
  if (exp >= lowest_positional_exp && exp <= highest_positional_exp) {
    const int int_digits = exp + 1;
    if (int_digits <= 0) {
      out.append("0.").append(static_cast<std::size_t>(-int_digits), '0').append(digits);
    } else if (int_digits >= n) {
      out.append(digits).append(static_cast<std::size_t>(int_digits - n), '0').append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(int_digits))
          .append(".")
          .append(digits, static_cast<std::size_t>(int_digits));
    }
    return out;
  }
  out.push_back(digits.front());
  if (n > 1) out.append(".").append(digits, 1);
  out.append(exp < 0 ? "e-" : "e+").append(std::to_string(exp < 0 ? -exp : exp));
  return out;
}

}  // namespace

std::string json_f64_text(double v) { return float_text(v, -5, 15); }
std::string json_f32_text(float v) { return float_text(v, -6, 12); }

namespace {

bool plain_json_byte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// One high bit for each byte of `w` that is not plain_json_byte. Of the marks only the
// lowest set one is sure (a borrow can set higher ones): enough to say whether there is
// one and where the first is.
[[gnu::always_inline]] inline std::uint64_t unplain_marks(std::uint64_t w) {
  using ascii_detail::kHigh;
  using ascii_detail::kOnes;
  using ascii_detail::zero_bytes;
  const auto has = [](std::uint64_t x, unsigned char c) { return zero_bytes(x ^ (kOnes * c)); };
  return (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | has(w, 0x7F) | has(w, '"') | has(w, '\\');
}

// Eight bytes of spaces (plain bytes), to fill the part of a word that is not the text's.
constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;

std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// json_plain_end from `i` eight bytes at a time. A last part shorter than a word is read
// as the word that ends with the text, its bytes before `i` shifted out and spaces put in
// their place (a text shorter than a word goes byte by byte).
std::size_t plain_end_by_words(const char* begin, std::size_t i, std::size_t n) {
  for (; i + 8 <= n; i += 8) {
    if (const std::uint64_t bad = unplain_marks(load_word(begin + i)); bad != 0)
      return i + static_cast<std::size_t>(__builtin_ctzll(bad)) / 8;
  }
  if (i == n) return n;
  if (n >= 8) {
    const std::size_t drop = 8 - (n - i);  // 1..7 bytes of the word lie before `i`
    const std::uint64_t w = (load_word(begin + n - 8) >> (8 * drop)) | (kSpaces << (64 - 8 * drop));
    if (const std::uint64_t bad = unplain_marks(w); bad != 0) {
      return i + static_cast<std::size_t>(__builtin_ctzll(bad)) / 8;
    }
    return n;
  }
  for (; i < n; ++i) {
    if (!plain_json_byte(static_cast<unsigned char>(begin[i]))) return i;
  }
  return n;
}

#if defined(__SSE2__)
// One mark byte for each byte of `v` that is no plain_json_byte.
[[gnu::always_inline]] inline __m128i unplain_bytes(__m128i v) {
  // As signed bytes, everything below 0x20 and everything from 0x80 up is less than 0x20.
  return _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
}

inline __m128i load_block(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// Whether a short text is its own string body (is_plain_json_text) without a call: member
// names and most values are a few bytes long. Every byte is tested in a block of sixteen
// or a word of eight: the blocks overlap where the length is no multiple of sixteen, a
// text of eight to sixteen bytes is read as two words (which may overlap), and one of
// under eight bytes as two four-byte halves or three single bytes (which may overlap)
// padded with spaces. A yes or no costs less here than plain_end_by_words' position.
bool short_plain(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t w;
#if defined(__SSE2__)
  if (n >= 16) {
    __m128i bad = unplain_bytes(load_block(p + n - 16));
    for (std::size_t i = 0; i + 16 < n; i += 16) bad = _mm_or_si128(bad, unplain_bytes(load_block(p + i)));
    return _mm_movemask_epi8(bad) == 0;
  }
  if (n >= 8) {
    const __m128i words = _mm_set_epi64x(static_cast<long long>(load_word(p + n - 8)), static_cast<long long>(load_word(p)));
    return _mm_movemask_epi8(unplain_bytes(words)) == 0;
  }
#else
  if (n >= 8) {
    std::uint64_t bad = 0;
    for (std::size_t i = 0; i + 8 < n; i += 8) bad |= unplain_marks(load_word(p + i));
    return (bad | unplain_marks(load_word(p + n - 8))) == 0;
  }
#endif
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = lo | (std::uint64_t{hi} << 32);
  } else if (n > 0) {
    const auto at = [p](std::size_t k) { return std::uint64_t{static_cast<unsigned char>(p[k])}; };
    w = at(0) | (at(n / 2) << 8) | (at(n - 1) << 16) | (kSpaces << 24);
  } else {
    return true;
  }
  return unplain_marks(w) == 0;
}

// Texts up to this long are tested with short_plain and copied in two blocks.
constexpr std::size_t kShortText = 32;

// Copies `n` bytes, at most kShortText, without a call: two blocks of the largest size
// that fits, which overlap where `n` is no multiple of it.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, std::size_t n) {
  const auto two = [&](auto block) {
    constexpr std::size_t k = sizeof(block);
    std::memcpy(&block, from, k);
    std::memcpy(to, &block, k);
    std::memcpy(&block, from + n - k, k);
    std::memcpy(to + n - k, &block, k);
  };
  struct Sixteen {
    std::uint64_t a, b;
  };
  if (n >= 16) {
    two(Sixteen{});
  } else if (n >= 8) {
    two(std::uint64_t{});
  } else if (n >= 4) {
    two(std::uint32_t{});
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Makes room for `n` more bytes at the end of `out` and returns where they go, for the
// caller to write in place: one call, and no copy through a buffer just written (whose
// bytes the processor could not hand on to the copy's wider reads).
[[gnu::always_inline]] inline char* append_room(std::string& out, std::size_t n) {
  const std::size_t at = out.size();
  out.append(n, '"');
  return out.data() + at;
}

// a < b for member names (byte order, as std::string_view compares): names are short, so
// a loop beats the library call.
bool name_less(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// json_plain_end from a plain byte at `i`, in the form every x86-64 processor runs.
[[gnu::always_inline]] inline std::size_t plain_end_baseline(const char* begin, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const auto bad_bytes = [](const char* p) { return unplain_bytes(load_block(p)); };
  const auto mask = [](__m128i bad) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(bad)));
  };
  const auto marks = [&](const char* p) { return static_cast<unsigned>(mask(bad_bytes(p))); };
  // Long texts (the n-gram maps' bytes) 64 bytes at a time, with one test for all four blocks.
  for (; i + 64 <= n; i += 64) {
    const __m128i a = bad_bytes(begin + i), b = bad_bytes(begin + i + 16);
    const __m128i c = bad_bytes(begin + i + 32), d = bad_bytes(begin + i + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      const std::uint64_t all = mask(a) | (mask(b) << 16) | (mask(c) << 32) | (mask(d) << 48);
      return i + static_cast<std::size_t>(__builtin_ctzll(all));
    }
  }
  for (; i + 32 <= n; i += 32) {
    const unsigned low = marks(begin + i);
    const unsigned high = marks(begin + i + 16);
    if ((low | high) != 0) {
      const unsigned both = low | (high << 16);
      return i + static_cast<std::size_t>(__builtin_ctz(both));
    }
  }
  for (; i + 16 <= n; i += 16) {
    if (const unsigned m = marks(begin + i); m != 0) return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
#endif
  // The rest (and short texts) eight bytes at a time.
  return plain_end_by_words(begin, i, n);
}

// The instruction set the program is built for tests 16 bytes at once; most x86-64
// processors test 32 (AVX2). Long texts (the n-gram maps' bytes, about 75 KB a page) go
// 64 bytes at a time in the form compiled for those where the processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__AVX2__)
#define CORVANE_JSON_AVX2_BLOCKS 1
// One mark byte for each byte of the 32 at `p` that is no plain_json_byte.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i unplain_bytes_avx2(const char* p) {
  // As signed bytes, everything below 0x20 and everything from 0x80 up is less than 0x20.
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7F))),
                         _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
}

// From `i`, 64 bytes at a time while that many are left: the first byte that is no
// plain_json_byte when a block holds one, else where the blocks end.
[[gnu::target("avx2")]] std::size_t plain_blocks_avx2(const char* begin, std::size_t i, std::size_t n) {
  for (; i + 64 <= n; i += 64) {
    const __m256i low = unplain_bytes_avx2(begin + i), high = unplain_bytes_avx2(begin + i + 32);
    const __m256i both = _mm256_or_si256(low, high);
    if (!_mm256_testz_si256(both, both)) {
      const std::uint64_t marks = static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
                                  (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32);
      return i + static_cast<std::size_t>(__builtin_ctzll(marks));
    }
  }
  return i;
}
#endif

}  // namespace

std::size_t json_plain_end(std::string_view text, std::size_t from) {
  const char* const begin = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
  // A text of other scripts stops at nearly every byte: no block load for those.
  if (i >= n || !plain_json_byte(static_cast<unsigned char>(begin[i]))) return i;
#if defined(CORVANE_JSON_AVX2_BLOCKS)
  if (n - i >= 64) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
      i = plain_blocks_avx2(begin, i, n);
      // The byte where the blocks stopped: the one found, or the first not yet tested.
      if (i < n && !plain_json_byte(static_cast<unsigned char>(begin[i]))) return i;
    }
  }
#endif
  return plain_end_baseline(begin, i, n);
}

std::size_t json_detail::plain_end_without_wide_blocks(std::string_view text, std::size_t from) {
  if (from >= text.size() || !plain_json_byte(static_cast<unsigned char>(text[from]))) return from;
  return plain_end_baseline(text.data(), from, text.size());
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (text.size() <= kShortText && short_plain(text)) {  // the usual case: a short plain text, in one append
    copy_short(append_room(out, text.size() + 2) + 1, text.data(), text.size());
    return;
  }
  std::size_t i = json_plain_end(text, 0);
  if (i == text.size()) {  // the text is its own string body
    char* put = append_room(out, text.size() + 2);
    if (!text.empty()) std::memcpy(put + 1, text.data(), text.size());
    return;
  }
  out.push_back('"');
  // Runs that need no escape are copied whole; most texts are one such run, found a block
  // at a time.
  std::size_t run = 0;
  for (; i < text.size(); i = json_plain_end(text, i + 1)) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Bytes that are no UTF-8 (a stored URL read back as it was written) become
      // U+FFFD, one per maximal subpart: the text written is always JSON. Two- and
      // three-byte characters without a special range are checked here, the rest by
      // the full test.
      const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
      const auto follows = [&](std::size_t k) { return k < text.size() && (at(k) & 0xC0) == 0x80; };
      if (c >= 0xC2 && c <= 0xDF && follows(i + 1)) {
        i += 1;
        continue;
      }
      if (c >= 0xE1 && c <= 0xEF && c != 0xED && follows(i + 1) && follows(i + 2)) {
        i += 2;
        continue;
      }
      std::size_t bad = 0;
      const std::size_t n = url_detail::utf8_sequence(text, i, bad);
      if (n > 0) {
        i += n - 1;
        continue;
      }
      out.append(text.data() + run, i - run);
      out.append("\xEF\xBF\xBD");
      i += bad - 1;
      run = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00").push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

JsonWriter::JsonWriter(JsonLayout layout, int indent, std::size_t reserve_bytes)
    : layout_(layout), indent_(indent) {
  out_.reserve(reserve_bytes);
}

void JsonWriter::stop() {
  over_limit_ = true;
  std::string().swap(out_);
}

// Takes the next value's place: after its member name, or as the next array element.
// True when a comma goes before it (an element after another).
bool JsonWriter::take_value_place() {
  if (after_key_) {
    after_key_ = false;
    return false;
  }
  if (open_.empty()) return false;
  Level& level = open_.back();
  assert(!level.object && "a value inside an object needs a key first");
  return level.count++ > 0;
}

// Separator and indentation before an array element; a value that follows its member
// name needs neither.
void JsonWriter::before_value() {
  const bool element = !after_key_ && !open_.empty();
  if (take_value_place()) out_.push_back(',');
  if (element && layout_ == JsonLayout::pretty) {
    out_.push_back('\n');
    out_.append(open_.size() * static_cast<std::size_t>(indent_), ' ');
  }
}

JsonWriter& JsonWriter::key(std::string_view name) {
  if (stopped()) return *this;
  assert(!open_.empty() && open_.back().object && !after_key_);
  Level& level = open_.back();
  const bool comma = level.count++ > 0;
  // The usual member name, short and plain, is written with its comma, quotes and colon
  // in one append (a longer name is rare: it goes the long way).
  if (layout_ == JsonLayout::compact && name.size() <= kShortText && short_plain(name)) {
    if (sorted_) members_.push_back({out_.size() + (comma ? 1 : 0), name.size()});
    char* put = append_room(out_, name.size() + (comma ? 4 : 3));
    if (comma) *put++ = ',';
    copy_short(put + 1, name.data(), name.size());
    put[name.size() + 2] = ':';
    after_key_ = true;
    return *this;
  }
  if (comma) out_.push_back(',');
  if (layout_ == JsonLayout::pretty) {
    out_.push_back('\n');
    out_.append(open_.size() * static_cast<std::size_t>(indent_), ' ');
  }
  if (sorted_) members_.push_back({out_.size(), OpenMember::kScan});
  append_json_string(out_, name);
  out_.append(layout_ == JsonLayout::pretty ? ": " : ":");
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_object() {
  if (stopped()) return *this;
  before_value();
  out_.push_back('{');
  if (sorted_ && open_.size() >= kMaxJsonDepth) too_deep_ = true;
  open_.push_back({true, 0, members_.size()});
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  if (stopped()) return *this;
  before_value();
  out_.push_back('[');
  if (sorted_ && open_.size() >= kMaxJsonDepth) too_deep_ = true;
  open_.push_back({false, 0, members_.size()});
  return *this;
}

// The open object's members, which run from their first start to the end of the text and
// are separated by single commas, put in order of their names as read back (a name with an
// escape decoded, as the re-sort compares them); of equal names the last stays. A nested
// object is in order before its member is, so each start still points at its member.
void JsonWriter::sort_members() {
  const std::size_t first = open_.back().first_member;
  const std::size_t n = members_.size() - first;
  // The usual object below the outermost: every name written without an escape (its
  // length noted) and given in order, so nothing moves. Any other goes the whole way.
  if (open_.size() > 1) {
    const auto plain_name = [&](std::size_t k) {
      return std::string_view(out_.data() + members_[k].from + 1, members_[k].name_length);
    };
    bool in_order = true;
    for (std::size_t k = first; k < members_.size() && in_order; ++k) {
      in_order = members_[k].name_length != OpenMember::kScan &&
                 (k == first || name_less(plain_name(k - 1), plain_name(k)));
    }
    if (in_order) {
      members_.resize(first);
      return;
    }
  }
  std::vector<SortedMember>& members = sort_scratch_;  // kept between objects
  members.clear();
  std::vector<std::string> decoded;  // names with an escape; reserved at the first, so the views hold
  if (n > 1) {
    members.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t from = members_[first + k].from;
      const std::size_t to = k + 1 < n ? members_[first + k + 1].from - 1 : out_.size();
      // The name as written: a quoted text that ends before the first unescaped quote (a
      // plain name's length is known from when it was written).
      std::size_t end = from + 1;
      bool escaped = false;
      if (members_[first + k].name_length != OpenMember::kScan) {
        end += members_[first + k].name_length;
      } else {
        while (out_[end] != '"') {
          if (out_[end] == '\\') {
            escaped = true;
            ++end;
          }
          ++end;
        }
      }
      std::string_view name(out_.data() + from + 1, end - from - 1);
      if (escaped) {
        if (decoded.empty()) decoded.reserve(n);
        name = decoded.emplace_back(JsonScanner::decode(name, true));
      }
      members.push_back(SortedMember{name, from, to});
    }
  }
  const bool outermost = open_.size() == 1;
  if (outermost) {
    outer_members_.clear();
    if (n == 1) outer_members_.push_back({members_[first].from, out_.size()});
  }
  members_.resize(first);
  bool in_order = true;
  for (std::size_t k = 1; k < members.size() && in_order; ++k) in_order = name_less(members[k - 1].name, members[k].name);
  if (in_order) {
    if (outermost) {
      for (const SortedMember& m : members) outer_members_.push_back({m.from, m.to});
    }
    return;
  }
  const std::size_t from = members.front().from;
  const auto by_name = [](const SortedMember& a, const SortedMember& b) { return name_less(a.name, b.name); };
  // Records' objects have a few dozen members at most: an insertion sort, stable and
  // without the merge sort's buffer, for those.
  constexpr std::size_t kInsertionSortMembers = 64;
  if (members.size() <= kInsertionSortMembers) {
    for (std::size_t k = 1; k < members.size(); ++k) {
      const SortedMember m = members[k];
      std::size_t j = k;
      for (; j > 0 && by_name(m, members[j - 1]); --j) members[j] = members[j - 1];
      members[j] = m;
    }
  } else {
    std::stable_sort(members.begin(), members.end(), by_name);
  }
  // Of equal names the last stays: the others are marked empty (no member's text is) before
  // anything is rewritten, as the names may point into the text.
  for (std::size_t k = 0; k + 1 < members.size(); ++k) {
    if (members[k + 1].name == members[k].name) members[k].to = members[k].from;
  }
  // The members are put in order in place, from a copy of their text: a small object's on
  // the stack, a larger one's in a buffer kept between objects.
  constexpr std::size_t kSmallObject = 1024;
  const std::size_t total = out_.size() - from;
  char small[kSmallObject];
  const char* copy = small;
  if (total <= kSmallObject) {
    std::memcpy(small, out_.data() + from, total);
  } else {
    sort_text_.assign(out_, from, total);
    copy = sort_text_.data();
  }
  char* const start = out_.data() + from;
  char* put = start;
  for (const SortedMember& m : members) {
    const std::size_t length = m.to - m.from;
    if (length == 0) continue;
    if (put != start) *put++ = ',';
    if (outermost) {
      const auto at = static_cast<std::size_t>(put - out_.data());
      outer_members_.push_back({at, at + length});
    }
    std::memcpy(put, copy + (m.from - from), length);
    put += length;
  }
  const auto written = static_cast<std::size_t>(put - start);
  declared_extra_ += static_cast<std::ptrdiff_t>(total - written);
  out_.resize(from + written);
}

JsonWriter& JsonWriter::end_object() {
  if (stopped()) return *this;
  assert(!open_.empty() && open_.back().object && !after_key_);
  if (sorted_) sort_members();
  const bool had_members = open_.back().count > 0;
  open_.pop_back();
  if (had_members && layout_ == JsonLayout::pretty) {
    out_.push_back('\n');
    out_.append(open_.size() * static_cast<std::size_t>(indent_), ' ');
  }
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  if (stopped()) return *this;
  assert(!open_.empty() && !open_.back().object);
  const bool had_elements = open_.back().count > 0;
  open_.pop_back();
  if (had_elements && layout_ == JsonLayout::pretty) {
    out_.push_back('\n');
    out_.append(open_.size() * static_cast<std::size_t>(indent_), ' ');
  }
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  if (stopped()) return *this;
  // The usual value, short and plain, is written with its comma and quotes in one append.
  if (layout_ == JsonLayout::compact && text.size() <= kShortText && short_plain(text)) {
    const bool comma = take_value_place();
    char* put = append_room(out_, text.size() + (comma ? 3 : 2));
    if (comma) *put++ = ',';
    copy_short(put + 1, text.data(), text.size());
    return *this;
  }
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  if (stopped()) return *this;
  before_value();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  if (stopped()) return *this;
  before_value();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t v) {
  if (stopped()) return *this;
  before_value();
  out_.append(std::to_string(v));
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t v) {
  if (stopped()) return *this;
  before_value();
  out_.append(std::to_string(v));
  return *this;
}

// A float's text; in sorted mode the re-sort's form of it.
void JsonWriter::number(std::string text) {
  if (!sorted_ || text == "null") {
    out_.append(text);
    return;
  }
  const std::string sorted = sorted_number_text(text);
  out_.append(sorted);
  declared_extra_ += static_cast<std::ptrdiff_t>(text.size()) - static_cast<std::ptrdiff_t>(sorted.size());
}

JsonWriter& JsonWriter::f64(double v) {
  if (stopped()) return *this;
  before_value();
  number(json_f64_text(v));
  return *this;
}

JsonWriter& JsonWriter::f32(float v) {
  if (stopped()) return *this;
  before_value();
  number(json_f32_text(v));
  return *this;
}

JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& text) {
  return text ? string(*text) : null();
}

template <class J>
void JsonWriter::generic(const J& v) {
  if (stopped()) return;
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        generic(it.value());
      }
      end_object();
      break;
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& element : v) generic(element);
      end_array();
      break;
    case nlohmann::json::value_t::string: string(v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::boolean: boolean(v.template get<bool>()); break;
    case nlohmann::json::value_t::number_unsigned: u64(v.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_integer: i64(v.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_float: f64(v.template get<double>()); break;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary: null(); break;
  }
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  generic(v);
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::ordered_json& v) {
  generic(v);
  return *this;
}

std::string write_json(const nlohmann::json& v, JsonLayout layout) {
  JsonWriter writer(layout);
  writer.value(v);
  return writer.take();
}

}  // namespace corvane::platform
