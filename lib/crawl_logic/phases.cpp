// The optional phases: the run calls them with their gates applied.
#include "crawl_logic/phases.hpp"

#include <mutex>

#include "seo_analyzer/ai_readiness/site_audit.hpp"
#include "seo_analyzer/field_vitals/collect.hpp"
#include "seo_analyzer/page/semantic_step.hpp"
#include "seo_analyzer/semantic/embedding.hpp"
#include "seo_analyzer/semantic/text_processor.hpp"
#include "seo_analyzer/semantic/vector_storage.hpp"

namespace corvane::crawl_logic {

namespace semantic = seo_analyzer::semantic;

tl::expected<SemanticStore, PhaseError> prepare_semantic_store(const SemanticStageInputs& inputs) {
  return prepare_semantic_store_using(inputs, semantic::ModelStoreSettings::from_process());
}

tl::expected<SemanticStore, PhaseError> prepare_semantic_store_using(const SemanticStageInputs& inputs,
                                                                     const semantic::ModelStoreSettings& store) {
  // Each step needs the one before it or is wasted without it: the weights are found first, then
  // loaded, and the vector store is opened only once a model exists. A failure returns at once, so
  // the later steps are not tried.
  auto weights = semantic::ensure_model_weights(inputs.model_path, store);
  if (!weights) return tl::make_unexpected(PhaseError{weights.error().display()});
  auto model = semantic::load_embedding_model(*weights);
  if (!model) return tl::make_unexpected(PhaseError{model.error().display()});
  auto vectors = semantic::open_vector_storage(inputs.db_path);
  if (!vectors) return tl::make_unexpected(PhaseError{vectors.error().display()});  // the model goes with it
  // Both handles are moved out together, so a caller gets the model and the store or neither.
  return SemanticStore{std::move(*model), std::move(*vectors)};
}

namespace {

// The crawl's one text processor for the semantic step, used under its mutex only.
struct SharedTextProcessor {
  std::mutex mutex;
  semantic::TextProcessor processor;
};

// Counts one text's n-grams with the shared processor and converts them to the page record's three
// lists.
seo_analyzer::analyzers::NgramRecord text_ngrams(SharedTextProcessor& shared, std::string_view text) {
  semantic::PageNgrams ngrams;
  {
    // The lock covers the extraction only. The result is local, so the conversion below does not
    // hold up other page tasks waiting for the processor.
    std::lock_guard lock(shared.mutex);
    ngrams = semantic::extract_text_ngrams(shared.processor, text);
  }
  const auto copy = [](const semantic::NgramMap& counts) {
    return seo_analyzer::NgramList::from_map(seo_analyzer::NgramCounts(counts.begin(), counts.end()));
  };
  return {copy(ngrams.ngrams_1), copy(ngrams.ngrams_2), copy(ngrams.ngrams_3)};
}

}  // namespace

// The returned function holds its own shared pointers to the two slots and no reference to
// `state`. run_crawl installs it even when the semantic stage was skipped or failed, so the slots
// may never have been filled.
crawler::SemanticStep semantic_page_step(const crawler::CrawlerState& state) {
  // Made once per call of this function: copies of the returned step share this processor and its
  // mutex.
  auto processor = std::make_shared<SharedTextProcessor>();
  return [model = state.embedding_model, store = state.vector_store, processor](
             seo_analyzer::page::PageAnalysis& page, std::string_view body, const seo_analyzer::page::HeaderMap& headers,
             std::string_view session_id) {
    seo_analyzer::page::SemanticPageInputs inputs;
    inputs.model = model->copy();
    inputs.store = store->copy();
    // Captures the pointer by value, so the processor lives as long as this callback does.
    inputs.text_ngrams = [processor](std::string_view text) { return text_ngrams(*processor, text); };
    return seo_analyzer::page::store_semantic_data(page, body, headers, inputs, session_id);
  };
}

// `database` and `session` must both point to a slot, since they are dereferenced here without a
// test.
void audit_site_ai_readiness(const SitePhaseInputs& inputs, const platform::HttpClient& client) {
  seo_analyzer::ai_readiness::run_ai_readiness_phase(client, inputs.start_url, *inputs.database, *inputs.session,
                                                     inputs.marker);
}

void collect_field_vitals(const SitePhaseInputs& inputs, const FieldDataInputs& field) {
  // Tests the slot pointers, not whether a slot holds an open database or a session.
  if (!inputs.database || !inputs.session) return;
  seo_analyzer::field_vitals::FieldDataSettings settings;
  settings.api_key = field.api_key;
  settings.max_targets = field.max_targets;
  settings.form_factor = field.form_factor;
  // An empty base keeps the default that FieldDataSettings brings. run_crawl leaves it empty
  // unless its options name another address.
  if (!field.api_base.empty()) settings.api_base = field.api_base;
  settings.spacing = field.spacing;
  settings.stop = field.stop;
  seo_analyzer::field_vitals::collect_field_vitals(*inputs.database, *inputs.session, inputs.start_url, settings,
                                                   inputs.marker);
}

}  // namespace corvane::crawl_logic
