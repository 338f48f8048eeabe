#pragma once
// The AI-readiness page analyzer (analyzer kind 20, HTML pages): a page that looks
// client-rendered gets that one issue only; any other page gets its entity issues and
// then its answerability issues. The render-gap check needs the unrendered HTML too,
// so the page driver runs it itself (render_gap.hpp). The site-wide checks of
// robots.txt and llms.txt are in site_audit.hpp. Stateless.
// Mechanism: docs/internals/ai-readiness.md. Tested in tests/seo_analyzer/ai_readiness/.
#include "seo_analyzer/analyzers/analyzer.hpp"

namespace corvane::seo_analyzer::ai_readiness {

class AiReadinessAnalyzer final : public analyzers::Analyzer {
 public:
  // Never fails; the page URL is not read.
  analyzers::AnalyzerResult analyze(const platform::HtmlDocument& document, const platform::Url& page_url) override;
};

}  // namespace corvane::seo_analyzer::ai_readiness
