#pragma once
// The page's keyword text and what is counted from it: the readable text under the
// configured content roots (minus excluded regions), its word count, and the texts of the
// headings and of six emphasised or quoted element kinds. Also the small text helpers the
// other extraction steps share (Unicode white-space trimming, element text).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/html.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/semantic/page_words.hpp"

namespace corvane::seo_analyzer::page {

using TextListMap = std::map<std::string, std::vector<std::string>>;

// Removes Unicode White_Space (tab to carriage return, space, next line, no-break space,
// the space separators, line and paragraph separators) from both ends. Bytes that are not
// well-formed UTF-8 are kept.
std::string_view trim_white_space(std::string_view text);
// True for a code point of the Unicode White_Space property.
using platform::is_white_space;
// The words of `text` (split at Unicode white space) joined by single spaces.
std::string collapse_white_space(std::string_view text);

// All text nodes below `element` concatenated in document order, trimmed.
std::string element_text(const platform::ElementRef& element);

struct PageContentBlock {
  std::optional<std::string> content_hash;  // set by the driver
  std::uint64_t total_word_count = 0;
  std::optional<TextListMap> headings;         // "h1" ... "h6"
  std::optional<TextListMap> additional_info;  // "blockquote", "pre", "code", "strong", "em", "mark"
};

// Maps present and empty when their switch is on, absent otherwise.
PageContentBlock new_page_content_block(bool track_headings, bool track_additional_info);

// The keyword text: the roots are the elements matching the settings' content selectors
// (entry by entry, in list order), else every body element; subtrees matching an excluded
// selector are left out; the result has single spaces between words and none at the ends.
// Error: "Invalid selector '<text>': <reason>" for a configured selector that does not parse.
tl::expected<std::string, std::string> select_content_root(const platform::HtmlDocument& document,
                                                           const AnalysisSettings& settings);

// Counts the words (ASCII letter runs between Unicode word boundaries) of the keyword text
// and collects heading and emphasis texts from the whole document into the present maps.
// Error text: "Failed to extract text for keyword analysis: " and the selector error; the
// block is then unchanged. With `body_words` (the n-gram step's counts of the body's text
// nodes, semantic/page_words.hpp) the nodes it counted are not scanned again.
tl::expected<void, std::string> extract_keyword_text(PageContentBlock& block,
                                                     const platform::HtmlDocument& document,
                                                     const AnalysisSettings& settings,
                                                     semantic::PageWords* body_words = nullptr);

// Words of the keyword text: non-overlapping matches of \b[a-zA-Z]+\b.
std::uint64_t count_keyword_words(std::string_view text);

}  // namespace corvane::seo_analyzer::page
