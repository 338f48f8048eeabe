#pragma once
// The mobile analyzer: judges how one HTML page suits phones and tablets (viewport meta
// element, touch-target size and spacing, srcset variants, inline font sizes, media-query
// breakpoints, lazy loading, resource hints, service worker). It only returns issues; the
// records it keeps serve one page and are dropped with the analyzer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/analyzers/analyzer.hpp"
#include "seo_analyzer/issue.hpp"

namespace corvane::seo_analyzer::analyzers {

struct TouchTargetRecord {
  std::vector<WarningOutput> issues;
  std::uint32_t width = 0;  // the sizes the check used
  std::uint32_t height = 0;
};

struct FontSizeRecord {
  std::string size;  // decimal text
  std::string unit;  // "px", "em", "rem" or "%"
  std::vector<WarningOutput> issues;
};

struct SrcsetCandidate {
  std::string url;
  std::optional<std::uint32_t> width;  // the "w" descriptor, when there is one
};

struct ResponsiveImageRecord {
  std::string src;  // unescaped; empty when the element has none
  std::vector<SrcsetCandidate> width_candidates;  // the candidates with a width, in srcset order
  std::optional<std::string> sizes;               // as written
  std::size_t candidate_count = 0;                // every candidate, with or without a width
  std::vector<WarningOutput> issues;
};

struct MediaQueryRecord {
  std::string query;  // "@media" up to and including the first "{"
  std::optional<std::uint32_t> min_width;
  std::vector<WarningOutput> issues;
};

// The mobile analyzer's record and its registered form (kind 13).
struct MobileAnalyzer final : Analyzer {
  std::vector<TouchTargetRecord> touch_targets;
  std::vector<MediaQueryRecord> media_queries;
  std::vector<ResponsiveImageRecord> responsive_images;
  std::vector<FontSizeRecord> font_sizes;
  std::optional<std::string> viewport_content;
  std::uint32_t min_font_size = 16;  // smallest px size not reported
  bool check_loading = true;
  // Child elements the touch-target spacing test looked at: its work, kept for tests.
  std::uint64_t spacing_children_examined = 0;
  // Bytes of <style> text the media-rule scan read: its work, kept for tests.
  std::uint64_t media_bytes_scanned = 0;

  AnalyzerResult analyze(const platform::HtmlDocument& document, const platform::Url& page_url) override;
};

// The six checks in order (viewport, touch targets, responsive images, font sizes, media
// queries, loading); never fails. The page URL is not used.
std::vector<WarningOutput> analyze_mobile(MobileAnalyzer& analyzer, const platform::HtmlDocument& document,
                                          const platform::Url& page_url);

// The two checks that read srcset attributes and @media rules; each appends its records.
std::vector<WarningOutput> check_responsive_images(MobileAnalyzer& analyzer, const platform::HtmlDocument& document);
std::vector<WarningOutput> check_media_queries(MobileAnalyzer& analyzer, const platform::HtmlDocument& document);

// Candidates of a srcset text, in order; empty for an empty or all-separator text. URLs
// are as written (not unescaped).
std::vector<SrcsetCandidate> parse_srcset(std::string_view srcset);

// Device breakpoints (name, px) in a fixed order: small-phone 320 ... desktop 1200.
const std::vector<std::pair<std::string_view, std::uint32_t>>& mobile_breakpoints();

// Shortest decimal text of a single-precision value that reads back the same, without
// exponent or a fraction when whole (0.05f -> "0.05", 20.0f -> "20").
std::string f32_plain_text(float value);

}  // namespace corvane::seo_analyzer::analyzers
