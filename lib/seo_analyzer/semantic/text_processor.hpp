#pragma once
// Page text to lower-case word tokens, and the word n-grams of a page or a text.
//
// The text pipeline (process_text): web addresses, e-mail addresses and lower-case
// domain names are blanked out, every character that is not a letter, a number, white
// space, "_" or "-" becomes a space, white space is collapsed, the word tokenizer
// splits the text and lower-cases each token, and the token filter keeps words of 3 to
// 50 bytes that are not digits only, not stop words, hold at least 3 alphanumeric
// characters, are no web word ("www", "html", ...) and, when they hold "_", are made of
// parts that are real words.
//
// A TextProcessor is used by one thread at a time (its tokenizer keeps a buffer); the
// built-in tables are shared read-only. Nothing here fails on input.
// Mechanism: docs/internals/page-text.md. Tested in tests/seo_analyzer/semantic/.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/html.hpp"
#include "seo_analyzer/ngram_list.hpp"
#include "seo_analyzer/semantic/page_words.hpp"

namespace corvane::seo_analyzer::semantic {

struct Token {
  std::string text;              // lower-cased once the token has been the current one
  std::size_t offset_from = 0;   // byte offsets into the tokenized text
  std::size_t offset_to = 0;
  std::size_t position = 0;      // 0-based index of the token in the text
  std::size_t position_length = 1;
};

class TokenStream {
 public:
  virtual ~TokenStream() = default;
  // Moves to the next token; false when there is none.
  virtual bool advance() = 0;
  // The current token; calling these before a successful advance() is a programming error.
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;
  // advance(), then the current token or null.
  Token* next();
  // Calls `sink` with every remaining token.
  void process(const std::function<void(const Token&)>& sink);
};

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // The stream borrows `text` and this tokenizer; both must outlive it.
  virtual std::unique_ptr<TokenStream> token_stream(std::string_view text) = 0;
  virtual std::unique_ptr<Tokenizer> box_clone() const = 0;
};

// Tokens are maximal runs of alphabetic or numeric characters, "'", "-" and "_";
// the text is scanned once, on the first advance(), and each token is lower-cased
// when it becomes the current one (ASCII in place, other text character by character
// with the simple lower-case mapping).
class WordTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text) override;
  std::unique_ptr<Tokenizer> box_clone() const override;

 private:
  friend class WordTokenStream;
  std::string buffer_;  // where non-ASCII tokens are lower-cased
};

struct TextProcessor {
  std::unique_ptr<Tokenizer> tokenizer = std::make_unique<WordTokenizer>();
  std::size_t min_token_length = 3;   // bytes
  std::size_t max_token_length = 50;  // bytes
  std::size_t min_ngram = 1;
  std::size_t max_ngram = 3;
};

using NgramMap = std::unordered_map<std::string, std::uint32_t>;

struct PageNgrams {
  NgramMap ngrams_1;  // word -> occurrences
  NgramMap ngrams_2;  // "w1 w2" -> occurrences
  NgramMap ngrams_3;  // "w1 w2 w3" -> occurrences
  std::unordered_map<std::string, std::uint32_t> heading_counts;  // word -> occurrences in h1..h6
  std::unordered_map<std::string, double> early_position_weight;   // word -> weight of its first body occurrence
};

// The kept tokens of `text`, in text order.
std::vector<std::string> process_text(TextProcessor& processor, std::string_view text);

// Whether the token filter keeps `token` (already lower-cased).
bool keep_token(const TextProcessor& processor, std::string_view token);

// Heading tokens (all h1, then all h2, ... h6), then the first body's tokens, counted
// as n-grams of every size from min_ngram to max_ngram; windows run across the seams.
// Heading counts and the body's early-position weights (1.0 - 0.9 * i / N) come along.
PageNgrams extract_page_ngrams(TextProcessor& processor, const platform::HtmlDocument& document);

// The n-gram counts of extract_page_ngrams in the byte order of their texts, as the
// page's record stores them (no heading counts or weights).
struct SortedPageNgrams {
  NgramList ngrams_1;
  NgramList ngrams_2;
  NgramList ngrams_3;
};
// With `body_words`, the letter-word counts of the body's text nodes found by the same
// scan are recorded there (page_words.hpp; with the word tokenizer only).
SortedPageNgrams extract_sorted_page_ngrams(TextProcessor& processor, const platform::HtmlDocument& document,
                                           PageWords* body_words = nullptr);

// The n-grams of one text; heading_counts and early_position_weight stay empty.
PageNgrams extract_text_ngrams(TextProcessor& processor, std::string_view text);

// Every window of `n` consecutive words, joined by single spaces, with its count; for
// n >= 2 a window of one word repeated is not counted. `n` must not be 0.
NgramMap count_ngrams(const std::vector<std::string>& words, std::size_t n);

}  // namespace corvane::seo_analyzer::semantic
