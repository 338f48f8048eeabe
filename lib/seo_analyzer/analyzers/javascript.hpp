#pragma once
// The JavaScript analyzer's record for one page, and the page's JavaScript section made
// from it after the run.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "seo_analyzer/page_sections.hpp"

namespace corvane::seo_analyzer::analyzers {

struct JavaScriptAnalyzer {
  std::vector<ScriptInfo> scripts;                   // in the order the run records them
  std::optional<std::string> page_url;               // set on the first run when absent
  std::unordered_set<std::string> third_party_domains;  // hosts of scripts from other sites
  std::uint64_t max_inline_script_size = 5000;
  bool check_deprecated_apis = true;
  bool check_third_party_loading = true;
};

JavaScriptAnalyzer new_javascript_analyzer();

// A copy of the scripts (same order) and of the third-party hosts; the record is unchanged.
JavaScriptAnalysis finish_javascript_analysis(const JavaScriptAnalyzer& analyzer);

}  // namespace corvane::seo_analyzer::analyzers
