#pragma once
// The plain text of a page for keyword analysis (the content roots' text without the
// excluded subtrees, white space collapsed), and the stored JSON text of a page's
// analysis record. Tested in tests/seo_analyzer/content/page_text_test.cpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/css_selector.hpp"
#include "platform/html.hpp"
#include "seo_analyzer/page_output.hpp"

namespace corvane::seo_analyzer::analyzers {

// The excluded selectors of the analysis settings when none are configured.
inline const std::vector<std::string> kDefaultExcludeSelectors{"nav", "footer", "aside", "script",
                                                               "style", ".ads", "#comments"};

// Roots: every element matching each content selector in list order (an element can be
// a root twice), else every body element. Fails with "Invalid selector '<s>': <reason>"
// when a configured selector does not parse.
tl::expected<std::string, std::string> collect_page_text(
    const platform::HtmlDocument& document, const std::optional<std::vector<std::string>>& content_selectors,
    const std::optional<std::vector<std::string>>& exclude_selectors);

// Appends the text of `element` unless it or an ancestor walked matches one of
// `excluded`: text nodes trimmed (line feeds as spaces) and kept apart by one space.
void collect_element_text(const platform::ElementRef& element, std::string& buffer,
                          const std::optional<std::vector<platform::Selector>>& excluded);

// The record as pretty JSON with two-space indentation, members in declaration order.
tl::expected<std::string, std::string> page_output_to_json(const PageOutput& page);

}  // namespace corvane::seo_analyzer::analyzers
