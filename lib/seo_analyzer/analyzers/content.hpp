#pragma once
// The content analyzer: how much readable text a page has, short sentences, long
// paragraphs, the text/HTML byte ratio, Flesch reading ease and repeated paragraphs.
// One instance per HTML page; `analyze` never fails. The content text, the page's blocks
// and the prose test for short sentences come from semantic/keyword_analyzer. Tested in tests/seo_analyzer/content/.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/semantic/keyword_analyzer.hpp"

namespace corvane::seo_analyzer::analyzers {

inline constexpr std::string_view kSentencePattern = "[^.!?]+[.!?]";
inline constexpr std::string_view kWordPattern = "\\b[a-zA-Z]+\\b";

struct ContentAnalyzer {
  std::optional<double> text_html_ratio;  // measured by the last analysis
  std::uint64_t min_word_count = 300;
  double min_text_html_ratio = 0.3;
  std::uint64_t min_sentence_words = 5;
  std::uint64_t max_paragraph_words = 150;
  std::uint64_t word_count = 0;  // counted by the last analysis

  // Issues in the order: too short, short sentences, long paragraphs, low density,
  // low readability, duplicates. `page_url` is not used.
  std::vector<WarningOutput> analyze(const platform::HtmlDocument& document, const platform::Url& page_url);
};

// The registered settings (300 words, ratio 0.3, 5 and 150 words).
inline const ContentAnalyzer CONTENT_ANALYZER_DEFAULTS{};

std::vector<WarningOutput> analyze_content_quality(ContentAnalyzer& analyzer, const platform::HtmlDocument& document,
                                                   const platform::Url& page_url);

// The three text checks over a content text whose paragraphs are separated by "\n\n":
// the word count over the whole text, short sentences (find_prose_sentences) and long
// paragraphs within each paragraph. The page's analysis gives the paragraph and sentence
// checks the page's blocks (semantic::extract_content_blocks) instead.
std::vector<WarningOutput> check_content_length(const ContentAnalyzer& settings, std::string_view content_text);

// Paragraphs (pieces between "\n\n"; the page's blocks in its analysis) of 101 bytes or more, trimmed, that repeat an
// earlier one: one content.duplicate per repeat, against the first occurrence.
std::vector<WarningOutput> check_duplicate_paragraphs(std::string_view content_text);

// Words and sentences as kWordPattern and kSentencePattern find them (left to right,
// without overlap; a Unicode-aware word boundary); views into `text`.
std::vector<std::string_view> find_words(std::string_view text);
std::vector<std::string_view> find_sentences(std::string_view text);
// The sentences of the short-sentence check: as find_sentences, but a ".", "!" or "?" (or
// a run of them) ends one only before white space, a closing quote or bracket, or the end
// of the text, so "version 3.4" and "192.168.0.1" hold no end; text after the last end
// forms none.
std::vector<std::string_view> find_prose_sentences(std::string_view text);
std::size_t count_words(std::string_view text);
// count_words(text) where it is below `limit`, else `limit`: the scan stops there.
std::size_t count_words_below(std::string_view text, std::size_t limit);

// What the analysis reads of the page's content text: its size in bytes, its words and
// their syllables (as reading ease counts them) and its sentences (find_sentences').
struct ContentTextFigures {
  std::size_t size = 0;
  std::size_t words = 0;
  std::size_t syllables = 0;
  std::size_t sentences = 0;
  bool operator==(const ContentTextFigures&) const = default;
};
ContentTextFigures content_text_figures(std::string_view text);
// The figures of content.text(), summed from the segments' own texts where an inner
// segment lies between spaces (words and sentences never cross a space), so text read
// inside several selected elements is counted once.
ContentTextFigures content_text_figures(const semantic::ContentText& content);

// 206.835 - 1.015 (words/sentences) - 84.6 (syllables/words); 0 without words or sentences.
double flesch_reading_ease(std::string_view text);

}  // namespace corvane::seo_analyzer::analyzers
