#pragma once
// The optional phases of a crawl run, called by run_crawl in this order: the semantic
// stage before the crawl, then the site-wide AI-readiness audit and the field-data
// collection after it. run_crawl applies their gates (semantic analysis on; the start
// URL not refused and kind 20 enabled; kind 17 enabled and a field-data key); a phase
// is only called when its gate is open. None of them fails the run: the semantic stage
// returns an error that the run logs, the other two log their own failures.
//
// The AI-readiness audit is seo_analyzer/ai_readiness/site_audit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "crawl_logic/audit_profile.hpp"
#include "crawl_logic/run_settings.hpp"
#include "platform/http_client.hpp"
#include "seo_analyzer/crawler/crawler_state/state.hpp"
#include "seo_analyzer/crawler/crawler_state/url_processing.hpp"
#include "seo_analyzer/semantic/model_store.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::crawl_logic {

namespace crawler = seo_analyzer::crawler;
namespace storage = seo_analyzer::storage;

// The crawl_config text of the page rows the site phases store for site-level results.
inline constexpr std::string_view kAiReadinessMarker = storage::kSiteAuditRowConfig;
inline constexpr std::string_view kFieldVitalsMarker = storage::kFieldDataRowConfig;

// Whether a stored page row with this crawl_config was written by a site phase (the
// robots.txt, llms.txt and origin rows) rather than by fetching a page.
inline bool is_site_phase_row(std::string_view crawl_config) {
  return crawl_config == kAiReadinessMarker || crawl_config == kFieldVitalsMarker;
}

struct PhaseError {
  std::string message;
  const std::string& display() const { return message; }
};

// What the semantic stage provides; run_crawl puts both into the crawler state's slots.
struct SemanticStore {
  std::shared_ptr<seo_analyzer::semantic::EmbeddingModel> model;
  std::shared_ptr<seo_analyzer::semantic::VectorStorage> store;
};

struct SemanticStageInputs {
  std::optional<std::string> model_path;  // the settings' model directory
  std::string db_path;                    // the run's database path
  bool allow_download = true;             // a crawl run always allows the model download
};

// Finds (or downloads) and checks the model weights, loads the model and opens the
// vector store on the crawl database file. The error is the failing step's display text.
// prepare_semantic_store_using takes the model store's settings (tests: their digest, server, folders).
tl::expected<SemanticStore, PhaseError> prepare_semantic_store(const SemanticStageInputs& inputs);
tl::expected<SemanticStore, PhaseError> prepare_semantic_store_using(const SemanticStageInputs& inputs,
                                                                     const seo_analyzer::semantic::ModelStoreSettings& store);

// The page analysis's semantic step for a crawl: reads the state's model and store slots
// for each page and recomputes the page's n-grams from its semantic text.
crawler::SemanticStep semantic_page_step(const crawler::CrawlerState& state);

// What both site phases are given. They reach the database and the session only
// through the two slots (shared locks, database first) and store `marker` as the
// crawl_config of the rows they add.
struct SitePhaseInputs {
  CrawlConfig settings;  // the run's effective settings (page limit and key settled)
  std::string start_url;
  AnalyzerSelection selection;
  std::shared_ptr<storage::DatabaseSlot> database;
  std::shared_ptr<storage::SessionSlot> session;
  std::string marker;
};

// Fetches /robots.txt and /llms.txt from the start URL's root with `client` (guarded
// under the network guard), audits them and stores the findings.
void audit_site_ai_readiness(const SitePhaseInputs& inputs, const platform::HttpClient& client);

struct FieldDataInputs {
  std::string api_key;
  std::uint64_t max_targets = kFieldVitalsMaxTargetsDefault;
  FormFactor form_factor = FormFactor::all;
  std::string api_base;  // the Chrome UX Report API's base address
  std::chrono::milliseconds spacing{450};
  // A stop of the run: no query starts after it, and the one in flight is cut short.
  std::optional<platform::CancelToken> stop;
};

// Queries real-user metrics for the origin and the selected crawled pages, rates them
// and stores them with their pages.
void collect_field_vitals(const SitePhaseInputs& inputs, const FieldDataInputs& field);

}  // namespace corvane::crawl_logic
