/*
 * Judges how much of a page depends on JavaScript, in two ways. From a single document it
 * recognises an almost empty application shell. From the raw and the rendered document it compares
 * text, headings, links and JSON-LD, and reports what mostly appears after rendering. Both measure
 * text as characters after collapsing white space, but the shell test stops counting as soon as
 * its verdict is settled.
 */
#include "seo_analyzer/ai_readiness/render_gap.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/unicode.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"

namespace corvane::seo_analyzer::ai_readiness {
namespace {

struct Selectors {
  platform::Selector body = analyzers::fixed_selector("body");
  platform::Selector headings = analyzers::fixed_selector("h1, h2, h3");
  platform::Selector links = analyzers::fixed_selector("a[href]");
  platform::Selector scripts = analyzers::fixed_selector("script");
  platform::Selector json_ld = analyzers::fixed_selector(R"(script[type="application/ld+json"])");
  // Mount points of client-side application frameworks.
  platform::Selector app_shell_roots = analyzers::fixed_selector(
      "#root, #app, #__next, #__nuxt, [data-reactroot], [data-server-rendered], [ng-app], [ng-version], astro-island");
};

const Selectors& selectors() {
  static const Selectors s;
  return s;
}

// Characters of the text with its white space collapsed, counted without building it;
// counting stops once `limit` is reached.
std::uint64_t collapsed_chars(std::string_view text, std::uint64_t limit = UINT64_MAX) {
  std::uint64_t chars = 0;
  bool in_piece = false;
  bool gap = false;  // white space seen since the last piece
  for (std::size_t i = 0; i < text.size() && chars < limit;) {
    const char32_t c = platform::next_code_point_fast(text, i);
    if (platform::is_white_space(c)) {
      in_piece = false;
      gap = true;
      continue;
    }
    // The space is counted when the next piece starts, so leading and trailing white space add
    // nothing: "  a   b " gives 1 + 1 + 1 = 3.
    if (!in_piece && gap && chars > 0) ++chars;  // the single space between two pieces
    in_piece = true;
    gap = false;
    ++chars;
  }
  // One pass can add two, a space and a character, so a count of 199 may step to 201 and is cut
  // back to a limit of 200.
  return std::min(chars, limit);
}

WarningOutput percent_issue(std::string_view key, std::uint32_t percent) {
  return new_issue_with_params(key, {{"percent", std::to_string(percent)}});
}

}  // namespace

PageSignals page_signals(const platform::HtmlDocument& document) {
  const Selectors& s = selectors();
  PageSignals out;
  if (const auto body = document.select_first(s.body)) out.text_chars = collapsed_chars(body->text());
  out.headings = document.select(s.headings).size();
  out.links = document.select(s.links).size();
  out.json_ld = document.select(s.json_ld).size();
  return out;
}

std::vector<WarningOutput> detect_client_rendering(const platform::HtmlDocument& document) {
  // The signals of page_signals, each taken only as far as the verdict needs it: any
  // h1 to h3, or 200 characters of body text, and the page is not a shell.
  const Selectors& s = selectors();
  // The tests that can clear a page come first, and each return spares the selections after it.
  if (document.select_first(s.headings)) return {};
  const auto body = document.select_first(s.body);
  const std::uint64_t text_chars = body ? collapsed_chars(body->text(), 200) : 0;
  if (text_chars >= 200) return {};
  const std::size_t links = document.select(s.links).size();
  if (links > 1) return {};
  const std::size_t scripts = document.select(s.scripts).size();
  // Below 200 the count was not cut short, so the reported number is exact.
  const std::string chars = std::to_string(text_chars);
  if (scripts >= 1 && document.select_first(s.app_shell_roots))
    return {new_issue_with_params("ai_readiness.app_shell_only", {{"chars", chars}})};
  // Reached without a known mount point, so the evidence must be stronger: 30 characters and three
  // scripts qualify, 60 characters do not. The count takes in every script element, JSON-LD blocks
  // included.
  if (text_chars < 50 && scripts >= 3)
    return {new_issue_with_params("ai_readiness.probable_client_rendering", {{"chars", chars}})};
  return {};
}

std::uint32_t render_gap_percent(std::uint64_t rendered, std::uint64_t raw) {
  // Keeps the unsigned subtraction from wrapping and the division from meeting zero, since a
  // rendered count of 0 always ends here.
  if (rendered <= raw) return 0;
  // The gap is a share of the rendered count: 400 raw and 1000 rendered give 600 / 1000, so 60.
  const double share = static_cast<double>(rendered - raw) / static_cast<double>(rendered) * 100.0;
  const double rounded = std::round(share);  // halves away from zero
  if (!(rounded > 0.0)) return 0;
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

std::vector<WarningOutput> check_render_gap(const platform::HtmlDocument& raw, const platform::HtmlDocument& rendered) {
  const PageSignals r = page_signals(raw);
  const PageSignals d = page_signals(rendered);
  std::vector<WarningOutput> issues;
  // The threshold applies to the rounded percentage. With 100 raw characters, 199 rendered give
  // 49.7, rounded to 50, and are reported; 198 give 49.5 less a fraction, rounded to 49, and are
  // not.
  if (const auto p = render_gap_percent(d.text_chars, r.text_chars); p >= 50)
    issues.push_back(percent_issue("ai_readiness.text_requires_javascript", p));
  if (const auto p = render_gap_percent(d.headings, r.headings); p >= 50)
    issues.push_back(percent_issue("ai_readiness.headings_require_javascript", p));
  if (const auto p = render_gap_percent(d.links, r.links); p >= 50)
    issues.push_back(percent_issue("ai_readiness.links_require_javascript", p));
  // No percentage here: a single raw block is enough to suppress the issue, however many rendering
  // adds.
  if (r.json_ld == 0 && d.json_ld >= 1) issues.push_back(new_issue("ai_readiness.json_ld_requires_javascript"));
  return issues;
}

}  // namespace corvane::seo_analyzer::ai_readiness
