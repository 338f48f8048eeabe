// Crawler state construction. Tested in tests/seo_analyzer/crawler/factory/.
#include "seo_analyzer/crawler/crawler_state/state.hpp"

#include <shared_mutex>

#include <fmt/format.h>

#include "seo_analyzer/analyzers/llm_settings.hpp"
#include "seo_analyzer/crawler/sitemap.hpp"

namespace corvane::seo_analyzer::crawler {

// Builds the state a crawl starts with and records what its page tasks report for the final
// outcome. A failed fetch or a 503 or 429 answer goes to the back-off first, which decides whether
// the URL waits for another try or is settled now. URLs the back-off later gives up on come in
// through count_given_up. The tally's mutex is never held here while the back-off, which has its
// own lock, is called.
AnalysisSettings build_analysis_settings(const CrawlConfig& config, AnalyzerSelection selection) {
  AnalysisSettings s = analyzers::build_llm_settings(config, std::move(selection));
  s.credentials = config.credentials;
  return s;
}

CrawlerState new_crawler_state(const CrawlConfig& config, AnalyzerSelection selection,
                               RobotsClientFactory robots_client) {
  CrawlerState st;
  if (!config.segments.empty()) {
    SegmentRules rules;
    // The rules are compiled into a local list and handed over only when all of them compile, so
    // pages are never sorted by part of the configured rules.
    bool ok = true;
    for (const auto& [name, pattern] : config.segments) {
      auto re = platform::Regex::compile(pattern);
      if (!re) {
        ok = false;  // one bad rule disables all of them, silently
        break;
      }
      rules.emplace_back(name, std::move(*re));
    }
    if (ok) st.segment_rules = std::make_shared<const SegmentRules>(std::move(rules));
  }
  st.settings = std::make_shared<const AnalysisSettings>(build_analysis_settings(config, std::move(selection)));
  st.max_pages = config.max_pages;
  st.concurrent_requests = config.concurrent_requests;
  // Whole seconds and the rest are added separately: 2500 ms gives 2 s plus 500 * 1'000'000 ns.
  st.rate_limit = std::chrono::seconds(config.rate_limit_ms / 1000) +
                  std::chrono::nanoseconds((config.rate_limit_ms % 1000) * 1'000'000);
  st.visited = std::make_shared<SharedSlot<std::unordered_set<std::string>>>();
  // Room made up front spares the set from rehashing under its write lock while the crawl is
  // small.
  st.visited->write([](auto& s) { s.reserve(kInitialUrlRoom); });
  st.content_hashes = std::make_shared<SharedSlot<std::unordered_set<std::string>>>();
  st.content_hashes->write([](auto& s) { s.reserve(kInitialUrlRoom); });
  // The queue needs no room ahead: an entry is a 4-byte number.
  st.url_queue = std::make_shared<SharedSlot<UrlQueue>>();
  st.base_domain = std::make_shared<SharedSlot<std::optional<std::string>>>();
  st.active_tasks = std::make_shared<std::atomic<std::uint64_t>>(0);
  st.pages_not_stored = std::make_shared<std::atomic<std::uint64_t>>(0);
  st.tally = std::make_shared<CrawlTally>();
  st.page_results = std::make_shared<SharedSlot<std::vector<KeptPage>>>();
  st.page_results->write([](auto& v) { v.reserve(kInitialPageRoom); });
  st.robots = std::make_shared<RobotsCache>(config.user_agent, config.network_guard, std::move(robots_client));
  st.database = std::make_shared<storage::DatabaseSlot>();
  st.crawl_id = std::make_shared<storage::SessionSlot>();
  st.embedding_model = std::make_shared<SharedSlot<std::shared_ptr<semantic::EmbeddingModel>>>();
  st.vector_store = std::make_shared<SharedSlot<std::shared_ptr<semantic::VectorStorage>>>();
  return st;
}

namespace {

// The caller holds tally.mutex. The count goes on after the list is full: five failures give a
// count of 5 and three kept causes.
void count_unfetched(CrawlTally& tally, UnfetchedUrl failure) {
  ++tally.unfetched;
  if (tally.unfetched_first.size() < kKeptUnfetchedCauses) tally.unfetched_first.push_back(std::move(failure));
}

}  // namespace

void note_unfetched(CrawlTally* tally, const std::string& url, std::string why, bool transport) {
  if (tally == nullptr) return;
  {
    // The inner block frees the mutex before the back-off is called and before it is locked again
    // below; std::mutex is not recursive. The first failure is noted even if a later try succeeds.
    std::lock_guard lock(tally->mutex);
    if (!tally->first_unfetched) tally->first_unfetched = UnfetchedUrl{url, why};
  }
  if (transport) {
    // Not counted yet: if the URL never gets through, it comes back from the back-off as given up
    // and is counted then.
    if (tally->backoff.note_failure(url, why) == ServerBackoff::Verdict::try_again) return;
  } else {
    // This kind of failure is final, so an earlier transport failure of the same URL must not be
    // reported again by settle_all.
    tally->backoff.forget(url);
  }
  std::lock_guard lock(tally->mutex);
  count_unfetched(*tally, UnfetchedUrl{url, std::move(why)});
}

bool note_busy_answer(CrawlTally* tally, const std::string& url, int status,
                      const std::optional<std::string>& retry_after) {
  if (tally == nullptr) return false;
  tally->answered.store(true);
  std::optional<std::chrono::seconds> asked;
  // A Retry-After date is wall-clock time, hence the system clock here, while the back-off itself
  // runs on the steady clock.
  if (retry_after) asked = parse_retry_after(*retry_after, std::chrono::system_clock::now());
  const std::string why = fmt::format("{} answered HTTP {}", url, status_display(status));
  if (tally->backoff.note_failure(url, why, status, asked) == ServerBackoff::Verdict::try_again) return true;
  // Reached when the tries are spent or the origin was given up meanwhile; the caller then stores
  // the page with this answer.
  tally->backoff.note_busy_page();
  return false;
}

void note_store_full(CrawlTally* tally, std::string cause) {
  if (tally == nullptr) return;
  std::lock_guard lock(tally->mutex);
  if (!tally->store_full_cause) tally->store_full_cause = std::move(cause);
  // Set after the cause, so whoever sees the flag and then takes the mutex finds the cause in
  // place.
  tally->store_full.store(true);
}

// Adds straight to the count and does not go through note_unfetched, which could send a URL back
// to wait for a try that will not come.
void count_given_up(CrawlTally& tally, std::vector<GivenUpUrl> urls) {
  if (urls.empty()) return;
  std::lock_guard lock(tally.mutex);
  for (auto& u : urls) count_unfetched(tally, UnfetchedUrl{std::move(u.url), std::move(u.why)});
}

void note_robots_blocked(CrawlTally* tally, const std::string& url) {
  if (tally == nullptr) return;
  std::lock_guard lock(tally->mutex);
  if (!tally->first_robots_blocked) tally->first_robots_blocked = url;
}

void close_page_store(const CrawlerState& state) {
  // The exclusive lock matters, not just the atomic flag: without it, a task that had just tested
  // the flag could still write its row after this returns.
  std::unique_lock lock(state.database->mutex);
  state.tally->store_closed.store(true);
}

std::optional<std::string> get_crawl_id(const CrawlerState& state) {
  std::shared_lock lock(state.crawl_id->mutex);
  return state.crawl_id->value;
}

}  // namespace corvane::seo_analyzer::crawler
