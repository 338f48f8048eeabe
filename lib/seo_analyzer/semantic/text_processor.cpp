#include "seo_analyzer/semantic/text_processor.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/regex.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "seo_analyzer/semantic/keyword_analyzer.hpp"
#include "seo_analyzer/utils/stop_words.hpp"

namespace corvane::seo_analyzer::semantic {
namespace {

// Patterns blanked out before tokenizing, in this order. The fourth step (every
// character that is not a letter, a number, white space, "_" or "-") is done by hand in
// clean_text: it is one character class, and a scan is much cheaper than a regex pass.
struct Tables {
  platform::Regex url = platform::Regex::fixed(R"(https?://[^\s]+)");
  platform::Regex email = platform::Regex::fixed(R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b)");
  platform::Regex domain = platform::Regex::fixed(R"(\b([a-z0-9]+(-[a-z0-9]+)*\.)+[a-z]{2,}\b)");
  std::array<platform::Selector, 6> headings{
      analyzers::fixed_selector("h1"), analyzers::fixed_selector("h2"), analyzers::fixed_selector("h3"),
      analyzers::fixed_selector("h4"), analyzers::fixed_selector("h5"), analyzers::fixed_selector("h6")};
  platform::Selector body = analyzers::fixed_selector("body");
  std::unordered_set<std::string_view> web_words{"www",  "com",  "org",  "net",   "htm",
                                                 "jpg",  "png",  "gif",  "pdf",   "css",
                                                 "http", "html", "jpeg", "https", "javascript"};
};

const Tables& tables() {
  static const Tables t;
  return t;
}

bool is_token_char(char32_t c) { return platform::is_alphanumeric(c) || c == '\'' || c == '-' || c == '_'; }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Steps 1 and 2 of the pipeline: the patterns, then white space collapsed.
std::string clean_text(std::string_view input) {
  const Tables& t = tables();
  std::string text = t.url.replace_all(input, " ");
  // Every match holds these characters, so their absence skips the pass.
  if (text.find('@') != std::string::npos) text = t.email.replace_all(text, " ");
  if (text.find('.') != std::string::npos) text = t.domain.replace_all(text, " ");

  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = platform::next_code_point(text, i);
    if (platform::is_letter_or_number(c) || c == '_' || c == '-') {
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      out.append(text, start, i - start);
    } else {
      pending_space = true;  // white space, or a character the fourth pattern blanks
    }
  }
  return out;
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
    while (i < text_.size()) {
      const std::size_t at = i;
      const char32_t c = platform::next_code_point(text_, i);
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
    const char32_t c = platform::next_code_point(token, i);
    if (!platform::is_decimal_digit(c)) digits_only = false;
    if (platform::is_alphanumeric(c)) ++alnum;
  }
  if (digits_only) return false;
  if (utils::is_stop_word(token)) return false;
  if (alnum < 3) return false;
  const auto& web = tables().web_words;
  if (web.contains(token)) return false;
  if (token.find('_') != std::string_view::npos) {
    if (token.front() == '_' || token.back() == '_') return false;
    std::size_t parts = 0;
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = token.find('_', from);
      ++parts;
      if (web.contains(token.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from)))
        return false;
      if (at == std::string_view::npos) break;
      from = at + 1;
    }
    if (token.size() / parts < 3) return false;
  }
  return true;
}

std::vector<std::string> process_text(TextProcessor& processor, std::string_view text) {
  const std::string cleaned = clean_text(text);
  std::vector<std::string> kept;
  auto stream = processor.tokenizer->token_stream(cleaned);
  while (Token* token = stream->next()) {
    if (keep_token(processor, token->text)) kept.push_back(std::move(token->text));
  }
  return kept;
}

NgramMap count_ngrams(const std::vector<std::string>& words, std::size_t n) {
  if (n == 0) {
    std::fputs("window size must be non-zero\n", stderr);
    std::abort();
  }
  NgramMap counts;
  if (words.size() < n) return counts;
  counts.reserve(words.size() - n + 1);
  std::string key;
  for (std::size_t i = 0; i + n <= words.size(); ++i) {
    if (n >= 2 && std::all_of(words.begin() + static_cast<std::ptrdiff_t>(i + 1),
                              words.begin() + static_cast<std::ptrdiff_t>(i + n),
                              [&](const std::string& w) { return w == words[i]; }))
      continue;
    key.assign(words[i]);
    for (std::size_t k = 1; k < n; ++k) {
      key.push_back(' ');
      key.append(words[i + k]);
    }
    ++counts[key];
  }
  return counts;
}

namespace {

void fill_ngrams(const TextProcessor& processor, const std::vector<std::string>& words, PageNgrams& out) {
  for (std::size_t n = processor.min_ngram; n <= processor.max_ngram; ++n) {
    NgramMap counts = count_ngrams(words, n);
    // Only sizes 1 to 3 have a field; the counts of any other size are dropped.
    if (n == 1) out.ngrams_1 = std::move(counts);
    else if (n == 2) out.ngrams_2 = std::move(counts);
    else if (n == 3) out.ngrams_3 = std::move(counts);
  }
}

}  // namespace

PageNgrams extract_page_ngrams(TextProcessor& processor, const platform::HtmlDocument& document) {
  const Tables& t = tables();
  PageNgrams out;
  std::vector<std::string> words;
  std::string text;
  for (const platform::Selector& level : t.headings) {
    for (const auto& heading : document.select(level)) {
      text.clear();
      collect_element_text(heading, text);
      for (auto& token : process_text(processor, text)) {
        ++out.heading_counts[token];
        words.push_back(std::move(token));
      }
    }
  }
  if (const auto body = document.select_first(t.body)) {
    text.clear();
    collect_element_text(*body, text);
    std::vector<std::string> tokens = process_text(processor, text);
    const double n = static_cast<double>(std::max<std::size_t>(tokens.size(), 1));
    out.early_position_weight.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // Weights fall with the position, so the first occurrence keeps the largest.
      out.early_position_weight.emplace(tokens[i], 1.0 - 0.9 * static_cast<double>(i) / n);
    }
    words.reserve(words.size() + tokens.size());
    std::move(tokens.begin(), tokens.end(), std::back_inserter(words));
  }
  fill_ngrams(processor, words, out);
  return out;
}

PageNgrams extract_text_ngrams(TextProcessor& processor, std::string_view text) {
  PageNgrams out;
  fill_ngrams(processor, process_text(processor, text), out);
  return out;
}

}  // namespace corvane::seo_analyzer::semantic
