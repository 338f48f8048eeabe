#include "seo_analyzer/semantic/text_processor.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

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
bool may_hold_address(std::string_view piece) {
  if (piece.find('@') != std::string_view::npos || piece.find("http") != std::string_view::npos) return true;
  for (std::size_t at = piece.find('.'); at != std::string_view::npos; at = piece.find('.', at + 1)) {
    if (at > 0 && at + 1 < piece.size() && is_lower_alnum(piece[at - 1]) && piece[at + 1] >= 'a' &&
        piece[at + 1] <= 'z')
      return true;
  }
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
      while (end < n && static_cast<unsigned char>(text[end]) < 0x80 && kKeptAscii[static_cast<unsigned char>(text[end])])
        ++end;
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

// Steps 1 and 2 of the pipeline: the patterns, then white space collapsed. No pattern
// matches across white space (a web address ends before it, the other two hold none),
// so they run on each white-space-separated piece that may hold a match, which gives
// the result of running them over the whole text at a fraction of the cost.
// Only the address steps: false when no piece can hold an address (the usual case) and
// the input stays as it is, else true with the blanked text in `blanked`.
bool blank_addresses(std::string_view input, std::string& blanked) {
  const Tables& t = tables();
  blanked.clear();
  if (!may_hold_address(input)) return false;
  blanked.reserve(input.size());
  for (const std::string_view piece : platform::split_white_space(input)) {
    if (!blanked.empty()) blanked.push_back(' ');
    if (!may_hold_address(piece)) {
      blanked.append(piece);
      continue;
    }
    std::string text = t.url.replace_all(piece, " ");
    if (text.find('@') != std::string::npos) text = blank_email_addresses(text);
    if (text.find('.') != std::string::npos) text = blank_domain_names(text);
    blanked.append(text);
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

// process_text with the word tokenizer: its tokens are the runs the fourth step keeps
// (for_each_kept_run), so the cleaned text is never built, and only kept tokens reach
// `sink` (as views of a buffer it must copy from). Lower-casing is the tokenizer's.
template <typename Sink>
void kept_words(const TextProcessor& processor, std::string_view text, Sink&& sink) {
  std::string blanked;
  const std::string_view input = blank_addresses(text, blanked) ? std::string_view(blanked) : text;
  std::string lowered;
  for_each_kept_run(input, [&](std::string_view run) {
    lowered.clear();
    if (is_ascii(run)) {
      lowered.append(run);
      for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    } else {
      std::size_t i = 0;
      while (i < run.size()) platform::append_utf8(lowered, platform::simple_lower(platform::next_code_point(run, i)));
    }
    if (keep_token(processor, lowered)) sink(std::string_view(lowered));
  });
}

bool uses_word_tokenizer(const TextProcessor& processor) {
  return dynamic_cast<const WordTokenizer*>(processor.tokenizer.get()) != nullptr;
}

}  // namespace

std::vector<std::string> process_text(TextProcessor& processor, std::string_view text) {
  if (uses_word_tokenizer(processor)) {
    std::vector<std::string> kept;
    kept_words(processor, text, [&](std::string_view word) { kept.emplace_back(word); });
    return kept;
  }
  const std::string cleaned = clean_text(text);
  std::vector<std::string> kept;
  auto stream = processor.tokenizer->token_stream(cleaned);
  while (Token* token = stream->next()) {
    if (keep_token(processor, token->text)) kept.push_back(std::move(token->text));
  }
  return kept;
}

namespace {

// A word list as numbers: each distinct word is stored once, numbered in first-seen
// order, and the list holds numbers. Counting n-grams only compares and joins words, so
// one hash per word and no string per occurrence give the same counts.
class WordSequence {
 public:
  void reserve(std::size_t n) { ids_.reserve(n); }

  void push(std::string_view word) {
    auto it = numbers_.find(word);
    if (it == numbers_.end()) {
      it = numbers_.emplace(std::string(word), static_cast<std::uint32_t>(texts_.size())).first;
      texts_.push_back(&it->first);  // map nodes stay where they are
    }
    ids_.push_back(it->second);
  }

  std::size_t size() const { return ids_.size(); }
  std::size_t distinct() const { return texts_.size(); }
  const std::vector<std::uint32_t>& ids() const { return ids_; }
  const std::string& text(std::uint32_t id) const { return *texts_[id]; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> numbers_;
  std::vector<const std::string*> texts_;
  std::vector<std::uint32_t> ids_;
};

bool repeats_one_word(const std::uint32_t* window, std::size_t n) {
  return n >= 2 && std::all_of(window + 1, window + n, [&](std::uint32_t id) { return id == window[0]; });
}

// Windows are counted over word numbers (hashes of small integers); each distinct window
// is joined into its text once, at the end.
class NgramCounter {
 public:
  explicit NgramCounter(const WordSequence& words) : words_(words), ids_(words.ids()) {}

  NgramMap count(std::size_t n) const {
    if (n == 0) {
      std::fputs("window size must be non-zero\n", stderr);
      std::abort();
    }
    if (n > 3) return count_joined(n);
    NgramMap out;
    if (ids_.size() < n) return out;
    // Up to three word numbers, unused ones all ones; the value holds the first window's
    // start (for its text) and the count.
    using Key = std::array<std::uint32_t, 3>;
    struct KeyHash {
      std::size_t operator()(const Key& k) const {
        std::uint64_t h = (std::uint64_t{k[0]} << 32 | k[1]) * 0x9E3779B97F4A7C15ULL;
        h ^= (h >> 31) + std::uint64_t{k[2]} * 0xC2B2AE3D27D4EB4FULL;
        return static_cast<std::size_t>(h ^ (h >> 29));
      }
    };
    std::unordered_map<Key, std::pair<std::size_t, std::uint32_t>, KeyHash> windows;
    windows.reserve(ids_.size() - n + 1);
    for (std::size_t i = 0; i + n <= ids_.size(); ++i) {
      if (repeats_one_word(&ids_[i], n)) continue;
      Key key{UINT32_MAX, UINT32_MAX, UINT32_MAX};
      std::copy_n(ids_.begin() + static_cast<std::ptrdiff_t>(i), n, key.begin());
      ++windows.try_emplace(key, i, 0).first->second.second;
    }
    out.reserve(windows.size());
    for (const auto& [key, window] : windows) out.emplace(join(window.first, n), window.second);
    return out;
  }

 private:
  std::string join(std::size_t start, std::size_t n) const {
    std::string text = words_.text(ids_[start]);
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
};

void fill_ngrams(const TextProcessor& processor, const WordSequence& words, PageNgrams& out) {
  const NgramCounter counter(words);
  for (std::size_t n = processor.min_ngram; n <= processor.max_ngram; ++n) {
    NgramMap counts = counter.count(n);
    // Only sizes 1 to 3 have a field; the counts of any other size are dropped.
    if (n == 1) out.ngrams_1 = std::move(counts);
    else if (n == 2) out.ngrams_2 = std::move(counts);
    else if (n == 3) out.ngrams_3 = std::move(counts);
  }
}

// Appends the kept tokens of `text` to `words`.
void append_kept_words(TextProcessor& processor, std::string_view text, WordSequence& words) {
  if (uses_word_tokenizer(processor)) {
    kept_words(processor, text, [&](std::string_view word) { words.push(word); });
    return;
  }
  for (const auto& token : process_text(processor, text)) words.push(token);
}

}  // namespace

NgramMap count_ngrams(const std::vector<std::string>& words, std::size_t n) {
  WordSequence sequence;
  sequence.reserve(words.size());
  for (const auto& w : words) sequence.push(w);
  return NgramCounter(sequence).count(n);
}

PageNgrams extract_page_ngrams(TextProcessor& processor, const platform::HtmlDocument& document) {
  const Tables& t = tables();
  PageNgrams out;
  std::vector<std::string> texts;  // each heading's text, then the body's
  for (const platform::Selector& level : t.headings) {
    for (const auto& heading : document.select(level)) collect_element_text(heading, texts.emplace_back());
  }
  const std::size_t headings = texts.size();
  if (const auto body = document.select_first(t.body)) collect_element_text(*body, texts.emplace_back());
  // A kept token holds at least min_token_length bytes and a separator follows it (case
  // mapping seldom changes a length), so the number list is allocated once.
  std::size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size() + 1;
  WordSequence words;
  words.reserve(bytes / (std::max<std::size_t>(processor.min_token_length, 1) + 1) + 1);
  // Heading occurrences by word number. Heading words are numbered first, in the order
  // they are first seen, so listing the numbers in order lists them in that order.
  std::vector<std::uint32_t> in_headings;
  for (std::size_t h = 0; h < headings; ++h) {
    const std::size_t from = words.size();
    append_kept_words(processor, texts[h], words);
    in_headings.resize(words.distinct(), 0);
    for (std::size_t i = from; i < words.size(); ++i) ++in_headings[words.ids()[i]];
  }
  for (std::uint32_t id = 0; id < in_headings.size(); ++id) {
    if (in_headings[id] > 0) out.heading_counts.emplace(words.text(id), in_headings[id]);
  }
  if (texts.size() > headings) {
    const std::size_t from = words.size();
    append_kept_words(processor, texts.back(), words);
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
  texts = {};
  fill_ngrams(processor, words, out);
  return out;
}

PageNgrams extract_text_ngrams(TextProcessor& processor, std::string_view text) {
  PageNgrams out;
  WordSequence words;
  append_kept_words(processor, text, words);
  fill_ngrams(processor, words, out);
  return out;
}

}  // namespace corvane::seo_analyzer::semantic
