// HTML tokenizer.
//
// Follows the tokenization states of the HTML standard, written as straight-line
// code per construct instead of one state per character: after preprocessing
// every byte that matters to the syntax is ASCII, so the scanner works on bytes
// and copies everything else through. Character data is handed out as views into
// the input wherever it needs no decoding, which is nearly all of it.
#include "platform/html_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/ascii_runs.hpp"
#include "platform/unicode.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::platform::html_detail {

namespace {

// UTF-8 bytes of U+FFFD. original_offset adds this string's size, three, for each replacement, so
// both functions have to keep using the same constant.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_ascii_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Numeric references to C1 controls mean the windows-1252 characters.
std::uint32_t c1_replacement(std::uint32_t cp) {
  // Indexed by cp - 0x80. The positions 0x81, 0x8D, 0x8F, 0x90 and 0x9D hold their own value, so
  // such references pass through as they are. For example &#x80; looks up entry 0 and yields
  // U+20AC, the euro sign.
  static constexpr std::uint16_t kTable[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  return (cp >= 0x80 && cp <= 0x9F) ? kTable[cp - 0x80] : cp;
}

struct NamedReference {
  std::string_view name;
  std::string_view value;
};

// Must stay sorted by name in byte order, because find_named_reference runs a binary search over
// it. Names are looked up without the leading '&' but with the ';' where the input has one, so a
// form without the semicolon is found only if it has its own entry.
constexpr NamedReference kNamedReferences[] = {
#include "platform/html_entities_table.inc"
};

const NamedReference* find_named_reference(std::string_view name) {
  const NamedReference* end = std::end(kNamedReferences);
  const NamedReference* it = std::lower_bound(std::begin(kNamedReferences), end, name,
                                              [](const NamedReference& r, std::string_view n) { return r.name < n; });
  // lower_bound gives the first entry not less than the name, which may be a different, longer
  // one, so equality is still checked. Null means no exact match.
  return (it != end && it->name == name) ? it : nullptr;
}

// Counts the ';' too. It bounds the work for one '&': char_ref collects at most this many bytes
// and tries at most this many lookups, even if the '&' is followed by megabytes of letters.
constexpr std::size_t kLongestReferenceName = 32;

// Length of the valid UTF-8 sequence starting at `s` (1..4) with its code point
// in `cp`, or 0 with `consumed` set to the maximal subpart to replace by one U+FFFD.
std::size_t utf8_sequence(const unsigned char* s, std::size_t avail, std::size_t& consumed, std::uint32_t& cp) {
  // The caller must have at least one byte available, since s[0] is read before `avail` is looked
  // at. `consumed` is written only on failure, and `cp` is meaningful only when the result is not
  // 0.
  unsigned char b = s[0];
  std::size_t need;
  // Bounds for the second byte alone; later bytes take the full 0x80 to 0xBF. Narrowing them
  // rejects overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF
  // (after F4). Lead bytes C0, C1 and F5 upward have no valid continuation and fall to the last
  // branch.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char lower_bound = k == 1 ? lo : 0x80;
    unsigned char upper_bound = k == 1 ? hi : 0xBF;
    // Reaching the end of input counts as a bad byte. The k bytes accepted so far become one
    // replacement and the offending byte is read again as a new start: E2 82 41 fails at k = 2, so
    // E2 82 is consumed and 'A' survives. E0 80 fails at k = 1, so only E0 is consumed.
    if (k >= avail || s[k] < lower_bound || s[k] > upper_bound) {
      consumed = k;
      return 0;
    }
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  return need + 1;
}

// Control characters (other than white space and U+0000, which the tokenizer
// handles) and noncharacters are replaced by U+FFFD, so that no report or
// export downstream ever receives them.
bool is_replaced_code_point(std::uint32_t cp) {
  // The last test ignores the lowest bit and the plane, so it catches the final two code points of
  // each plane: U+FFFE and U+FFFF, U+1FFFE and U+1FFFF, up to U+10FFFF. CR is not in the list
  // because prepare_input turns it into LF before asking.
  return (cp >= 0x01 && cp <= 0x08) || cp == 0x0B || (cp >= 0x0E && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F) ||
         (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// Bytes that prepare_input copies unchanged. U+0000 counts as plain since the tokenizer treats it
// differently by state; CR does not, as it has to be normalized. plain_lanes must accept exactly
// the same set, or the block scan and the byte scan would disagree.
bool is_plain_ascii(unsigned char b) { return (b >= 0x20 && b < 0x7F) || b == '\n' || b == '\t' || b == '\f' || b == 0; }

// Whether the 16 bytes at `p` are all is_plain_ascii: printable ASCII, white space lines
// and tabs break up most pages' text, so these are taken a block at a time.
#if defined(__SSE2__)
// All bits set in the bytes of the 16 at `p` that are is_plain_ascii.
[[gnu::always_inline]] inline __m128i plain_lanes(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // As signed bytes, printable ASCII is above 0x1F; everything from 0x80 up is below 0.
  const __m128i printable = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)),
                                             _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)));
  const __m128i spaces = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\f')),
                                                   _mm_cmpeq_epi8(v, _mm_setzero_si128())));
  return _mm_or_si128(printable, spaces);
}

bool plain_block16(const unsigned char* p) { return _mm_movemask_epi8(plain_lanes(p)) == 0xFFFF; }

// The same for the 64 bytes at `p`, with one test of the four blocks.
bool plain_block64(const unsigned char* p) {
  const __m128i all = _mm_and_si128(_mm_and_si128(plain_lanes(p), plain_lanes(p + 16)),
                                    _mm_and_si128(plain_lanes(p + 32), plain_lanes(p + 48)));
  return _mm_movemask_epi8(all) == 0xFFFF;
}
#endif

// The first index from `i` of a '<', '&' or U+0000 among the `n` bytes at `p`, or `n`:
// where character data in the data state stops. Sixteen bytes at a time (SSE2), then
// eight, then byte by byte.
std::size_t data_text_end(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i nul = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)), _mm_cmpeq_epi8(v, nul));
    // Bit k of the mask stands for byte i + k, so the count of trailing zeros is the distance to
    // the earliest stop in the block. The zero test has to come first because __builtin_ctz is
    // undefined for 0.
    if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(stops)); m != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
  }
#endif
  while (i + 8 <= n && marks_of_three(p + i, '<', '&', '\0') == 0) i += 8;
  while (i < n && p[i] != '<' && p[i] != '&' && p[i] != '\0') ++i;
  return i;
}

}  // namespace

// Works in two passes: a scan that only looks, and a copying loop that starts at the first byte
// needing a change. When nothing needs one the result is false, `out` is left untouched and the
// caller goes on with `in` itself, so an ordinary page is not copied.
bool prepare_input(std::string_view in, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  // Fast scan for the first byte that needs work.
  while (i < n) {
#if defined(__SSE2__)
    if (i + 64 <= n && plain_block64(s + i)) {
      i += 64;
      continue;
    }
    if (i + 16 <= n && plain_block16(s + i)) {
      i += 16;
      continue;
    }
#endif
    if (i + 8 <= n && all_printable_ascii(load8(s + i))) {
      i += 8;
      continue;
    }
    unsigned char b = s[i];
    if (is_plain_ascii(b)) {
      ++i;
      continue;
    }
    // An ASCII byte that is not plain is a CR, a control character or DEL, and each of these gets
    // rewritten, so the scan is over.
    if (b < 0x80) break;
    std::size_t consumed = 0;
    std::uint32_t cp = 0;
    std::size_t len = utf8_sequence(s + i, n - i, consumed, cp);
    if (len == 0 || is_replaced_code_point(cp)) break;
    i += len;
  }
  if (i == n) return false;
  out.clear();
  // The output can be longer than the input: a stray byte such as 80 becomes the three bytes of
  // U+FFFD. The extra sixteenth leaves room for a few of those before the string has to grow
  // again.
  out.reserve(n + n / 16);
  out.append(in.substr(0, i));
  while (i < n) {
    if (i + 8 <= n && all_printable_ascii(load8(s + i))) {
      out.append(in.data() + i, 8);
      i += 8;
      continue;
    }
    unsigned char b = s[i];
    if (is_plain_ascii(b)) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b == '\r') {
      out.push_back('\n');
      // CR LF collapses to one LF and a lone CR becomes LF, so the tokenizer never has to consider
      // CR as a line end of its own.
      i += (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    std::size_t consumed = 0;
    std::uint32_t cp = 0;
    std::size_t len = utf8_sequence(s + i, n - i, consumed, cp);
    if (len == 0) {
      out.append(kReplacement);
      i += consumed;
    } else if (is_replaced_code_point(cp)) {
      out.append(kReplacement);
      i += len;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
  return true;
}

// Replays the size decisions of prepare_input without writing, so every rule there needs its
// counterpart here. For "a\r\nb", prepared as "a\nb", offset 2 maps to 3: 'a' advances both
// counters by one, then CR LF advances i by two and out by one. An offset inside a replacement
// maps to just after the bytes it replaced, and one past the end maps to the input's size.
std::size_t original_offset(std::string_view in, std::size_t prepared_offset) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  std::size_t out = 0;  // bytes prepare_input writes for in[0, i)
  while (i < n && out < prepared_offset) {
    unsigned char b = s[i];
    if (is_plain_ascii(b)) {
      ++i;
      ++out;
      continue;
    }
    if (b == '\r') {
      i += (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
      ++out;
      continue;
    }
    std::size_t consumed = 0;
    std::uint32_t cp = 0;
    std::size_t len = utf8_sequence(s + i, n - i, consumed, cp);
    if (len == 0) {
      i += consumed;
      out += kReplacement.size();
    } else {
      i += len;
      out += is_replaced_code_point(cp) ? kReplacement.size() : len;
    }
  }
  return i;
}

// The text is a view into the input, so it costs no copy and stays usable as long as the input
// does. An offset pair is enough because character data without decoding is contiguous there.
void Tokenizer::emit_chars(Token& t, std::size_t begin, std::size_t end) {
  t.kind = TokenKind::characters;
  t.text = in_.substr(begin, end - begin);
}

// For text that does not come straight from the input. When it is ref_buf_, the view holds only
// until a later call clears that buffer, so a consumer that keeps the text must copy it.
void Tokenizer::emit_view(Token& t, std::string_view text) {
  t.kind = TokenKind::characters;
  t.text = text;
}

// Each call produces one token in the caller's reused Token. The loop goes round again when input
// was consumed without yielding a token, as for "</>" or the opening of a CDATA section, and
// token_start_ is set anew each time so that it marks the token actually returned. An open CDATA
// section takes precedence over the end-of-input check and over state_.
void Tokenizer::next(Token& t) {
  t.self_closing = false;
  t.attr_count = 0;
  t.tag = Tag::unknown;
  for (;;) {
    token_start_ = pos_;
    if (cdata_end_ != kNoCdata) {
      // Inside a CDATA section: text up to "]]>", U+0000 on its own.
      if (pos_ >= cdata_end_) {
        // Steps over "]]>". An unterminated section has cdata_end_ at the input's size, where
        // adding 3 would run past the end, hence the clamp.
        pos_ = std::min(in_.size(), cdata_end_ + 3);
        cdata_end_ = kNoCdata;
        continue;
      }
      if (in_[pos_] == '\0') {
        emit_chars(t, pos_, pos_ + 1);
        ++pos_;
        return;
      }
      std::size_t end = pos_;
      while (end < cdata_end_ && in_[end] != '\0') ++end;
      emit_chars(t, pos_, end);
      pos_ = end;
      return;
    }
    if (at_end()) {
      t.kind = TokenKind::eof;
      return;
    }
    if (state_ != State::data) {
      if (raw_text(t)) return;
      continue;
    }
    char c = in_[pos_];
    if (c == '<') {
      ++pos_;
      if (tag_open(t)) return;
      continue;
    }
    if (c == '&') {
      // char_ref expects pos_ just after the '&' and leaves it there when nothing matches, so on
      // failure the '&' alone becomes text and what follows is scanned normally.
      ++pos_;
      ref_buf_.clear();
      if (char_ref(false, ref_buf_)) {
        emit_view(t, ref_buf_);
      } else {
        emit_chars(t, pos_ - 1, pos_);
      }
      return;
    }
    if (c == '\0') {
      // U+0000 is handed out as a token of its own, unlike in raw_text, which replaces it. The
      // consumer can then treat it by context without searching through longer text.
      emit_chars(t, pos_, pos_ + 1);
      ++pos_;
      return;
    }
    // Starts one past pos_ because the current byte is already known not to be a stop, which also
    // guarantees that the token is not empty.
    const std::size_t end = data_text_end(in_.data(), pos_ + 1, in_.size());
    emit_chars(t, pos_, end);
    pos_ = end;
    return;
  }
}

// Entered with pos_ just after '<'. Returns false when nothing is to be emitted. A '<' that opens
// no construct is text by itself: for "<3" only '<' is emitted and "3" is scanned again as
// character data, whereas "</3>" becomes a comment holding "3".
bool Tokenizer::tag_open(Token& t) {
  std::size_t lt = pos_ - 1;
  if (at_end()) {
    emit_chars(t, lt, pos_);
    return true;
  }
  char c = in_[pos_];
  if (c == '!') {
    ++pos_;
    markup_declaration(t);
    // markup_declaration leaves an empty characters token only when it has opened a CDATA section.
    // Reporting that as no token sends next round its loop, which then reads the section's
    // content.
    return t.kind != TokenKind::characters || !t.text.empty();
  }
  if (c == '/') {
    ++pos_;
    if (at_end()) {
      emit_chars(t, lt, pos_);
      return true;
    }
    char d = in_[pos_];
    if (is_ascii_alpha(d)) {
      tag(t, true);
      return true;
    }
    if (d == '>') {
      ++pos_;
      return false;
    }
    bogus_comment(t);
    return true;
  }
  if (is_ascii_alpha(c)) {
    tag(t, false);
    return true;
  }
  if (c == '?') {
    bogus_comment(t);
    return true;
  }
  emit_chars(t, lt, pos_);
  return true;
}

// Slots in t.attrs beyond attr_count are left over from earlier tags and are reused, so their
// strings keep their capacity. The slot is not counted until finish_attribute accepts it, which is
// why each field has to be cleared here.
void Tokenizer::start_attribute(Token& t) {
  if (t.attrs.size() == t.attr_count) t.attrs.emplace_back();
  TokenAttribute& a = t.attrs[t.attr_count];
  a.name.clear();
  a.value_buf.clear();
  a.value = std::string_view();
  a.decoded = false;
}

void Tokenizer::finish_attribute(Token& t) {
  TokenAttribute& a = t.attrs[t.attr_count];
  // A duplicate is dropped: the first one counts. Past a few attributes the
  // names go into a set, so a tag with thousands of them stays linear.
  if (t.attr_count < kLinearDuplicateCheck) {
    // Returning without raising attr_count drops the attribute: its slot is simply taken over by
    // the next start_attribute. With `<a x=1 x=2>` the second x is compared with slot 0, found
    // equal and discarded.
    for (std::size_t i = 0; i < t.attr_count; ++i) {
      if (t.attrs[i].name == a.name) return;
    }
    // This is the last attribute checked by the linear scan, so the set is filled with all names
    // up to and including it. From the next one on, a single insert both tests and records the
    // name.
    if (t.attr_count + 1 == kLinearDuplicateCheck) {
      seen_names_.clear();
      for (std::size_t i = 0; i <= t.attr_count; ++i) seen_names_.insert(t.attrs[i].name);
    }
  } else if (!seen_names_.insert(a.name).second) {
    return;
  }
  ++t.attr_count;
}

// Parses from the first letter of the name to the closing '>', for start and end tags alike. Both
// callers have checked that a letter comes first, so the name is not empty. Names of tags and
// attributes are lower-cased on the way, which tag_from_name and the duplicate check rely on.
void Tokenizer::tag(Token& t, bool end_tag) {
  t.kind = end_tag ? TokenKind::end_tag : TokenKind::start_tag;
  t.name.clear();
  const std::size_t n = in_.size();
  // A tag cut off by the end of the input yields no tag and no text: the token becomes eof and the
  // rest of the input is skipped.
  auto eof = [&] {
    pos_ = n;
    t.kind = TokenKind::eof;
  };
  // Tag name.
  for (;;) {
    if (pos_ >= n) return eof();
    char c = in_[pos_];
    if (is_space(c) || c == '/' || c == '>') break;
    if (c == '\0') {
      t.name.append(kReplacement);
    } else {
      t.name.push_back(to_lower_ascii(c));
    }
    ++pos_;
  }
  enum class S { before_name, name, after_name, before_value, after_quoted, self_closing, done };
  S s = S::before_name;
  while (s != S::done) {
    if (pos_ >= n) return eof();
    char c = in_[pos_];
    switch (s) {
      case S::before_name:
        if (is_space(c)) {
          ++pos_;
        } else if (c == '/') {
          ++pos_;
          s = S::self_closing;
        } else if (c == '>') {
          ++pos_;
          s = S::done;
        } else {
          start_attribute(t);
          // An '=' where a name should begin belongs to the name, so `<a =b>` has an attribute
          // called "=b". It has to be consumed here, since S::name would take it as the start of a
          // value.
          if (c == '=') {
            t.attrs[t.attr_count].name.push_back('=');
            ++pos_;
          }
          s = S::name;
        }
        break;
      case S::name: {
        std::string& name = t.attrs[t.attr_count].name;
        if (is_space(c) || c == '/' || c == '>') {
          s = S::after_name;
        } else if (c == '=') {
          ++pos_;
          s = S::before_value;
        } else {
          if (c == '\0') {
            name.append(kReplacement);
          } else {
            name.push_back(to_lower_ascii(c));
          }
          ++pos_;
        }
        break;
      }
      case S::after_name:
        if (is_space(c)) {
          ++pos_;
        } else if (c == '/') {
          finish_attribute(t);
          ++pos_;
          s = S::self_closing;
        } else if (c == '=') {
          ++pos_;
          s = S::before_value;
        } else if (c == '>') {
          finish_attribute(t);
          ++pos_;
          s = S::done;
        } else {
          finish_attribute(t);
          start_attribute(t);
          s = S::name;
        }
        break;
      case S::before_value: {
        if (is_space(c)) {
          ++pos_;
          break;
        }
        // `<a x=>` gives x an empty value: a.value was reset by start_attribute and stays that
        // way.
        if (c == '>') {
          finish_attribute(t);
          ++pos_;
          s = S::done;
          break;
        }
        TokenAttribute& a = t.attrs[t.attr_count];
        const bool quoted = c == '"' || c == '\'';
        if (quoted) ++pos_;
        std::size_t start = pos_;
        std::size_t i = pos_;
        // Fast path: a value that needs no decoding stays a view into the input. A quoted
        // one is skipped eight bytes at a time up to its quote, '&' or U+0000.
        if (quoted) {
          while (i + 8 <= n && marks_of_three(in_.data() + i, c, '&', '\0') == 0) i += 8;
        }
        while (i < n) {
          char d = in_[i];
          // An unquoted value ends only at white space or '>', so a slash is part of it: `<a
          // href=/x/>` has the value "/x/" and is not self-closing.
          if (quoted ? d == c : (is_space(d) || d == '>')) break;
          if (d == '&' || d == '\0') break;
          ++i;
        }
        if (i >= n) return eof();
        char stop = in_[i];
        if (stop != '&' && stop != '\0') {
          a.value = in_.substr(start, i - start);
          pos_ = quoted ? i + 1 : i;
        } else {
          // The value holds a reference or U+0000 and cannot remain a view. The part already
          // scanned is copied and decoding resumes at the stop. For "a&amp;b" the buffer starts as
          // "a", gains '&' from char_ref and then 'b'. A quote produced by a reference does not
          // end the value, because only input bytes are compared with the delimiter.
          a.decoded = true;
          a.value_buf.assign(in_.substr(start, i - start));
          pos_ = i;
          for (;;) {
            if (pos_ >= n) return eof();
            char d = in_[pos_];
            if (quoted ? d == c : (is_space(d) || d == '>')) break;
            ++pos_;
            if (d == '&') {
              if (!char_ref(true, a.value_buf)) a.value_buf.push_back('&');
            } else if (d == '\0') {
              a.value_buf.append(kReplacement);
            } else {
              a.value_buf.push_back(d);
            }
          }
          if (quoted) ++pos_;
        }
        finish_attribute(t);
        s = quoted ? S::after_quoted : S::before_name;
        break;
      }
      case S::after_quoted:
        if (is_space(c)) {
          ++pos_;
          s = S::before_name;
        } else if (c == '/') {
          ++pos_;
          s = S::self_closing;
        } else if (c == '>') {
          ++pos_;
          s = S::done;
        } else {
          // No white space is required between attributes: in `a="1"b="2"` the 'b' is not consumed
          // here and starts a new name in the next round. The self_closing state treats a '/' not
          // followed by '>' the same way.
          s = S::before_name;
        }
        break;
      case S::self_closing:
        if (c == '>') {
          ++pos_;
          t.self_closing = true;
          s = S::done;
        } else {
          s = S::before_name;
        }
        break;
      case S::done:
        break;
    }
  }
  // Views into value_buf are made only now that the list is complete. Adding an attribute may
  // enlarge t.attrs and move its strings, which would leave a view taken earlier pointing at old
  // storage.
  for (std::size_t i = 0; i < t.attr_count; ++i) {
    if (t.attrs[i].decoded) t.attrs[i].value = t.attrs[i].value_buf;
  }
  t.tag = tag_from_name(t.name);
  if (t.kind == TokenKind::start_tag) {
    // appropriate_end_tag_at compares against this name, so it is what ends raw text later. End
    // tags must not change it. Their attributes are parsed only so that a '>' inside quotes does
    // not end the tag, and are then discarded.
    last_start_tag_ = t.name;
  } else {
    t.attr_count = 0;
    t.self_closing = false;
  }
}

void Tokenizer::markup_declaration(Token& t) {
  std::string_view rest = in_.substr(pos_);
  if (rest.starts_with("--")) {
    pos_ += 2;
    comment(t);
    return;
  }
  if (rest.size() >= 7) {
    bool doctype_word = true;
    static constexpr std::string_view kDoctype = "doctype";
    for (std::size_t i = 0; i < 7; ++i) doctype_word = doctype_word && to_lower_ascii(rest[i]) == kDoctype[i];
    if (doctype_word) {
      pos_ += 7;
      doctype(t);
      return;
    }
  }
  // The match is case-sensitive, and where CDATA is not allowed the same characters become a
  // comment instead. The end is located once here; next then hands out the content piece by piece.
  // Without "]]>" the section runs to the end of the input.
  if (cdata_allowed_ && rest.starts_with("[CDATA[")) {
    pos_ += 7;
    std::size_t end = in_.find("]]>", pos_);
    cdata_end_ = end == std::string_view::npos ? in_.size() : end;
    t.kind = TokenKind::characters;
    t.text = std::string_view();
    return;
  }
  bogus_comment(t);
}

// The closing dashes are held back from `data` until it is clear that they do not close the
// comment, so at the end of the input any pending ones are lost. The short forms "<!-->" and
// "<!--->" give empty comments.
void Tokenizer::comment(Token& t) {
  t.kind = TokenKind::comment;
  std::string& data = t.comment_buf;
  data.clear();
  const std::size_t n = in_.size();
  auto done = [&] { t.text = data; };
  // comment start / comment start dash
  if (pos_ < n && in_[pos_] == '>') {
    ++pos_;
    return done();
  }
  if (pos_ < n && in_[pos_] == '-') {
    ++pos_;
    if (pos_ >= n) return done();
    if (in_[pos_] == '>') {
      ++pos_;
      return done();
    }
    if (in_[pos_] == '-') {
      ++pos_;
      goto comment_end;
    }
    data.push_back('-');
  }
  for (;;) {
    // comment state
    for (;;) {
      if (pos_ >= n) return done();
      char c = in_[pos_++];
      if (c == '-') break;
      if (c == '\0') {
        data.append(kReplacement);
      } else {
        data.push_back(c);
      }
    }
    // comment end dash
    if (pos_ >= n) return done();
    if (in_[pos_] != '-') {
      data.push_back('-');
      continue;
    }
    ++pos_;
  // Here two dashes have been consumed but not stored. Each further '-' stores one, because only
  // the last two can belong to the closer: "<!--a--->" yields "a-".
  comment_end:
    for (;;) {
      if (pos_ >= n) return done();
      char c = in_[pos_];
      if (c == '>') {
        ++pos_;
        return done();
      }
      if (c == '-') {
        data.push_back('-');
        ++pos_;
        continue;
      }
      if (c == '!') {
        ++pos_;
        if (pos_ >= n) return done();
        char d = in_[pos_];
        if (d == '>') {
          ++pos_;
          return done();
        }
        // "--!" closes only together with '>'. Otherwise it turns out to be content and is stored,
        // and a dash after it may begin a new closer: if a second one follows, the loop continues
        // with two dashes pending again.
        data.append("--!");
        if (d == '-') {
          ++pos_;
          // comment end dash
          if (pos_ >= n) return done();
          if (in_[pos_] == '-') {
            ++pos_;
            continue;
          }
          data.push_back('-');
        }
        break;
      }
      // The held dashes were content after all. The current character is not consumed, so the
      // comment state reads it next and handles U+0000 there.
      data.append("--");
      break;
    }
  }
}

// Takes everything from pos_ to the first '>' as comment text, without looking for dashes. Callers
// leave pos_ on the first character to keep, so "<?xml?>" yields "?xml?".
void Tokenizer::bogus_comment(Token& t) {
  t.kind = TokenKind::comment;
  std::string& data = t.comment_buf;
  data.clear();
  const std::size_t n = in_.size();
  while (pos_ < n) {
    char c = in_[pos_++];
    if (c == '>') break;
    if (c == '\0') {
      data.append(kReplacement);
    } else {
      data.push_back(c);
    }
  }
  t.text = data;
}

// The has_ flags tell a missing part from an empty one, which the strings alone cannot.
// force_quirks is set when a required part is missing or cut short. Each way out leaves pos_ after
// the closing '>' or at the end of the input.
void Tokenizer::doctype(Token& t) {
  t.kind = TokenKind::doctype;
  t.name.clear();
  t.public_id.clear();
  t.system_id.clear();
  t.has_name = t.has_public_id = t.has_system_id = false;
  t.force_quirks = false;
  const std::size_t n = in_.size();
  auto skip_ws = [&] {
    while (pos_ < n && is_space(in_[pos_])) ++pos_;
  };
  auto bogus = [&] {
    while (pos_ < n) {
      if (in_[pos_++] == '>') return;
    }
  };
  auto quirks_end = [&] {
    t.force_quirks = true;
  };
  skip_ws();
  if (pos_ >= n) return quirks_end();
  if (in_[pos_] == '>') {
    ++pos_;
    return quirks_end();
  }
  // doctype name
  t.has_name = true;
  while (pos_ < n && !is_space(in_[pos_]) && in_[pos_] != '>') {
    char c = in_[pos_++];
    if (c == '\0') {
      t.name.append(kReplacement);
    } else {
      t.name.push_back(to_lower_ascii(c));
    }
  }
  skip_ws();
  if (pos_ >= n) return quirks_end();
  if (in_[pos_] == '>') {
    ++pos_;
    return;
  }
  auto keyword = [&](std::string_view word) {
    // pos_ is below n when this is called, so the subtraction cannot wrap. pos_ moves only on a
    // full match, which lets "system" be tried at the same place after "public" has failed.
    if (n - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (to_lower_ascii(in_[pos_ + i]) != word[i]) return false;
    }
    pos_ += word.size();
    return true;
  };
  // A quoted identifier; false when '>' or the end came first (quirks then).
  auto quoted_id = [&](std::string& out) {
    // Only the same kind of quote closes the identifier. A '>' ends the whole doctype even inside
    // the quotes; it is consumed, and the text read so far stays in `out`.
    char q = in_[pos_++];
    while (pos_ < n) {
      char c = in_[pos_++];
      if (c == q) return true;
      if (c == '>') return false;
      if (c == '\0') {
        out.append(kReplacement);
      } else {
        out.push_back(c);
      }
    }
    return false;
  };
  bool is_public = keyword("public");
  bool is_system = !is_public && keyword("system");
  if (!is_public && !is_system) {
    t.force_quirks = true;
    return bogus();
  }
  skip_ws();
  if (pos_ >= n) return quirks_end();
  char c = in_[pos_];
  if (c != '"' && c != '\'') {
    t.force_quirks = true;
    if (c == '>') {
      ++pos_;
      return;
    }
    return bogus();
  }
  if (is_public) {
    t.has_public_id = true;
    if (!quoted_id(t.public_id)) return quirks_end();
    skip_ws();
    if (pos_ >= n) return quirks_end();
    c = in_[pos_];
    // A public identifier may stand alone. Leaving has_system_id false here records that the
    // system identifier was absent rather than empty.
    if (c == '>') {
      ++pos_;
      return;
    }
    if (c != '"' && c != '\'') {
      t.force_quirks = true;
      return bogus();
    }
  }
  t.has_system_id = true;
  if (!quoted_id(t.system_id)) return quirks_end();
  skip_ws();
  if (pos_ >= n) return quirks_end();
  if (in_[pos_] == '>') {
    ++pos_;
    return;
  }
  bogus();  // trailing junk: not quirks
}

// Decodes the reference after an '&' that the caller has already passed. On success it appends to
// `out` and moves pos_ past the reference; on failure both stay as they were, so the caller can
// treat the '&' as a literal.
bool Tokenizer::char_ref(bool in_attribute, std::string& out) {
  const std::size_t n = in_.size();
  if (pos_ >= n) return false;
  char c = in_[pos_];
  if (c == '#') {
    std::size_t i = pos_ + 1;
    bool hex = false;
    if (i < n && (in_[i] == 'x' || in_[i] == 'X')) {
      hex = true;
      ++i;
    }
    std::size_t digits = i;
    std::uint32_t value = 0;
    while (i < n && (hex ? is_hex(in_[i]) : is_digit(in_[i]))) {
      char d = in_[i];
      std::uint32_t v = is_digit(d) ? static_cast<std::uint32_t>(d - '0')
                                    : static_cast<std::uint32_t>(to_lower_ascii(d) - 'a' + 10);
      value = value * (hex ? 16 : 10) + v;
      // Resetting to 0x110000 after each digit keeps the next step small: even 0x110000 * 16 + 15
      // fits in 32 bits, so a reference with any number of digits cannot wrap round to a valid
      // code point.
      if (value > 0x10FFFF) value = 0x110000;  // saturates: stays out of range
      ++i;
    }
    // "&#" or "&#x" without a digit is no reference and stays literal. The ';' after the digits is
    // optional.
    if (i == digits) return false;
    if (i < n && in_[i] == ';') ++i;
    pos_ = i;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      out.append(kReplacement);
    } else {
      append_utf8(out, static_cast<char32_t>(c1_replacement(value)));
    }
    return true;
  }
  if (!is_alnum(c)) return false;
  std::size_t len = 0;
  while (pos_ + len < n && len < kLongestReferenceName && is_alnum(in_[pos_ + len])) ++len;
  if (pos_ + len < n && len < kLongestReferenceName && in_[pos_ + len] == ';') ++len;
  // Tries the longest candidate first and drops one character at a time, so the longest name in
  // the table wins and whatever follows it remains text.
  for (; len > 0; --len) {
    const NamedReference* ref = find_named_reference(in_.substr(pos_, len));
    if (ref == nullptr) continue;
    // Keeps query strings intact: in an attribute value, a name matched without ';' and followed
    // by '=' or an alphanumeric stays literal, as in "?a=1&copy=2". Shorter names are not tried
    // after that.
    if (in_attribute && ref->name.back() != ';' && pos_ + len < n &&
        (in_[pos_ + len] == '=' || is_alnum(in_[pos_ + len]))) {
      return false;
    }
    out.append(ref->value);
    pos_ += len;
    return true;
  }
  return false;
}

// Expects '<' at `lt`, which the callers have checked. Only the name of the latest start tag
// counts, so "</b>" inside a title is text.
bool Tokenizer::appropriate_end_tag_at(std::size_t lt) const {
  const std::size_t n = in_.size();
  if (lt + 2 > n || in_[lt + 1] != '/') return false;
  std::size_t i = lt + 2;
  // Requires one byte beyond the name, so the read of `after` stays in range. A name cut off by
  // the end of the input therefore does not count as an end tag.
  if (n - i < last_start_tag_.size() + 1 || last_start_tag_.empty()) return false;
  for (char expected : last_start_tag_) {
    if (to_lower_ascii(in_[i]) != expected) return false;
    ++i;
  }
  char after = in_[i];
  return is_space(after) || after == '/' || after == '>';
}

namespace {

// "script" (any case) at `i`, followed by white space, '/' or '>'.
bool script_word_at(std::string_view in, std::size_t i) {
  static constexpr std::string_view kScript = "script";
  if (in.size() - i < kScript.size() + 1 || i > in.size()) return false;
  for (std::size_t k = 0; k < kScript.size(); ++k) {
    if (to_lower_ascii(in[i + k]) != kScript[k]) return false;
  }
  char after = in[i + kScript.size()];
  return is_space(after) || after == '/' || after == '>';
}

}  // namespace

// The end of the script text that starts at `from`: the '<' of the end tag that
// closes the script, a U+0000, or the end of the input. Follows the script data,
// escaped and double-escaped states; the state survives between calls.
std::size_t Tokenizer::script_text_end(std::size_t from) {
  const std::size_t n = in_.size();
  std::size_t i = from;
  const auto* u = reinterpret_cast<const unsigned char*>(in_.data());
  while (i < n) {
    if (script_state_ == ScriptState::data) {
      // Only '<' and U+0000 matter here.
      while (i + 8 <= n) {
        const std::uint64_t w = load8(u + i);
        // A word containing a stop is left for the byte loop, which handles it one character at a
        // time and then tries whole words again.
        if ((has_byte(w, '<') | has_byte(w, 0)) != 0) break;
        i += 8;
      }
      if (i >= n) break;
    }
    char c = in_[i];
    if (c == '\0') return i;
    if (script_state_ != ScriptState::data) {
      // Both escaped states count dashes and leave at "-->".
      if (c == '-') {
        ++dash_run_;
        ++i;
        continue;
      }
      const bool closes = c == '>' && dash_run_ >= 2;
      dash_run_ = 0;
      if (closes) {
        script_state_ = ScriptState::data;
        ++i;
        continue;
      }
    }
    switch (script_state_) {
      case ScriptState::data:
        if (c == '<') {
          if (appropriate_end_tag_at(i)) return i;
          if (in_.substr(i, 4) == "<!--") {
            script_state_ = ScriptState::escaped;
            // The dashes of "<!--" count towards the closer, so "<!-->" returns to plain script
            // data at once.
            dash_run_ = 2;
            i += 4;
            continue;
          }
        }
        break;
      case ScriptState::escaped:
        if (c == '<') {
          if (appropriate_end_tag_at(i)) return i;
          if (i + 1 < n && is_ascii_alpha(in_[i + 1]) && script_word_at(in_, i + 1)) {
            script_state_ = ScriptState::double_escaped;
            // Skips "<script" but not the character after it, which is examined in the new state.
            // While double-escaped, "</script>" is text and only leads back to the escaped state,
            // so a script can contain a commented-out script element whole.
            i += 7;
            continue;
          }
        }
        break;
      case ScriptState::double_escaped:
        if (c == '<' && i + 1 < n && in_[i + 1] == '/' && script_word_at(in_, i + 2)) {
          script_state_ = ScriptState::escaped;
          i += 8;
          continue;
        }
        break;
    }
    ++i;
  }
  return n;
}

// Yields one token in any state but data. Text is split around U+0000, which becomes U+FFFD, and
// in RCDATA also around references. An end tag matching the latest start tag switches back to the
// data state before it is parsed.
bool Tokenizer::raw_text(Token& t) {
  const std::size_t n = in_.size();
  char c = in_[pos_];
  if (c == '\0') {
    ++pos_;
    emit_view(t, kReplacement);
    return true;
  }
  const bool can_end = state_ != State::plaintext &&
                       (state_ != State::script_data || script_state_ != ScriptState::double_escaped);
  if (c == '<' && can_end && appropriate_end_tag_at(pos_)) {
    state_ = State::data;
    pos_ += 2;
    tag(t, true);
    return true;
  }
  if (c == '&' && state_ == State::rcdata) {
    ++pos_;
    ref_buf_.clear();
    if (char_ref(false, ref_buf_)) {
      emit_view(t, ref_buf_);
    } else {
      emit_chars(t, pos_ - 1, pos_);
    }
    return true;
  }
  std::size_t end;
  if (state_ == State::script_data) {
    end = script_text_end(pos_);
  } else {
    // The byte at pos_ has been ruled out as a stop above, for example a '<' that begins no
    // matching end tag, so the search starts after it and the token always has at least one byte.
    end = pos_ + 1;
    const auto* u = reinterpret_cast<const unsigned char*>(in_.data());
    while (end < n) {
      // Words without U+0000, '&' or '<' hold no stop.
      if (end + 8 <= n) {
        const std::uint64_t w = load8(u + end);
        if ((has_byte(w, '<') | has_byte(w, '&') | has_byte(w, 0)) == 0) {
          end += 8;
          continue;
        }
      }
      char d = in_[end];
      if (d == '\0') break;
      if (state_ != State::plaintext) {
        if (d == '&' && state_ == State::rcdata) break;
        if (d == '<' && appropriate_end_tag_at(end)) break;
      }
      ++end;
    }
  }
  if (end == pos_) {
    // Script text may end right at a '<' that was examined on an earlier call.
    ++end;
  }
  emit_chars(t, pos_, end);
  pos_ = end;
  return true;
}

void Tokenizer::switch_to(State state) {
  state_ = state;
  // raw_text resets only state_ at an end tag, so a script such as `<script><!--</script>` leaves
  // script_state_ escaped. Clearing it here lets the next script start as plain data.
  script_state_ = ScriptState::data;
  dash_run_ = 0;
}

}  // namespace corvane::platform::html_detail
