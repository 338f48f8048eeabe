// The optional phases (the semantic stage still a stand-in): the run calls them with
// their gates applied.
#include "crawl_logic/phases.hpp"

#include "seo_analyzer/ai_readiness/site_audit.hpp"
#include "seo_analyzer/field_vitals/collect.hpp"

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

void collect_field_vitals(const SitePhaseInputs& inputs, const FieldDataInputs& field) {
  if (!inputs.database || !inputs.session) return;
  seo_analyzer::field_vitals::FieldDataSettings settings;
  settings.api_key = field.api_key;
  settings.max_targets = field.max_targets;
  settings.form_factor = field.form_factor;
  if (!field.api_base.empty()) settings.api_base = field.api_base;
  settings.spacing = field.spacing;
  seo_analyzer::field_vitals::collect_field_vitals(*inputs.database, *inputs.session, inputs.start_url, settings,
                                                   inputs.marker);
}

}  // namespace corvane::crawl_logic
