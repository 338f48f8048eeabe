// The word pipeline (patterns, tokenizer, token filter), n-gram counting, the page's
// n-gram record, and the text operations the content analyzer uses.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/site_page.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/semantic/keyword_analyzer.hpp"
#include "seo_analyzer/semantic/text_processor.hpp"
#include "seo_analyzer/utils/stop_words.hpp"
#include "support/analyzer_test_support.hpp"

namespace corvane::seo_analyzer::semantic {
namespace {

using Words = std::vector<std::string>;

Words kept(std::string_view text) {
  TextProcessor processor;
  return process_text(processor, text);
}

// The word tokenizer behind another type: process_text then takes its general road
// (the cleaned text through any tokenizer's stream) instead of the word tokenizer's
// direct scan, and both must keep the same words.
class ForwardingTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text) override { return inner_.token_stream(text); }
  std::unique_ptr<Tokenizer> box_clone() const override { return std::make_unique<ForwardingTokenizer>(); }

 private:
  WordTokenizer inner_;
};

Words kept_through_stream(std::string_view text) {
  TextProcessor processor;
  processor.tokenizer = std::make_unique<ForwardingTokenizer>();
  return process_text(processor, text);
}

TEST(TextPipeline, PatternsTokenizerAndFilter) {
  struct Case {
    const char* name;
    const char* text;
    Words words;
  };
  const Case cases[] = {
      {"web_address_and_email_vanish", "read https://a.example/x?q=1 or mail bob.smith@mail.example.org today",
       {"read", "mail", "today"}},
      {"upper_case_scheme_only_loses_punctuation", "HTTPS://Docs.Example/Guide", {"docs", "example", "guide"}},
      {"capitalised_domain_stays_words", "Example.COM rocks", {"example", "rocks"}},
      {"lower_case_domain_vanishes", "see docs.example.org today", {"see", "today"}},
      {"contraction_splits_and_drops", "Don't stop", {"stop"}},
      {"hyphenated_word_is_one_token", "e-mail list", {"e-mail", "list"}},
      {"low_line_rules", "user_id a_b_c _lead trail_ www_home", {"user_id"}},
      {"low_line_rules_beyond_ascii", "Caf\xC3\xA9_menu _caf\xC3\xA9 html_caf\xC3\xA9 caf\xC3\xA9_", {"caf\xC3\xA9_menu"}},
      {"digits_only_dropped_mixed_kept", "1999 covid19 mp3 12", {"covid19", "mp3"}},
      {"stop_words_and_short_words", "the cat and his big dog", {"cat", "big", "dog"}},
      {"web_words", "html page using javascript and jpeg", {"page", "using"}},
      {"unicode_letters_lower_cased", "ÉCOLE Straße ДА", {"école", "straße"}},
      {"seventeen_cjk_characters_too_long", "\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2"
                                            "\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2"
                                            "\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2 ok",
       {}},
      // U+0301 is a mark, not a letter: the word splits at it.
      {"combining_mark_splits", "cafe\xCC\x81s resume\xCC\x81", {"cafe", "resume"}},
      {"white_space_runs", "  alpha\t\n beta\xC2\xA0gamma  ", {"alpha", "beta", "gamma"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kept(c.text), c.words);
    EXPECT_EQ(kept_through_stream(c.text), c.words);
  }
}

TEST(TextPipeline, DirectScanKeepsWhatTheTokenStreamKeeps) {
  const char* const texts[] = {
      "O'Neil's  well-known --- state-of-the-art __init__ a_b_ x__y foo_bar_baz html_page",
      // Stray bytes, a cut sequence and a lone continuation byte are no letters.
      "badÿword cafÃ midâseq tailend",
      // Lower-casing changes byte lengths: U+0130 (2 bytes) to "i", U+023A (2 bytes) to U+2C65 (3 bytes).
      "Ä°stanbul ÈºÈº ÈºÈºÈº DIŞ",
      // Marks, non-Latin digits and letters, a ligature, an emoji and symbols between words.
      "à¤¨à¤®à¤¸à¥à¤¤à¥ Ù£Ù¤Ù¥ "
      "ï¬nance emojiðword â â¡â¢ a+b=c",
      "mail me@x.example.org, visit https://a.example/p?q=1 or docs.example.net/x and Node.js v1.2.3",
      "Â leadâtrailã ",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(kept(text), kept_through_stream(text));
  }
}

TEST(TextPipeline, AddressesVanishAtEveryOffset) {
  // The test for a possible address reads eight bytes at a time: each kind of address
  // (found by its "@", its "http" or its full stop), after a first word of every length
  // from none to two blocks, so that it starts and ends in every place of a block and in
  // the bytes after the last whole block.
  // Only its "@" marks the first (no full stop after a lower-case letter), only "http" the
  // second.
  const char* const addresses[] = {"bob@MAIL.ORG", "https://localhost/x", "docs.example.org", "abc.xyz"};
  for (const char* address : addresses) {
    for (std::size_t k = 0; k <= 17; ++k) {
      const std::string first = k < 3 ? std::string() : std::string(k, 'z');
      for (const bool tail : {false, true}) {
        std::string text = first.empty() ? std::string() : first + " ";
        text += address;
        if (tail) text += " zebra";
        SCOPED_TRACE(text);
        Words words;
        if (!first.empty()) words.push_back(first);
        if (tail) words.push_back("zebra");
        EXPECT_EQ(kept(text), words);
      }
    }
  }
}

TEST(TextPipeline, FilterAgreesWithTheListsOnEveryStopAndWebWordAndItsNeighbours) {
  // The filter looks both lists up in one table; the plain rule for ASCII tokens, with
  // the lists read as lists.
  const std::vector<std::string_view> web = {"www", "com",  "org",  "net",  "htm",   "jpg",       "png", "gif",
                                             "pdf", "css", "http", "html", "jpeg", "https", "javascript"};
  const auto listed = [&](std::string_view w) {
    return utils::stop_words().count(w) > 0 || std::find(web.begin(), web.end(), w) != web.end();
  };
  const auto plain_keep = [&](const std::string& t) {
    if (t.size() < 3 || t.size() > 50) return false;
    if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (listed(t)) return false;
    if (std::count_if(t.begin(), t.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }) < 3)
      return false;
    if (t.find('_') == std::string::npos) return true;
    if (t.front() == '_' || t.back() == '_') return false;
    std::size_t parts = 0;
    for (std::size_t from = 0;;) {
      const std::size_t at = t.find('_', from);
      ++parts;
      const std::string part = t.substr(from, at == std::string::npos ? std::string::npos : at - from);
      if (std::find(web.begin(), web.end(), part) != web.end()) return false;  // a web word part; stop words are fine
      if (at == std::string::npos) break;
      from = at + 1;
    }
    return t.size() / parts >= 3;
  };
  std::vector<std::string> words(web.begin(), web.end());
  for (const std::string_view w : utils::stop_words()) words.emplace_back(w);
  std::vector<std::string> tokens;
  for (const std::string& w : words) {
    std::string capital = w;
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    for (const std::string& t : {w, capital, w + "s", "x" + w, w.substr(0, w.size() - 1), w + '\0', w + "_page",
                                 "page_" + w, w + "_" + w, w + "-" + w, w + w})
      tokens.push_back(t);
  }
  for (const char* t : {"123", "1234567890123456", "12-3", "1-2-3", "a1-", "--a", "-ab-", "a-b-c", "ab-c", "x9y",
                        "abcdefghijklmnop", "abcdefghijklmnopq", "html-page-x", "javascripts", "12345678-", "a--------------b",
                        "ab-------", "-------a-b", "1234567890"})
    tokens.emplace_back(t);
  TextProcessor processor;
  std::size_t rejected = 0;
  for (const std::string& t : tokens) {
    SCOPED_TRACE(t);
    ASSERT_EQ(keep_token(processor, t), plain_keep(t));
    rejected += plain_keep(t) ? 0 : 1;
    // The page scan reads the token's run from its blocks and filters it there: the same
    // words as the token stream keeps.
    NgramMap expected;
    for (const std::string& word : process_text(processor, t)) ++expected[word];
    EXPECT_EQ(extract_text_ngrams(processor, t).ngrams_1, expected);
    // Where sixteen bytes follow the run (the scan's window), likewise; it is lower-cased first.
    std::string lower = t;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(extract_text_ngrams(processor, "  " + t + " and some more words").ngrams_1.count(lower) > 0,
              t.find('\0') == std::string::npos && plain_keep(lower));
  }
  EXPECT_GT(rejected, words.size());  // every listed word of three bytes or more, and more
}

TEST(WordTokenizer, OffsetsPositionsAndLowerCasing) {
  WordTokenizer tokenizer;
  const std::string text = "Don't  ÉTÉ-x_y, 42";
  auto stream = tokenizer.token_stream(text);
  std::vector<Token> tokens;
  stream->process([&](const Token& t) { tokens.push_back(t); });
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].text, "don't");  // the tokenizer keeps apostrophes
  EXPECT_EQ(tokens[1].text, "été-x_y");
  EXPECT_EQ(tokens[2].text, "42");
  EXPECT_EQ(text.substr(tokens[1].offset_from, tokens[1].offset_to - tokens[1].offset_from), "ÉTÉ-x_y");
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(tokens[i].position, i);
    EXPECT_EQ(tokens[i].position_length, 1u);
  }
  EXPECT_EQ(stream->next(), nullptr);
  // A clone is independent and tokenizes the same way.
  auto clone = tokenizer.box_clone();
  auto again = clone->token_stream("ABC");
  ASSERT_TRUE(again->advance());
  EXPECT_EQ(again->token().text, "abc");
}

TEST(NgramCounting, WindowsAndRepeats) {
  struct Case {
    const char* name;
    Words words;
    std::size_t n;
    NgramMap counts;
  };
  const Case cases[] = {
      {"same_word_three_times_unigrams", {"data", "data", "data"}, 1, {{"data", 3}}},
      {"same_word_three_times_bigrams", {"data", "data", "data"}, 2, {}},
      {"same_word_three_times_trigrams", {"data", "data", "data"}, 3, {}},
      {"two_words_no_trigram", {"seo", "audit"}, 3, {}},
      {"repeated_pair_counted", {"seo", "audit", "seo", "audit"}, 2, {{"seo audit", 2}, {"audit seo", 1}}},
      {"window_with_one_other_word", {"data", "data", "set"}, 3, {{"data data set", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_ngrams(c.words, c.n), c.counts);
  }
}

TEST(PageNgrams, HeadingsThenBodyCountedByHand) {
  // Heading tokens: crawler (h1), guide crawler (h2). Body tokens, excluded subtrees
  // left out: crawler guide crawler fast tool.
  const auto document = test::parse_page(
      "<html><head><title>Ignored title words</title></head><body>"
      "<h2>Guide</h2><h1>Crawler</h1><script>var hidden = 1;</script>"
      "<p>Fast <svg><text>vector</text></svg><code>code words</code>tool</p></body></html>");
  TextProcessor processor;
  const PageNgrams ngrams = extract_page_ngrams(processor, document);
  // Word list: crawler guide | guide crawler fast tool.
  EXPECT_EQ(ngrams.heading_counts, (std::unordered_map<std::string, std::uint32_t>{{"crawler", 1}, {"guide", 1}}));
  EXPECT_EQ(ngrams.ngrams_1, (NgramMap{{"crawler", 2}, {"guide", 2}, {"fast", 1}, {"tool", 1}}));
  // "guide guide" repeats one word and is not counted.
  EXPECT_EQ(ngrams.ngrams_2, (NgramMap{{"crawler guide", 1}, {"guide crawler", 1}, {"crawler fast", 1}, {"fast tool", 1}}));
  EXPECT_EQ(ngrams.ngrams_3, (NgramMap{{"crawler guide guide", 1},
                                       {"guide guide crawler", 1},
                                       {"guide crawler fast", 1},
                                       {"crawler fast tool", 1}}));
  // Four body tokens: 1 - 0.9 * i / 4; a word keeps the weight of its first occurrence.
  EXPECT_EQ(ngrams.early_position_weight,
            (std::unordered_map<std::string, double>{{"guide", 1.0}, {"crawler", 1.0 - 0.9 / 4}, {"fast", 1.0 - 0.9 * 2 / 4},
                                                     {"tool", 1.0 - 0.9 * 3 / 4}}));
}

TEST(PageNgrams, WeightsAndEmptyPages) {
  TextProcessor processor;
  const auto one = extract_page_ngrams(processor, test::parse_page("<body><p>alone</p></body>"));
  EXPECT_EQ(one.early_position_weight.at("alone"), 1.0);
  const auto ten = extract_page_ngrams(
      processor, test::parse_page("<body>alpha bravo charlie delta echo foxtrot golf hotel india juliet</body>"));
  EXPECT_DOUBLE_EQ(ten.early_position_weight.at("juliet"), 1.0 - 0.9 * 9 / 10);  // 0.19
  const auto none = extract_page_ngrams(processor, test::parse_page("<body><pre>only preformatted</pre></body>"));
  EXPECT_TRUE(none.ngrams_1.empty() && none.heading_counts.empty() && none.early_position_weight.empty());

  const auto text = extract_text_ngrams(processor, "Crawler guide. Crawler guide!");
  EXPECT_EQ(text.ngrams_2, (NgramMap{{"crawler guide", 2}, {"guide crawler", 1}}));
  EXPECT_TRUE(text.heading_counts.empty() && text.early_position_weight.empty());
}

// Tokens are the pieces between hyphens of the cleaned text, spaces included.
class HyphenTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text) override {
    return std::make_unique<Stream>(text);
  }
  std::unique_ptr<Tokenizer> box_clone() const override { return std::make_unique<HyphenTokenizer>(); }

 private:
  class Stream final : public TokenStream {
   public:
    explicit Stream(std::string_view text) : rest_(text) {}
    bool advance() override {
      if (done_) return false;
      const std::size_t bar = rest_.find('-');
      token_.text = std::string(rest_.substr(0, bar));
      done_ = bar == std::string_view::npos;
      if (!done_) rest_.remove_prefix(bar + 1);
      return true;
    }
    const Token& token() const override { return token_; }
    Token& token_mut() override { return token_; }

   private:
    std::string_view rest_;
    Token token_;
    bool done_ = false;
  };
};

NgramList sorted(const NgramMap& counts) { return NgramList::from_map(NgramCounts(counts.begin(), counts.end())); }

TEST(PageNgrams, SortedCountsAreTheCountsInTextOrder) {
  struct Case {
    const char* name;
    const char* html;
    bool hyphen_tokens;
  };
  // Some 6,000 distinct windows of words drawn in a scrambled order: enough for the
  // sort that large pages take.
  const std::string many_windows = [] {
    std::string html = "<body><p>";
    std::uint32_t x = 1;
    for (unsigned i = 0; i < 6000; ++i) {
      x = x * 1103515245u + 12345u;
      const unsigned w = (x >> 16) % 300u;
      html += "w" + std::to_string(w % 17) + "x" + std::to_string(w / 17) + (i % 13 == 0 ? ". " : " ");
    }
    return html + "</p></body>";
  }();
  // Hundreds of distinct words, many sharing their first eight bytes or more ("interlocking",
  // "interlockingly", "interloc"), of every length, some not ASCII.
  const std::string shared_prefixes = [] {
    std::string html = "<body><p>";
    const char* stems[] = {"interlocking", "interloc", "interlockingly", "caf\xC3\xA9terias", "zz", "interlockinga"};
    std::uint32_t x = 7;
    for (unsigned i = 0; i < 3000; ++i) {
      x = x * 1103515245u + 12345u;
      const unsigned w = (x >> 16) % 600u;
      html += std::string(stems[w % 6]) + std::string(w / 6 % 4, 'q') + static_cast<char>('a' + w / 24 % 26) + " ";
    }
    return html + "</p></body>";
  }();
  // Hundreds of distinct words whose first bytes are of every kind the words hold: "-",
  // "_", digits, letters, and the lead bytes of two-, three- and four-byte characters;
  // many words of one first byte, and a few of a first byte of their own.
  const std::string first_bytes = [] {
    std::string html = "<body><p>";
    const char* leads[] = {"-", "_", "0", "7", "9", "a", "b", "m", "y", "z", "\xC3\xA9", "\xC3\xBC", "\xC3\x9F",
                           "\xCE\xA9", "\xD0\xB4", "\xE4\xB8\xAD", "\xE6\x96\x87", "\xF0\x9D\x90\x80"};
    std::uint32_t x = 11;
    for (unsigned i = 0; i < 4000; ++i) {
      x = x * 1103515245u + 12345u;
      const unsigned w = (x >> 16) % 900u;
      html += std::string(leads[w % 18]) + (w % 5 == 0 ? "" : "xyzzyxy") + static_cast<char>('a' + w / 18 % 26) +
              static_cast<char>('a' + w / 468) + "w ";
    }
    // A first byte of two words (seen out of their order) and one of a single word.
    return html + "qzzw qaaw kkkw</p></body>";
  }();
  const Case cases[] = {
      {"many_windows", many_windows.c_str(), false},
      {"shared_prefixes", shared_prefixes.c_str(), false},
      {"first_bytes", first_bytes.c_str(), false},
      // Words that are prefixes of others ("data" / "data-set" / "database") and their
      // windows ("data set" against "data-set go"), upper case, non-ASCII words, a domain.
      {"prefixes_and_unicode",
       "<body><h2>Data sets</h2><h1>DATA-set database</h1><p>data set data-set go database data set caf\xC3\xA9 "
       "cafe caf\xC3\xA9s \xC3\xA9t\xC3\xA9 zeta see docs.example.org data set</p></body>",
       false},
      {"repeats_only", "<body><p>loop loop loop loop</p></body>", false},
      {"no_body_words", "<body><pre>only preformatted</pre></body>", false},
      // Tokens holding spaces: "abc" comes before "abc def", but "abc zzz" after "abc def xyz".
      {"tokens_with_spaces", "<body><p>abc def-xyz-abc-zzz-abc def-xyz</p></body>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = test::parse_page(c.html);
    TextProcessor processor;
    if (c.hyphen_tokens) processor.tokenizer = std::make_unique<HyphenTokenizer>();
    const PageNgrams counts = extract_page_ngrams(processor, document);
    const SortedPageNgrams in_order = extract_sorted_page_ngrams(processor, document);
    EXPECT_EQ(in_order.ngrams_1, sorted(counts.ngrams_1));
    EXPECT_EQ(in_order.ngrams_2, sorted(counts.ngrams_2));
    EXPECT_EQ(in_order.ngrams_3, sorted(counts.ngrams_3));
    if (c.html == many_windows.c_str()) {
      EXPECT_GT(counts.ngrams_3.size(), 4096u);
    }
    if (c.hyphen_tokens) {
      EXPECT_EQ(in_order.ngrams_2,
                (NgramList{{"abc def xyz", 2}, {"abc zzz", 1}, {"xyz abc", 1}, {"zzz abc def", 1}}));
    }
  }
}

// The page's n-grams the plain way: the collect_element_text text of every h1, then h2 ...
// h6, then the first body, each through the token stream (the cleaned text, the word
// tokenizer's stream, the filter), and every window joined and counted in a map.
std::array<NgramCounts, 3> plain_page_ngrams(const TextProcessor& settings, const platform::HtmlDocument& document) {
  TextProcessor stream;
  stream.tokenizer = std::make_unique<ForwardingTokenizer>();
  stream.min_token_length = settings.min_token_length;
  stream.max_token_length = settings.max_token_length;
  Words words;
  const auto add = [&](const platform::ElementRef& element) {
    std::string text;
    collect_element_text(element, text);
    for (std::string& word : process_text(stream, text)) words.push_back(std::move(word));
  };
  for (const char* level : {"h1", "h2", "h3", "h4", "h5", "h6"}) {
    const auto headings = *document.select(level);
    for (const auto& element : headings) add(element);
  }
  const auto bodies = *document.select("body");
  if (!bodies.empty()) add(bodies.front());
  std::array<NgramCounts, 3> out;
  for (std::size_t n = 1; n <= 3; ++n) {
    for (std::size_t i = 0; i + n <= words.size(); ++i) {
      bool one_word = n >= 2;
      std::string joined = words[i];
      for (std::size_t k = 1; k < n; ++k) {
        one_word = one_word && words[i + k] == words[i];
        joined += ' ' + words[i + k];
      }
      if (!one_word) ++out[n - 1][joined];
    }
  }
  return out;
}

TEST(PageNgrams, SortedCountsAgreeWithThePlainCountOnRandomAndGeneratedPages) {
  // Pieces the scan treats differently: case, words of one, two and more blocks of eight
  // bytes (and past the longest block run and the length bound), digits, "_", "-", "'",
  // letters and marks that are not ASCII (some changing length when lower-cased), other
  // characters that are not ASCII, malformed bytes, addresses, stop and web words.
  const char* const pieces[] = {
      "the", "and", "Data", "data", "DATA", "crawler", "Crawler", "index", "indexes", "indexing", "abcdefgh",
      "abcdefghi", "ABCDEFGHIJKLMNOP", "interlockinglyinterlocking", "x_y", "_lead", "tail_", "a-b", "--", "co-op",
      "1999", "covid19", "don't", "O'Neil", "caf\xC3\xA9", "CAF\xC3\x89", "stra\xC3\x9F" "e", "\xC4\xB0stanbul",
      "\xC8\xBA\xC8\xBA", "e\xCC\x81", "x\xC2\xB2", "\xE2\x80\x9Cquoted\xE2\x80\x9D", "\xE2\x80\x94", "bad\xFFword",
      "cut\xC3", "\xE4\xB8\xAD\xE6\x96\x87", "http://a.example/x", "https://b.example", "me@x.org",
      "docs.example.org", "Node.js", "e.g.", "www", "html", "javascript", "&amp;", " ", " ", " ", "\n", ", ", ". ",
      "\t", "\xC2\xA0",
      "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghi",     // 49 bytes
      "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijab",  // 52 bytes
      "Abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij"};  // 60 bytes
  const char* const opens[] = {"<p>", "<h1>", "<h2>", "<h3>", "<h6>", "<div>", "<li>", "<b>", "<em>", "<pre>",
                               "<script>", "<code>", "<nav>", "<footer>"};
  test::Xorshift next(0x2545F4914F6CDD1Dull);
  const auto random_page = [&] {
    std::string html = "<html><head><title>t</title></head><body>";
    for (std::uint64_t e = 0, elements = 1 + next() % 10; e < elements; ++e) {
      const std::string open = opens[next() % std::size(opens)];
      html += open;
      for (std::uint64_t w = 0, count = next() % 14; w < count; ++w) {
        html += pieces[next() % std::size(pieces)];
        if (next() % 3 == 0) html += ' ';
        if (next() % 9 == 0) html += std::string("<i>") + pieces[next() % std::size(pieces)] + "</i>";
      }
      html += "</" + open.substr(1);
    }
    return html + "</body></html>";
  };
  struct Bounds {
    const char* name;
    std::size_t min_length;
    std::size_t max_length;
  };
  const Bounds bounds[] = {{"default", 3, 50}, {"short_and_long_words", 1, 64}};
  for (const Bounds& b : bounds) {
    SCOPED_TRACE(b.name);
    std::vector<std::string> pages;
    for (int round = 0; round < 1500; ++round) pages.push_back(random_page());
    for (int i = 0; i < 8; ++i) pages.push_back(bench::site_page_body(i * 97, 2000));
    for (const std::string& html : pages) {
      SCOPED_TRACE(html.substr(0, 2000));
      const auto document = test::parse_page(html);
      TextProcessor processor;
      processor.min_token_length = b.min_length;
      processor.max_token_length = b.max_length;
      const std::array<NgramCounts, 3> plain = plain_page_ngrams(processor, document);
      const SortedPageNgrams sorted = extract_sorted_page_ngrams(processor, document);
      ASSERT_EQ(sorted.ngrams_1, NgramList::from_map(plain[0]));
      ASSERT_EQ(sorted.ngrams_2, NgramList::from_map(plain[1]));
      ASSERT_EQ(sorted.ngrams_3, NgramList::from_map(plain[2]));
    }
  }
}

TEST(PageNgrams, WordTableGrowingMidPageAndTakingBackAddressesAgreesWithThePlainCount) {
  // The word table is sized from the page and grows when a page holds more distinct words
  // than that guess (or than the largest preset table); a text node that turns out to hold
  // an address takes back what it pushed, also after a growth inside that node. Words come
  // all new first, then repeated, so growth happens late in the page; each case runs with
  // several word sets, so that the words' places in the grown table vary. The lists are
  // written into room for every window distinct; a page of one sentence repeated uses
  // little of it.
  struct Case {
    const char* name;
    std::size_t distinct;
    std::size_t words;
    std::size_t address_every;  // nodes
  };
  const Case cases[] = {{"few_words", 200, 600, 5}, {"more_than_the_guess", 3000, 5000, 3},
                        {"past_the_largest_preset", 12000, 14000, 7}, {"one_sentence_repeated", 9, 5000, 4}};
  const auto word = [](char set, std::size_t i) {
    std::string w = std::string(1, set) + "o";  // three bytes at least: the filter keeps them
    for (std::size_t v = i; v > 0 || w.size() == 2; v /= 26) w += static_cast<char>('a' + v % 26);
    return w;
  };
  for (const Case& c : cases) {
    for (const char set : std::string_view("wxyzbcdfghjk")) {
      SCOPED_TRACE(std::string(c.name) + " " + set);
      std::string html = "<html><body>";
      for (std::size_t i = 0, node = 0; i < c.words; ++node) {
        html += "<p>";
        for (std::size_t k = 0; k < 30 && i < c.words; ++k, ++i) html += word(set, i % c.distinct) + (k % 4 == 0 ? " W" : " ");
        if (node % c.address_every == 0) html += " see docs.example.org now";
        html += "</p>";
      }
      html += "</body></html>";
      const auto document = test::parse_page(html);
      TextProcessor processor;
      const std::array<NgramCounts, 3> plain = plain_page_ngrams(processor, document);
      const SortedPageNgrams sorted = extract_sorted_page_ngrams(processor, document);
      ASSERT_EQ(sorted.ngrams_1, NgramList::from_map(plain[0]));
      ASSERT_EQ(sorted.ngrams_2, NgramList::from_map(plain[1]));
      ASSERT_EQ(sorted.ngrams_3, NgramList::from_map(plain[2]));
      const PageNgrams unordered = extract_page_ngrams(processor, document);
      EXPECT_EQ(NgramCounts(unordered.ngrams_1.begin(), unordered.ngrams_1.end()), plain[0]);
      EXPECT_EQ(NgramCounts(unordered.ngrams_2.begin(), unordered.ngrams_2.end()), plain[1]);
      EXPECT_EQ(NgramCounts(unordered.ngrams_3.begin(), unordered.ngrams_3.end()), plain[2]);
    }
  }
}

// The letter words \b[a-zA-Z]+\b of an ASCII text, counted by hand.
std::uint32_t ascii_letter_words(std::string_view text) {
  const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::uint32_t words = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_word(text[i])) {
      ++i;
      continue;
    }
    bool letters = true;
    for (; i < text.size() && is_word(text[i]); ++i) letters = letters && std::isalpha(static_cast<unsigned char>(text[i])) != 0;
    words += letters ? 1 : 0;
  }
  return words;
}

// The page's sorted counts (words of one byte and up) against the plain count; `counted`
// gets the scan's letter-word count of the body's first text node, `text_size` bytes
// after "<body><p>".
void check_scan_against_plain_count(const std::string& html, std::size_t text_size,
                                    std::optional<std::uint32_t>& counted) {
  const auto document = test::parse_page(html);
  TextProcessor processor;
  processor.min_token_length = 1;
  PageWords body_words;
  const SortedPageNgrams sorted = extract_sorted_page_ngrams(processor, document, &body_words);
  const std::array<NgramCounts, 3> plain = plain_page_ngrams(processor, document);
  ASSERT_EQ(sorted.ngrams_1, NgramList::from_map(plain[0]));
  ASSERT_EQ(sorted.ngrams_2, NgramList::from_map(plain[1]));
  ASSERT_EQ(sorted.ngrams_3, NgramList::from_map(plain[2]));
  counted = body_words.letter_words(std::string_view(document.source()).substr(9, text_size));
}

TEST(PageNgrams, WordsAlikeInTheirFirstEightBytesAreToldApartAndFoundAgain) {
  // A word seen before is found by its first eight bytes and its length, then by the bytes
  // after them (as one block up to sixteen bytes, the stored bytes past the word's end
  // being the next word's). Words of 9 to 20 bytes that differ in one byte only, at every
  // place after the first eight, each seen again after the other (once in capitals), read
  // through the scan's blocks (ASCII) and through the general steps (a character that is
  // not ASCII in front).
  for (const std::string_view lead : {std::string_view(), std::string_view("\xC3\xA9")}) {
    for (std::size_t length = 9; length <= 20; ++length) {
      for (std::size_t place = 8; place < length; ++place) {
        const std::string a = std::string(lead) + std::string(length - lead.size(), 'k');
        std::string b = a;
        b[place] = 'q';
        std::string b_capital = b;
        b_capital[place] = 'Q';
        const std::string text = a + " " + b + " " + a + " " + b_capital + " " + b + " zz " + a;
        SCOPED_TRACE(text);
        std::optional<std::uint32_t> counted;
        const std::string html = "<body><p>" + text + "</p></body>";
        ASSERT_NO_FATAL_FAILURE(check_scan_against_plain_count(html, text.size(), counted));
        TextProcessor processor;
        const SortedPageNgrams sorted = extract_sorted_page_ngrams(processor, test::parse_page(html));
        EXPECT_EQ(sorted.ngrams_1, (NgramList{{a, 3}, {b, 3}}));
      }
    }
  }
}

TEST(PageNgrams, EveryByteInsideAndBesideARunOfTheScanWindowAgreesWithThePlainCount) {
  // The window classifies sixteen bytes at once (kept, letter, case, special): every byte
  // value, inside a run, ending one, leading one and alone between two, where sixteen
  // bytes are left and again near the node's end, must give the plain count's words.
  struct Shape {
    const char* name;
    const char* before;
    const char* after;
  };
  const Shape shapes[] = {{"inside", "Ab", "cD eFgh"}, {"ending", "AbcD", " eFgh"}, {"leading", "zz ", "AbcD"},
                          {"alone", "AbcD ", " eFgh"}, {"doubled", "Qz", "Qz"}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (int b = 1; b < 256; ++b) {
      SCOPED_TRACE(b);
      const std::string piece = std::string(shape.before) + static_cast<char>(b) + shape.after;
      const std::string text = piece + " " + piece + " word WORD Word " + piece + " " + piece;
      std::optional<std::uint32_t> counted;
      ASSERT_NO_FATAL_FAILURE(check_scan_against_plain_count("<body><p>" + text + "</p></body>", text.size(), counted));
      if (counted && b < 0x80) {
        ASSERT_EQ(*counted, ascii_letter_words(text));
      }
    }
  }
}

TEST(PageNgrams, RunsAtEveryPlaceOfTheScanWindowAgreeWithThePlainCount) {
  // A text node is read sixteen bytes at a time where sixteen are left: a run of every
  // length up to past the window, at every offset in it, ended by each kind of byte the
  // window hands to the byte steps or passes itself, with the bytes after it.
  const char* const shapes[] = {"Abcdefghijklmnopqrs", "wORd_9-x_y-zzzzzzzz", "1234567890123456789"};
  const char* const enders[] = {" ", "  ,\t", ".", ". ", ":", "@", "-", ".org", "@x.org", "\xC3\xA9", "\xC3\xA9x", "\xE2\x80\x94 ", "\xFF", ""};
  std::size_t runs = 0;
  for (const char* shape : shapes) {
    for (std::size_t length = 1; length <= 18; ++length) {
      for (const char* ender : enders) {
        for (std::size_t offset = 0; offset <= 17; ++offset) {
          // The run starts `offset` bytes into the node, after spaces or a word and a space.
          std::string text = offset % 2 == 0 ? std::string(offset, ' ') : std::string(offset - 1, 'q') + " ";
          const std::string run = std::string(shape).substr(0, length);
          text += run;
          text += ender;
          // The same run again where fewer than sixteen bytes are left (read byte by byte and
          // by blocks): both readings must give one word.
          text += offset % 3 == 0 ? "" : " tailword " + run;
          const std::string html = "<body><p>" + text + "</p><h2>" + text + "</h2></body>";
          SCOPED_TRACE(html);
          std::optional<std::uint32_t> counted;
          ASSERT_NO_FATAL_FAILURE(check_scan_against_plain_count(html, text.size(), counted));
          const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
          // Where no byte may start an address, an ASCII node's count is settled by the scan.
          if (ascii && std::string_view(text).find_first_of(".:@") == std::string_view::npos) {
            ASSERT_TRUE(counted.has_value());
          }
          if (counted && ascii) {
            ASSERT_EQ(*counted, ascii_letter_words(text));
          }
          ++runs;
        }
      }
    }
  }
  EXPECT_EQ(runs, 3u * 18 * std::size(enders) * 18);
}

TEST(ElementText, ExcludedElementsAndSpacing) {
  const auto document = test::parse_page(
      "<body><div id=x>one<b>two</b><iframe>f</iframe><template>t</template>three</div></body>");
  std::string out;
  collect_element_text(document.select("#x")->front(), out);
  EXPECT_EQ(out, "one two three ");
  std::string none;
  collect_element_text(document.select("iframe")->front(), none);
  EXPECT_EQ(none, "");
}

// The excluded lists are told by tag name: each listed name, and names of the same
// lengths or one letter off, custom ones included.
TEST(ContentText, ExcludedTagsAreExactlyTheListedNames) {
  struct Case {
    const char* name;
    bool element_text;  // left out of the element text
    bool content_text;  // left out of the content text
  };
  const Case cases[] = {
      {"script", true, true},    {"style", true, true},     {"code", true, true},      {"pre", true, true},
      {"noscript", true, true},  {"template", true, true},  {"svg", true, false},      {"iframe", true, false},
      {"p", false, false},       {"div", false, false},     {"span", false, false},    {"strong", false, false},
      {"textarea", false, false}, {"fieldset", false, false}, {"progress", false, false}, {"article", false, false},
      {"my-code", false, false}, {"pres", false, false},    {"styles", false, false},  {"x-svg", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = test::parse_page(std::string("<body><") + c.name + ">x</" + c.name + "></body>");
    const auto found = document.select(c.name);
    ASSERT_TRUE(found.has_value() && found->size() == 1);
    EXPECT_EQ(is_element_text_excluded(found->front()), c.element_text);
    std::string content;
    collect_content_text(found->front(), content);
    EXPECT_EQ(content.empty(), c.content_text);
  }
}

TEST(ContentText, PreOnlyPageAndBodyFallback) {
  EXPECT_EQ(extract_content_text(test::parse_page("<body><pre>all of it</pre></body>")), "");
  EXPECT_EQ(extract_content_text(test::parse_page("<body><div>in a <b>div</b></div></body>")), "in a div");
}

TEST(ContentText, NestedElementsAndWhiteSpace) {
  struct Case {
    const char* name;
    const char* html;
    const char* text;
  };
  const Case cases[] = {
      // main, then the p inside it again; the no-break space is white space.
      {"nested_read_twice", "<body><main> a <p>b\xC2\xA0 c</p>d</main></body>", "a b c d b c"},
      // Text nodes run into each other unless a selected element ends between them.
      {"pieces_join_without_space", "<body><p>foo<b>bar</b></p><p>x</p>y</body>", "foobar x"},
      {"other_white_space_at_piece_edges", "<body><li>\xE3\x80\x80one\xE2\x80\x83</li><li>\ttwo\n</li></body>",
       "one two"},
      {"excluded_inside_content", "<body><p>keep<script>drop()</script><code>x</code> this</p></body>", "keep this"},
      {"only_white_space", "<body><p> \n\t </p><td>\xC2\xA0</td></body>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_content_text(test::parse_page(c.html)), c.text);
  }
}

// The definition itself: each selected element's text read on its own, all of them
// joined, then the white space collapsed.
std::string content_text_by_definition(const platform::HtmlDocument& document) {
  auto taken = document.select(
      "p, h1, h2, h3, h4, h5, h6, li, td, th, figcaption, article, section, main, .content, .main-content");
  if (taken->empty()) taken = document.select("body");
  std::string raw;
  for (const auto& element : *taken) collect_content_text(element, raw);
  return platform::collapse_white_space(raw);
}

TEST(ContentText, NestedSelectionsReadAsTheirOwnTexts) {
  // Forty sections, one inside the other, around a long text: each reads the texts inside
  // it again, so the segments' texts together outgrow the page many times over.
  std::string deep = "<body>";
  for (int i = 0; i < 40; ++i) deep += "<section>s" + std::to_string(i) + " ";
  deep += std::string(300, 'w');
  for (int i = 0; i < 40; ++i) deep += " e" + std::to_string(i) + "</section>";
  deep += "</body>";
  const std::string pages[] = {
      "<body><article> a <section>b <p>c<b>d</b></p>e</section><p>f </p></article><p>g</p></body>",
      // White space, or none, where a selected element starts and ends inside another.
      "<body><main>a<p> b</p>c<p>d </p><li></li>e<td> </td>f</main></body>",
      "<body><main><p>x</p>y<div><p>\xC2\xA0z</p></div></main></body>",
      // Excluded elements: selected ones add nothing, selected ones inside them are read alone.
      "<body><main>one<pre class=content>pre</pre>two<pre><p>inner</p></pre><code>c</code>three</main></body>",
      "<body><section><section><section>deep</section>er</section>est</section></body>",
      "<body><div class=main-content><h1>T</h1><ul><li>1<li>2</ul><figcaption>f</figcaption></div></body>",
      "<body><div>no <b>selection</b> at all</div></body>",
      "<body><p></p><p>  </p><main><p></p></main></body>",
      deep,
  };
  for (const std::string& html : pages) {
    SCOPED_TRACE(html);
    const auto document = test::parse_page(html);
    EXPECT_EQ(extract_content_text(document), content_text_by_definition(document));
  }
}

TEST(ProseTest, AddressesAndWords) {
  struct Case {
    const char* text;
    bool prose;
  };
  const Case cases[] = {
      {"example.com", false},
      {"Find us at example.com", false},
      {"see github", true},  // "github." needs its full stop
      {"Visit www. or not", true},
      {"word", false},
      {"café au lait", true},  // "au" and "lait"; "café" has no boundary after "caf"
      {"Mail us at marlhost.com", false},
      {"the .io domain is io", false},  // holds ".io" and ends with "io"
      {"  two words  ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looks_like_prose(c.text), c.prose);
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::semantic
