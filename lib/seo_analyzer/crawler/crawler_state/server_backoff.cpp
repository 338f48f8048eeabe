// Backing off from a server in trouble. Tested in tests/seo_analyzer/crawler/loop/backoff_test.cpp.
#include "seo_analyzer/crawler/crawler_state/server_backoff.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "platform/url.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::seo_analyzer::crawler {

namespace {

// Keeps, for each origin of a crawl, whether it rests after a failure, when it is next probed and
// which URLs wait for it. A URL passes admit before its task starts; the task's result comes back
// through note_failure or note_answer, and a failure makes the origin rest. The caller then sends
// what due_probes returns and reports each outcome to probe_done, which releases the origin, gives
// it up or sets a later probe. URLs leave through take_released, take_given_up or, at the end,
// settle_all. The private helpers expect the mutex to be held already; the public members take it.
constexpr std::string_view kBackoffTarget = "corvane_lib::seo_analyzer::crawler::crawler_state::server_backoff";

// Accepts digits only: from_chars skips no blanks and takes no sign for an unsigned type. Stopping
// before the end ("12a"), an empty text and a value beyond 64 bits all give none.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return value;
}

// "Sun, 06 Nov 1994 08:49:37 GMT": the one date form a server must send.
std::optional<std::chrono::system_clock::time_point> parse_imf_fixdate(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length test comes first, so every fixed index and substr below is in range. The weekday
  // name is not checked.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  const auto day = whole_number(text.substr(5, 2));
  const auto year = whole_number(text.substr(12, 4));
  const auto hour = whole_number(text.substr(17, 2));
  const auto minute = whole_number(text.substr(20, 2));
  const auto second = whole_number(text.substr(23, 2));
  const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  if (!day || !year || !hour || !minute || !second || month == kMonths.end()) return std::nullopt;
  // Second 60 is let through for a leap second; timegm carries it into the next minute.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60 || *year < 1970) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(*year) - 1900;
  tm.tm_mon = static_cast<int>(month - kMonths.begin());
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*minute);
  tm.tm_sec = static_cast<int>(*second);
  // timegm reads the fields as UTC, whatever the local time zone; mktime would shift the date by
  // the zone's offset. As years before 1970 are refused above, -1 can only mean an error here.
  const std::time_t t = ::timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

BackoffSettings BackoffSettings::from_environment() {
  BackoffSettings s;
  // Each row sets exactly one of the two pointers, which tells the loop below where the value
  // goes. The lower bound of 1 keeps out a pause of zero, which doubling would never lengthen.
  const struct {
    const char* name;
    std::uint64_t least;
    std::uint64_t most;
    std::chrono::milliseconds* millis;
    std::uint32_t* count;
  } kVars[] = {
      {"PELTO_CRAWL_FIRST_PAUSE_MS", 1, 3'600'000, &s.first_pause, nullptr},
      {"PELTO_CRAWL_LONGEST_PAUSE_MS", 1, 3'600'000, &s.longest_pause, nullptr},
      {"PELTO_CRAWL_GIVE_UP_MS", 1, 86'400'000, &s.give_up_after, nullptr},
      {"PELTO_CRAWL_PROBE_TIMEOUT_MS", 1, 600'000, &s.probe_timeout, nullptr},
      {"PELTO_CRAWL_TRIES", 1, 100, nullptr, &s.tries},
  };
  for (const auto& var : kVars) {
    const char* text = std::getenv(var.name);
    if (text == nullptr) continue;
    const auto value = whole_number(text);
    if (!value || *value < var.least || *value > var.most) {
      // One flag serves all the variables and calls, so a process logs the first bad value it
      // meets and skips later ones quietly.
      static std::once_flag warned;
      std::call_once(warned, [&] {
        log_dev_warn(kBackoffTarget, fmt::format("{} must be a whole number from {} to {} (got '{}'); the default is used",
                                                 var.name, var.least, var.most, text));
      });
      continue;
    }
    if (var.millis) *var.millis = std::chrono::milliseconds(*value);
    if (var.count) *var.count = static_cast<std::uint32_t>(*value);
  }
  // A first pause of 200000 ms with the default longest of 120000 ms raises the longest to 200000,
  // so the cap never lies below the starting pause.
  s.longest_pause = std::max(s.longest_pause, s.first_pause);
  return s;
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  value = trim(value);
  // Twelve digits at most keep the value small enough to be turned into milliseconds without
  // overflow: 10^12 s is 10^15 ms. A longer number falls through to the date parser, which refuses
  // it.
  if (!value.empty() && value.size() <= 12 && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (const auto seconds = whole_number(value)) return std::chrono::seconds(static_cast<std::int64_t>(*seconds));
    return std::nullopt;
  }
  const auto date = parse_imf_fixdate(value);
  if (!date) return std::nullopt;
  if (*date <= now) return std::chrono::seconds(0);
  // Rounded up so that the wait never ends before the date: 2.6 s left gives 3 s.
  return std::chrono::ceil<std::chrono::seconds>(*date - now);
}

std::optional<std::string> url_origin(std::string_view url) {
  const auto parsed = platform::Url::parse(url);
  if (!parsed) return std::nullopt;
  const platform::Origin origin = parsed->origin();
  if (origin.opaque || origin.host.empty()) return std::nullopt;
  return origin.serialize();
}

void ServerBackoff::configure(const BackoffSettings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
  // Settings may be filled in by hand instead of by from_environment, so the two rules the code
  // below relies on are enforced again: at least one try, and a longest pause no shorter than the
  // first.
  settings_.tries = std::max<std::uint32_t>(settings_.tries, 1);
  settings_.longest_pause = std::max(settings_.longest_pause, settings_.first_pause);
}

// Creates the entry on first use. URLs without an origin share the one under the empty key. The
// reference outlives later insertions, since a std::map does not move its nodes.
ServerBackoff::Origin& ServerBackoff::origin_of(const std::string& url) {
  return origins_[url_origin(url).value_or(std::string())];
}

bool ServerBackoff::admit(const std::string& url) {
  std::lock_guard lock(mutex_);
  Origin& o = origin_of(url);
  if (o.given_up) {
    given_up_.push_back(GivenUpUrl{url, o.last_why});
    return false;
  }
  if (!o.resting) return true;
  // The empty reason marks a URL held without a try in this rest; release and give_up tell the two
  // kinds apart by it.
  o.waiting.push_back(Waiting{url, {}});
  return false;
}

void ServerBackoff::rest(Origin& o, const std::string& why, std::optional<std::chrono::seconds> retry_after,
                         Clock::time_point now) {
  o.last_why = why;
  const std::chrono::milliseconds asked =
      retry_after ? std::min<std::chrono::milliseconds>(*retry_after, settings_.longest_pause)
                  : std::chrono::milliseconds(0);
  // Only the first failure starts the clock and the pause. Tasks already under way often fail
  // together, and their failures must neither restart trouble_since nor lengthen the pause.
  if (!o.resting) {
    o.resting = true;
    o.trouble_since = now;
    o.pause = settings_.first_pause;
    o.probe_at = now + std::max(o.pause, asked);
    log_dev_warn(kBackoffTarget, fmt::format("The server stopped answering ({}); no new page of it starts for {} ms",
                                             why, std::max(o.pause, asked).count()));
    return;
  }
  // A later Retry-After can push the probe back but never bring it forward.
  if (retry_after) o.probe_at = std::max(o.probe_at, now + asked);
}

// Moves the waiting URLs to released_, but leaves tries_ and pending_ alone: a released URL keeps
// its used tries, and its earlier failure still counts if the crawl ends before it is fetched.
void ServerBackoff::release(Origin& o) {
  if (o.resting) {
    log_dev_info(kBackoffTarget,
                 fmt::format("The server answers again; {} page(s) held for it go on", o.waiting.size()));
  }
  o.resting = false;
  o.pause = std::chrono::milliseconds(0);
  // The queue is a stack: the pages that failed go on last, so they are tried first.
  for (auto& w : o.waiting)
    if (w.why.empty()) released_.push_back(std::move(w.url));
  for (auto& w : o.waiting)
    if (!w.why.empty()) released_.push_back(std::move(w.url));
  o.waiting.clear();
}

void ServerBackoff::give_up(Origin& o) {
  log_dev_warn(kBackoffTarget, fmt::format("The server did not come back ({}); the {} page(s) held for it are not "
                                           "fetched",
                                           o.last_why, o.waiting.size()));
  o.given_up = true;
  o.resting = false;
  for (auto& w : o.waiting) {
    // Erased before the URL is moved from on the next line, and so that settle_all does not report
    // this failure from pending_ as well.
    pending_.erase(w.url);
    given_up_.push_back(GivenUpUrl{std::move(w.url), w.why.empty() ? o.last_why : std::move(w.why)});
  }
  o.waiting.clear();
}

ServerBackoff::Verdict ServerBackoff::note_failure(const std::string& url, const std::string& why, int busy_status,
                                                   std::optional<std::chrono::seconds> retry_after) {
  std::lock_guard lock(mutex_);
  Origin& o = origin_of(url);
  // Even a 503 or 429 shows that something listens there, which earns the origin the full give-up
  // time in probe_done.
  if (busy_status != 0) o.answered = true;
  const std::uint32_t tried = ++tries_[url];
  // With three tries, the first two failures of a URL wait and the third settles it. The origin
  // still rests after that third one, for the sake of its other URLs.
  if (o.given_up || tried >= settings_.tries) {
    pending_.erase(url);
    if (!o.given_up) rest(o, why, retry_after, Clock::now());
    return Verdict::settle;
  }
  rest(o, why, retry_after, Clock::now());
  o.waiting.push_back(Waiting{url, why});
  pending_[url] = why;
  return Verdict::try_again;
}

void ServerBackoff::note_answer(const std::string& url, Clock::time_point sent, bool page_answer) {
  std::lock_guard lock(mutex_);
  Origin& o = origin_of(url);
  o.answered = true;
  if (page_answer) pending_.erase(url);
  // A page answer replaces the probe URL each time; another answer, such as one to a HEAD, fills
  // it only while there is none.
  if (page_answer || !o.good_url) o.good_url = url;
  // An answer to a request sent before the trouble began says nothing about the server now, so it
  // does not end the rest.
  if (page_answer && o.resting && sent >= o.trouble_since) release(o);
}

std::optional<ServerBackoff::Clock::time_point> ServerBackoff::next_probe() const {
  std::lock_guard lock(mutex_);
  std::optional<Clock::time_point> next;
  for (const auto& [key, o] : origins_) {
    // An origin being probed keeps its old probe_at, already past; counting it would make the
    // caller wake at once, over and over.
    if (!o.resting || o.probing) continue;
    if (!next || o.probe_at < *next) next = o.probe_at;
  }
  return next;
}

// Lists not yet taken count too, so that a caller does not take the back-off for idle while URLs
// are still to be collected.
bool ServerBackoff::resting() const {
  std::lock_guard lock(mutex_);
  return std::any_of(origins_.begin(), origins_.end(), [](const auto& kv) { return kv.second.resting; }) ||
         !released_.empty() || !given_up_.empty();
}

std::vector<ServerBackoff::Probe> ServerBackoff::due_probes(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<Probe> out;
  for (auto& [key, o] : origins_) {
    if (!o.resting || o.probing || o.probe_at > now) continue;
    // A URL the server answered before; else the one that failed first.
    std::string url = o.good_url ? *o.good_url : (o.waiting.empty() ? std::string() : o.waiting.front().url);
    if (url.empty()) {
      release(o);
      continue;
    }
    // Stays set until probe_done is called for this origin; without that call it would not be
    // probed again.
    o.probing = true;
    out.push_back(Probe{key, std::move(url)});
  }
  return out;
}

void ServerBackoff::probe_done(const Probe& probe, std::optional<int> status, const std::string& why,
                               std::optional<std::chrono::seconds> retry_after) {
  std::lock_guard lock(mutex_);
  const auto it = origins_.find(probe.origin);
  if (it == origins_.end()) return;
  Origin& o = it->second;
  o.probing = false;
  if (!o.resting) return;  // a page task saw it back meanwhile
  // Any other status, a 404 or 500 included, shows the server is handling requests again.
  if (status && *status != 503 && *status != 429) {
    o.answered = true;
    release(o);
    return;
  }
  if (status) o.answered = true;
  if (!why.empty()) o.last_why = why;
  const auto now = Clock::now();
  const auto give_up_at = o.trouble_since + settings_.give_up_after;
  // A server that never answered this crawl gets one more try, not the whole wait: an
  // address where nothing listens should not hold a crawl for minutes.
  if (!o.answered || now >= give_up_at) {
    give_up(o);
    return;
  }
  // With the defaults and instant failures, probes fall 1, 3, 7, 15, 31, 63, 127 and 247 s after
  // the trouble began. The next would be at 367 s, but the limit below moves it to 300 s, where a
  // failure gives the origin up.
  o.pause = std::min(o.pause * 2, settings_.longest_pause);
  const std::chrono::milliseconds asked =
      retry_after ? std::min<std::chrono::milliseconds>(*retry_after, settings_.longest_pause)
                  : std::chrono::milliseconds(0);
  o.probe_at = std::min(now + std::max(o.pause, asked), give_up_at);
}

std::vector<std::string> ServerBackoff::take_released() {
  std::lock_guard lock(mutex_);
  return std::exchange(released_, {});
}

std::vector<GivenUpUrl> ServerBackoff::take_given_up() {
  std::lock_guard lock(mutex_);
  return std::exchange(given_up_, {});
}

// Reads pending_ rather than the waiting lists, because a released URL has left its list while its
// failure is still open.
std::vector<GivenUpUrl> ServerBackoff::settle_all() {
  std::lock_guard lock(mutex_);
  std::vector<GivenUpUrl> out = std::exchange(given_up_, {});
  // Waiting, back on the queue or on their way: every page that failed and was not
  // settled since.
  for (auto& [url, why] : pending_) out.push_back(GivenUpUrl{url, std::move(why)});
  pending_.clear();
  for (auto& [key, o] : origins_) {
    o.waiting.clear();
    o.resting = false;
  }
  released_.clear();
  return out;
}

// The tries already used stay counted; only the open failure is dropped.
void ServerBackoff::forget(const std::string& url) {
  std::lock_guard lock(mutex_);
  pending_.erase(url);
}

std::uint64_t ServerBackoff::busy_pages() const {
  std::lock_guard lock(mutex_);
  return busy_pages_;
}

void ServerBackoff::note_busy_page() {
  std::lock_guard lock(mutex_);
  ++busy_pages_;
}

}  // namespace corvane::seo_analyzer::crawler
