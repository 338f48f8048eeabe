#pragma once
// Client-side rendering as an AI crawler that does not run JavaScript meets it: the
// signals of a served document (text, headings, links, JSON-LD blocks), whether it is
// an empty application shell, and how much of a rendered page exists only after its
// scripts ran. Pure and stateless; selectors are compiled once per process.
#include <cstdint>
#include <vector>

#include "platform/html.hpp"
#include "seo_analyzer/issue.hpp"

namespace corvane::seo_analyzer::ai_readiness {

struct PageSignals {
  std::uint64_t text_chars = 0;  // characters of the body text, white space collapsed
  std::uint64_t headings = 0;    // "h1, h2, h3"
  std::uint64_t links = 0;       // "a[href]"
  std::uint64_t json_ld = 0;     // JSON-LD script blocks
};

PageSignals page_signals(const platform::HtmlDocument& document);

// Zero or one issue: ai_readiness.app_shell_only (a framework mount point, scripts,
// at most one link) or ai_readiness.probable_client_rendering (under 50 characters,
// at most one link, three or more scripts); never when the page has 200 characters of
// body text or any h1 to h3.
std::vector<WarningOutput> detect_client_rendering(const platform::HtmlDocument& document);

// (rendered - raw) / rendered as a whole percentage, halves away from zero; 0 when the
// rendered count is not above the raw one.
std::uint32_t render_gap_percent(std::uint64_t rendered, std::uint64_t raw);

// The text, headings and links issues at 50 % or more, then the JSON-LD issue when
// only the rendered document has structured data.
std::vector<WarningOutput> check_render_gap(const platform::HtmlDocument& raw, const platform::HtmlDocument& rendered);

}  // namespace corvane::seo_analyzer::ai_readiness
