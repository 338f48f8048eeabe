#pragma once
// Backing off from a server in trouble. When a fetch of a site's origin fails on the way to
// the server (refused or reset connection, time-out, a connection closed early) or the
// server answers 503 or 429, the origin rests: the crawl loop starts no page task for it
// and holds the URLs it takes for it, until a pause has passed (doubling from the first
// pause up to the longest, never shorter than a Retry-After); then one small request (a GET
// whose body is not read, of a URL the server answered before) asks whether the server is
// back. Once it answers with anything but 503 or 429 (or a page task sent after the trouble
// began gets such an answer) the held URLs and the ones to try again go back on the queue.
// A URL is tried at most `tries` times; an origin that has not answered for `give_up_after`
// (or, when it never answered at all, after one pause) is given up: what it holds counts as
// not fetched, and later URLs of it count at once, without a request.
//
// Mechanism: docs/internals/crawl-loop.md. Tested in tests/seo_analyzer/crawler/loop/backoff_test.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::seo_analyzer::crawler {

struct BackoffSettings {
  std::chrono::milliseconds first_pause{1'000};
  std::chrono::milliseconds longest_pause{120'000};  // also the cap on a Retry-After
  std::chrono::milliseconds give_up_after{300'000};  // of an origin not answering
  std::chrono::milliseconds probe_timeout{10'000};   // of the request that asks whether it is back
  std::uint32_t tries = 3;                           // per URL, the first one included

  // The defaults, each replaced by its environment variable when that holds a whole number
  // in range: PELTO_CRAWL_FIRST_PAUSE_MS, PELTO_CRAWL_LONGEST_PAUSE_MS,
  // PELTO_CRAWL_GIVE_UP_MS, PELTO_CRAWL_PROBE_TIMEOUT_MS, PELTO_CRAWL_TRIES. A value that
  // is not is warned about once and left at the default.
  static BackoffSettings from_environment();
};

// The seconds a Retry-After value asks for: delta-seconds, or an HTTP date (IMF-fixdate)
// taken against `now`; none for anything else. A date in the past is 0.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// "scheme://host[:port]" of a URL, as the URL parser writes it; none without a host.
std::optional<std::string> url_origin(std::string_view url);

// A URL the back-off gave up on, and why.
struct GivenUpUrl {
  std::string url;
  std::string why;
};

// One crawl's back-off state, for all its origins. Threads: every member may be called
// from any thread (page tasks and the loop); one mutex, held for one short step.
class ServerBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  void configure(const BackoffSettings& settings);
  const BackoffSettings& settings() const { return settings_; }

  // Whether the loop may start a task for `url` now. A URL of a resting origin is held
  // (false) until the origin is back; one of a given-up origin is handed back through
  // take_given_up (false).
  bool admit(const std::string& url);

  enum class Verdict : std::uint8_t { try_again, settle };
  // A failure of `url` on the way to the server (`busy_status` 0), or an answer 503 or 429
  // (`busy_status`, with its Retry-After). try_again: the URL waits for another try and
  // the task neither counts nor stores it; settle: its tries are spent (or the origin is
  // given up), so it counts as not fetched or is stored with the answer it got.
  Verdict note_failure(const std::string& url, const std::string& why, int busy_status = 0,
                       std::optional<std::chrono::seconds> retry_after = std::nullopt);
  // The server answered a request for `url` sent at `sent`: the origin has answered once
  // (a HEAD counts for that), and a GET answered with anything but 503 or 429 that was
  // sent after the trouble began ends the rest.
  void note_answer(const std::string& url, Clock::time_point sent, bool page_answer);

  // The loop's side. When the next probe is due (none: no origin rests).
  std::optional<Clock::time_point> next_probe() const;
  // Whether any origin rests or holds URLs.
  bool resting() const;

  // A probe to send: the origin and the URL to ask for.
  struct Probe {
    std::string origin;
    std::string url;
  };
  // The probes due at `now`; each origin is probed by one request at a time.
  std::vector<Probe> due_probes(Clock::time_point now);
  // The probe's outcome: the status the server answered with (none: no answer, with `why`).
  void probe_done(const Probe& probe, std::optional<int> status, const std::string& why,
                  std::optional<std::chrono::seconds> retry_after);

  // URLs whose origin is back, to go on the queue again (held and waiting ones).
  std::vector<std::string> take_released();
  // URLs of given-up origins, to count as not fetched.
  std::vector<GivenUpUrl> take_given_up();
  // What is left when the loop ends (page limit, stop, full disk): the URLs that failed
  // and have not been settled since (waiting, or back on the queue), to count as not
  // fetched; held ones that were never tried are dropped, as the queue is.
  std::vector<GivenUpUrl> settle_all();
  // A URL that failed before and is now counted otherwise (another kind of failure).
  void forget(const std::string& url);

  // Pages stored with a 503 or 429 answer because every try got one.
  std::uint64_t busy_pages() const;
  void note_busy_page();

 private:
  struct Waiting {
    std::string url;
    std::string why;  // empty: held, never tried
  };
  struct Origin {
    bool answered = false;         // the server answered a request of this crawl
    std::optional<std::string> good_url;  // a URL it answered
    bool resting = false;
    bool given_up = false;
    bool probing = false;
    Clock::time_point trouble_since{};  // the first failure of this rest
    Clock::time_point probe_at{};
    std::chrono::milliseconds pause{0};
    std::string last_why;
    std::vector<Waiting> waiting;
  };

  Origin& origin_of(const std::string& key);
  void rest(Origin& o, const std::string& why, std::optional<std::chrono::seconds> retry_after, Clock::time_point now);
  void give_up(Origin& o);
  void release(Origin& o);

  BackoffSettings settings_;
  mutable std::mutex mutex_;
  std::map<std::string, Origin> origins_;
  std::unordered_map<std::string, std::uint32_t> tries_;
  std::unordered_map<std::string, std::string> pending_;  // failed, another try to come: why
  std::vector<std::string> released_;
  std::vector<GivenUpUrl> given_up_;
  std::uint64_t busy_pages_ = 0;
};

}  // namespace corvane::seo_analyzer::crawler
