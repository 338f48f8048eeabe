#pragma once
// JavaScript analyzer: loading attributes, transport and integrity of external
// scripts; size, debug output, document.write, eval and deprecated calls in inline
// scripts; inline event-handler attributes; scripts from other domains. Besides its
// issues it gathers the page's scripts and third-party domains, from which the page's
// JavaScript section is made after the run. Called by the page driver directly (not
// registered); one fresh analyzer per page; never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/page_sections.hpp"

namespace corvane::seo_analyzer::analyzers {

struct JavaScriptAnalyzer {
  std::vector<ScriptInfo> scripts;                   // external scripts, then inline ones, each in document order
  std::optional<std::string> page_url;               // set on the first run when absent
  std::unordered_set<std::string> third_party_domains;  // hosts of scripts from other sites
  std::uint64_t max_inline_script_size = 5000;       // bytes; longer inline scripts are large
  bool check_deprecated_apis = true;
  bool check_third_party_loading = true;  // the two third-party issues; domains are gathered anyway
};

JavaScriptAnalyzer new_javascript_analyzer();

// Runs the four phases (external scripts, inline scripts, inline handlers,
// third-party scripts) and returns their issues in that order.
std::vector<WarningOutput> analyze_javascript(JavaScriptAnalyzer& analyzer, const platform::HtmlDocument& document,
                                              const platform::Url& page_url);

// A copy of the scripts (same order) and of the third-party hosts; the record is unchanged.
JavaScriptAnalysis finish_javascript_analysis(const JavaScriptAnalyzer& analyzer);

}  // namespace corvane::seo_analyzer::analyzers
