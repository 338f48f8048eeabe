#include "seo_analyzer/semantic/text_processor.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "platform/ascii_runs.hpp"
#include "platform/regex.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "seo_analyzer/semantic/address_scan.hpp"
#include "seo_analyzer/semantic/keyword_analyzer.hpp"
#include "seo_analyzer/utils/stop_words.hpp"

namespace corvane::seo_analyzer::semantic {
namespace {

// Blanked out before tokenizing, in this order: web addresses (this pattern), e-mail
// addresses and lower-case domain names (address_scan: the same matches as their
// patterns, in linear time), and every character that is not a letter, a number, white
// space, "_" or "-" (blank_non_words).
struct Tables {
  platform::Regex url = platform::Regex::fixed(R"(https?://[^\s]+)");
  std::array<platform::Selector, 6> headings{
      analyzers::fixed_selector("h1"), analyzers::fixed_selector("h2"), analyzers::fixed_selector("h3"),
      analyzers::fixed_selector("h4"), analyzers::fixed_selector("h5"), analyzers::fixed_selector("h6")};
  platform::Selector body = analyzers::fixed_selector("body");
};

// Parts of addresses and file names that are no words of the text.
constexpr std::string_view kWebWords[] = {"www", "com",  "org",  "net",  "htm",   "jpg",       "png", "gif",
                                          "pdf", "css", "http", "html", "jpeg", "https", "javascript"};

const Tables& tables() {
  static const Tables t;
  return t;
}

bool is_token_char(char32_t c) { return platform::is_alphanumeric(c) || c == '\'' || c == '-' || c == '_'; }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint64_t load64(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint64_t load32(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// The `n` bytes (at most eight) from `p` as loaded from memory, zeros past them. On
// little-endian machines two overlapping loads (or three bytes) put together, not a copy
// of a varying length.
std::uint64_t short_block(const char* p, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 4) return load32(p) | load32(p + n - 4) << (8 * (n - 4));
    if (n == 0) return 0;
    const auto byte = [&](std::size_t k) { return std::uint64_t{static_cast<unsigned char>(p[k])} << (8 * k); };
    return byte(0) | byte(n / 2) | byte(n - 1);
  }
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

// The eight bytes of `word` from `at` as loaded from memory, zeros past its end.
std::uint64_t block_of(std::string_view word, std::size_t at) {
  if (at + 8 <= word.size()) return load64(word.data() + at);
  return short_block(word.data() + at, word.size() - at);
}

// The stop words and the web words, none longer than ten bytes, in one open-addressed
// table: a word's bytes as two blocks (the second with the length in its top byte) are
// hashed once and compared as two numbers, so the token filter asks one table once for
// both lists.
class ShortWords {
 public:
  static constexpr std::size_t kMaxLength = 10;
  static constexpr unsigned kStop = 1;
  static constexpr unsigned kWeb = 2;

  ShortWords() {
    for (const std::string_view w : utils::stop_words())
      if (w.size() <= kMaxLength) put(w, kStop);
    for (const std::string_view w : kWebWords) put(w, kWeb);
  }

  // Which lists hold `word` (0 for none); any bytes, any length.
  unsigned kinds(std::string_view word) const {
    if (word.empty() || word.size() > kMaxLength) return 0;
    return kinds_of(key_of(word));
  }
  // The same for a word of 1 to kMaxLength bytes given as its two blocks (zeros past its
  // end; the second all zeros for a word of up to eight bytes).
  unsigned kinds_of_blocks(std::uint64_t first, std::uint64_t second, std::size_t length) const {
    return kinds_of(key_of(first, second, length));
  }

 private:
  static constexpr std::size_t kSlots = 1024;  // some 170 words: probes stay short
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  struct Slot {
    Key key{};
    unsigned kinds = 0;
  };

  unsigned kinds_of(const Key& key) const {
    for (std::size_t at = hash(key);; at = (at + 1) & (kSlots - 1)) {
      const Slot& s = slots_[at];
      if (s.kinds == 0) return 0;
      if (s.key.first == key.first && s.key.second == key.second) return s.kinds;
    }
  }

  static Key key_of(std::uint64_t first, std::uint64_t second, std::size_t length) {
    return Key{first, second | std::uint64_t{length} << 56};
  }
  static Key key_of(std::string_view word) {
    const std::size_t n = word.size();
    return key_of(block_of(word, 0), n > 8 ? block_of(word, 8) : 0, n);
  }

  static std::size_t hash(const Key& k) {
    std::uint64_t h = (k.first ^ (k.second * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(h >> 54);  // the top ten bits: kSlots entries
  }

  void put(std::string_view word, unsigned kind) {
    const Key key = key_of(word);
    for (std::size_t at = hash(key);; at = (at + 1) & (kSlots - 1)) {
      Slot& s = slots_[at];
      if (s.kinds == 0) {
        s = Slot{key, kind};
        return;
      }
      if (s.key == key) {
        s.kinds |= kind;
        return;
      }
    }
  }

  std::array<Slot, kSlots> slots_{};
};

const ShortWords& short_words() {
  static const ShortWords words;
  return words;
}

// Whether `word` is one of the web words.
bool is_web_word(std::string_view word) { return (short_words().kinds(word) & ShortWords::kWeb) != 0; }

// How many bytes of a block of marks (high bits only) are marked: one multiplication sums
// them into the top byte (no population-count instruction is assumed).
std::size_t count_marks(std::uint64_t marks) {
  return static_cast<std::size_t>(((marks >> 7) * platform::ascii_detail::kOnes) >> 56);
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether a byte of `p` (of `n` bytes) at `at` is where one of the three patterns can show
// ("@", the ":" after "http" or "https", a full stop between a lower-case letter or digit
// and a lower-case letter).
bool address_mark_at(const char* p, std::size_t n, std::size_t at) {
  switch (p[at]) {
    case '@':
      return true;
    case ':':
      return (at >= 4 && std::memcmp(p + at - 4, "http", 4) == 0) || (at >= 5 && std::memcmp(p + at - 5, "https", 5) == 0);
    case '.':
      return at > 0 && at + 1 < n && is_lower_alnum(p[at - 1]) && p[at + 1] >= 'a' && p[at + 1] <= 'z';
    default:
      return false;
  }
}

// Whether one of the three patterns can match inside `piece`: a web address needs
// "http:" or "https:", an e-mail address "@", a domain a full stop between a lower-case
// letter or digit and a lower-case letter.
// One pass: the bytes these turn on ("@", ":", ".") are found eight at a time and each is
// looked at in place (a search for "http" would stop at every "h" of "the").
bool may_hold_address(std::string_view piece) {
  const char* const p = piece.data();
  const std::size_t n = piece.size();
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      // Every byte that is one of the three is marked (maybe some others too): each is checked.
      for (std::uint64_t marks = platform::marks_of_three(p + i, '@', ':', '.'); marks != 0; marks &= marks - 1) {
        if (address_mark_at(p, n, i + static_cast<std::size_t>(std::countr_zero(marks)) / 8)) return true;
      }
    }
  }
  for (; i < n; ++i)
    if (address_mark_at(p, n, i)) return true;
  return false;
}

// Bytes below 0x80 that the fourth step keeps: ASCII letters, digits, "_" and "-".
constexpr std::array<bool, 128> kKeptAscii = [] {
  std::array<bool, 128> t{};
  for (int b = 'a'; b <= 'z'; ++b) t[static_cast<std::size_t>(b)] = true;
  for (int b = 'A'; b <= 'Z'; ++b) t[static_cast<std::size_t>(b)] = true;
  for (int b = '0'; b <= '9'; ++b) t[static_cast<std::size_t>(b)] = true;
  t['_'] = t['-'] = true;
  return t;
}();

bool kept_by_fourth_step(std::string_view text, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) {
    ++i;
    return kKeptAscii[byte];
  }
  const char32_t c = platform::next_code_point(text, i);
  return platform::is_letter_or_number(c) || c == '_' || c == '-';
}

// Where a run of kept characters that goes on at `end` ends (the text's end or the first
// character not kept); `past` is set past that character.
inline std::size_t kept_run_end(std::string_view text, std::size_t end, std::size_t& past) {
  const std::size_t n = text.size();
  for (;;) {
    end += platform::ascii_word_run(text.data() + end, n - end);  // the bytes kKeptAscii keeps
    if (end == n) {
      past = n;
      return end;
    }
    past = end;
    if (!kept_by_fourth_step(text, past)) return end;
    end = past;
  }
}

// Calls `run` with each maximal run of characters the fourth step keeps. These runs are
// exactly the word tokenizer's tokens of blank_non_words(text): every kept character (a
// letter, a number, "_" or "-") is a token character, and everything else becomes the
// single space between two runs.
template <typename Run>
void for_each_kept_run(std::string_view text, Run&& run) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    if (!kept_by_fourth_step(text, i)) continue;
    const std::size_t end = kept_run_end(text, i, i);
    run(text.substr(start, end - start));
  }
}

// The fourth step by hand (one character class; a scan is much cheaper than a regex
// pass), joined with the white-space collapse.
std::string blank_non_words(std::string_view blanked) {
  std::string out;
  out.reserve(blanked.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < blanked.size()) {
    const std::size_t start = i;
    const char32_t c = platform::next_code_point_fast(blanked, i);
    if (platform::is_letter_or_number(c) || c == '_' || c == '-') {
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      out.append(blanked.substr(start, i - start));
    } else {
      pending_space = true;  // white space, or a character the fourth pattern blanks
    }
  }
  return out;
}

// The address steps on one white-space piece that may hold an address.
std::string blank_address_piece(std::string_view piece) {
  std::string text = tables().url.replace_all(piece, " ");
  if (text.find('@') != std::string::npos) text = blank_email_addresses(text);
  if (text.find('.') != std::string::npos) text = blank_domain_names(text);
  return text;
}

// Steps 1 and 2 of the pipeline: the patterns, then white space collapsed. No pattern
// matches across white space (a web address ends before it, the other two hold none),
// so they run on each white-space-separated piece that may hold a match, which gives
// the result of running them over the whole text at a fraction of the cost.
// Only the address steps: false when no piece can hold an address (the usual case) and
// the input stays as it is, else true with the blanked text in `blanked`.
bool blank_addresses(std::string_view input, std::string& blanked) {
  blanked.clear();
  if (!may_hold_address(input)) return false;
  blanked.reserve(input.size());
  for (const std::string_view piece : platform::split_white_space(input)) {
    if (!blanked.empty()) blanked.push_back(' ');
    if (!may_hold_address(piece)) {
      blanked.append(piece);
      continue;
    }
    blanked.append(blank_address_piece(piece));
  }
  return true;
}

std::string clean_text(std::string_view input) {
  std::string blanked;
  return blank_non_words(blank_addresses(input, blanked) ? std::string_view(blanked) : input);
}

}  // namespace

// Borrows the text and the tokenizer's buffer.
class WordTokenStream final : public TokenStream {
 public:
  WordTokenStream(std::string_view text, std::string& buffer) : text_(text), buffer_(buffer) {}

  bool advance() override {
    if (!scanned_) scan();
    if (cursor_ >= tokens_.size()) return false;
    ++cursor_;
    lower_case(tokens_[cursor_ - 1]);
    return true;
  }

  const Token& token() const override { return current(); }
  Token& token_mut() override { return const_cast<Token&>(current()); }

 private:
  const Token& current() const {
    if (cursor_ == 0) {
      std::fputs("token stream: no current token\n", stderr);
      std::abort();
    }
    return tokens_[cursor_ - 1];
  }

  void scan() {
    scanned_ = true;
    std::size_t i = 0;
    std::optional<std::size_t> start;
    tokens_.reserve(text_.size() / 6 + 1);
    while (i < text_.size()) {
      const std::size_t at = i;
      const char32_t c = platform::next_code_point_fast(text_, i);
      if (is_token_char(c)) {
        if (!start) start = at;
      } else if (start) {
        push(*start, at);
        start.reset();
      }
    }
    if (start) push(*start, text_.size());
  }

  void push(std::size_t from, std::size_t to) {
    tokens_.push_back(Token{std::string(text_.substr(from, to - from)), from, to, tokens_.size(), 1});
  }

  void lower_case(Token& token) {
    if (is_ascii(token.text)) {
      for (char& c : token.text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      return;
    }
    buffer_.clear();
    std::size_t i = 0;
    while (i < token.text.size()) platform::append_utf8(buffer_, platform::simple_lower(platform::next_code_point(token.text, i)));
    token.text.swap(buffer_);
  }

  std::string_view text_;
  std::string& buffer_;
  std::vector<Token> tokens_;
  std::size_t cursor_ = 0;
  bool scanned_ = false;
};

Token* TokenStream::next() { return advance() ? &token_mut() : nullptr; }

void TokenStream::process(const std::function<void(const Token&)>& sink) {
  while (advance()) sink(token());
}

std::unique_ptr<TokenStream> WordTokenizer::token_stream(std::string_view text) {
  buffer_.clear();
  return std::make_unique<WordTokenStream>(text, buffer_);
}

std::unique_ptr<Tokenizer> WordTokenizer::box_clone() const { return std::make_unique<WordTokenizer>(*this); }

bool keep_token(const TextProcessor& processor, std::string_view token) {
  if (token.size() < processor.min_token_length || token.size() > processor.max_token_length) return false;
  std::size_t alnum = 0;
  std::size_t i = 0;
  bool digits_only = true;
  std::optional<bool> low_line;  // whether the token holds "_", when the blocks tell
  if constexpr (std::endian::native == std::endian::little) {
    // ASCII blocks of eight bytes at once (zeros past the end are neither digit nor letter).
    std::size_t digits = 0;
    std::uint64_t low_lines = 0;
    for (; i < token.size(); i += 8) {
      const std::uint64_t v = block_of(token, i);
      if ((v & platform::ascii_detail::kHigh) != 0) break;
      const std::uint64_t digit = platform::ascii_detail::in_range(v, '0', '9');
      digits += count_marks(digit);
      alnum += count_marks(digit | platform::ascii_detail::letter_bytes(v));
      low_lines |= platform::ascii_detail::equal_to(v, '_');
    }
    i = std::min(i, token.size());
    digits_only = digits == i;
    if (i == token.size()) low_line = low_lines != 0;
  }
  for (; i < token.size();) {
    const auto byte = static_cast<unsigned char>(token[i]);
    if (byte < 0x80) {  // the ASCII cases of the two tests below
      ++i;
      const bool digit = byte >= '0' && byte <= '9';
      digits_only = digits_only && digit;
      if (digit || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) ++alnum;
      continue;
    }
    const char32_t c = platform::next_code_point(token, i);
    if (!platform::is_decimal_digit(c)) digits_only = false;
    if (platform::is_alphanumeric(c)) ++alnum;
  }
  if (digits_only) return false;
  // No stop word or web word is longer than ten bytes: one look-up for both.
  if (token.size() <= ShortWords::kMaxLength && short_words().kinds(token) != 0) return false;
  if (alnum < 3) return false;
  if (low_line ? *low_line : token.find('_') != std::string_view::npos) {  // the search only when the blocks could not tell
    if (token.front() == '_' || token.back() == '_') return false;
    std::size_t parts = 0;
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = token.find('_', from);
      ++parts;
      if (is_web_word(token.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from)))
        return false;
      if (at == std::string_view::npos) break;
      from = at + 1;
    }
    if (token.size() / parts < 3) return false;
  }
  return true;
}

namespace {

// keep_token's answer for a word of one to sixteen bytes, each an ASCII letter, digit or
// "-", given as its two blocks (zeros past its end; the scan's words): read from the blocks
// alone. With no "_" the part rules do not apply, and the letters and digits are the bytes
// that are no "-". A word with "_", or a longer one, is asked of keep_token.
bool keep_block_token(const TextProcessor& processor, const ShortWords& short_words, std::string_view word,
                      std::uint64_t first, std::uint64_t second) {
  using namespace platform::ascii_detail;
  const std::size_t n = word.size();
  if (n == 0 || n > 16 || (equal_to(first, '_') | equal_to(second, '_')) != 0) return keep_token(processor, word);
  if (n < processor.min_token_length || n > processor.max_token_length) return false;
  if (count_marks(in_range(first, '0', '9')) + count_marks(in_range(second, '0', '9')) == n) return false;  // digits only
  if (n <= ShortWords::kMaxLength && short_words.kinds_of_blocks(first, second, n) != 0) return false;  // a stop or web word
  return n - count_marks(equal_to(first, '-')) - count_marks(equal_to(second, '-')) >= 3;  // three alphanumerics
}

}  // namespace

namespace {

// The word tokenizer's tokens of the cleaned text, lower-cased, without building the
// cleaned text: its tokens are the runs the fourth step keeps (for_each_kept_run), and
// no run spans white space, so the address steps are applied to the white-space pieces
// that may hold an address and the runs are read piece by piece. The buffers are kept
// from one text to the next.
// The words \b[a-zA-Z]+\b finds in a text, counted from the runs the fourth step keeps
// (PageWords). Every ASCII word character is kept, so each such word lies inside one kept
// run, between two of the run's "-" (the one ASCII kept character that is no word
// character) or its ends; the characters just outside a run are not kept, and ASCII ones
// are no word characters. Where a character that is not ASCII is next to a run or inside
// one, the count is left unsettled.
class LetterWordCount {
 public:
  void run(std::string_view text, std::string_view r) {
    if (!exact_) return;
    const auto at = static_cast<std::size_t>(r.data() - text.data());
    const std::size_t end = at + r.size();
    if ((at > 0 && static_cast<unsigned char>(text[at - 1]) >= 0x80) ||
        (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80)) {
      exact_ = false;
      return;
    }
    if (platform::ascii_letter_run(r.data(), r.size()) == r.size()) {  // the common case: one word
      ++words_;
      return;
    }
    std::size_t i = 0;
    while (i <= r.size()) {
      std::size_t j = i;
      bool letters = true;
      for (; j < r.size() && r[j] != '-'; ++j) {
        const auto c = static_cast<unsigned char>(r[j]);
        if (c >= 0x80) {
          exact_ = false;
          return;
        }
        letters = letters && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
      }
      if (j > i && letters) ++words_;
      i = j + 1;
    }
  }
  // The run text[start, end) of ASCII letters, digits, "_" and "-"; `letters_only` when
  // it holds only letters.
  void ascii_run(std::string_view text, std::size_t start, std::size_t end, bool letters_only) {
    if (!exact_) return;
    if (!letters_only) return run(text, text.substr(start, end - start));
    if ((start > 0 && static_cast<unsigned char>(text[start - 1]) >= 0x80) ||
        (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80)) {
      exact_ = false;
      return;
    }
    ++words_;
  }
  void unsettled() { exact_ = false; }
  std::optional<std::uint32_t> count() const {
    return exact_ ? std::optional<std::uint32_t>(words_) : std::nullopt;
  }

 private:
  std::uint32_t words_ = 0;
  bool exact_ = true;
};

class LoweredTokens {
 public:
  // Calls `sink` with each token, a view that stays valid until the next token. With
  // `letters`, also counts the text's \b[a-zA-Z]+\b words from the same runs.
  template <typename Sink>
  void scan(std::string_view text, Sink&& sink, LetterWordCount* letters = nullptr) {
    const auto run = [&](std::string_view r) { sink(lower(r)); };
    if (!may_hold_address(text)) {
      if (letters) {
        for_each_kept_run(text, [&](std::string_view r) {
          letters->run(text, r);
          sink(lower(r));
        });
        return;
      }
      for_each_kept_run(text, run);
      return;
    }
    if (letters) letters->unsettled();  // the address steps blank words the count includes
    platform::for_each_non_white_run(text, [&](std::string_view piece) {
      if (!may_hold_address(piece)) {
        for_each_kept_run(piece, run);
        return;
      }
      const std::string blanked = blank_address_piece(piece);
      for_each_kept_run(blanked, run);
    });
  }

  // `run` lower-cased: itself when it is lower case already, else a view of the buffer.
  std::string_view lower(std::string_view run) {
    bool ascii = true;
    bool upper = false;
    for (const char c : run) {
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      upper = upper || (c >= 'A' && c <= 'Z');
    }
    if (ascii && !upper) return run;  // already lower case: no copy
    lowered_.clear();
    if (ascii) {
      lowered_.append(run);
      for (char& c : lowered_)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    } else {
      std::size_t i = 0;
      while (i < run.size()) platform::append_utf8(lowered_, platform::simple_lower(platform::next_code_point(run, i)));
    }
    return lowered_;
  }

 private:
  std::string lowered_;
};

bool uses_word_tokenizer(const TextProcessor& processor) {
  return dynamic_cast<const WordTokenizer*>(processor.tokenizer.get()) != nullptr;
}

// 64 bits of a word of `length` bytes given as its eight-byte blocks (zeros past its end;
// see block_of): the blocks multiplied in one after the other. A product's bits depend only
// on the factor's bits at and below them, so the top bits depend on every byte and serve as
// a table index (the low ones do not). One multiplication for a word of up to eight bytes:
// the probe that waits for it starts sooner.
std::uint64_t hash_blocks(const std::uint64_t* blocks, std::size_t length) {
  std::uint64_t h = length;
  for (std::size_t k = 0; k * 8 < length; ++k) h = (h ^ blocks[k]) * 0x9E3779B97F4A7C15ULL;
  return h;
}

}  // namespace

std::vector<std::string> process_text(TextProcessor& processor, std::string_view text) {
  std::vector<std::string> kept;
  if (uses_word_tokenizer(processor)) {
    LoweredTokens tokens;
    tokens.scan(text, [&](std::string_view word) {
      if (keep_token(processor, word)) kept.emplace_back(word);
    });
    return kept;
  }
  const std::string cleaned = clean_text(text);
  auto stream = processor.tokenizer->token_stream(cleaned);
  while (Token* token = stream->next()) {
    if (keep_token(processor, token->text)) kept.push_back(std::move(token->text));
  }
  return kept;
}

namespace {

// A word list as numbers: each distinct word is stored once, numbered in first-seen
// order, and the list holds numbers. Counting n-grams only compares and joins words, so
// one hash per word and no string per occurrence give the same counts. With a filter,
// a word is listed only when the token filter keeps it; the filter's answer depends on
// the word alone, so it is asked once per distinct word and remembered (rejected words
// are stored too, unnumbered). Open addressing over one array of entry numbers; the
// words' bytes lie one after the other in one string. A word is hashed from its
// eight-byte blocks, and one of up to eight bytes is compared as its one block.
class WordSequence {
 public:
  // The longest word push_blocks takes.
  static constexpr std::size_t kMaxBlocks = 7;

  explicit WordSequence(const TextProcessor* filter = nullptr)
      : filter_(filter),
        short_words_(filter ? &short_words() : nullptr),
        min_length_(filter ? filter->min_token_length : 0),
        max_length_(filter ? filter->max_token_length : SIZE_MAX) {}

  void reserve(std::size_t n) { ids_.reserve(n); }

  // Sizes the word table up front for a page of `page_bytes` bytes, so that a usual page
  // fills it without growing (each growth places every entry again). A guess from the
  // page's size: up to one distinct word per 16 bytes of a page, bounded both ways. The
  // word list and the words' bytes likewise: up to one listed word per 8 bytes of a page,
  // and eight bytes a distinct word. Before the first word only.
  void size_for_page(std::size_t page_bytes) {
    if (!entries_.empty()) return;
    std::size_t slots = kFirstSlots;
    while (slots < kMaxPresetSlots && slots < page_bytes / 4) slots *= 2;
    entries_.reserve(slots / 4);
    text_of_id_.reserve(slots / 4);
    head_of_id_.reserve(slots / 4);
    bytes_.reserve(slots / 4 * 8);
    ids_.reserve(std::min(page_bytes / 8, kMaxPresetIds));
    place_slots(slots);
  }

  // Whether a word of `length` bytes can be listed (the filter's bounds).
  bool takes_length(std::size_t length) const {
    return length >= min_length_ && length <= max_length_;
  }

  void push(std::string_view word) {
    if (!takes_length(word.size())) return;
    std::uint64_t few[kMaxBlocks];
    std::vector<std::uint64_t> many;  // for a word longer than kMaxBlocks blocks
    std::uint64_t* blocks = few;
    if (word.size() > kMaxBlocks * 8) {
      many.resize((word.size() + 7) / 8);
      blocks = many.data();
    }
    for (std::size_t k = 0; k * 8 < word.size(); ++k) blocks[k] = block_of(word, k * 8);
    insert(word, hash_blocks(blocks, word.size()), word.empty() ? 0 : blocks[0], word.size() > 8 ? blocks[1] : 0, true);
  }

  // A word of `length` bytes (at most kMaxBlocks * 8) given as its blocks (zeros past its
  // end; at least sixteen bytes of them readable), made of ASCII letters, digits, "_" and "-" only.
  [[gnu::always_inline]] void push_blocks(const std::uint64_t* blocks, std::size_t length) {
    if (!takes_length(length)) return;
    const auto* bytes = reinterpret_cast<const char*>(blocks);
    insert(std::string_view(bytes, length), hash_blocks(blocks, length), length == 0 ? 0 : blocks[0],
           length > 8 ? blocks[1] : 0, false);
  }

  std::size_t size() const { return ids_.size(); }
  std::size_t distinct() const { return text_of_id_.size(); }
  std::span<const std::uint32_t> ids() const { return ids_.view(); }
  std::string_view text(std::uint32_t id) const {
    const Span span = text_of_id_[id];
    return std::string_view(bytes_.data() + span.offset, span.length);
  }
  // The words' texts by number, from two pointers taken once: loops that write bytes
  // elsewhere (which might alias anything) then need not read the table's members again.
  class Texts;
  Texts texts() const;
  // The first eight bytes of a word as loaded from memory, zeros past its end.
  std::uint64_t head(std::uint32_t id) const { return head_of_id_[id]; }
  // Whether every word holds only bytes above the space (so that texts joined by spaces
  // sort as their word lists).
  bool above_space() const { return above_space_; }

  // What has been pushed so far, to go back to (rollback) when a text is read again
  // another way.
  struct Mark {
    std::size_t ids;
    std::size_t entries;
    std::size_t distinct;
    std::size_t bytes;
    bool above_space;
  };
  Mark mark() const { return Mark{ids_.size(), entries_.size(), text_of_id_.size(), bytes_.size(), above_space_}; }
  // Forgets every word pushed since `m`, as if it had never been pushed. Entries are
  // placed in the order they were made (growing re-places them in that order too), so no
  // probe of an older entry passes a slot of a newer one, and freeing those slots leaves
  // the older entries' probes as they were.
  void rollback(const Mark& m) {
    for (std::size_t k = entries_.size(); k-- > m.entries;) {
      std::size_t at = index_of(entries_[k].hash);
      while (slots_[at] != k + 1) at = (at + 1) & mask_;
      slots_[at] = 0;
    }
    entries_.resize(m.entries);
    ids_.shrink_to(m.ids);
    text_of_id_.resize(m.distinct);
    head_of_id_.resize(m.distinct);
    bytes_.shrink_to(m.bytes);
    above_space_ = m.above_space;
  }

  // Zero bytes after the last word, so that a word's bytes may be read sixteen at a time.
  void pad_end() {
    if (!padded_) {
      const char zeros[kPadding] = {};
      bytes_.append(zeros, kPadding);
    }
    padded_ = true;
  }
  bool padded() const { return padded_; }
  static constexpr std::size_t kPadding = 16;

 private:
  static constexpr std::uint32_t kDropped = UINT32_MAX;
  struct Entry {
    std::uint64_t hash;
    std::uint64_t head;
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t id;  // kDropped for a word the filter rejects
  };

  struct Span {
    std::uint32_t offset;
    std::uint32_t length;
  };

  // `head` and `second`: the word's first two blocks (`second` 0 for a word of up to
  // eight bytes); `check_bytes`: whether the word may hold a byte at or below the space.
  // The table only grows when a word is added, so a word seen before costs the probe alone.
  [[gnu::always_inline]] void insert(std::string_view word, std::uint64_t h, std::uint64_t head, std::uint64_t second,
                                     bool check_bytes) {
    for (std::size_t at = index_of(h);; at = (at + 1) & mask_) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) return add(word, h, head, check_bytes, at);
      const Entry& e = entries_[slot - 1];
      if (e.hash == h && e.length == word.size() && e.head == head && (word.size() <= 8 || same_after_head(e, word, second))) {
        if (e.id != kDropped) ids_.push_back(e.id);
        return;
      }
    }
  }

  // Whether the entry's bytes after its first eight are the word's (of more than eight
  // bytes, as long as the entry's). Up to sixteen bytes, its second block against the
  // stored one (every stored word has sixteen readable bytes: PlainList::append), the
  // bytes past its end masked off; longer words by their bytes.
  bool same_after_head(const Entry& e, std::string_view word, std::uint64_t second) const {
    const std::size_t rest = word.size() - 8;
    if (rest > 8) return std::memcmp(bytes_.data() + e.offset + 8, word.data() + 8, rest) == 0;
    // The block's first `rest` bytes in memory: its low bytes on a little-endian machine.
    const std::uint64_t kept = rest == 8                                          ? ~std::uint64_t{0}
                               : std::endian::native == std::endian::little ? (std::uint64_t{1} << (8 * rest)) - 1
                                                                            : ~std::uint64_t{0} << (8 * (8 - rest));
    return ((load64(bytes_.data() + e.offset + 8) ^ second) & kept) == 0;
  }

  // A word not seen before, into the free slot `at`.
  [[gnu::noinline]] void add(std::string_view word, std::uint64_t h, std::uint64_t head, bool check_bytes, std::size_t at) {
    if ((entries_.size() + 1) * 4 > slots_.size()) {  // a quarter full at most: probes stay short
      grow();
      at = free_slot(h);
    }
    std::uint32_t id = kDropped;
    const auto offset = static_cast<std::uint32_t>(bytes_.size());
    const auto length = static_cast<std::uint32_t>(word.size());
    // A word of the scan's blocks (no `check_bytes`: push_blocks) holds only ASCII letters,
    // digits, "_" and "-", and its bytes are those blocks: its first two answer the filter.
    if (!filter_ || (check_bytes ? keep_token(*filter_, word)
                                 : keep_block_token(*filter_, *short_words_, word, head,
                                                    word.size() > 8 ? load64(word.data() + 8) : 0))) {
      id = static_cast<std::uint32_t>(text_of_id_.size());
      text_of_id_.push_back(Span{offset, length});
      head_of_id_.push_back(head);
      if (check_bytes && above_space_) {
        for (const char c : word) above_space_ = above_space_ && static_cast<unsigned char>(c) > ' ';
      }
    }
    entries_.push_back(Entry{h, head, offset, length, id});
    // A word of the scan's blocks has sixteen bytes to read; others may end anywhere.
    if (!check_bytes && word.size() <= decltype(bytes_)::kBlock) {
      bytes_.append_from_block(word.data(), word.size());
    } else {
      bytes_.append(word.data(), word.size());
    }
    slots_[at] = static_cast<std::uint32_t>(entries_.size());
    if (id != kDropped) ids_.push_back(id);
  }

  void grow() {
    place_slots(std::max<std::size_t>(kFirstSlots, slots_.size() * 2));  // a page has hundreds of words
    for (std::size_t k = 0; k < entries_.size(); ++k)
      slots_[free_slot(entries_[k].hash)] = static_cast<std::uint32_t>(k + 1);
  }

  // The first free slot of the probe for `hash`.
  std::size_t free_slot(std::uint64_t hash) const {
    std::size_t at = index_of(hash);
    while (slots_[at] != 0) at = (at + 1) & mask_;
    return at;
  }

  // Where the probe for `hash` starts: its top bits (see hash_blocks).
  std::size_t index_of(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> shift_); }

  // `count` free slots (a power of two, at least two).
  void place_slots(std::size_t count) {
    slots_.assign(count, 0);
    mask_ = count - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(count));
  }

  // Plain values (the word numbers, the words' bytes) one after the other, grown by
  // doubling and never zeroed: an append is a few inline instructions where a vector's or
  // a string's is a call for each word.
  template <typename T>
  class PlainList {
   public:
    void reserve(std::size_t n) {
      if (n > capacity_) regrow(n);
    }
    [[gnu::always_inline]] void push_back(T value) {
      if (size_ == capacity_) [[unlikely]]
        regrow(std::max<std::size_t>(64, capacity_ * 2));
      data_[size_++] = value;
    }
    // Room for at least kBlock values from where they start is kept, so that a short
    // word's bytes may be read as blocks.
    void append(const T* from, std::size_t n) {
      if (std::max(n, kBlock) > capacity_ - size_) regrow(std::max(size_ + std::max(n, kBlock), capacity_ * 2));
      if (n != 0) std::memcpy(data_.get() + size_, from, n * sizeof(T));
      size_ += n;
    }
    // The first `n` (at most kBlock) of kBlock values at `from`, all of them copied: the
    // ones past `n` are left past the end, where the next append overwrites them.
    static constexpr std::size_t kBlock = 16;
    [[gnu::always_inline]] void append_from_block(const T* from, std::size_t n) {
      if (kBlock > capacity_ - size_) [[unlikely]]
        regrow(std::max(size_ + kBlock, capacity_ * 2));
      std::memcpy(data_.get() + size_, from, kBlock * sizeof(T));
      size_ += n;
    }
    void shrink_to(std::size_t n) { size_ = std::min(size_, n); }
    std::size_t size() const { return size_; }
    const T* data() const { return data_.get(); }
    std::span<const T> view() const { return {data_.get(), size_}; }

   private:
    [[gnu::noinline]] void regrow(std::size_t n) {
      auto bigger = std::make_unique_for_overwrite<T[]>(n);
      if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_ * sizeof(T));
      data_ = std::move(bigger);
      capacity_ = n;
    }
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  static constexpr std::size_t kFirstSlots = 1024;
  static constexpr std::size_t kMaxPresetSlots = 8192;
  static constexpr std::size_t kMaxPresetIds = std::size_t{1} << 16;

  const TextProcessor* filter_;
  const ShortWords* short_words_;  // the filter's table, taken once
  std::size_t min_length_;
  std::size_t max_length_;
  // Entry number + 1; 0 is a free slot. Two free slots before the first word, so that the
  // first probe finds one and add() makes the table.
  std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(2, 0);
  std::size_t mask_ = 1;   // slots_.size() - 1
  unsigned shift_ = 63;    // 64 - log2(slots_.size())
  std::vector<Entry> entries_;
  PlainList<char> bytes_;
  std::vector<Span> text_of_id_;  // by word number: where its bytes lie in `bytes_`
  std::vector<std::uint64_t> head_of_id_;  // by word number: its first block
  PlainList<std::uint32_t> ids_;
  bool above_space_ = true;
  bool padded_ = false;
};

class WordSequence::Texts {
 public:
  Texts(const char* bytes, const Span* spans) : bytes_(bytes), spans_(spans) {}
  std::string_view operator()(std::uint32_t id) const {
    const Span span = spans_[id];
    return std::string_view(bytes_ + span.offset, span.length);
  }

 private:
  const char* bytes_;
  const Span* spans_;
};

WordSequence::Texts WordSequence::texts() const { return Texts(bytes_.data(), text_of_id_.data()); }

bool repeats_one_word(const std::uint32_t* window, std::size_t n) {
  return n >= 2 && std::all_of(window + 1, window + n, [&](std::uint32_t id) { return id == window[0]; });
}

// Windows are counted over word numbers; each distinct window is joined into its text
// once, at the end.
class NgramCounter {
 public:
  explicit NgramCounter(const WordSequence& words) : words_(words), ids_(words.ids()) {}

  // Up to three word numbers, unused ones all ones.
  using Key = std::array<std::uint32_t, 3>;
  struct Window {
    Key key;
    std::size_t start;  // of its first occurrence, for its text
    std::uint32_t count;
  };

  // The distinct windows of `n` words (1 to 3) in first-seen order, with their counts.
  std::vector<Window> windows(std::size_t n) const {
    std::vector<Window> out;
    if (ids_.size() < n) return out;
    const std::size_t count = ids_.size() - n + 1;
    out.reserve(count);
    // Sized for every window distinct (up to a bound; beyond it the table grows).
    std::size_t size = 64;
    while (size < 2 * count && size < (std::size_t{1} << 16)) size *= 2;
    std::vector<std::uint32_t> slots(size, 0);  // window number + 1; 0 is a free slot
    const auto grow = [&] {
      slots.assign(slots.size() * 2, 0);
      const std::size_t mask = slots.size() - 1;
      for (std::size_t k = 0; k < out.size(); ++k) {
        std::size_t at = hash(out[k].key) & mask;
        while (slots[at] != 0) at = (at + 1) & mask;
        slots[at] = static_cast<std::uint32_t>(k + 1);
      }
    };
    const std::uint32_t* ids = ids_.data();
    for (std::size_t i = 0; i < count; ++i) {
      const Key key{ids[i], n > 1 ? ids[i + 1] : UINT32_MAX, n > 2 ? ids[i + 2] : UINT32_MAX};
      // A window of one word repeated is not counted.
      if (n >= 2 && key[1] == key[0] && (n == 2 || key[2] == key[0])) continue;
      if ((out.size() + 1) * 2 > slots.size()) grow();
      const std::size_t mask = slots.size() - 1;
      for (std::size_t at = hash(key) & mask;; at = (at + 1) & mask) {
        const std::uint32_t slot = slots[at];
        if (slot == 0) {
          out.push_back(Window{key, i, 1});
          slots[at] = static_cast<std::uint32_t>(out.size());
          break;
        }
        if (same(out[slot - 1].key, key)) {
          ++out[slot - 1].count;
          break;
        }
      }
    }
    return out;
  }

  NgramMap count(std::size_t n) const {
    check_size(n);
    if (n > 3) return count_joined(n);
    NgramMap out;
    const std::vector<Window> found = windows(n);
    out.reserve(found.size());
    for (const Window& w : found) out.emplace(join(w.start, n), w.count);
    return out;
  }

  // The same counts in the byte order of their texts. Words of the word tokenizer hold no
  // byte at or below the space that joins them, so the texts' order is the order of their
  // word lists compared word by word: the words are ranked once, the windows sorted by
  // ranks, and each text is joined once at the list's end. (Tokens of another tokenizer
  // may break that order; their texts are then sorted as texts.)
  NgramList count_sorted(std::size_t n) const {
    check_size(n);
    if (n > 3 || !words_.above_space()) return sorted_by_text(count(n));
    if (rank_.size() != words_.distinct()) rank_ = ranks();
    if (n == 1) {  // every numbered word is in the list: one count per word, listed by rank
      std::vector<std::uint32_t> counts(words_.distinct(), 0);
      std::size_t bytes = 0;
      const WordSequence::Texts text = words_.texts();
      const bool padded = words_.padded();
      for (const std::uint32_t id : ids_) ++counts[id];
      for (std::uint32_t id = 0; id < counts.size(); ++id) bytes += text(id).size();
      NgramList::Filler out(counts.size(), bytes);
      for (const std::uint32_t id : by_rank_) {
        const std::string_view word = text(id);
        copy_word(out.next(word.size(), counts[id]), word, padded);
      }
      return std::move(out).finish();
    }
    while (order_n_ < n) next_order();
    if (words_.padded()) return n == 2 ? list_windows<2, true>() : list_windows<3, true>();
    return n == 2 ? list_windows<2, false>() : list_windows<3, false>();
  }

 private:
  // The positions where windows of order_n_ words start, in the order of those windows.
  // Positions in the order of their words come from a count per rank; each next size from
  // the one before: the windows of k + 1 words starting at i are in the order of their
  // first word's rank and then of the k-window at i + 1, so going through the k-window
  // order and placing each i = j - 1 by the rank at i (a stable counting sort) gives it.
  void next_order() const {
    const std::size_t size = ids_.size();
    const std::size_t k = order_n_;
    if (size <= k) {  // no window of k + 1 words
      order_.resize(0);
      ++order_n_;
      return;
    }
    // Where each rank's positions go among the positions [0, size - k - 1]: the count of
    // every rank over all positions is taken once, and the last k positions' taken off.
    if (k == 0) {
      position_rank_.resize(size);  // every position's rank is written below
      rank_count_.assign(rank_.size(), 0);
      const WordSequence::Texts text = words_.texts();
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < size; ++i) {
        ++rank_count_[position_rank_[i] = rank_[ids_[i]]];
        bytes += text(ids_[i]).size();
      }
      position_bytes_ = bytes;
    }
    Scratch& start = start_;
    start.resize(rank_count_.size());
    std::copy(rank_count_.begin(), rank_count_.end(), start.begin());
    for (std::size_t i = size - k; i < size; ++i) --start[position_rank_[i]];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : start) sum += std::exchange(c, sum);
    // Every one of the size - k positions is placed once below (for k > 0, the k-windows
    // are the size - k + 1 positions, and the one at 0 has none before it).
    Scratch& next = spare_;
    next.resize(size - k);
    if (k == 0) {
      for (std::uint32_t i = 0; i < size; ++i) next[start[position_rank_[i]]++] = i;
    } else {
      for (const std::uint32_t j : order_) {
        if (j == 0) continue;
        next[start[position_rank_[j - 1]]++] = j - 1;
      }
    }
    order_.swap(next);
    ++order_n_;
  }

  // The windows of N words (2 or 3) in the order of order_: equal windows lie together and
  // are listed once with their count; a window of one word repeated is left out. Written in
  // one pass into room for every window distinct: N - 1 spaces a window and, for its words,
  // at most N times the bytes of the words at all positions.
  // `Padded`: whether the words' bytes are (words_.padded()).
  template <std::size_t N, bool Padded>
  NgramList list_windows() const {
    const std::uint32_t* const ids = ids_.data();
    const WordSequence::Texts text = words_.texts();
    const auto same = [&](std::uint32_t a, std::uint32_t b) {
      return ids[a] == ids[b] && ids[a + 1] == ids[b + 1] && (N == 2 || ids[a + N - 1] == ids[b + N - 1]);
    };
    NgramList::Filler out(order_.size(), (N - 1) * order_.size() + N * position_bytes_);
    for (std::size_t k = 0; k < order_.size();) {
      const std::uint32_t at = order_[k];
      std::size_t to = k + 1;
      while (to < order_.size() && same(order_[to], at)) ++to;
      if (!(ids[at + 1] == ids[at] && (N == 2 || ids[at + N - 1] == ids[at]))) {
        const std::string_view first = text(ids[at]);
        const std::string_view second = text(ids[at + 1]);
        std::size_t length = N - 1 + first.size() + second.size();
        std::string_view third;
        if constexpr (N == 3) {
          third = text(ids[at + 2]);
          length += third.size();
        }
        char* put = out.next(length, static_cast<std::uint32_t>(to - k));
        copy_word(put, first, Padded);
        put += first.size();
        *put++ = ' ';
        copy_word(put, second, Padded);
        if constexpr (N == 3) {
          put += second.size();
          *put++ = ' ';
          copy_word(put, third, Padded);
        }
      }
      k = to;
    }
    return std::move(out).finish();
  }

  // Copies `word` to `to`, sixteen bytes at a time when the words' bytes are `padded` (the
  // Filler's slack takes what is written past it).
  static void copy_word(char* to, std::string_view word, bool padded) {
    if (!padded) {
      std::memcpy(to, word.data(), word.size());
      return;
    }
    static_assert(WordSequence::kPadding >= 16 && NgramList::Filler::kSlack >= 16);
    std::memcpy(to, word.data(), 16);
    for (std::size_t k = 16; k < word.size(); k += 16) std::memcpy(to + k, word.data() + k, 16);
  }

  // Each word's place among the words in byte order (and the words in that order).
  std::vector<std::uint32_t> ranks() const {
    // Sorted by their first eight bytes as one number (zero-padded, so a word sorts
    // before the longer ones it begins) held beside the word's number, by their bytes only
    // where those agree.
    struct Head {
      std::uint64_t bytes;
      std::uint32_t id;
    };
    std::vector<Head> heads(words_.distinct());
    for (std::uint32_t id = 0; id < heads.size(); ++id) heads[id] = Head{leading_bytes(words_.head(id)), id};
    const auto by_bytes = [&](const Head& a, const Head& b) {
      if (a.bytes != b.bytes) return a.bytes < b.bytes;
      return words_.text(a.id) < words_.text(b.id);
    };
    if (heads.size() < 256) {
      std::sort(heads.begin(), heads.end(), by_bytes);
    } else {
      // Into buckets by the first byte (one count and one pass), then each bucket sorted
      // on its own: the words sharing a first byte are few (some forty of a thousand), and
      // a comparison sort of so few costs less than a pass over all words for each of the
      // other seven bytes.
      std::array<std::uint32_t, 257> bucket{};  // bucket b is [bucket[b], bucket[b + 1])
      for (const Head& h : heads) ++bucket[(h.bytes >> 56) + 1];
      for (std::size_t b = 1; b < bucket.size(); ++b) bucket[b] += bucket[b - 1];
      std::array<std::uint32_t, 256> next;
      std::copy(bucket.begin(), bucket.end() - 1, next.begin());
      std::vector<Head> spare(heads.size());
      for (const Head& h : heads) spare[next[h.bytes >> 56]++] = h;
      heads.swap(spare);
      for (std::size_t b = 0; b < 256; ++b) {
        if (bucket[b + 1] - bucket[b] > 1)
          std::sort(heads.begin() + bucket[b], heads.begin() + bucket[b + 1], by_bytes);
      }
    }
    std::vector<std::uint32_t>& order = by_rank_;
    order.resize(heads.size());
    std::vector<std::uint32_t> rank(heads.size());
    for (std::uint32_t r = 0; r < heads.size(); ++r) {
      order[r] = heads[r].id;
      rank[heads[r].id] = r;
    }
    return rank;
  }

  // A word's first eight bytes (its head, as loaded from memory) as a big-endian number.
  static std::uint64_t leading_bytes(std::uint64_t head) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(head);
    return head;
  }

  static NgramList sorted_by_text(const NgramMap& counts) {
    std::vector<std::pair<std::string_view, std::uint32_t>> items(counts.begin(), counts.end());
    std::sort(items.begin(), items.end());
    std::size_t bytes = 0;
    for (const auto& [text, count] : items) bytes += text.size();
    NgramList out;
    out.reserve(items.size(), bytes);
    for (const auto& [text, count] : items) out.push_back(text, count);
    return out;
  }

  static void check_size(std::size_t n) {
    if (n == 0) {
      std::fputs("window size must be non-zero\n", stderr);
      std::abort();
    }
  }

  // Three compares, not the library's call to memcmp.
  static bool same(const Key& a, const Key& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

  static std::size_t hash(const Key& k) {
    std::uint64_t h = (std::uint64_t{k[0]} << 32 | k[1]) * 0x9E3779B97F4A7C15ULL;
    h ^= (h >> 31) + std::uint64_t{k[2]} * 0xC2B2AE3D27D4EB4FULL;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }

  std::string join(std::size_t start, std::size_t n) const {
    std::size_t length = n - 1;
    for (std::size_t k = 0; k < n; ++k) length += words_.text(ids_[start + k]).size();
    std::string text;
    text.reserve(length);
    text.append(words_.text(ids_[start]));
    for (std::size_t k = 1; k < n; ++k) {
      text.push_back(' ');
      text.append(words_.text(ids_[start + k]));
    }
    return text;
  }

  // Larger windows by their joined texts (no field stores them; kept for completeness).
  NgramMap count_joined(std::size_t n) const {
    NgramMap out;
    for (std::size_t i = 0; i + n <= ids_.size(); ++i)
      if (!repeats_one_word(&ids_[i], n)) ++out[join(i, n)];
    return out;
  }

  const WordSequence& words_;
  const std::span<const std::uint32_t> ids_;
  mutable std::vector<std::uint32_t> rank_;         // by word number, made on first use
  mutable std::vector<std::uint32_t> by_rank_;      // word numbers in byte order of their words
  // Numbers for lists whose every number is written before it is read: grown without
  // being zeroed (and without keeping what they held), and kept from one size to the next.
  class Scratch {
   public:
    void resize(std::size_t n) {
      if (n > capacity_) {
        data_ = std::make_unique_for_overwrite<std::uint32_t[]>(n);
        capacity_ = n;
      }
      size_ = n;
    }
    std::size_t size() const { return size_; }
    std::uint32_t& operator[](std::size_t i) { return data_[i]; }
    std::uint32_t operator[](std::size_t i) const { return data_[i]; }
    std::uint32_t* begin() { return data_.get(); }
    std::uint32_t* end() { return data_.get() + size_; }
    const std::uint32_t* begin() const { return data_.get(); }
    const std::uint32_t* end() const { return data_.get() + size_; }
    void swap(Scratch& other) noexcept {
      std::swap(data_, other.data_);
      std::swap(size_, other.size_);
      std::swap(capacity_, other.capacity_);
    }

   private:
    std::unique_ptr<std::uint32_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  mutable Scratch position_rank_;                     // the rank of the word at each position
  mutable std::vector<std::uint32_t> rank_count_;     // the positions of each rank
  mutable Scratch order_;                             // see next_order
  mutable Scratch spare_;                             // the next order while it is made
  mutable Scratch start_;                             // where each rank's next position goes
  mutable std::size_t order_n_ = 0;
  mutable std::size_t position_bytes_ = 0;            // the bytes of the words at all positions
};

// The counts of each window size the processor asks for, by `count(n)`, into the fields
// of `out`. Only sizes 1 to 3 have a field; the counts of any other size are dropped.
template <typename Out, typename Count>
void fill_sizes(const TextProcessor& processor, Out& out, Count&& count) {
  for (std::size_t n = processor.min_ngram; n <= processor.max_ngram; ++n) {
    auto counts = count(n);
    if (n == 1) out.ngrams_1 = std::move(counts);
    else if (n == 2) out.ngrams_2 = std::move(counts);
    else if (n == 3) out.ngrams_3 = std::move(counts);
  }
}

void fill_ngrams(const TextProcessor& processor, const WordSequence& words, PageNgrams& out) {
  const NgramCounter counter(words);
  fill_sizes(processor, out, [&](std::size_t n) { return counter.count(n); });
}

#if defined(__SSE2__)
// Sixteen bytes of text at once, as scan_plain_text reads them: a bit per byte.
struct Window {
  unsigned word;     // kept ASCII bytes: letters, digits, "_" and "-"
  unsigned letter;   // ASCII letters
  unsigned special;  // bytes from 0x80, and "." ":" "@" (where an address may show)
  __m128i lowered;   // the bytes with ASCII capitals lower-cased
};

Window window_at(const char* p) {
  // A byte is in [from, to] when, moved by 0x80 - from, it lands among the lowest signed
  // values: one add and one signed compare (bytes from 0x80 land elsewhere too).
  const auto in = [](__m128i v, char from, char to) {
    const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - from)));
    return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + (to - from + 1))));
  };
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i letter = in(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 'z');
  const __m128i word = _mm_or_si128(_mm_or_si128(letter, in(x, '0', '9')),
                                    _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('_')), _mm_cmpeq_epi8(x, _mm_set1_epi8('-'))));
  const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('.')), _mm_cmpeq_epi8(x, _mm_set1_epi8(':'))),
                                     _mm_cmpeq_epi8(x, _mm_set1_epi8('@')));
  // A letter with the case bit set is its lower case; no other byte changes.
  return Window{static_cast<unsigned>(_mm_movemask_epi8(word)), static_cast<unsigned>(_mm_movemask_epi8(letter)),
                static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(x, marks))),
                _mm_or_si128(x, _mm_and_si128(letter, _mm_set1_epi8(0x20)))};
}

// The first `length` bytes of `bytes` (at most sixteen) into two blocks, zeros past them.
void store_blocks(__m128i bytes, unsigned length, std::uint64_t* blocks) {
  const __m128i places = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i kept = _mm_cmplt_epi8(places, _mm_set1_epi8(static_cast<char>(length)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks), _mm_and_si128(bytes, kept));
}
#endif

// The runs the fourth step keeps in a text, lower-cased into `words` (as LoweredTokens::scan
// gives them), and with `letters` their letter words counted; false when the text may hold
// an address (may_hold_address), and then what was pushed is taken back and the text must
// be read the other way. A run of ASCII bytes, nearly every one, is read eight bytes at a
// time once: the same blocks give where it ends, its lower case, its hash and whether it
// is all letters. A run that starts at or reaches a character that is not ASCII, and one
// longer than WordSequence::kMaxBlocks blocks, takes the general road. Every byte between
// runs is looked at on the way ("@", ":" and "." are never in a run), which is where
// may_hold_address looks. Little-endian machines only.
bool scan_plain_text(std::string_view text, WordSequence& words, LoweredTokens& lowered, LetterWordCount* letters) {
  using namespace platform::ascii_detail;
  const char* const p = text.data();
  const std::size_t n = text.size();
  // The run from `start` through the general steps (kept_run_end); where to go on
  // (the character that ends the run, or past `start` when it is not kept).
  const auto general = [&](std::size_t start) {
    std::size_t i = start;
    if (!kept_by_fourth_step(text, i)) return i;
    std::size_t past = 0;
    const std::size_t end = kept_run_end(text, i, past);
    const std::string_view r = text.substr(start, end - start);
    if (letters) letters->run(text, r);
    words.push(lowered.lower(r));
    return end;
  };
  const WordSequence::Mark before = words.mark();
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Where sixteen bytes are left, the common cases from one window: bytes between runs
    // that are neither kept nor special are passed at once, and a run that ends inside
    // the window before an ASCII byte is taken whole, with the bytes after it up to the
    // next kept or special one. Everything else (a special byte, a
    // run reaching past the window or a character that is not ASCII) takes the steps
    // below, which give the same words.
    if (i + 16 <= n) {
      const Window w = window_at(p + i);
      if ((w.word & 1) == 0) {
        const unsigned skip = static_cast<unsigned>(std::countr_zero(w.word | w.special | 0x10000u));
        if (skip > 0) {
          i += skip;
          continue;
        }
      } else {
        const auto take = static_cast<unsigned>(std::countr_zero(~w.word));
        if (take < 16 && static_cast<unsigned char>(p[i + take]) < 0x80) {
          const unsigned run = (1u << take) - 1;
          std::uint64_t lower[2];
          store_blocks(w.lowered, take, lower);
          if (letters) letters->ascii_run(text, i, i + take, (w.letter & run) == run);
          words.push_blocks(lower, take);
          // The bytes after the run up to the next kept or special one are passed too (the
          // byte that ended the run is no kept byte; bit 0 below).
          const unsigned after = (w.word | w.special | 0x10000u) >> take;
          i += take + ((after & 1) != 0 ? 0 : static_cast<unsigned>(std::countr_zero(after)));
          continue;
        }
      }
    }
#endif
    const auto b = static_cast<unsigned char>(p[i]);
    if (b >= 0x80) {
      i = general(i);
      continue;
    }
    if (!kKeptAscii[b]) {
      if ((b == '.' || b == ':' || b == '@') && address_mark_at(p, n, i)) {
        words.rollback(before);
        return false;
      }
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::uint64_t lower[WordSequence::kMaxBlocks];
    std::size_t blocks = 0;
    bool letters_only = true;
    std::size_t end = start;
    for (;;) {
      const std::uint64_t v = block_of(text, end);  // end <= n: zeros past the text
      const std::uint64_t letter = letter_bytes(v);
      const std::uint64_t word = word_bytes(v);
      const std::uint64_t stop = ~word & kHigh;
      const std::size_t take = stop == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(stop)) / 8;
      const std::uint64_t bytes = take == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * take)) - 1;
      letters_only = letters_only && ((letter ^ word) & bytes) == 0;
      if (blocks < WordSequence::kMaxBlocks) {
        const std::uint64_t kept = v & bytes;  // ASCII bytes only
        lower[blocks++] = kept | (in_range(kept, 'A', 'Z') >> 2);  // 0x80 >> 2 is the case bit
      }
      end += take;
      if (take < 8) break;
    }
    if (end < n && static_cast<unsigned char>(p[end]) >= 0x80) {
      std::size_t next = end;
      if (kept_by_fourth_step(text, next)) {  // the run goes on past a character that is not ASCII
        i = general(start);
        continue;
      }
    }
    const std::size_t length = end - start;
    if (letters) letters->ascii_run(text, start, end, letters_only);
    if (length <= WordSequence::kMaxBlocks * 8) {
      words.push_blocks(lower, length);
    } else {
      words.push(lowered.lower(text.substr(start, length)));
    }
    i = end;
  }
  return true;
}

// Feeds the kept tokens of texts to one word list (a filtering WordSequence). With the
// word tokenizer each text is read as it comes; any other tokenizer may make tokens
// across the space between two texts, so an element's texts are joined as
// collect_element_text joins them and read at end_element().
class WordCollector {
 public:
  WordCollector(TextProcessor& processor, WordSequence& words)
      : processor_(processor), words_(words), direct_(uses_word_tokenizer(processor)) {}

  // With `record`, each text's letter-word count goes there too (the word tokenizer only).
  void record_into(PageWords* record) { record_ = direct_ ? record : nullptr; }

  void add(std::string_view text) {
    if (direct_) {
      LetterWordCount letters;
      LetterWordCount* const count = record_ ? &letters : nullptr;
      if (std::endian::native != std::endian::little || !scan_plain_text(text, words_, tokens_, count)) {
        letters = LetterWordCount();
        tokens_.scan(text, [&](std::string_view word) { words_.push(word); }, count);
      }
      if (record_) record_->add(text, letters.count());
      return;
    }
    joined_.append(text);
    joined_.push_back(' ');
  }

  void end_element() {
    if (direct_) return;
    for (const auto& token : process_text(processor_, joined_)) words_.push(token);
    joined_.clear();
  }

 private:
  TextProcessor& processor_;
  WordSequence& words_;
  bool direct_;
  LoweredTokens tokens_;
  std::string joined_;
  PageWords* record_ = nullptr;
};

// The page's word list: the collect_element_text texts of all h1, then h2 ... h6, then the
// first body. With the word tokenizer each text node is read where it lies (the text puts
// a space after each, so no word token spans two and no white-space piece either).
// `in_headings`, when given, gets each word's
// occurrences in headings by word number. Gives where the body's words start, or nothing
// without a body.
std::optional<std::size_t> collect_page_words(TextProcessor& processor, const platform::HtmlDocument& document,
                                              WordSequence& words, std::vector<std::uint32_t>* in_headings,
                                              PageWords* body_words = nullptr) {
  const Tables& t = tables();
  WordCollector collector(processor, words);
  for (const platform::Selector& level : t.headings) {
    for (const auto& heading : document.select(level)) {
      const std::size_t from = words.size();
      for_each_element_text_node(heading, [&](std::string_view text) { collector.add(text); });
      collector.end_element();
      if (in_headings) {
        in_headings->resize(words.distinct(), 0);
        for (std::size_t i = from; i < words.size(); ++i) ++(*in_headings)[words.ids()[i]];
      }
    }
  }
  const auto body = document.select_first(t.body);
  if (!body) return std::nullopt;
  const std::size_t body_from = words.size();
  collector.record_into(body_words);
  for_each_element_text_node(*body, [&](std::string_view text) { collector.add(text); });
  collector.end_element();
  return body_from;
}

}  // namespace

NgramMap count_ngrams(const std::vector<std::string>& words, std::size_t n) {
  WordSequence sequence;
  sequence.reserve(words.size());
  for (const auto& w : words) sequence.push(w);
  return NgramCounter(sequence).count(n);
}

PageNgrams extract_page_ngrams(TextProcessor& processor, const platform::HtmlDocument& document) {
  PageNgrams out;
  WordSequence words(&processor);
  // Heading occurrences by word number. Heading words are numbered first, in the order
  // they are first seen, so listing the numbers in order lists them in that order.
  std::vector<std::uint32_t> in_headings;
  const std::optional<std::size_t> body_from = collect_page_words(processor, document, words, &in_headings);
  for (std::uint32_t id = 0; id < in_headings.size(); ++id) {
    if (in_headings[id] > 0) out.heading_counts.emplace(words.text(id), in_headings[id]);
  }
  if (body_from) {
    const std::size_t from = *body_from;
    const std::size_t count = words.size() - from;
    const double n = static_cast<double>(std::max<std::size_t>(count, 1));
    out.early_position_weight.reserve(count);
    std::vector<bool> seen(words.distinct(), false);
    for (std::size_t i = 0; i < count; ++i) {
      // Weights fall with the position, so the first occurrence keeps the largest.
      const std::uint32_t id = words.ids()[from + i];
      if (seen[id]) continue;
      seen[id] = true;
      out.early_position_weight.emplace(words.text(id), 1.0 - 0.9 * static_cast<double>(i) / n);
    }
  }
  fill_ngrams(processor, words, out);
  return out;
}

SortedPageNgrams extract_sorted_page_ngrams(TextProcessor& processor, const platform::HtmlDocument& document,
                                           PageWords* body_words) {
  SortedPageNgrams out;
  WordSequence words(&processor);
  words.size_for_page(document.source().size());
  if (body_words) body_words->clear();
  collect_page_words(processor, document, words, nullptr, body_words);
  words.pad_end();
  const NgramCounter counter(words);
  fill_sizes(processor, out, [&](std::size_t n) { return counter.count_sorted(n); });
  return out;
}

PageNgrams extract_text_ngrams(TextProcessor& processor, std::string_view text) {
  PageNgrams out;
  WordSequence words(&processor);
  if (uses_word_tokenizer(processor)) {
    WordCollector(processor, words).add(text);
  } else {
    for (const auto& token : process_text(processor, text)) words.push(token);
  }
  fill_ngrams(processor, words, out);
  return out;
}

}  // namespace corvane::seo_analyzer::semantic
