#pragma once
// The shared state of one crawl. Not one locked record: every part that changes during
// the crawl is its own reference-counted object with its own lock or atomic, and a page
// task holds handles to the parts it uses. Locks are held for one short operation and
// never across a wait; the loop takes several only in the order base domain, URL
// queue, visited set.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/regex.hpp"
#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/crawl_config.hpp"
#include "seo_analyzer/crawler/crawler_state/server_backoff.hpp"
#include "seo_analyzer/crawler/crawler_state/shared_slot.hpp"
#include "seo_analyzer/crawler/crawler_state/url_queue.hpp"
#include "seo_analyzer/crawler/robots.hpp"
#include "seo_analyzer/page/analyzer.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::seo_analyzer::semantic {
// The semantic subsystem's model and page-vector store; the state only holds them.
class EmbeddingModel;
class VectorStorage;
}  // namespace corvane::seo_analyzer::semantic

namespace corvane::seo_analyzer::crawler {

// The crawl's analysis settings from the crawl settings and the analyzer selection:
// user agent, provider models and keys, segments, selection and switches. Prompt files
// are not read here.
AnalysisSettings build_analysis_settings(const CrawlConfig& config, AnalyzerSelection selection);

// (segment name, compiled rule) in the order the crawl tries them.
using SegmentRules = std::vector<std::pair<std::string, platform::Regex>>;

// What the crawl loop keeps of each analysed page. Only their number is read (page limit,
// final count, the session's page total) and the analysis itself is in the crawl database,
// so a page's full PageAnalysis (over 2.5 KB inline, some 16 KB with its sections) is not
// kept for the length of the crawl.
struct KeptPage {
  std::string url;
  std::optional<std::string> content_hash;
  std::optional<std::string> redirected_to;
};

// A URL the crawl could not fetch at all, and why (the guard's refusal, no answer to the
// HEAD probe, a failed fetch).
struct UnfetchedUrl {
  std::string url;
  std::string why;
};

// How many failures of URLs that could not be fetched the tally keeps for the last lines.
inline constexpr std::size_t kKeptUnfetchedCauses = 3;

// What the page tasks of one crawl report beside their rows, for the run's outcome, and
// the gate that ends their writes when the crawl is stopped.
struct CrawlTally {
  std::atomic<std::uint64_t> pages_stored{0};  // analysed page rows written
  std::atomic<bool> answered{false};           // some URL's server answered its fetch or check
  // Set by close_page_store under the database slot's write lock; page tasks test it under
  // the read lock they store under, so no row goes in once it is set.
  std::atomic<bool> store_closed{false};
  // Set by the first page that could not be stored because the disk or the database is
  // full: the loop starts no task any more (store_full_cause says why).
  std::atomic<bool> store_full{false};
  std::mutex mutex;  // for everything below
  std::optional<UnfetchedUrl> first_unfetched;
  std::optional<std::string> first_robots_blocked;
  std::optional<std::string> store_full_cause;
  // URLs of the site that could not be fetched for good (retries settled), and the first
  // kKeptUnfetchedCauses of them.
  std::uint64_t unfetched = 0;
  std::vector<UnfetchedUrl> unfetched_first;
  // The servers in trouble: URLs held or waiting for another try (its own lock).
  ServerBackoff backoff;
};

// A URL of the site that could not be fetched. A transport failure (refused or reset
// connection, time-out, connection closed early) of a URL with tries left waits for the
// server (see ServerBackoff); every other failure counts at once.
void note_unfetched(CrawlTally* tally, const std::string& url, std::string why, bool transport = false);
// A page answered 503 or 429: true when the URL waits for another try (the task stores
// nothing); false when its tries are spent and the page is stored with that answer.
bool note_busy_answer(CrawlTally* tally, const std::string& url, int status,
                      const std::optional<std::string>& retry_after);
void note_robots_blocked(CrawlTally* tally, const std::string& url);
void note_store_full(CrawlTally* tally, std::string cause);
// Counts the URLs the back-off gave up on (a server that did not come back, or what was
// still waiting when the crawl ended).
void count_given_up(CrawlTally& tally, std::vector<GivenUpUrl> urls);

struct CrawlerState {
  std::optional<std::uint64_t> max_pages;
  std::chrono::nanoseconds rate_limit{0};
  std::shared_ptr<SharedSlot<std::unordered_set<std::string>>> visited;
  std::shared_ptr<SharedSlot<std::unordered_set<std::string>>> content_hashes;
  std::shared_ptr<SharedSlot<UrlQueue>> url_queue;
  std::shared_ptr<SharedSlot<std::optional<std::string>>> base_domain;
  std::shared_ptr<std::atomic<std::uint64_t>> active_tasks;
  std::shared_ptr<SharedSlot<std::vector<KeptPage>>> page_results;
  SharedAnalysisSettings settings;
  std::shared_ptr<storage::DatabaseSlot> database;
  std::shared_ptr<storage::SessionSlot> crawl_id;
  std::shared_ptr<const SegmentRules> segment_rules;  // null: no segment rules
  std::shared_ptr<SharedSlot<std::shared_ptr<semantic::EmbeddingModel>>> embedding_model;
  std::shared_ptr<SharedSlot<std::shared_ptr<semantic::VectorStorage>>> vector_store;
  std::shared_ptr<RobotsCache> robots;
  std::uint64_t concurrent_requests = 0;
  // Analysed pages whose row could not be written (database errors, no database): the
  // run reports them instead of a success.
  std::shared_ptr<std::atomic<std::uint64_t>> pages_not_stored;
  std::shared_ptr<CrawlTally> tally;
};

inline constexpr std::size_t kInitialUrlRoom = 10'000;
inline constexpr std::size_t kInitialPageRoom = 1'000;

// Never fails. A segment rule that does not compile leaves the crawl without segment
// rules. `robots_client` replaces the robots client factory (tests).
CrawlerState new_crawler_state(const CrawlConfig& config, AnalyzerSelection selection,
                               RobotsClientFactory robots_client = build_robots_client);

// Ends every write of the crawl's page tasks: once it returns, none of them stores a row,
// also one that is running now (it waits for a store in progress).
void close_page_store(const CrawlerState& state);

// A copy of the crawl session id, when a session was started.
std::optional<std::string> get_crawl_id(const CrawlerState& state);

}  // namespace corvane::seo_analyzer::crawler
