#include "seo_analyzer/semantic/text_processor.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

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

bool is_web_word(std::string_view word) {
  if (word.size() < 3 || word.size() > 10) return false;
  for (const std::string_view w : kWebWords)
    if (w == word) return true;
  return false;
}

const Tables& tables() {
  static const Tables t;
  return t;
}

bool is_token_char(char32_t c) { return platform::is_alphanumeric(c) || c == '\'' || c == '-' || c == '_'; }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether one of the three patterns can match inside `piece`: a web address needs
// "http", an e-mail address "@", a domain a full stop between a lower-case letter or
// digit and a lower-case letter.
// One pass: the bytes that can start one ("@", "h", ".") are found eight at a time and
// each is looked at in place (a search for "http" alone stops at every "h" of "the").
bool may_hold_address(std::string_view piece) {
  const char* const p = piece.data();
  const std::size_t n = piece.size();
  const auto starts_one = [&](std::size_t at) {
    switch (p[at]) {
      case '@':
        return true;
      case 'h':
        return at + 4 <= n && std::memcmp(p + at, "http", 4) == 0;
      case '.':
        return at > 0 && at + 1 < n && is_lower_alnum(p[at - 1]) && p[at + 1] >= 'a' && p[at + 1] <= 'z';
      default:
        return false;
    }
  };
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      // Every byte that is one of the three is marked (maybe some others too): each is checked.
      for (std::uint64_t marks = platform::marks_of_three(p + i, '@', 'h', '.'); marks != 0; marks &= marks - 1) {
        if (starts_one(i + static_cast<std::size_t>(std::countr_zero(marks)) / 8)) return true;
      }
    }
  }
  for (; i < n; ++i)
    if (starts_one(i)) return true;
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

// Calls `run` with each maximal run of characters the fourth step keeps. These runs are
// exactly the word tokenizer's tokens of blank_non_words(text): every kept character (a
// letter, a number, "_" or "-") is a token character, and everything else becomes the
// single space between two runs.
template <typename Run>
void for_each_kept_run(std::string_view text, Run&& run) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    if (!kept_by_fourth_step(text, i)) continue;
    std::size_t end = i;
    for (;;) {
      end += platform::ascii_word_run(text.data() + end, n - end);  // the bytes kKeptAscii keeps
      if (end == n) {
        i = n;
        break;
      }
      std::size_t next = end;
      if (!kept_by_fourth_step(text, next)) {
        i = next;  // past the character that ended the run
        break;
      }
      end = next;
    }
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
  bool digits_only = true;
  for (std::size_t i = 0; i < token.size();) {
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
  // No stop word or web word is longer than ten bytes.
  if (token.size() <= 10 && utils::is_stop_word(token)) return false;
  if (alnum < 3) return false;
  if (token.size() <= 10 && is_web_word(token)) return false;
  if (token.find('_') != std::string_view::npos) {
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

 private:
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

  std::string lowered_;
};

bool uses_word_tokenizer(const TextProcessor& processor) {
  return dynamic_cast<const WordTokenizer*>(processor.tokenizer.get()) != nullptr;
}

std::uint64_t load64(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint32_t load32(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// 64 bits of `word`, eight bytes at a time (the last eight, four or fewer bytes may
// overlap the ones before; the length is mixed in), mixed so that the low bits serve as
// a table index.
std::uint64_t hash_word(std::string_view word) {
  const char* p = word.data();
  const std::size_t n = word.size();
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  const auto mix = [&h](std::uint64_t v) {
    h = (h ^ v) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  };
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 < n; i += 8) mix(load64(p + i));
    mix(load64(p + n - 8));
  } else if (n >= 4) {
    mix(std::uint64_t{load32(p)} | std::uint64_t{load32(p + n - 4)} << 32);
  } else if (n > 0) {
    mix(std::uint64_t{static_cast<unsigned char>(p[0])} | std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
        std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  return h ^ (h >> 33);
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
// words' bytes lie one after the other in one string.
class WordSequence {
 public:
  explicit WordSequence(const TextProcessor* filter = nullptr) : filter_(filter) {}

  void reserve(std::size_t n) { ids_.reserve(n); }

  void push(std::string_view word) {
    if (filter_ && (word.size() < filter_->min_token_length || word.size() > filter_->max_token_length)) return;
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t h = hash_word(word);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) {
        std::uint32_t id = kDropped;
        if (!filter_ || keep_token(*filter_, word)) {
          id = static_cast<std::uint32_t>(text_of_id_.size());
          text_of_id_.push_back(Span{bytes_.size(), static_cast<std::uint32_t>(word.size())});
        }
        entries_.push_back(Entry{h, bytes_.size(), static_cast<std::uint32_t>(word.size()), id});
        bytes_.append(word);
        slots_[at] = static_cast<std::uint32_t>(entries_.size());
        if (id != kDropped) ids_.push_back(id);
        return;
      }
      const Entry& e = entries_[slot - 1];
      if (e.hash == h && text_of(e) == word) {
        if (e.id != kDropped) ids_.push_back(e.id);
        return;
      }
    }
  }

  std::size_t size() const { return ids_.size(); }
  std::size_t distinct() const { return text_of_id_.size(); }
  const std::vector<std::uint32_t>& ids() const { return ids_; }
  std::string_view text(std::uint32_t id) const {
    const Span span = text_of_id_[id];
    return std::string_view(bytes_).substr(span.offset, span.length);
  }

 private:
  static constexpr std::uint32_t kDropped = UINT32_MAX;
  struct Entry {
    std::uint64_t hash;
    std::size_t offset;
    std::uint32_t length;
    std::uint32_t id;  // kDropped for a word the filter rejects
  };

  struct Span {
    std::size_t offset;
    std::uint32_t length;
  };

  std::string_view text_of(const Entry& e) const { return std::string_view(bytes_).substr(e.offset, e.length); }

  void grow() {
    slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      std::size_t at = static_cast<std::size_t>(entries_[k].hash) & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = static_cast<std::uint32_t>(k + 1);
    }
  }

  const TextProcessor* filter_;
  std::vector<std::uint32_t> slots_;  // entry number + 1; 0 is a free slot
  std::vector<Entry> entries_;
  std::string bytes_;
  std::vector<Span> text_of_id_;  // by word number: where its bytes lie in `bytes_`
  std::vector<std::uint32_t> ids_;
};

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
    if (n > 3 || !ordered_by_words_) return sorted_by_text(count(n));
    if (rank_.size() != words_.distinct()) rank_ = ranks();
    NgramList out;
    if (n == 1) {  // every numbered word is in the list: one count per word, listed by rank
      std::vector<std::uint32_t> counts(words_.distinct(), 0);
      std::size_t bytes = 0;
      for (const std::uint32_t id : ids_) ++counts[id];
      for (std::uint32_t id = 0; id < counts.size(); ++id) bytes += words_.text(id).size();
      out.reserve(counts.size(), bytes);
      for (const std::uint32_t id : by_rank_) out.push_back(words_.text(id), counts[id]);
      return out;
    }
    const std::vector<Window> found = windows(n);
    std::size_t bytes = 0;
    for (const Window& w : found) bytes += text_length(w.key, n);
    out.reserve(found.size(), bytes);
    // Put in buckets by the rank of their first word (a count per rank, then each window
    // into its place), so that only windows that start with the same word are compared,
    // by the ranks of their later words. Distinct windows differ in some rank, so the
    // order is the one sort by all ranks would give.
    const std::size_t word_count = rank_.size();
    std::vector<std::uint32_t> bucket_start(word_count + 1, 0);
    for (const Window& w : found) ++bucket_start[rank_[w.key[0]] + 1];
    for (std::size_t r = 1; r <= word_count; ++r) bucket_start[r] += bucket_start[r - 1];
    struct Later {
      std::uint64_t ranks;  // of the second word, then the third, in one number
      Key key;              // the window, carried along so the texts are joined in one pass
      std::uint32_t count;
    };
    std::vector<Later> placed(found.size());
    {
      std::vector<std::uint32_t> next(bucket_start.begin(), bucket_start.end() - 1);
      for (std::uint32_t k = 0; k < found.size(); ++k) {
        const Key& key = found[k].key;
        std::uint64_t later = rank_[key[1]];
        if (n == 3) later = later << 32 | rank_[key[2]];
        placed[next[rank_[key[0]]]++] = Later{later, key, found[k].count};
      }
    }
    for (std::size_t r = 0; r < word_count; ++r) {
      const auto from = placed.begin() + bucket_start[r];
      const auto to = placed.begin() + bucket_start[r + 1];
      if (to - from > 1) std::sort(from, to, [](const Later& x, const Later& y) { return x.ranks < y.ranks; });
    }
    for (const Later& later : placed) push_window(out, later.key, later.count, n);
    return out;
  }

  // Whether every word holds only bytes above the joining space (so that joined texts sort
  // as their word lists).
  void check_word_bytes() {
    ordered_by_words_ = true;
    for (std::uint32_t id = 0; id < words_.distinct() && ordered_by_words_; ++id) {
      for (const char c : words_.text(id)) {
        if (static_cast<unsigned char>(c) <= ' ') {
          ordered_by_words_ = false;
          break;
        }
      }
    }
  }

 private:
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
    for (std::uint32_t id = 0; id < heads.size(); ++id) heads[id] = Head{leading_bytes(words_.text(id)), id};
    const auto by_text = [&](const Head& a, const Head& b) { return words_.text(a.id) < words_.text(b.id); };
    if (heads.size() < 256) {
      std::sort(heads.begin(), heads.end(), [&](const Head& a, const Head& b) {
        if (a.bytes != b.bytes) return a.bytes < b.bytes;
        return by_text(a, b);
      });
    } else {
      // By the leading bytes, one byte a pass from the last (a pass in which all agree is
      // left out), then each run of equal leading bytes by the words' bytes.
      std::vector<Head> spare(heads.size());
      for (unsigned shift = 0; shift < 64; shift += 8) {
        std::array<std::uint32_t, 257> start{};
        for (const Head& h : heads) ++start[((h.bytes >> shift) & 0xFF) + 1];
        if (std::find(start.begin() + 1, start.end(), heads.size()) != start.end()) continue;
        for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
        for (const Head& h : heads) spare[start[(h.bytes >> shift) & 0xFF]++] = h;
        heads.swap(spare);
      }
      for (std::size_t from = 0; from < heads.size();) {
        std::size_t to = from + 1;
        while (to < heads.size() && heads[to].bytes == heads[from].bytes) ++to;
        if (to - from > 1) std::sort(heads.begin() + static_cast<std::ptrdiff_t>(from), heads.begin() + static_cast<std::ptrdiff_t>(to), by_text);
        from = to;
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

  // The first eight bytes of `word` as a big-endian number, zeros past its end.
  static std::uint64_t leading_bytes(std::string_view word) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 8; ++k)
      v = v << 8 | (k < word.size() ? static_cast<unsigned char>(word[k]) : 0u);
    return v;
  }

  std::size_t text_length(const Key& key, std::size_t n) const {
    std::size_t length = n - 1;
    for (std::size_t k = 0; k < n; ++k) length += words_.text(key[k]).size();
    return length;
  }

  void push_window(NgramList& out, const Key& key, std::uint32_t count, std::size_t n) const {
    std::string_view parts[3];
    for (std::size_t k = 0; k < n; ++k) parts[k] = words_.text(key[k]);
    out.push_back_joined(parts, n, count);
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
  const std::vector<std::uint32_t>& ids_;
  bool ordered_by_words_ = true;
  mutable std::vector<std::uint32_t> rank_;     // by word number, made on first use
  mutable std::vector<std::uint32_t> by_rank_;  // word numbers in byte order of their words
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
      if (record_) {
        LetterWordCount letters;
        tokens_.scan(text, [&](std::string_view word) { words_.push(word); }, &letters);
        record_->add(text, letters.count());
        return;
      }
      tokens_.scan(text, [&](std::string_view word) { words_.push(word); });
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
  if (body_words) body_words->clear();
  collect_page_words(processor, document, words, nullptr, body_words);
  NgramCounter counter(words);
  counter.check_word_bytes();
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
