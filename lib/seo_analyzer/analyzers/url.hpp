#pragma once
// The URL analyzer: the form of every absolute link URL on a page (scheme, segments
// and their characters, case and trailing slash of same-host links, default documents,
// query parameters, fragment, lengths), then pagination series that skip page 1 and
// category links that go too deep. Relative links are skipped. Never fails.
// Tested in tests/seo_analyzer/content/url_test.cpp.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/issue.hpp"

namespace corvane::seo_analyzer::analyzers {

// Byte limits of URL_LENGTH_LIMITS.
inline constexpr std::size_t kUrlTotalLength = 2048;
inline constexpr std::size_t kUrlPathLength = 1024;
inline constexpr std::size_t kUrlQueryLength = 1024;
inline constexpr std::size_t kUrlFragmentLength = 256;
inline constexpr std::size_t kUrlSegmentLength = 100;

struct UrlAnalyzer {
  std::optional<std::string> page_url;  // set by the first analysis
  std::size_t max_segments = 4;
  bool check_uppercase = true;
  bool check_fragments = true;
  bool check_pagination_depth = true;

  // Pass 1 (form of each link) for every a[href], then pass 2 (pagination, depth).
  std::vector<WarningOutput> analyze(const platform::HtmlDocument& document, const platform::Url& page_url);

  // The issues of one link text as written, or the parser's error when the cleaned
  // text is not an absolute URL.
  tl::expected<std::vector<WarningOutput>, platform::UrlError> check_url_form(std::string_view link) const;
};

UrlAnalyzer new_url_analyzer();

std::vector<WarningOutput> analyze_url(UrlAnalyzer& analyzer, const platform::HtmlDocument& document,
                                       const platform::Url& page_url);

}  // namespace corvane::seo_analyzer::analyzers
