// The optional phases, and stand-ins for those not built yet: the run calls them with
// their gates applied, so the order of a run and its log lines are those of a full build.
#include "crawl_logic/phases.hpp"

#include "seo_analyzer/ai_readiness/site_audit.hpp"

namespace corvane::crawl_logic {

tl::expected<SemanticStore, PhaseError> prepare_semantic_store(const SemanticStageInputs&) {
  // Reported as a failure, never as success: the run then warns once and crawls
  // without page vectors, which is what it does for a model that cannot be had.
  return tl::make_unexpected(PhaseError{"the semantic model is not available in this build"});
}

void audit_site_ai_readiness(const SitePhaseInputs& inputs, const platform::HttpClient& client) {
  seo_analyzer::ai_readiness::run_ai_readiness_phase(client, inputs.start_url, *inputs.database, *inputs.session,
                                                     inputs.marker);
}

void collect_field_vitals(const SitePhaseInputs&, const FieldDataInputs&) {}

}  // namespace corvane::crawl_logic
