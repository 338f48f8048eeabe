#pragma once
// The interface of a registered page check: one operation over the parsed document and
// the parsed page URL, giving the issues found in order, or an error that makes the page
// analysis drop this analyzer's result (never the page).
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/issue.hpp"

namespace corvane::seo_analyzer::analyzers {

struct AnalyzerError {
  std::string message;
  std::string display() const { return message; }
};

using AnalyzerResult = tl::expected<std::vector<WarningOutput>, AnalyzerError>;

class Analyzer {
 public:
  virtual ~Analyzer() = default;
  // May update the analyzer's own record; runs on the page's blocking thread.
  virtual AnalyzerResult analyze(const platform::HtmlDocument& document, const platform::Url& page_url) = 0;
};

}  // namespace corvane::seo_analyzer::analyzers
