#pragma once
// One crawl session from crawl settings to a finalised session in the crawl database.
//
// run_crawl parses the audit profile, checks the start URL under the network guard,
// settles the page limit and the field-data key in its own copy of the settings,
// creates the crawler, opens the crawl database and records the session, then runs in
// order: the semantic stage, the crawl (sitemap intake or start-URL crawl), the
// AI-readiness audit, the field-data collection and the finalisation. It runs on the
// caller's thread and returns when all of that is done. A database that cannot be
// opened (at once, before any request), a failed crawl, and pages or a finalisation
// that could not be written (both after the later phases) end it with an error;
// failures of the optional phases are logged and the run goes on.
// Mechanism: docs/internals/crawl-run.md. Tested in tests/crawl_logic/.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "crawl_logic/audit_profile.hpp"
#include "crawl_logic/crawl_phase.hpp"
#include "crawl_logic/phases.hpp"
#include "crawl_logic/run_settings.hpp"
#include "seo_analyzer/net_guard.hpp"

namespace corvane::crawl_logic {

inline constexpr std::string_view kCrawlLogicTarget = "corvane_lib::crawl_logic";
inline constexpr std::string_view kStateTarget = "corvane_lib::seo_analyzer::crawler::crawler_state::state";

// A session id when the run had a crawl database, none when it ran without one.
using CrawlRunResult = tl::expected<std::optional<std::string>, CrawlError>;

// The phases a run calls; each defaults to its implementation (or stand-in). Tests
// replace them to watch the order and the gates.
struct CrawlRunPhases {
  std::function<tl::expected<SemanticStore, PhaseError>(const SemanticStageInputs&)> semantic_store =
      prepare_semantic_store;
  SitemapIntake sitemap = crawl_from_sitemap;
  std::function<void(const SitePhaseInputs&, const platform::HttpClient&)> ai_readiness = audit_site_ai_readiness;
  std::function<void(const SitePhaseInputs&, const FieldDataInputs&)> field_vitals = collect_field_vitals;
};

// What a run tells besides its result: the pages stored and the URLs of the site that
// could not be fetched, with the line that says so.
struct CrawlSummary {
  std::uint64_t pages_stored = 0;
  std::uint64_t unfetched = 0;
  // "N pages stored; M URLs could not be fetched: ..." with the first few causes; none
  // when every URL of the site could be fetched.
  std::optional<std::string> unfetched_line;
};

struct RunCrawlOptions {
  // Crawl loop (runtime, semantic step, stop token) and browser page fetch.
  CrawlPhaseOptions crawl;
  CrawlRunPhases phases;
  // Tests: the robots.txt client, and the resolver every guarded client of the run uses
  // (crawler client, per-URL clients, AI-readiness client) in place of a new one.
  crawler::RobotsClientFactory robots_client = crawler::build_robots_client;
  std::optional<seo_analyzer::GuardedResolver> guarded_resolver;
  // Tests: the Chrome UX Report API's base address and the pause between its queries.
  std::optional<std::string> crux_api_base;
  std::optional<std::chrono::milliseconds> field_data_spacing;
  // When set, receives the model and store the semantic stage prepared (the crawl
  // command's similar-pages search uses them after the run).
  std::shared_ptr<SemanticStore> semantic_out;
  // When set, receives the run's summary (also when the run ends with an error).
  std::shared_ptr<CrawlSummary> summary_out;
};

// "URL is required": what the crawl command logs and returns, without starting a run,
// when it was given no start URL. A run itself always has one.
CrawlError url_required_error();

// Opens the crawl database at `db_path` and records a new session in the state's slots.
// A failure is the error "crawl database could not be initialized at {path}: {cause}".
// With a job id the session is recorded on the job's row (a failure there is a warning
// only).
tl::expected<void, CrawlError> init_crawl_database(const crawler::CrawlerState& state, std::string_view start_url,
                                                   const std::string& db_path,
                                                   const std::optional<std::string>& job_id);

// `settings` is never changed. `job_id` names the local jobs-table row that tracks this
// run (background crawls only).
CrawlRunResult run_crawl(const CrawlConfig& settings, const std::optional<std::string>& job_id = std::nullopt,
                         const RunCrawlOptions& options = {});

}  // namespace corvane::crawl_logic
