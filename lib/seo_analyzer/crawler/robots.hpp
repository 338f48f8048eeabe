#pragma once
// robots.txt (RFC 9309) for one crawl: the parser and matcher, and the per-crawl cache
// that fetches each origin's file once and answers "may this URL be fetched" and "how
// long to wait before it".
//
// Where we depart from RFC 9309 (on purpose): a group is chosen by product token only
// (ExampleBot/2.1 and examplebot name the same group, ExampleBot-News another); the
// "*" groups apply only when no group names the agent; a few misspelt directive names
// are accepted; every 4xx and every failure to fetch mean "no rules".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::seo_analyzer::crawler {

struct RobotsRule {
  std::string pattern;  // normalised, "*" = any run of characters, trailing "$" removed
  bool allow = false;
  bool anchored = false;  // the value ended in "$": the whole path must match
  friend bool operator==(const RobotsRule&, const RobotsRule&) = default;
};

// A Crawl-delay: whole seconds as an unsigned 64-bit count and the nanoseconds below
// one second, so any value up to 2^64 - 1 seconds stays as written (larger values
// saturate there).
struct CrawlDelay {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000
  CrawlDelay() = default;
  CrawlDelay(std::uint64_t whole_seconds, std::uint32_t nanos) : seconds(whole_seconds), nanoseconds(nanos) {}
  // From a duration that is not negative (implicit: durations read as delays).
  template <class Rep, class Period>
  CrawlDelay(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : seconds(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count())),
        nanoseconds(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(d - std::chrono::duration_cast<std::chrono::seconds>(d))
                .count())) {}
  // The delay, at most `max`.
  std::chrono::nanoseconds capped_at(std::chrono::seconds max) const;
  friend bool operator==(const CrawlDelay&, const CrawlDelay&) = default;
  friend auto operator<=>(const CrawlDelay&, const CrawlDelay&) = default;
};

struct RobotsRules {
  std::vector<RobotsRule> rules;      // the selected groups' rules, in file order
  std::vector<std::string> sitemaps;  // every Sitemap value of the file, in order
  // The largest valid Crawl-delay of the selected groups, as written (not capped).
  std::optional<CrawlDelay> crawl_delay;
};

// Parses a whole robots.txt for `user_agent`. Never fails; an empty result allows all.
RobotsRules parse_robots_txt(std::string_view text, std::string_view user_agent);

// `path` is a URL path, optionally followed by "?" and the query, in URL form.
bool robots_path_allowed(const RobotsRules& rules, std::string_view path);

// How a decision is reached; the answer is the same either way. `automatic` tries the
// rules one by one within a budget of steps proportional to the rules' and the path's
// size, then, past it, matches every rule in one pass over the path; `one_pass` goes there
// at once (for tests).
enum class RobotsMatcher : std::uint8_t { automatic, one_pass };
// As above; `steps`, when given, is increased by the work done (characters compared,
// automaton moves, rule moves), for tests of its bound: O(rules' bytes + path) plus, in
// the one pass, the piece ends met at each position of the path (at most the number of
// distinct piece lengths, below the square root of twice the file's size).
bool robots_path_allowed(const RobotsRules& rules, std::string_view path, RobotsMatcher matcher,
                         std::uint64_t* steps);
// The URL's path plus "?query" when it has a query (an empty one too).
bool robots_url_allowed(const RobotsRules& rules, const platform::Url& url);

// Whether a rule pattern (normalised, "$" removed) matches `path` (normalised): a prefix
// of it, or all of it when `anchored`. Time linear in pattern plus path; `steps`, when
// given, is increased by the characters compared, for tests of that bound.
bool robots_pattern_matches(std::string_view pattern, bool anchored, std::string_view path,
                            std::uint64_t* steps = nullptr);

// Percent-encoding normalisation applied to rule patterns and paths alike: escapes of
// unreserved characters are decoded, other escapes upper-cased, bytes outside 33..126
// escaped. "*" and "$" stay.
std::string normalize_robots_path(std::string_view text);

// The leading run of ASCII letters, "-" and "_" of the trimmed text, lower-cased.
std::string robots_product_token(std::string_view text);

inline constexpr std::size_t kMaxRobotsBytes = 512'000;
inline constexpr std::chrono::seconds kMaxCrawlDelay{60};

// Origin key ("https://example.com:443") and robots.txt URL of an http(s) URL with a host.
struct RobotsLocation {
  std::string origin_key;
  std::string robots_url;
};
std::optional<RobotsLocation> robots_location(const platform::Url& url);

// How the robots client is built; tests replace it to reach 127.0.0.1 through a
// resolver hook. Given the crawl's user agent and guard flag, returns the client or
// nothing (guarded build failed).
using RobotsClientFactory =
    std::function<std::optional<platform::HttpClient>(const std::string& user_agent, bool guarded)>;
// The standard robots client: 15 s total time-out, at most 5 redirects (the guarded
// redirect policy when guarded), the crawl's user agent, the guarded resolver when
// guarded; a failed unguarded build falls back to the default client.
std::optional<platform::HttpClient> build_robots_client(const std::string& user_agent, bool guarded);

// The per-crawl cache of robots.txt rules by origin. Shared by reference counting;
// every member may be called from any thread. Each origin is fetched at most once per
// crawl, whatever the outcome; concurrent askers for an origin being loaded wait for it.
class RobotsCache {
 public:
  RobotsCache(std::string user_agent, bool guarded, RobotsClientFactory factory = build_robots_client);

  bool respected() const { return respected_.load(); }
  // Returns the previous value.
  bool set_respected(bool value) { return respected_.exchange(value); }
  bool guarded() const { return guarded_; }
  const std::string& user_agent() const { return user_agent_; }

  // Built on the first call, once; absent only when guarded and the build failed.
  std::optional<platform::HttpClient> robots_client();

  // The origin's rules, loading them first when needed; nothing when the URL has no
  // origin key. Blocks while another thread loads the same origin.
  std::optional<std::shared_ptr<const RobotsRules>> load_robots_txt(const platform::Url& url);
  // Loads the origin of `url_text` when robots.txt is respected and the text parses.
  void ensure_robots_loaded(std::string_view url_text);
  bool robots_allows(std::string_view url_text);
  // Already loaded rules only; never fetches, never waits.
  std::optional<std::shared_ptr<const RobotsRules>> cached_robots_rules(std::string_view url_text);
  // The larger of `base_delay` and the origin's crawl delay capped at 60 s, when loaded.
  std::chrono::nanoseconds effective_crawl_delay(std::string_view url_text, std::chrono::nanoseconds base_delay);

 private:
  struct Cell {
    std::mutex mutex;
    std::condition_variable ready;
    bool loading = false;
    std::shared_ptr<const RobotsRules> value;  // set once, never changed
  };

  std::shared_ptr<const RobotsRules> fetch_rules(const RobotsLocation& where);

  const std::string user_agent_;
  const bool guarded_;
  std::atomic<bool> respected_{true};
  RobotsClientFactory factory_;
  std::once_flag client_once_;
  std::optional<platform::HttpClient> client_;
  std::mutex entries_mutex_;
  std::map<std::string, std::shared_ptr<Cell>> entries_;
};

// Logs "Skipping {url}: disallowed by robots.txt" and, when a database and a session
// are open, stores the URL as a page that was not crawled (status 0) with the issue
// crawl.blocked_by_robots_txt in its "warnings" output. Failures are logged only. Nothing
// is stored once `store_closed` (tested under the database slot's read lock) is set.
void record_robots_blocked(const std::string& url, const storage::DatabaseSlot& database,
                           const storage::SessionSlot& session_id, const std::string& crawl_settings_json,
                           const std::optional<std::string>& segment_name,
                           const std::atomic<bool>* store_closed = nullptr);

// The shortest plain decimal text of a delay in seconds ("10", "0.5", "1.25", "100000",
// never an exponent form).
std::string crawl_delay_text(CrawlDelay delay);

}  // namespace corvane::seo_analyzer::crawler
