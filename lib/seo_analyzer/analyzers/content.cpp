#include "seo_analyzer/analyzers/content.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "platform/ascii_runs.hpp"
#include "platform/regex.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/semantic/keyword_analyzer.hpp"

namespace corvane::seo_analyzer::analyzers {

namespace {

// a, e, i, o, u and y in either case.
constexpr std::array<bool, 256> kVowel = [] {
  std::array<bool, 256> t{};
  for (const char c : std::string_view("aeiouyAEIOUY")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

std::vector<std::string_view> split_paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const auto at = text.find("\n\n", pos);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, at - pos));
    pos = at + 2;
  }
}

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

bool is_terminator(char c) { return c == '.' || c == '!' || c == '?'; }

}  // namespace

// With a Unicode \b, kWordPattern matches exactly the maximal runs of word characters
// that are all ASCII letters: a boundary can only fall at the ends of such a run. A
// scan finds them without one engine search per word (the engine allocates and copies
// its match stack on every search, which dominated the analysis of large pages).
namespace {

// Calls `word` with each word of `text` (see find_words).
// ASCII bytes by class: 0 no word character, 1 letter, 2 digit or "_"; 3 for the bytes
// of other characters, which are looked up.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0x80; b < 256; ++b) t[static_cast<std::size_t>(b)] = 3;
  for (int b = 'a'; b <= 'z'; ++b) t[static_cast<std::size_t>(b)] = 1;
  for (int b = 'A'; b <= 'Z'; ++b) t[static_cast<std::size_t>(b)] = 1;
  for (int b = '0'; b <= '9'; ++b) t[static_cast<std::size_t>(b)] = 2;
  t['_'] = 2;
  return t;
}();

template <typename Word>
void for_each_word(std::string_view text, Word&& word) {
  // Classifies the character at `i` and moves past it; ASCII by the table alone.
  const auto step = [&text](std::size_t& i, bool& ascii_letter) {
    const std::uint8_t c = kByteClass[static_cast<unsigned char>(text[i])];
    if (c != 3) {
      ++i;
      ascii_letter = c == 1;
      return c != 0;
    }
    ascii_letter = false;
    return platform::is_word_char(platform::next_code_point(text, i));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    bool letter = false;
    if (!step(i, letter)) continue;
    bool ascii_letters = letter;
    std::size_t end = i;
    while (i < text.size()) {
      std::size_t next = i;
      if (!step(next, letter)) break;
      ascii_letters = ascii_letters && letter;
      i = end = next;
    }
    if (!ascii_letters) continue;
    if constexpr (std::is_same_v<decltype(word(text)), bool>) {
      if (!word(text.substr(start, end - start))) return;  // the caller has seen enough
    } else {
      word(text.substr(start, end - start));
    }
  }
}

}  // namespace

std::vector<std::string_view> find_words(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_word(text, [&](std::string_view w) { out.push_back(w); });
  return out;
}

namespace {

// Where the first ".", "!" or "?" at or after `i` lies, or the text's size. Eight bytes at
// a time on little-endian machines: the lowest byte the zero-byte test marks is always a
// true match (a false mark needs a true one below it).
std::size_t next_terminator(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      const std::uint64_t marks = platform::marks_of_three(text.data() + i, '.', '!', '?');
      if (marks != 0) return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
    }
  }
  while (i < n && !is_terminator(text[i])) ++i;
  return i;
}

// Calls `sentence` with each match of kSentencePattern, leftmost-first without overlap:
// each run of non-terminators that a terminator follows, with that one terminator.
// Terminators are ASCII, so bytes do.
template <typename Sentence>
void for_each_sentence(std::string_view text, Sentence&& sentence) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_terminator(text[i])) ++i;
    const std::size_t start = i;
    i = next_terminator(text, i);
    if (i == text.size()) break;
    sentence(text.substr(start, i + 1 - start));
    ++i;
  }
}

// The number of find_sentences' sentences, without the list.
std::size_t count_sentences(std::string_view text) {
  std::size_t n = 0;
  for_each_sentence(text, [&](std::string_view) { ++n; });
  return n;
}

}  // namespace

std::vector<std::string_view> find_sentences(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_sentence(text, [&](std::string_view s) { out.push_back(s); });
  return out;
}

std::size_t count_words(std::string_view text) {
  std::size_t n = 0;
  for_each_word(text, [&](std::string_view) { ++n; });
  return n;
}

std::size_t count_words_below(std::string_view text, std::size_t limit) {
  std::size_t n = 0;
  if (limit == 0) return 0;
  for_each_word(text, [&](std::string_view) { return ++n < limit; });
  return n;
}

namespace {

constexpr std::size_t kUncounted = SIZE_MAX;

// What reading ease and the word count need of a text, from one scan and without a word
// list: its words, their syllables and its runs of terminators. Each is a sum over the
// text's pieces between spaces.
struct WordTotals {
  std::size_t words = 0;
  std::size_t syllables = 0;
  std::size_t runs = 0;  // of terminators: a text's sentences, and one more if it starts with one
  WordTotals& operator+=(const WordTotals& o) {
    words += o.words;
    syllables += o.syllables;
    runs += o.runs;
    return *this;
  }
};

// A sentence of the short-sentence check (for_each_prose_sentence's) with fewer words than
// the check's limit: where it lies in the text scanned, and its words.
struct ShortSentence {
  std::size_t at = 0;
  std::size_t size = 0;
  std::size_t words = 0;
};

// What the scan of a text's words also finds where asked: the short-sentence check's
// sentences of fewer than `limit` words, appended to `shorts` in text order.
struct SentenceWatch {
  std::size_t limit = 0;
  std::vector<ShortSentence>* shorts = nullptr;
};

bool ends_before(std::string_view text, std::size_t i);

// Bytes for the word count (the bytes' tail, and texts on big-endian machines): 0 a consonant, 1 a vowel (a, e, i, o, u, y in either case),
// 2 a digit or "_", 3 a byte of a character that is not ASCII, 4 no word character.
constexpr std::array<std::uint8_t, 256> kLetterClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    const std::uint8_t c = kByteClass[b];
    t[b] = c == 1 ? (kVowel[b] ? 1 : 0) : c == 2 ? 2 : c == 3 ? 3 : 4;
  }
  return t;
}();

using platform::ascii_detail::kHigh;
using platform::ascii_detail::kOnes;

// The high bit of each byte of `v` that is an ASCII letter, and of each that is a vowel
// letter. Exact for every byte: the sums never carry out of a byte.
struct LetterBytes {
  std::uint64_t letters;
  std::uint64_t vowels;
};
LetterBytes letter_bytes(std::uint64_t v) {
  using platform::ascii_detail::equal_to;
  const std::uint64_t low = (v | (kOnes * 0x20)) & (kOnes * 0x7F);  // lower case, high bits off
  // Written out per vowel: a loop over a list is kept as a loop, with a load and a multiply each.
  const std::uint64_t vowels = equal_to(low, 'a') | equal_to(low, 'e') | equal_to(low, 'i') | equal_to(low, 'o') |
                               equal_to(low, 'u') | equal_to(low, 'y');
  const std::uint64_t letters = platform::ascii_detail::letter_bytes(v);
  return LetterBytes{letters, vowels & letters};
}

#if defined(__SSE2__)
// The letters of sixteen bytes `v` by byte (all bits set where so): ASCII letters, "e" and
// "E", and the vowels a, e, i, o, u, y in either case. Lower-casing leaves every byte of
// 0x80 and above negative, below "a" in a signed compare; only "A" and "a" lower-case to
// "a" (and so on), so the vowels need no test of the letters.
struct LetterLanes {
  __m128i letters;
  __m128i e;
  __m128i vowels;
};
// Kept inline: the scan calls it for every sixteen bytes.
[[gnu::always_inline]] inline LetterLanes letter_lanes(__m128i v) {
  const __m128i low = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i letters =
      _mm_and_si128(_mm_cmpgt_epi8(low, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(low, _mm_set1_epi8('z' + 1)));
  const __m128i e = _mm_cmpeq_epi8(low, _mm_set1_epi8('e'));
  const __m128i vowels = _mm_or_si128(
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(low, _mm_set1_epi8('a')), e),
                   _mm_or_si128(_mm_cmpeq_epi8(low, _mm_set1_epi8('i')), _mm_cmpeq_epi8(low, _mm_set1_epi8('o')))),
      _mm_or_si128(_mm_cmpeq_epi8(low, _mm_set1_epi8('u')), _mm_cmpeq_epi8(low, _mm_set1_epi8('y'))));
  return LetterLanes{letters, e, vowels};
}

// The ASCII letters of the sixteen bytes at `p`, and the vowel letters among them, one bit a
// byte.
LetterBytes letter_bits(const unsigned char* p) {
  const LetterLanes lanes = letter_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  const auto letter_mask = static_cast<unsigned>(_mm_movemask_epi8(lanes.letters));
  return LetterBytes{letter_mask, static_cast<unsigned>(_mm_movemask_epi8(lanes.vowels)) & letter_mask};
}

// The bits set in a sixteen-bit value (the library's bit count is a call on the baseline
// instruction set).
unsigned bit_count16(unsigned x) {
  x -= (x >> 1) & 0x5555u;
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0F0Fu;
  return (x + (x >> 8)) & 0x1Fu;
}

// The bits set in a 64-bit value.
unsigned bit_count64(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((x * kOnes) >> 56);
}

// The bits set in `x`: the processor's own count in the word scan compiled for it (see
// count_text_words), else the sums above.
template <bool kPopcnt>
[[gnu::always_inline]] inline unsigned bits_set(std::uint64_t x) {
  if constexpr (kPopcnt) {
    return static_cast<unsigned>(__builtin_popcountll(x));
  } else {
    return bit_count64(x);
  }
}
template <bool kPopcnt>
[[gnu::always_inline]] inline unsigned bits_set16(unsigned x) {
  if constexpr (kPopcnt) {
    return static_cast<unsigned>(__builtin_popcount(x));
  } else {
    return bit_count16(x);
  }
}

// The bytes of a 64-byte chunk by kind, one bit a byte (bit k for the byte at k).
struct ChunkBits {
  std::uint64_t letters = 0;      // ASCII letters
  std::uint64_t vowels = 0;       // a, e, i, o, u, y in either case
  std::uint64_t e = 0;            // "e" and "E"
  std::uint64_t others = 0;       // the other word characters: digits, "_" and bytes of 0x80 and above
  std::uint64_t terminators = 0;  // ".", "!", "?"
  std::uint64_t pauses = 0;       // the rest: ASCII, no word character and no terminator
};

[[gnu::always_inline]] inline ChunkBits chunk_bits(const unsigned char* p) {
  ChunkBits bits;
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const LetterLanes lanes = letter_lanes(v);
    const __m128i digits =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i others = _mm_or_si128(_mm_or_si128(digits, _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))),
                                        _mm_cmplt_epi8(v, _mm_setzero_si128()));
    const __m128i terminators =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')), _mm_cmpeq_epi8(v, _mm_set1_epi8('!'))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('?')));
    const auto bits_of = [k](__m128i m) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << (16 * k);
    };
    bits.letters |= bits_of(lanes.letters);
    bits.vowels |= bits_of(lanes.vowels);
    bits.e |= bits_of(lanes.e);
    bits.others |= bits_of(others);
    bits.terminators |= bits_of(terminators);
  }
  bits.pauses = ~(bits.letters | bits.others | bits.terminators);
  return bits;
}
#endif

// One pass over the text gives all three: the words for_each_word finds, each word's
// syllables (runs of vowels, one less for a final "e", at least one) counted as its
// letters are read, and the runs of terminators (which are no word characters, so only
// the bytes between words hold them). With a watch, the same pass finds the short
// sentences: a prose sentence ends at a run of terminators, and its words are the words
// read since the one before ended (no word holds a terminator). Compiled twice where the
// processor may have a bit-count instruction: with and without it (count_text_words).
template <bool kPopcnt>
[[gnu::always_inline]] inline WordTotals scan_text_words(std::string_view text, const SentenceWatch* watch) {
  WordTotals totals;
  std::size_t sentence_start = 0;  // of the prose sentence in hand
  std::size_t sentence_words = 0;
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Whether the character at `i` (class 2 or 3) is a word character; moves past it if so.
  const auto other_word_char = [&](std::size_t& i) {
    if (kLetterClass[bytes[i]] == 2) {
      ++i;
      return true;
    }
    std::size_t next = i;
    if (!platform::is_word_char(platform::next_code_point(text, next))) return false;
    i = next;
    return true;
  };
  // The run of terminators [at, run_end) for the watch: maybe the end of a prose sentence.
  const auto watch_run = [&](std::size_t at, std::size_t run_end) {
    if (at == sentence_start) {  // only where the text starts with terminators: they start no sentence
      sentence_start = run_end;
    } else if (run_end == n || ends_before(text, run_end)) {
      if (sentence_words < watch->limit) watch->shorts->push_back({sentence_start, at + 1 - sentence_start, sentence_words});
      sentence_start = run_end;
      sentence_words = 0;
    }
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  std::size_t chunk_from = 0;  // no chunk is tried before this place
#endif
  while (i < n) {
#if defined(__SSE2__)
    // Plain ASCII prose a chunk of 64 bytes at a time. The chunk is cut after its last
    // pause before the first other word character: what it keeps holds whole words (a
    // pause or the place the scan stood at comes before each, a pause after the last)
    // and whole runs of terminators, made of letters, terminators and pauses only. Its
    // words are its runs of letters; a word's syllables are its vowel runs, one less for
    // a final "e", at least one: counted as the ends of vowel runs, less the words that
    // end in "e", plus the words where no vowel run ends but that final "e"'s (the carry
    // of letters + marks leaves a word's run for each word that holds a mark).
    if (i >= chunk_from && i + 64 <= n) {
      const ChunkBits bits = chunk_bits(bytes + i);
      const std::uint64_t before_other = bits.others == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << std::countr_zero(bits.others)) - 1;
      const std::uint64_t pauses = bits.pauses & before_other;
      if (pauses == 0) {
        // Byte by byte up to the first pause after the other word character, if any.
        const std::uint64_t later = bits.pauses & ~before_other;
        chunk_from = i + (later == 0 ? 64 : static_cast<std::size_t>(std::countr_zero(later)) + 1);
      } else {
        const auto last = static_cast<unsigned>(63 - std::countl_zero(pauses));
        const std::uint64_t kept = last == 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << last) - 1;
        const std::uint64_t letters = bits.letters & kept;
        const std::uint64_t starts = letters & ~(letters << 1);
        const std::uint64_t ends = letters & ~(letters >> 1);
        const std::uint64_t vowels = bits.vowels & kept;
        const std::uint64_t vowel_ends = vowels & ~(vowels >> 1);
        const std::uint64_t e_ends = ends & bits.e;
        const std::uint64_t marks = vowel_ends & ~e_ends;
        const std::size_t words = bits_set<kPopcnt>(starts);
        // No word reaches the last byte kept (a pause), so the sum never carries out.
        const std::size_t marked_words = bits_set<kPopcnt>((letters + marks) & ~letters);
        totals.words += words;
        totals.syllables += bits_set<kPopcnt>(vowel_ends) - bits_set<kPopcnt>(e_ends) + (words - marked_words);
        const std::uint64_t terminators = bits.terminators & kept;
        const std::uint64_t run_starts = terminators & ~(terminators << 1);
        totals.runs += bits_set<kPopcnt>(run_starts);
        if (watch) {
          std::uint64_t counted = 0;  // the places whose words sentence_words holds
          for (std::uint64_t todo = run_starts; todo != 0; todo &= todo - 1) {
            const auto at = static_cast<unsigned>(std::countr_zero(todo));
            const std::uint64_t below = (std::uint64_t{1} << at) - 1;
            sentence_words += bits_set<kPopcnt>(starts & below & ~counted);
            counted = below;
            const auto length = static_cast<unsigned>(std::countr_one(terminators >> at));
            watch_run(i + at, i + at + length);
          }
          sentence_words += bits_set<kPopcnt>(starts & ~counted);
        }
        i += last + 1;
        continue;
      }
    }
#endif
    std::uint8_t c = kLetterClass[bytes[i]];
    if (c == 4) {
      if (!is_terminator(static_cast<char>(bytes[i]))) {
        ++i;
        continue;
      }
      // A run of terminators, taken whole.
      std::size_t run_end = i + 1;
      while (run_end < n && is_terminator(static_cast<char>(bytes[run_end]))) ++run_end;
      ++totals.runs;
      if (watch) watch_run(i, run_end);
      i = run_end;
      continue;
    }
    if (c == 3) {
      std::size_t next = i;
      if (!platform::is_word_char(platform::next_code_point(text, next))) {  // consumed: no word
        i = next;
        continue;
      }
    }
    // The ASCII letters the run starts with, counting vowel runs.
    std::size_t vowel_runs = 0;
    std::uint8_t before = 0;
    bool run_ended = false;  // by a byte that is no letter, within a block
#if defined(__SSE2__)
    // Sixteen bytes a step, one bit a byte; the eight-byte steps below take the rest.
    while (i + 16 <= n) {
      const LetterBytes marks = letter_bits(bytes + i);
      const unsigned stop = ~static_cast<unsigned>(marks.letters) & 0xFFFFu;
      const unsigned taken = stop == 0 ? 16u : static_cast<unsigned>(std::countr_zero(stop));
      const unsigned in_run = taken == 16 ? 0xFFFFu : (1u << taken) - 1;
      const unsigned vowels = static_cast<unsigned>(marks.vowels) & in_run;
      vowel_runs += bits_set16<kPopcnt>(vowels & ~((vowels << 1) | before));
      i += taken;
      if (taken < 16) {
        run_ended = true;
        break;
      }
      before = static_cast<std::uint8_t>(vowels >> 15);
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      while (!run_ended && i + 8 <= n) {
        std::uint64_t v = 0;
        std::memcpy(&v, bytes + i, 8);
        const LetterBytes marks = letter_bytes(v);
        const std::uint64_t stop = ~marks.letters & kHigh;
        const auto taken = stop == 0 ? 8u : static_cast<unsigned>(std::countr_zero(stop)) / 8;
        const std::uint64_t in_run = taken == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * taken)) - 1;
        const std::uint64_t vowels = marks.vowels & in_run;
        // The high bits of the bytes that start a run of vowels, summed into the top byte
        // (a multiply; the library's bit count is a call on the baseline instruction set).
        const std::uint64_t starts = vowels & ~((vowels << 8) | (before ? 0x80u : 0u));
        vowel_runs += static_cast<std::size_t>(((starts >> 7) * kOnes) >> 56);
        i += taken;
        if (taken < 8) break;
        before = static_cast<std::uint8_t>(vowels >> 63);
      }
    }
    while (i < n && (c = kLetterClass[bytes[i]]) <= 1) {
      vowel_runs += c & ~before;
      before = c;
      ++i;
    }
    if (i < n && c <= 3) {  // maybe more word characters: then the run is no word
      bool more = false;
      while (i < n && kLetterClass[bytes[i]] <= 3) {
        if (kLetterClass[bytes[i]] <= 1) {
          ++i;
        } else if (other_word_char(i)) {
          more = true;
        } else {
          break;
        }
      }
      if (more) continue;
    }
    ++totals.words;
    ++sentence_words;
    const unsigned char last = bytes[i - 1];
    if ((last == 'e' || last == 'E') && vowel_runs > 0) --vowel_runs;
    totals.syllables += vowel_runs < 1 ? 1 : vowel_runs;
  }
  return totals;
}

// x86-64 processors mostly have the bit-count instruction, but the baseline instruction
// set the program is built for does not: the scan is taken in the form compiled for it
// where the processor has it.
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__POPCNT__)
[[gnu::target("popcnt")]] WordTotals scan_text_words_popcnt(std::string_view text, const SentenceWatch* watch) {
  return scan_text_words<true>(text, watch);
}

WordTotals count_text_words(std::string_view text, const SentenceWatch* watch = nullptr) {
  static const bool popcnt = __builtin_cpu_supports("popcnt");
  return popcnt ? scan_text_words_popcnt(text, watch) : scan_text_words<false>(text, watch);
}
#else
WordTotals count_text_words(std::string_view text, const SentenceWatch* watch = nullptr) {
  return scan_text_words<false>(text, watch);
}
#endif

double reading_ease(std::size_t words, std::size_t syllables, std::size_t sentences) {
  if (words == 0 || sentences == 0) return 0.0;
  const double w = static_cast<double>(words);
  return 206.835 - 1.015 * (w / static_cast<double>(sentences)) - 84.6 * (static_cast<double>(syllables) / w);
}

// The short-sentence check's own sentence ends. A ".", "!" or "?" ends a sentence only
// where the text ends or white space, a closing quote or a closing bracket follows it (or
// the run of terminators it starts), so the points inside "3.4", "192.168.0.1" or
// "example.com" end none. As with kSentencePattern, a sentence ends with the first
// terminator of such a run and the next one starts after the run. Reading ease keeps
// kSentencePattern's sentences.
constexpr std::array<bool, 128> kAsciiCloser = [] {
  std::array<bool, 128> t{};
  for (const char c : std::string_view("\"')]}")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Whether a sentence may end before the character at `i`: white space, a closing quote or
// bracket.
bool ends_before(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return platform::is_ascii_space(b) || kAsciiCloser[b];
  const char32_t c = platform::next_code_point(text, i);
  // ’ ” » ›
  return platform::is_white_space(c) || c == U'\u2019' || c == U'\u201D' || c == U'\u00BB' || c == U'\u203A';
}

}  // namespace

namespace {

// Calls `sentence` with each of find_prose_sentences' sentences, without the list.
template <typename Sentence>
void for_each_prose_sentence(std::string_view text, Sentence&& sentence) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (true) {
    while (start < text.size() && is_terminator(text[start])) ++start;
    i = next_terminator(text, std::max(i, start));
    if (i == text.size()) return;
    std::size_t run_end = i + 1;
    while (run_end < text.size() && is_terminator(text[run_end])) ++run_end;  // "?!", "..."
    if (run_end == text.size() || ends_before(text, run_end)) {
      sentence(text.substr(start, i + 1 - start));
      start = run_end;
    }
    i = run_end;
  }
}

}  // namespace

std::vector<std::string_view> find_prose_sentences(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_prose_sentence(text, [&](std::string_view s) { out.push_back(s); });
  return out;
}

namespace {

// A block of the text checks, and what the scan of its words found of it where it did
// (`words` kUncounted where not: the checks count).
struct CheckedBlock {
  std::string_view text;
  std::size_t words = kUncounted;
  std::size_t first_short = 0;  // its short sentences in the scan's list
  std::size_t shorts = 0;
};

std::vector<CheckedBlock> blocks_between_breaks(std::string_view text) {
  std::vector<CheckedBlock> out;
  for (const std::string_view paragraph : split_paragraphs(text)) out.push_back({paragraph});
  return out;
}

// The three text checks: `words` of the content text, and its blocks (pieces between
// "\n\n" of a text) for the sentences and paragraphs. A sentence lies inside one block: a
// heading or a list item without a terminator does not run into the text after it. Where
// the scan of a block's words found its short sentences (in `shorts`), they are taken from
// there.
std::vector<WarningOutput> text_checks(const ContentAnalyzer& settings, std::size_t words,
                                       const std::vector<CheckedBlock>& blocks,
                                       const std::vector<ShortSentence>& shorts) {
  std::vector<WarningOutput> issues;
  if (words < settings.min_word_count) {
    issues.push_back(new_issue_with_params(
        "content.too_short", {{"count", std::to_string(words)}, {"min", std::to_string(settings.min_word_count)}}));
  }
  const auto short_sentence = [&](std::string_view sentence, std::size_t n) {
    if (!semantic::looks_like_prose(sentence)) return;
    issues.push_back(new_issue_with_params(
        "content.short_sentence",
        {{"sentence", std::string(platform::trim_white_space(sentence))}, {"count", std::to_string(n)}}));
  };
  std::vector<WarningOutput> long_paragraphs;
  for (const CheckedBlock& block : blocks) {
    const std::string_view paragraph = block.text;
    std::size_t paragraph_words = block.words;
    if (block.words == kUncounted) {
      // Sentences never split a word (their ends are no word characters), so the words of
      // the sentences and of the tail after the last one are the paragraph's words.
      paragraph_words = 0;
      std::size_t done = 0;
      for_each_prose_sentence(paragraph, [&](std::string_view sentence) {
        const std::size_t n = count_words(sentence);
        paragraph_words += n;
        done = static_cast<std::size_t>(sentence.data() + sentence.size() - paragraph.data());
        if (n < settings.min_sentence_words) short_sentence(sentence, n);
      });
      paragraph_words += count_words(paragraph.substr(done));
    } else {
      for (std::size_t k = block.first_short; k < block.first_short + block.shorts; ++k)
        short_sentence(paragraph.substr(shorts[k].at, shorts[k].size), shorts[k].words);
    }
    if (paragraph_words > settings.max_paragraph_words) {
      const auto head = paragraph.substr(0, platform::floor_char_boundary(paragraph, 50));
      long_paragraphs.push_back(new_issue_with_params(
          "content.long_paragraph", {{"count", std::to_string(paragraph_words)},
                                     {"max", std::to_string(settings.max_paragraph_words)},
                                     {"snippet", std::string(platform::trim_white_space(head)) + "..."}}));
    }
  }
  append_issues(issues, std::move(long_paragraphs));
  return issues;
}

// Blocks of 101 bytes or more, trimmed, that repeat an earlier one (numbered from 1).
std::vector<WarningOutput> duplicate_blocks(const std::vector<CheckedBlock>& blocks) {
  std::vector<WarningOutput> issues;
  std::vector<std::string_view> trimmed_blocks;
  trimmed_blocks.reserve(blocks.size());
  for (const CheckedBlock& block : blocks) trimmed_blocks.push_back(platform::trim_white_space(block.text));
  // Only a block whose size another one shares can repeat one: the others are not hashed.
  std::vector<std::size_t> sizes;
  for (const std::string_view trimmed : trimmed_blocks)
    if (trimmed.size() >= 101) sizes.push_back(trimmed.size());
  std::sort(sizes.begin(), sizes.end());
  const auto size_repeats = [&sizes](std::size_t size) {
    const auto at = std::lower_bound(sizes.begin(), sizes.end(), size);
    return at + 1 < sizes.end() && at[1] == size;
  };
  // A repeat is always reported against the first occurrence.
  std::unordered_map<std::string_view, std::size_t> first_seen;
  std::size_t number = 0;
  for (const std::string_view trimmed : trimmed_blocks) {
    ++number;
    if (trimmed.size() < 101 || !size_repeats(trimmed.size())) continue;
    const auto [it, inserted] = first_seen.emplace(trimmed, number);
    if (!inserted) {
      issues.push_back(new_issue_with_params(
          "content.duplicate", {{"pos1", std::to_string(it->second)}, {"pos2", std::to_string(number)}}));
    }
  }
  return issues;
}

}  // namespace

std::vector<WarningOutput> check_content_length(const ContentAnalyzer& settings, std::string_view text) {
  return text_checks(settings, count_words(text), blocks_between_breaks(text), {});
}

std::vector<WarningOutput> check_duplicate_paragraphs(std::string_view text) {
  return duplicate_blocks(blocks_between_breaks(text));
}

ContentTextFigures content_text_figures(std::string_view text) {
  const WordTotals totals = count_text_words(text);
  return {text.size(), totals.words, totals.syllables, count_sentences(text)};
}

double flesch_reading_ease(std::string_view text) {
  const ContentTextFigures figures = content_text_figures(text);
  return reading_ease(figures.words, figures.syllables, figures.sentences);
}

namespace {

// The blocks of a content text for the text checks, with what the scan of the words found
// of them: their words and their sentences of fewer than `sentence_limit` words.
struct TextBlocks {
  std::size_t sentence_limit = 0;
  std::vector<CheckedBlock> blocks;
  std::vector<ShortSentence> shorts;
};

// The figures of content.text(), and where asked its blocks in block order (their words
// kUncounted for the blocks of a segment counted as it stands).
ContentTextFigures figures_of(const semantic::ContentText& content, TextBlocks* blocks) {
  const auto& segments = content.segments();
  std::vector<WordTotals> figures(segments.size());
  // What the scan found of each segment's pieces around its inner segments, from
  // first_piece[k].
  struct Piece {
    std::size_t words = kUncounted;
    std::size_t first_short = 0;
    std::size_t shorts = 0;
  };
  std::vector<Piece> pieces;
  std::vector<std::size_t> first_piece(segments.size());
  const SentenceWatch watch{blocks ? blocks->sentence_limit : 0, blocks ? &blocks->shorts : nullptr};
  // Inner segments come later in the list: from the last one back, each is done before
  // the segments that hold it.
  for (std::size_t k = segments.size(); k-- > 0;) {
    const semantic::ContentText::Segment& segment = segments[k];
    const std::string_view text = segment.text;
    first_piece[k] = pieces.size();
    // An inner text lies between spaces, but maybe one that runs into the text before it.
    // After an empty inner text (a block boundary) comes a space or the end.
    const bool apart = std::all_of(segment.inner.begin(), segment.inner.end(), [&](const auto& inner) {
      const std::size_t end = std::size_t{inner.at} + inner.size;
      return inner.size == 0 || ((inner.at == 0 || text[inner.at - 1] == ' ') && (end == text.size() || text[end] == ' '));
    });
    if (!apart) {  // counted as it stands
      figures[k] = count_text_words(text);
      pieces.insert(pieces.end(), segment.inner.size() + 1, Piece{});
      continue;
    }
    WordTotals sum;
    std::size_t from = 0;
    // A piece is scanned as its block: the separator spaces at its ends hold no word and
    // no terminator.
    const auto add_piece = [&](std::string_view piece) {
      const std::size_t first_short = blocks ? blocks->shorts.size() : 0;
      const WordTotals totals = count_text_words(semantic::ContentText::block_of_piece(piece), blocks ? &watch : nullptr);
      pieces.push_back({totals.words, first_short, blocks ? blocks->shorts.size() - first_short : 0});
      sum += totals;
    };
    for (const auto& inner : segment.inner) {
      add_piece(text.substr(from, inner.at - from));
      sum += figures[inner.segment];
      from = std::size_t{inner.at} + inner.size;
    }
    add_piece(text.substr(from));
    figures[k] = sum;
  }
  if (blocks) {
    content.for_each_block([&](std::string_view text, std::uint32_t k, std::uint32_t piece) {
      const Piece& p = pieces[first_piece[k] + piece];
      blocks->blocks.push_back({text, p.words, p.first_short, p.shorts});
    });
  }
  // The segments are joined by spaces. A text's sentences are its runs of terminators but
  // one that starts it.
  WordTotals total;
  for (const WordTotals& f : figures) total += f;
  const auto first = std::find_if(segments.begin(), segments.end(), [](const auto& s) { return !s.text.empty(); });
  if (first != segments.end() && is_terminator(first->text.front())) --total.runs;
  return {content.size(), total.words, total.syllables, total.runs};
}

}  // namespace

ContentTextFigures content_text_figures(const semantic::ContentText& content) { return figures_of(content, nullptr); }

std::vector<WarningOutput> ContentAnalyzer::analyze(const platform::HtmlDocument& document, const platform::Url&) {
  const semantic::ContentText content(document);
  TextBlocks blocks;
  blocks.sentence_limit = min_sentence_words;
  const ContentTextFigures text = figures_of(content, &blocks);
  std::vector<WarningOutput> issues = text_checks(*this, text.words, blocks.blocks, blocks.shorts);
  word_count = text.words;

  const std::size_t html_bytes = document.serialized_size();
  const double ratio = html_bytes == 0 ? 0.0 : static_cast<double>(text.size) / static_cast<double>(html_bytes);
  text_html_ratio = ratio;
  if (ratio < min_text_html_ratio) {
    issues.push_back(new_issue_with_params(
        "content.low_density", {{"density", one_decimal(ratio * 100.0)}, {"min", one_decimal(min_text_html_ratio * 100.0)}}));
  }

  const double score = reading_ease(text.words, text.syllables, text.sentences);
  if (score < 60.0) {
    issues.push_back(new_issue_with_params("content.low_readability", {{"score", one_decimal(score)}}));
  }

  append_issues(issues, duplicate_blocks(blocks.blocks));
  return issues;
}

std::vector<WarningOutput> analyze_content_quality(ContentAnalyzer& analyzer, const platform::HtmlDocument& document,
                                                   const platform::Url& page_url) {
  return analyzer.analyze(document, page_url);
}

}  // namespace corvane::seo_analyzer::analyzers
