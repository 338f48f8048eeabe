/*
 * Runs the page checks in a fixed order, with the client-rendering verdict as a gate before the
 * other two.
 */
#include "seo_analyzer/ai_readiness/analyzer.hpp"

#include "seo_analyzer/ai_readiness/answerability.hpp"
#include "seo_analyzer/ai_readiness/entities.hpp"
#include "seo_analyzer/ai_readiness/render_gap.hpp"

namespace corvane::seo_analyzer::ai_readiness {

analyzers::AnalyzerResult AiReadinessAnalyzer::analyze(const platform::HtmlDocument& document, const platform::Url&) {
  std::vector<WarningOutput> issues = detect_client_rendering(document);
  // A shell's markup says little about its final content, so the remaining checks are skipped.
  if (!issues.empty()) return issues;
  // Both checks read the same JSON-LD blocks: parsed once.
  const std::vector<nlohmann::json> json_ld = json_ld_values(document);
  issues = check_entities(document, json_ld);
  auto answerability = check_answerability(document, json_ld);
  // Appending keeps the entity issues ahead of the answerability ones.
  issues.insert(issues.end(), std::make_move_iterator(answerability.begin()),
                std::make_move_iterator(answerability.end()));
  return issues;
}

}  // namespace corvane::seo_analyzer::ai_readiness
