#include "seo_analyzer/analyzers/internationalization.hpp"


#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/ascii_runs.hpp"
#include "platform/css_selector.hpp"
#include "seo_analyzer/analyzers/element_text.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/page/resources.hpp"

namespace corvane::seo_analyzer::analyzers {

namespace {

bool is_date_separator(char c) { return c == '-' || c == '/' || c == '.'; }

// The first "-", "/" or "." at or after `from` with a digit (or a byte of a character that
// is not ASCII: the pattern's \d is Unicode) on each side; npos when there is none. The
// separators are looked for sixteen bytes at a time where SSE2 is there, else eight at a
// time (the lowest mark of such a block is always a true one).
std::size_t next_date_separator(std::string_view text, std::size_t from) {
  const auto digit = [](char c) { return (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80; };
  const std::size_t n = text.size();
  const auto date_at = [&](std::size_t i) { return i >= 1 && i + 1 < n && digit(text[i - 1]) && digit(text[i + 1]); };
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes a step, each separator of the block tried in order.
  const __m128i dash = _mm_set1_epi8('-'), slash = _mm_set1_epi8('/'), point = _mm_set1_epi8('.');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    auto marks = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dash), _mm_cmpeq_epi8(v, slash)), _mm_cmpeq_epi8(v, point))));
    for (; marks != 0; marks &= marks - 1) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(marks));
      if (date_at(at)) return at;
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      const std::uint64_t marks = platform::marks_of_three(text.data() + i, '-', '/', '.');
      if (marks == 0) {
        i += 8;
        continue;
      }
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
      if (date_at(at)) return at;
      i = at + 1;
    }
  }
  for (; i < n; ++i)
    if (is_date_separator(text[i]) && date_at(i)) return i;
  return std::string_view::npos;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Most pages have no such separator and skip the search.
bool may_hold_date(std::string_view text) { return next_date_separator(text, 0) != std::string_view::npos; }

// A match of the pattern is at most twelve characters (48 bytes) long and has its first
// separator within four characters (16 bytes) of its start, so the match that begins
// first at or after `from` either begins within 16 bytes before the next possible first
// separator, or after that separator. The pattern itself, which looks at nothing outside
// its match, is run over a window of the text around each such separator: a window
// match that begins no later than the separator is the one the whole text gives (its
// characters lie inside the window); otherwise none begins before it. Windows start and
// end on character boundaries, where the whole text's reading of its bytes (invalid ones
// included) starts a character too. Running the pattern over the whole text of a page
// that merely holds a version number cost some 3 million instructions on a documentation
// page.
std::vector<platform::Match> date_matches(std::string_view text) {
  constexpr std::size_t kLead = 16, kReach = 64;
  std::vector<platform::Match> out;
  const std::size_t n = text.size();
  std::size_t from = 0;
  for (;;) {
    const std::size_t sep = next_date_separator(text, from + 1 > n ? n : from + 1);
    if (sep == std::string_view::npos) return out;
    std::size_t begin = sep - std::min(sep - from, kLead);
    while (begin > from && is_continuation_byte(text[begin])) --begin;
    std::size_t end = std::min(n, sep + kReach);
    while (end < n && is_continuation_byte(text[end])) ++end;
    const auto m = date_pattern().find(text.substr(begin, end - begin));
    if (m && begin + m->begin <= sep) {
      out.push_back(platform::Match{begin + m->begin, begin + m->end, text.substr(begin + m->begin, m->size())});
      from = begin + m->end;
    } else {
      from = sep + 1;
    }
  }
}

namespace {

using platform::HtmlDocument;
using platform::Regex;
using platform::Selector;

// Built once on first use from any page task (function-local statics are initialised
// under the compiler's one-time guard), then only read.
struct Fixed {
  Selector html_lang = fixed_selector("html[lang]");
  Selector content_language = fixed_selector("meta[http-equiv=\"content-language\"]");
  Selector alternates = fixed_selector("link[rel=\"alternate\"][hreflang]");
  Selector charset = fixed_selector("meta[charset], meta[http-equiv=\"Content-Type\"]");
  Selector rtl = fixed_selector("[dir='rtl']");
  Selector body = fixed_selector("body");
  Selector time = fixed_selector("time");
};

const Fixed& fixed() {
  static const Fixed f;
  return f;
}

constexpr std::string_view kUntranslatedMarkers[] = {"TRANSLATE_ME", "TODO_TRANSLATE", "[[", "{{",
                                                     "__",           "%{",             "${"};
constexpr std::string_view kRtlLanguages[] = {"ar", "he", "fa", "ur", "yi"};
constexpr std::string_view kXDefault = "x-default";

std::vector<WarningOutput> check_language(InternationalizationAnalyzer& a, const HtmlDocument& doc) {
  std::vector<WarningOutput> issues;
  if (const auto html = doc.select_first(fixed().html_lang)) {
    const std::string value(html->attr("lang").value_or(""));
    a.html_lang = value;
    a.languages.insert(value);
    if (!is_valid_lang_code(value)) issues.push_back(new_issue_with_params("i18n.invalid_lang_code", {{"code", value}}));
  } else {
    issues.push_back(new_issue("i18n.missing_lang"));
  }
  if (const auto meta = doc.select_first(fixed().content_language)) {
    const auto content = meta->attr("content");
    if (content && (!a.html_lang || *a.html_lang != *content)) issues.push_back(new_issue("i18n.mismatch_lang"));
  }
  return issues;
}

std::vector<WarningOutput> check_hreflang(InternationalizationAnalyzer& a, const HtmlDocument& doc) {
  std::vector<WarningOutput> issues;
  std::set<std::string> seen;
  for (const auto& link : doc.select(fixed().alternates)) {
    const std::string lang(link.attr("hreflang").value_or(""));
    if (seen.count(lang) != 0) {
      issues.push_back(new_issue_with_params("i18n.duplicate_hreflang", {{"lang", lang}}));
      continue;
    }
    seen.insert(lang);
    const std::string url = page::unescape_quoted(link.attr("href").value_or(""));
    if (!platform::Url::parse(url)) issues.push_back(new_issue_with_params("i18n.invalid_url_hreflang", {{"url", url}}));
    a.languages.insert(lang);
  }
  const std::size_t regional = seen.size() - seen.count(std::string(kXDefault));
  if (regional >= 2 && seen.count(std::string(kXDefault)) == 0) issues.push_back(new_issue("i18n.missing_x_default"));
  return issues;
}

// The declared charset of the first matching element; absent when it declares none.
std::optional<std::string> declared_charset(const platform::ElementRef& meta) {
  if (const auto charset = meta.attr("charset")) return platform::to_lower(*charset);
  const auto content = meta.attr("content");
  if (!content) return std::nullopt;
  const std::string lowered = platform::to_lower(*content);
  constexpr std::string_view kMarker = "charset=";
  const std::size_t at = lowered.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  // Up to the next "charset=" or the end; no cut at ';' or blanks, so "utf-8;" stays
  // non-standard.
  const std::size_t start = at + kMarker.size();
  const std::size_t next = lowered.find(kMarker, start);
  return lowered.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

std::vector<WarningOutput> check_charset(const HtmlDocument& doc) {
  std::vector<WarningOutput> issues;
  const auto meta = doc.select_first(fixed().charset);
  if (!meta) {
    issues.push_back(new_issue("i18n.missing_charset"));
    return issues;
  }
  const auto charset = declared_charset(*meta);
  if (charset && standard_charsets().count(*charset) == 0)
    issues.push_back(new_issue_with_params("i18n.non_standard_charset", {{"charset", *charset}}));
  return issues;
}

std::vector<WarningOutput> check_rtl(const InternationalizationAnalyzer& a, const HtmlDocument& doc) {
  std::vector<WarningOutput> issues;
  if (doc.select_first(fixed().rtl)) return issues;
  for (const std::string& value : a.languages) {
    const std::string_view primary = std::string_view(value).substr(0, value.find('-'));
    for (std::string_view rtl : kRtlLanguages) {
      if (primary == rtl) {
        issues.push_back(new_issue("i18n.rtl_no_support"));
        return issues;
      }
    }
  }
  return issues;
}

// The body's text is most of the page's: written into room for the page's size (text is
// about as long at most), it is not copied each time it doubles.
std::string body_text(const HtmlDocument& doc) {
  std::string text;
  const std::vector<platform::ElementRef> bodies = doc.select(fixed().body);
  if (!bodies.empty()) text.reserve(doc.source().size());
  for (const auto& body : bodies) body.append_text(text);
  return text;
}

// The decimal digit that ends just before `at` (Unicode, as the pattern's \d), if any.
bool digit_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  std::size_t start = at - 1;
  while (start > 0 && is_continuation_byte(text[start])) --start;
  std::size_t i = start;
  return platform::is_decimal_digit(platform::next_code_point(text, i)) && i == at;
}

bool digit_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  return platform::is_decimal_digit(platform::next_code_point(text, at));
}

// The digits of a run of them, in characters.
std::size_t digit_count(std::string_view digits) { return platform::code_point_count(digits); }

// Whether a match of the date pattern reads as a date: it is not part of a longer run of
// digits and separators ("168.0.1" of "192.168.0.1" is not), and when a point separates
// its parts one end is a four-digit year ("3.11.10" is a version, "15.01.2024" a date).
bool is_date(std::string_view text, const platform::Match& m) {
  if (digit_before(text, m.begin)) return false;
  if (m.begin >= 2 && is_date_separator(text[m.begin - 1]) && digit_before(text, m.begin - 1)) return false;
  if (digit_at(text, m.end)) return false;
  if (m.end + 1 < text.size() && is_date_separator(text[m.end]) && digit_at(text, m.end + 1)) return false;
  const std::string_view date = m.text;
  if (date.find('.') == std::string_view::npos) return true;
  const std::size_t first_end = date.find_first_of("-/.");
  const std::size_t last_start = date.find_last_of("-/.") + 1;
  return digit_count(date.substr(0, first_end)) == 4 || digit_count(date.substr(last_start)) == 4;
}

std::vector<WarningOutput> check_dates(InternationalizationAnalyzer& a, std::string_view text) {
  std::vector<WarningOutput> issues;
  if (may_hold_date(text))
    for (const auto& m : date_matches(text))
      if (is_date(text, m)) a.date_formats.emplace(m.text);
  if (a.date_formats.size() >= 2) {
    std::string joined;
    for (const std::string& f : a.date_formats) {
      if (!joined.empty()) joined += ", ";
      joined += f;
    }
    issues.push_back(new_issue_with_params("i18n.multiple_date_formats", {{"formats", joined}}));
  }
  return issues;
}

// Whether `text` holds a "_", "[" or "{": every untranslated marker holds one, so a text
// without any holds none of them and needs no search for each. Sixteen bytes a step where
// SSE2 is there.
bool may_hold_marker(std::string_view text) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i underscore = _mm_set1_epi8('_'), bracket = _mm_set1_epi8('['), brace = _mm_set1_epi8('{');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, underscore), _mm_cmpeq_epi8(v, bracket)),
                                       _mm_cmpeq_epi8(v, brace))) != 0)
      return true;
  }
#endif
  return text.find_first_of("_[{", i) != std::string_view::npos;
}

std::vector<WarningOutput> check_markers(std::string_view text) {
  std::vector<WarningOutput> issues;
  if (!may_hold_marker(text)) return issues;
  for (std::string_view marker : kUntranslatedMarkers)
    if (contains(text, marker))
      issues.push_back(new_issue_with_params("i18n.untranslated_marker", {{"marker", std::string(marker)}}));
  return issues;
}

std::vector<WarningOutput> check_time_zones(const HtmlDocument& doc) {
  std::vector<WarningOutput> issues;
  for (const auto& time : doc.select(fixed().time)) {
    const auto datetime = time.attr("datetime");
    if (!datetime) continue;
    // Only 'Z', '+' and '-' count: a full date such as 2024-01-15 passes through its '-'.
    if (datetime->find_first_of("Z+-") == std::string_view::npos)
      issues.push_back(new_issue_with_params("i18n.missing_timezone", {{"datetime", std::string(*datetime)}}));
  }
  return issues;
}

void append(std::vector<WarningOutput>& out, std::vector<WarningOutput> more) {
  for (auto& w : more) out.push_back(std::move(w));
}

}  // namespace

bool is_valid_lang_code(std::string_view code) {
  const std::size_t dash = code.find('-');
  const std::string_view primary = code.substr(0, dash);
  if (primary.size() != 2) return false;
  for (char c : primary)
    if (c < 'a' || c > 'z') return false;
  if (dash == std::string_view::npos) return true;
  std::string_view rest = code.substr(dash + 1);
  const std::string_view second = rest.substr(0, rest.find('-'));
  if (second.size() != 2) return true;  // script subtags, numeric regions, "en-" go unchecked
  for (char c : second)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

const std::unordered_set<std::string_view>& standard_charsets() {
  static const std::unordered_set<std::string_view> set = {"utf-8", "utf-16", "iso-8859-1", "windows-1252"};
  return set;
}

const Regex& date_pattern() {
  static const Regex re = Regex::fixed(R"(\d{1,4}[-/\.]\d{1,2}[-/\.]\d{1,4})");
  return re;
}

const Regex& currency_pattern() {
  static const Regex re = Regex::fixed(R"([\$€£¥]|\b(USD|EUR|GBP|JPY)\b)");
  return re;
}

const Regex& number_pattern() {
  static const Regex re = Regex::fixed(R"(\d{1,3}(?:[,\.]\d{3})*(?:\.\d+)?)");
  return re;
}

std::unique_ptr<InternationalizationAnalyzer> new_internationalization_analyzer() {
  return std::make_unique<InternationalizationAnalyzer>();
}

std::vector<WarningOutput> analyze_internationalization(InternationalizationAnalyzer& a, const HtmlDocument& doc) {
  std::vector<WarningOutput> issues = check_language(a, doc);
  append(issues, check_hreflang(a, doc));
  append(issues, check_charset(doc));
  append(issues, check_rtl(a, doc));
  const std::string text = body_text(doc);
  append(issues, check_dates(a, text));
  append(issues, check_markers(text));
  append(issues, check_time_zones(doc));
  return issues;
}

AnalyzerResult InternationalizationAnalyzer::analyze(const HtmlDocument& document, const platform::Url&) {
  return analyze_internationalization(*this, document);
}

}  // namespace corvane::seo_analyzer::analyzers
