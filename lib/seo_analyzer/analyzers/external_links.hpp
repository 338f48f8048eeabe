#pragma once
// The external link prober: the targets of a page's anchors on other hosts, the first
// ten requested (HEAD, GET as fallback, bodies never read), an issue for each one that
// answers outside 200-299 or cannot be reached.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seo_analyzer/analyzers/analyzer.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/net_guard.hpp"

namespace corvane::seo_analyzer::analyzers {

inline constexpr std::size_t kMaxExternalTargets = 10;

// One raised issue: a catalogue key and its parameters, in order.
struct ExternalLinkIssue {
  std::string key;  // "external_link.error_status" or "external_link.access_failed"
  MessageParams params;
  friend bool operator==(const ExternalLinkIssue&, const ExternalLinkIssue&) = default;
};

struct ExternalProbeOptions {
  std::chrono::milliseconds timeout{10'000};         // per request, redirects included
  std::chrono::milliseconds connect_timeout{5'000};  // per connection attempt
  std::size_t max_redirects = 10;
  // The crawl is guarded: every target and redirect hop passes the network guard and
  // names go through the guarded resolver (a refused target is "access failed").
  bool guarded = false;
  std::optional<GuardedResolver> resolver;  // tests only
};

class ExternalLinkAnalyzer : public Analyzer {
 public:
  ExternalLinkAnalyzer() = default;
  ExternalLinkAnalyzer(std::string base_url, std::string user_agent)
      : user_agent(std::move(user_agent)), base_url(std::move(base_url)) {}

  std::string user_agent = "Corvane/1.0";
  std::optional<std::string> base_url;
  ExternalProbeOptions options;

  // The page's a[href] elements in document order; never fails.
  AnalyzerResult analyze(const platform::HtmlDocument& document, const platform::Url& page_url) override;
  // The same over href values already taken from the page, in document order. Issues
  // built with new_issue_with_params, in target order.
  std::vector<WarningOutput> analyze_hrefs(const std::vector<std::string>& hrefs, std::string_view page_url);
  // The resolved target of one href when it counts as external, else nothing.
  std::optional<std::string> extract_external_link(std::string_view href) const;
};

// Probes the targets in order on the calling thread; at most one issue per target.
std::vector<ExternalLinkIssue> check_external_links(const std::string& user_agent,
                                                    const std::vector<std::string>& targets,
                                                    const ExternalProbeOptions& options = {});

}  // namespace corvane::seo_analyzer::analyzers
