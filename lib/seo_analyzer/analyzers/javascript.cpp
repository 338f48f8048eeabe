#include "seo_analyzer/analyzers/javascript.hpp"

namespace corvane::seo_analyzer::analyzers {

JavaScriptAnalyzer new_javascript_analyzer() { return JavaScriptAnalyzer{}; }

JavaScriptAnalysis finish_javascript_analysis(const JavaScriptAnalyzer& analyzer) {
  JavaScriptAnalysis out;
  out.scripts = analyzer.scripts;
  out.third_party_domains.insert(analyzer.third_party_domains.begin(), analyzer.third_party_domains.end());
  return out;
}

}  // namespace corvane::seo_analyzer::analyzers
