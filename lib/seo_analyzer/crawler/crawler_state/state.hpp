#pragma once
// The shared state of one crawl. Not one locked record: every part that changes during
// the crawl is its own reference-counted object with its own lock or atomic, and a page
// task holds handles to the parts it uses. Locks are held for one short operation and
// never across a wait; the loop takes several only in the order base domain, URL
// queue, visited set.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/regex.hpp"
#include "seo_analyzer/crawl_config.hpp"
#include "seo_analyzer/crawler/crawler_state/shared_slot.hpp"
#include "seo_analyzer/crawler/robots.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::seo_analyzer {
// Records owned by other subsystems; the state only holds them.
struct PageAnalysis;
class EmbeddingModel;
class VectorStore;
}  // namespace corvane::seo_analyzer

namespace corvane::seo_analyzer::crawler {

// The read-only per-page analysis settings of a crawl: the fields the crawl loop, the
// page task and the state read.
struct AnalysisSettings {
  std::string user_agent;
  bool disable_external_links = false;
  bool use_anthropic_analyzer = false;
  bool use_deepseek_analyzer = false;
  bool use_openai_analyzer = false;
  bool use_gemini_analyzer = false;
  bool enable_semantic_analysis = false;
  bool is_spa = false;
  bool guarded = false;
};
AnalysisSettings build_analysis_settings(const CrawlConfig& config);

// (segment name, compiled rule) in the order the crawl tries them.
using SegmentRules = std::vector<std::pair<std::string, platform::Regex>>;

struct CrawlerState {
  std::optional<std::uint64_t> max_pages;
  std::chrono::nanoseconds rate_limit{0};
  std::shared_ptr<SharedSlot<std::unordered_set<std::string>>> visited;
  std::shared_ptr<SharedSlot<std::unordered_set<std::string>>> content_hashes;
  std::shared_ptr<SharedSlot<std::deque<std::string>>> url_queue;  // used as a stack
  std::shared_ptr<SharedSlot<std::optional<std::string>>> base_domain;
  std::shared_ptr<std::atomic<std::uint64_t>> active_tasks;
  std::shared_ptr<SharedSlot<std::vector<std::shared_ptr<const PageAnalysis>>>> page_results;
  std::shared_ptr<const AnalysisSettings> settings;
  std::shared_ptr<storage::DatabaseSlot> database;
  std::shared_ptr<storage::SessionSlot> crawl_id;
  std::shared_ptr<const SegmentRules> segment_rules;  // null: no segment rules
  std::shared_ptr<SharedSlot<std::shared_ptr<EmbeddingModel>>> embedding_model;
  std::shared_ptr<SharedSlot<std::shared_ptr<VectorStore>>> vector_store;
  std::shared_ptr<RobotsCache> robots;
  std::uint64_t concurrent_requests = 0;
};

inline constexpr std::size_t kInitialUrlRoom = 10'000;
inline constexpr std::size_t kInitialPageRoom = 1'000;

// Never fails. A segment rule that does not compile leaves the crawl without segment
// rules. `robots_client` replaces the robots client factory (tests).
CrawlerState new_crawler_state(const CrawlConfig& config, RobotsClientFactory robots_client = build_robots_client);

// A copy of the crawl session id, when a session was started.
std::optional<std::string> get_crawl_id(const CrawlerState& state);

}  // namespace corvane::seo_analyzer::crawler
