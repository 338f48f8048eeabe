// The crawl session run. Its steps run strictly one after another on the caller's
// thread; everything concurrent happens inside the crawl loop. The slots of the crawler
// state are written here only before the loop starts (database, session, model, store)
// and read after it has ended, each under its own lock, none held across a wait.
#include "crawl_logic/run_crawl.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "platform/disk_reserve.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/jobs.hpp"

namespace corvane::crawl_logic {
namespace {

using seo_analyzer::log_dev_info;
using seo_analyzer::log_dev_warn;
using seo_analyzer::log_error_with;
using seo_analyzer::log_info;
using seo_analyzer::log_info_with;
using seo_analyzer::log_warn_with;

constexpr std::chrono::seconds kAiReadinessTimeout{30};
// What the session's end needs on a full disk: one page of the log for its row, and the
// log and index files' growth around it.
constexpr std::uint64_t kFinalizeReserveBytes = 1u << 20;

storage::CrawlStorageSettings storage_settings(const crawler::CrawlerState& state) {
  storage::CrawlStorageSettings s;
  s.max_pages = state.max_pages;
  s.rate_limit = state.rate_limit;
  s.concurrent_requests = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(state.concurrent_requests, std::numeric_limits<std::uint32_t>::max()));
  s.disable_external_links = state.settings->disable_external_links;
  s.segment_rules = state.settings->segments;
  return s;
}

// Tests hand the run one resolver for all its guarded clients; the crawler factory
// always makes a new one, so the request crawler's client is rebuilt with it.
void apply_test_resolver(crawler::Crawler& crawler, const CrawlConfig& config, const RunCrawlOptions& options) {
  if (!options.guarded_resolver || !config.network_guard) return;
  auto* rc = std::get_if<crawler::RequestCrawler>(&crawler);
  if (rc == nullptr) return;
  auto client = platform::HttpClient::build(seo_analyzer::apply_guarded_resolver(
      crawler::request_crawler_client_config(config), true, *options.guarded_resolver));
  rc->client = client ? std::optional<platform::HttpClient>(std::move(*client)) : std::nullopt;
}

// The AI-readiness client: under the guard the guarded redirect policy, the crawl's
// user agent, 30 s per request and the guarded resolver; otherwise the default client,
// which bounds each request too (30 s in all, 10 s to connect, at most 10 redirects,
// every hop http or https).
tl::expected<platform::HttpClient, platform::HttpError> ai_readiness_client(const CrawlConfig& config,
                                                                           const RunCrawlOptions& options,
                                                                           const platform::CancelToken& stop) {
  platform::HttpClientConfig cfg;
  // A stop ends its requests within about a second; the audit then stores nothing.
  cfg.cancel = stop;
  if (!config.network_guard) return platform::HttpClient::build(std::move(cfg));
  cfg.redirect = seo_analyzer::guarded_redirect_policy();
  cfg.user_agent = config.user_agent;
  cfg.credentials = config.credentials;
  cfg.timeout = kAiReadinessTimeout;
  cfg = options.guarded_resolver ? seo_analyzer::apply_guarded_resolver(std::move(cfg), true, *options.guarded_resolver)
                                 : seo_analyzer::apply_guarded_resolver(std::move(cfg), true);
  return platform::HttpClient::build(std::move(cfg));
}

void run_semantic_stage(const crawler::CrawlerState& state, const CrawlConfig& config, const std::string& db_path,
                        const RunCrawlOptions& options) {
  SemanticStageInputs inputs{config.model_path, db_path, true};
  auto prepared = options.phases.semantic_store ? options.phases.semantic_store(inputs) : prepare_semantic_store(inputs);
  if (!prepared) {
    log_warn_with("log.database_init_failed", {{"error", "Semantic storage init failed: " + prepared.error().display()}});
    return;
  }
  if (options.semantic_out) *options.semantic_out = *prepared;
  state.embedding_model->set(std::move(prepared->model));
  state.vector_store->set(std::move(prepared->store));
  log_dev_info(kStateTarget, "Semantic storage initialized at: " + db_path);
  log_info_with("log.vector_store_using_dir", {{"path", db_path}});
}

SitePhaseInputs site_inputs(const CrawlConfig& config, const AnalyzerSelection& selection,
                            const crawler::CrawlerState& state, std::string_view marker) {
  return SitePhaseInputs{config, config.url, selection, state.database, state.crawl_id, std::string(marker)};
}

void run_ai_readiness(const crawler::CrawlerState& state, const CrawlConfig& config,
                      const AnalyzerSelection& selection, bool start_url_refused, const RunCrawlOptions& options,
                      const platform::CancelToken& stop) {
  if (start_url_refused || !is_analyzer_enabled(selection, kAiReadinessKind)) return;
  auto client = ai_readiness_client(config, options, stop);
  if (!client) {
    log_dev_warn(kCrawlLogicTarget, "AI-readiness audit skipped: guarded client unavailable: " + client.error().display());
    return;
  }
  const auto inputs = site_inputs(config, selection, state, kAiReadinessMarker);
  if (options.phases.ai_readiness) {
    options.phases.ai_readiness(inputs, *client);
  } else {
    audit_site_ai_readiness(inputs, *client);
  }
}

void run_field_data(const crawler::CrawlerState& state, const CrawlConfig& config, const AnalyzerSelection& selection,
                    const RunCrawlOptions& options, const platform::CancelToken& stop) {
  if (!is_analyzer_enabled(selection, kFieldVitalsKind)) return;
  if (!config.crux_api_key) {
    log_info("log.field_vitals_no_key");
    return;
  }
  FieldDataInputs field;
  field.api_key = *config.crux_api_key;
  field.max_targets = config.field_vitals_urls.value_or(kFieldVitalsMaxTargetsDefault);
  field.form_factor = parse_form_factor(config.device);
  if (options.crux_api_base) field.api_base = *options.crux_api_base;
  if (options.field_data_spacing) field.spacing = *options.field_data_spacing;
  field.stop = stop;
  const auto inputs = site_inputs(config, selection, state, kFieldVitalsMarker);
  if (options.phases.field_vitals) {
    options.phases.field_vitals(inputs, field);
  } else {
    collect_field_vitals(inputs, field);
  }
}

// What the crawl phase refuses without sending a request, checked before the database is
// opened: a start URL that can never be crawled leaves no session behind. The texts are
// the phase's own.
tl::expected<void, CrawlError> check_start_url(const crawler::Crawler& crawler, const CrawlConfig& config) {
  const bool browser = std::holds_alternative<crawler::BrowserCrawler>(crawler);
  const bool sitemap = is_sitemap_start(config.url, config.is_sitemap);
  // Byte comparison, as in the browser crawl: "FILE://" is not taken for a file URL.
  if (browser && !sitemap && config.url.compare(0, 7, "file://") == 0) return {};
  if (!crawler::url_host_port(config.url)) {
    if (!sitemap) return tl::make_unexpected(CrawlError{CrawlError::Kind::invalid_url, std::string(kInvalidUrl)});
    return tl::make_unexpected(CrawlError{CrawlError::Kind::sitemap, browser ? std::string("Invalid sitemap URL")
                                                                             : seo_analyzer::translate("log.invalid_sitemap_url")});
  }
  // url_host_port found a host, so the text parses. The HTTP client fetches nothing else.
  const auto parsed = platform::Url::parse(config.url);
  const std::string_view scheme = parsed ? parsed->scheme() : std::string_view();
  if (scheme != "http" && scheme != "https") {
    return tl::make_unexpected(CrawlError{
        CrawlError::Kind::unfetched,
        fmt::format("{} could not be fetched: the crawler fetches only http and https URLs", config.url)});
  }
  return {};
}

// A crawl that ran but reached nothing: no server answered any URL it tried and robots.txt
// refused none, so the first URL that failed (the start URL, or a sitemap's first page)
// and its cause are the run's error.
std::optional<CrawlError> nothing_fetched(const crawler::CrawlerState& state) {
  const crawler::CrawlTally& tally = *state.tally;
  if (tally.answered.load()) return std::nullopt;
  std::lock_guard lock(state.tally->mutex);
  if (tally.first_robots_blocked || !tally.first_unfetched) return std::nullopt;
  return CrawlError{CrawlError::Kind::unfetched,
                    fmt::format("{} could not be fetched: {}", tally.first_unfetched->url, tally.first_unfetched->why)};
}

// Why a crawl that succeeded stored no page, as its last line.
std::string why_nothing_stored(const crawler::CrawlerState& state, const CrawlConfig& config) {
  std::lock_guard lock(state.tally->mutex);
  if (state.tally->first_robots_blocked) {
    return fmt::format("No page was stored: robots.txt disallows {} for this crawler",
                       *state.tally->first_robots_blocked);
  }
  if (config.max_pages && *config.max_pages == 0) return "No page was stored: the page limit is 0";
  return "No page was stored: the crawl found no page it could analyse";
}

// "N pages stored; M URLs could not be fetched: ..." with the first causes kept; none when
// every URL of the site could be fetched.
// A last part "; K pages answered 503/429 to every try" counts the pages stored with such
// an answer.
std::optional<std::string> unfetched_line(const crawler::CrawlerState& state, std::uint64_t stored) {
  const std::uint64_t busy = state.tally->backoff.busy_pages();
  std::lock_guard lock(state.tally->mutex);
  const crawler::CrawlTally& tally = *state.tally;
  if (tally.unfetched == 0 && busy == 0) return std::nullopt;
  std::string line = fmt::format("{} page{} stored", stored, stored == 1 ? "" : "s");
  if (tally.unfetched > 0) {
    std::vector<std::string> causes;
    for (const auto& u : tally.unfetched_first) {
      // Most failure texts name their URL already.
      causes.push_back(u.why.find(u.url) != std::string::npos ? u.why : u.url + ": " + u.why);
    }
    line += fmt::format("; {} URL{} could not be fetched: {}", tally.unfetched, tally.unfetched == 1 ? "" : "s",
                        fmt::join(causes, "; "));
    if (tally.unfetched > causes.size()) line += fmt::format("; and {} more", tally.unfetched - causes.size());
  }
  if (busy > 0) line += fmt::format("; {} page{} answered 503/429 to every try", busy, busy == 1 ? "" : "s");
  return line;
}

// Notes the line on the local job row, so that crawl_status shows it beside a finished state.
void note_on_job(const crawler::CrawlerState& state, const std::optional<std::string>& job_id,
                 const std::string& line) {
  if (!job_id) return;
  std::shared_lock db_lock(state.database->mutex);
  if (!state.database->value) return;
  if (auto noted = storage::set_job_note(*state.database->value, *job_id, line); !noted) {
    log_dev_warn(kCrawlLogicTarget, fmt::format("could not note the unfetched URLs on job {}: {}", *job_id,
                                                noted.error().display()));
  }
}

}  // namespace

CrawlError url_required_error() { return CrawlError{CrawlError::Kind::url_required, "URL is required"}; }

tl::expected<void, CrawlError> init_crawl_database(const crawler::CrawlerState& state, std::string_view start_url,
                                                   const std::string& db_path,
                                                   const std::optional<std::string>& job_id) {
  auto init = storage::init_crawl_storage(storage_settings(state), start_url, db_path, *state.database, *state.crawl_id);
  if (!init) {
    // Every page would be fetched, analysed and lost: no crawl without its database.
    return tl::make_unexpected(
        CrawlError{CrawlError::Kind::database_init,
                   fmt::format("crawl database could not be initialized at {}: {}", db_path, init.error().display())});
  }
  if (!job_id) return {};
  std::shared_lock db_lock(state.database->mutex);
  std::shared_lock session_lock(state.crawl_id->mutex);
  if (!state.database->value || !state.crawl_id->value) return {};
  if (auto recorded = storage::set_job_session(*state.database->value, *job_id, *state.crawl_id->value); !recorded) {
    log_dev_warn(kCrawlLogicTarget, fmt::format("could not record session {} on job {}: {}", *state.crawl_id->value,
                                                *job_id, recorded.error().display()));
  }
  return {};
}

CrawlRunResult run_crawl(const CrawlConfig& settings, const std::optional<std::string>& job_id,
                         const RunCrawlOptions& options) {
  const AnalyzerSelection selection = selection_for_profile(settings.audit_profile);

  // The refusal is only remembered: the crawl itself applies the guard to every
  // request it makes, and the refusal keeps the AI-readiness audit from running.
  bool start_url_refused = false;
  if (settings.network_guard) {
    if (auto checked = seo_analyzer::parse_guarded_url(settings.url); !checked) {
      log_warn_with("log.page_analysis_error", {{"url", settings.url}, {"error", checked.error().display()}});
      start_url_refused = true;
    }
  }

  if (settings.max_pages) {
    log_info_with("log.effective_page_limit_user", {{"limit", std::to_string(*settings.max_pages)}});
  } else {
    log_info("log.no_effective_page_limit");
  }

  CrawlConfig config = clone_crawl_config(settings);
  config.max_pages = settings.max_pages;
  config.crux_api_key = resolve_field_data_key(settings);

  log_info_with("log.about_to_create_crawler", {{"type", "database_storage"}});
  crawler::Crawler crawler = crawler::create_crawler(config, selection, options.robots_client);
  apply_test_resolver(crawler, config, options);
  log_info("log.crawler_created");
  log_info_with("log.starting_crawl", {{"url", config.url}});
  const crawler::CrawlerState& state = crawler::crawler_state(crawler);
  if (auto usable = check_start_url(crawler, config); !usable) {
    log_error_with("log.crawl_error", {{"error", usable.error().display()}});
    return tl::make_unexpected(usable.error());
  }

  const std::string db_path = database_path(config);
  if (auto opened = init_crawl_database(state, config.url, db_path, job_id); !opened) {
    return tl::make_unexpected(opened.error());
  }

  // Room kept back beside the database for the session's last row: a crawl that fills the
  // disk must still record its end and its page count (a plain file only; SQLite's URI and
  // in-memory names have no folder of their own).
  platform::DiskReserve finalize_room;
  if (!db_path.empty() && db_path != ":memory:" && !db_path.starts_with("file:")) {
    finalize_room = platform::DiskReserve(db_path + "-reserve", kFinalizeReserveBytes);
  }

  if (config.enable_semantic_analysis) run_semantic_stage(state, config, db_path, options);

  CrawlPhaseOptions crawl_options = options.crawl;
  if (!crawl_options.loop.semantic_step) crawl_options.loop.semantic_step = semantic_page_step(state);
  if (options.guarded_resolver && !crawl_options.loop.guarded_resolver) {
    crawl_options.loop.guarded_resolver = options.guarded_resolver;
  }
  // The settings' stop (its fetches abort already) stops the loop as a stop from outside.
  std::optional<std::stop_callback<std::function<void()>>> stop_link;
  if (config.stop.stop_possible()) {
    crawl_options.loop.stop = crawl_options.loop.stop.child();
    stop_link.emplace(config.stop, std::function<void()>([loop = crawl_options.loop.stop] { loop.cancel(); }));
  }
  // Kept until the end: the site phases and the finalisation run whatever it is.
  auto outcome = run_crawl_phase(crawler, config.url, config.is_sitemap, crawl_options, options.phases.sitemap);
  const platform::CancelToken& stop = crawl_options.loop.stop;
  bool stopped = stop.is_cancelled();
  const bool store_full = state.tally->store_full.load();
  if (outcome && !stopped) {
    if (auto unreached = nothing_fetched(state)) outcome = tl::make_unexpected(std::move(*unreached));
  }

  // A run stopped from outside (crawl_options.loop.stop) only finalises what it stored.
  // When nothing could be fetched (no start page, no sitemap) the site phases would only
  // describe a server that is not there, or a crawl that did not happen.
  const bool unreached = !outcome && (outcome.error().kind == CrawlError::Kind::unfetched ||
                                      outcome.error().kind == CrawlError::Kind::sitemap);
  // A full database would refuse their rows too.
  // A stop during them ends them too (their requests are cut short and they store
  // nothing more); the run then ends as a stop during the loop does.
  if (!stopped && !unreached && !store_full) {
    run_ai_readiness(state, config, selection, start_url_refused, options, stop);
    if (!stop.is_cancelled()) run_field_data(state, config, selection, options, stop);
    stopped = stop.is_cancelled();
  }

  // The session's page total counts the pages that reached the database: the page tasks
  // count each row they write, and after a stop none is written any more. The room kept
  // back goes first, whatever filled the disk (the loop or the site phases).
  finalize_room.release();
  const std::uint64_t not_stored = state.pages_not_stored->load();
  const std::uint64_t stored = state.tally->pages_stored.load();
  const auto finalized = storage::finalize_crawl_storage(*state.database, *state.crawl_id,
                                                         [stored] { return static_cast<std::size_t>(stored); });
  if (!finalized) log_warn_with("log.database_finalize_failed", {{"error", finalized.error().display()}});
  // A log the file cannot take in holds the session: a copy of the file alone would lose it.
  std::optional<std::string> unmerged;
  if (auto merged = storage::checkpoint_crawl_storage(*state.database); !merged) {
    unmerged = fmt::format("the crawl database at {} could not take in its write-ahead log ({}): the data is in "
                           "{}-wal; keep both files together",
                           db_path, merged.error().display(), db_path);
  }
  // Said beside another ending; the one ending of a run that went well otherwise.
  const auto say_unmerged = [&] {
    if (unmerged) log_error_with("log.crawl_error", {{"error", *unmerged}});
  };
  const std::optional<std::string> unfetched = unfetched_line(state, stored);
  if (options.summary_out) {
    std::lock_guard lock(state.tally->mutex);
    *options.summary_out = CrawlSummary{stored, state.tally->unfetched, unfetched};
  }

  if (stopped) {
    say_unmerged();
    // Not a failure of the crawl and not a completion: the caller says it was stopped.
    const auto session_id = crawler::get_crawl_id(state);
    return tl::make_unexpected(CrawlError{
        CrawlError::Kind::interrupted,
        fmt::format("Crawl interrupted after {} page{}; the data stored so far is kept in {}{}", stored,
                    stored == 1 ? "" : "s", db_path, session_id ? " (session " + *session_id + ")" : "")});
  }
  if (!outcome) {
    say_unmerged();
    log_error_with("log.crawl_error", {{"error", outcome.error().display()}});
    return tl::make_unexpected(outcome.error());
  }
  if (store_full) {
    say_unmerged();
    // Stopped at the first page the disk or the database had no room for: one line with
    // the database, the cause and what it holds.
    std::string cause;
    {
      std::lock_guard lock(state.tally->mutex);
      cause = state.tally->store_full_cause.value_or("the database is full");
    }
    CrawlError full{CrawlError::Kind::not_stored,
                    fmt::format("{} page(s) could not be stored in the crawl database at {}: {}; the crawl stopped "
                                "there with {} page{} stored",
                                not_stored, db_path, cause, stored, stored == 1 ? "" : "s")};
    log_error_with("log.crawl_error", {{"error", full.display()}});
    return tl::make_unexpected(std::move(full));
  }
  if (not_stored > 0 || !finalized || unmerged) {
    if (not_stored > 0 || !finalized) say_unmerged();
    // The completion lines would claim a crawl the database does not hold.
    CrawlError lost{CrawlError::Kind::not_stored,
                    not_stored > 0 ? fmt::format("{} page(s) could not be stored in the crawl database at {}",
                                                 not_stored, db_path)
                    : !finalized ? fmt::format("the crawl session could not be finalised in the crawl database at {}: {}",
                                               db_path, finalized.error().display())
                                 : *unmerged};
    return tl::make_unexpected(std::move(lost));
  }
  auto session_id = crawler::get_crawl_id(state);
  if (session_id) {
    log_info_with("log.crawl_completed_with_id", {{"crawl_id", *session_id}});
  } else {
    log_info("log.crawl_completed");
  }
  log_info_with("log.database_location", {{"path", db_path}});
  if (stored == 0) log_dev_info(kCrawlLogicTarget, why_nothing_stored(state, config));
  if (unfetched) {
    // A partly broken site is still a result (exit code 0); the last line says what is missing.
    note_on_job(state, job_id, *unfetched);
    log_dev_warn(kCrawlLogicTarget, *unfetched);
  }
  return session_id;
}

}  // namespace corvane::crawl_logic
