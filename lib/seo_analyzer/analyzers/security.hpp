#pragma once
// Security analyzer: weaknesses one HTML page shows by its markup alone (inline
// scripts without a CSP nonce, forms without CSRF token or over HTTP, sensitive inputs
// browsers may store, resources over HTTP or from a public CDN without integrity,
// integrity-protected cross-origin resources without crossorigin, mixed content).
// Fetches nothing and never fails. One instance serves one page.
#include <optional>
#include <string>
#include <vector>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/analyzers/analyzer.hpp"
#include "seo_analyzer/issue.hpp"

namespace corvane::seo_analyzer::analyzers {

// One script or stylesheet under check.
struct SecurityResource {
  std::string url;                         // src/href through unescape_quoted, unresolved
  std::string resource_type;               // "script" or "stylesheet"
  std::optional<std::string> integrity;    // present even when empty
  std::optional<std::string> crossorigin;  // present even when empty
  std::vector<WarningOutput> issues;
};

// The registered analyzer (kind 14, HTML pages); never returns an error.
class SecurityAnalyzer : public Analyzer {
 public:
  AnalyzerResult analyze(const platform::HtmlDocument& document, const platform::Url& page_url) override;

  // The base for form actions and resource URLs: absent until a run, then a copy of
  // the page URL it was given.
  std::optional<platform::Url> page_url;
};

// Issues in the order: inline scripts, forms, resources (scripts, then stylesheets),
// mixed content.
std::vector<WarningOutput> analyze_security(SecurityAnalyzer& analyzer, const platform::HtmlDocument& document,
                                            const platform::Url& page_url);

// Appends the resource's issues to resource.issues: insecure transport, CDN without
// integrity, cross-origin integrity without crossorigin.
void check_resource_integrity(const SecurityAnalyzer& analyzer, SecurityResource& resource);

}  // namespace corvane::seo_analyzer::analyzers
