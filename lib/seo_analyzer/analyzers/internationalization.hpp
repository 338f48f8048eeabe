#pragma once
// The internationalization analyzer (kind 16): language declaration, hreflang alternates,
// character encoding, right-to-left support, mixed date notations, leftover translation
// markers and time elements without a zone, read from the parsed document only (no
// response header, no crawl setting, the page URL unused). One record serves one page.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/html.hpp"
#include "platform/regex.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/analyzers/analyzer.hpp"
#include "seo_analyzer/issue.hpp"

namespace corvane::seo_analyzer::analyzers {

struct InternationalizationAnalyzer final : Analyzer {
  std::optional<std::string> html_lang;  // the html element's lang value as written
  std::set<std::string> languages;       // html lang and each first hreflang value
  std::set<std::string> date_formats;    // distinct date-pattern matches of the body text that read as dates

  AnalyzerResult analyze(const platform::HtmlDocument& document, const platform::Url& page_url) override;
};

std::unique_ptr<InternationalizationAnalyzer> new_internationalization_analyzer();

// The seven checks in order; never fails.
std::vector<WarningOutput> analyze_internationalization(InternationalizationAnalyzer& analyzer,
                                                        const platform::HtmlDocument& document);

// First '-'-piece two ASCII lower-case letters; a second piece of exactly two bytes must be
// two ASCII upper-case letters; nothing else is checked ("en-", "zh-Hans-CN" pass).
bool is_valid_lang_code(std::string_view code);

// Whether `text` can hold a match of the date pattern at all: one needs a "-", "/" or "."
// with a digit (or a byte of a character that is not ASCII) on each side.
bool may_hold_date(std::string_view text);
// What date_pattern().find_all(text) gives, the pattern run only around those places.
std::vector<platform::Match> date_matches(std::string_view text);

// "utf-8", "utf-16", "iso-8859-1", "windows-1252": exact, case-sensitive membership.
const std::unordered_set<std::string_view>& standard_charsets();

// Process-wide patterns (Unicode \d and \b), built once on first use:
// numeric dates "\d{1,4}[-/\.]\d{1,2}[-/\.]\d{1,4}",
// currency marks "[\$€£¥]|\b(USD|EUR|GBP|JPY)\b",
// grouped numbers "\d{1,3}(?:[,\.]\d{3})*(?:\.\d+)?".
// No check uses the last two; they are here for text scans that want them.
const platform::Regex& date_pattern();
const platform::Regex& currency_pattern();
const platform::Regex& number_pattern();

}  // namespace corvane::seo_analyzer::analyzers
