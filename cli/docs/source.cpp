/*
 * Supplies the documentation corpus from the live site, with the embedded snapshot as the
 * fallback, and keeps the result in memory until it expires. current_corpus reads the cache under
 * a shared lock; when the entry is stale it takes the exclusive lock, asks fetch_live_docs for a
 * new corpus and stores whatever it ends up with, so a failed fetch also waits for its retry time.
 * fetch_reference_page uses the same client but bypasses the cache. A source without full_text_url
 * is offline, and both paths check that before they use the network.
 */
#include "cli/docs/source.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "data/embedded.hpp"
#include "platform/http_client.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::cli::docs {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "corvane::docs::source";

struct CachedDocsCorpus {
  Clock::time_point expires_at;  // valid while now < expires_at
  DocsCorpusPtr corpus;
  bool is_snapshot = false;
};

std::string status_reason(int status) {
  const auto phrase = platform::reason_phrase(status);
  return fmt::format("HTTP {:03} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

platform::HttpClient build_client(std::chrono::milliseconds timeout) {
  platform::HttpClientConfig config;
  config.user_agent = "pelto-docs/" + std::string(kCommandVersion);
  config.timeout = timeout;
  config.connect_timeout = std::min(config.connect_timeout, timeout);
  auto client = platform::HttpClient::build(std::move(config));
  if (!client) return platform::HttpClient::default_client();
  return std::move(*client);
}

// `now + span`, held at the clock's end instead of overflowing.
Clock::time_point saturating_add(Clock::time_point now, std::chrono::seconds span) {
  // Comparing against the room left avoids forming now + span when it would not fit the clock.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  return span >= room ? Clock::time_point::max() : now + span;
}

}  // namespace

// Everything but cache is set while the source is constructed and only read afterwards; mutex
// guards cache alone.
struct DocsSource::State {
  DocsSourceOptions options;
  std::optional<std::string> full_text_url;
  platform::HttpClient client;
  mutable std::shared_mutex mutex;
  std::optional<CachedDocsCorpus> cache;

  State(DocsSourceOptions opts, platform::HttpClient http)
      : options(std::move(opts)), client(std::move(http)) {}

  // Runs under the shared lock too, so a clock passed in options.now must bear calls from several
  // threads at once.
  Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }
};

std::string_view docs_snapshot() { return data::docs_llms_full_txt; }

DocsSource::DocsSource(DocsSourceOptions options) {
  if (options.site_base.empty()) options.site_base = std::string(seo_analyzer::docs_site_base());
  // The timeout is read here, before options is moved into the state.
  platform::HttpClient client = build_client(options.timeout);
  state_ = std::make_shared<State>(std::move(options), std::move(client));
  // The file name is joined on directly, so site_base must bring its own trailing slash.
  if (!state_->options.offline) state_->full_text_url = state_->options.site_base + "llms-full.txt";
}

DocsSource new_live_docs_source() { return DocsSource(DocsSourceOptions{}); }

DocsSource docs_offline_source() {
  DocsSourceOptions options;
  options.offline = true;
  return DocsSource(std::move(options));
}

const std::optional<std::string>& DocsSource::full_text_url() const { return state_->full_text_url; }
const std::string& DocsSource::site_base() const { return state_->options.site_base; }

CurrentDocs DocsSource::current_corpus() const {
  State& s = *state_;
  {
    std::shared_lock read(s.mutex);
    if (s.cache && s.now() < s.cache->expires_at) return {s.cache->corpus, s.cache->is_snapshot};
  }
  // The lock is held during the download: one caller fetches while the others wait, then find the
  // fresh entry in the check below.
  std::unique_lock write(s.mutex);
  // Another caller may have refreshed the entry while this one waited for the lock.
  if (s.cache && s.now() < s.cache->expires_at) return {s.cache->corpus, s.cache->is_snapshot};

  // Taken before the fetch, so the entry's lifetime includes the download: a fetch of 5 seconds
  // leaves 5 seconds less.
  const Clock::time_point now = s.now();
  tl::expected<DocsCorpus, std::string> fetched = tl::make_unexpected(std::string("offline"));
  if (s.full_text_url) fetched = fetch_live_docs(*s.full_text_url);

  CachedDocsCorpus entry;
  if (fetched) {
    entry = {saturating_add(now, s.options.live_ttl), std::make_shared<const DocsCorpus>(std::move(*fetched)),
             false};
  } else {
    if (s.full_text_url) {
      seo_analyzer::log_dev_info(
          kLogTarget,
          fmt::format("documentation: live copy unavailable ({}); using the embedded snapshot", fetched.error()));
    }
    std::optional<CachedDocsCorpus> old = std::exchange(s.cache, std::nullopt);
    // An expired live corpus is preferred to the snapshot and kept for another retry_ttl. It stays
    // marked as live, so it can be carried over again after the next failure.
    if (old && !old->is_snapshot) {
      entry = {saturating_add(now, s.options.retry_ttl), std::move(old->corpus), false};
    } else {
      old.reset();
      // Offline there is nothing to retry, so the snapshot gets about 136 years (4294967295
      // seconds). Online it is held only until the next attempt is due.
      const std::chrono::seconds ttl =
          s.full_text_url ? s.options.retry_ttl : std::chrono::seconds(std::numeric_limits<std::uint32_t>::max());
      entry = {saturating_add(now, ttl), std::make_shared<const DocsCorpus>(build_docs_corpus(docs_snapshot())),
               true};
    }
  }
  s.cache = entry;
  return {entry.corpus, entry.is_snapshot};
}

tl::expected<DocsCorpus, std::string> DocsSource::fetch_live_docs(std::string_view url) const {
  const State& s = *state_;
  const std::size_t cap = s.options.max_file_bytes;
  bool announced_too_large = false;
  platform::HttpRequest request;
  request.url = std::string(url);
  // One byte over the cap tells an over-cap body from one of exactly the cap.
  request.max_body_bytes = cap + 1;
  request.read_body_if = [&](const platform::HttpResponseHead& head) {
    if (head.status < 200 || head.status > 299) return false;
    if (const auto length = platform::declared_content_length(head.headers); length && *length > cap) {
      announced_too_large = true;
      return false;
    }
    return true;
  };
  auto response = s.client.send(request);
  if (!response) return tl::make_unexpected(response.error().display());
  if (response->status() < 200 || response->status() > 299) return tl::make_unexpected(status_reason(response->status()));
  // Must come before the checks on the body, which was not read in this case and would look like
  // the wrong file.
  if (announced_too_large) return tl::make_unexpected(std::string("response too large"));
  if (response->body_error) return tl::make_unexpected(response->body_error->display());
  if (response->body_truncated || response->body.size() > cap) {
    return tl::make_unexpected(std::string("response too large"));
  }
  std::string text = platform::utf8_lossy(response->body);
  // Lossy conversion can put the three-byte U+FFFD in place of one invalid byte, so the text can
  // outgrow a body that was within the cap.
  if (text.size() > cap) return tl::make_unexpected(std::string("response too large"));
  // Turns away other content that a server sends with status 200 in place of the file, such as an
  // HTML error page.
  if (!std::string_view(text).starts_with("# pelto")) {
    return tl::make_unexpected(std::string("not the documentation file"));
  }
  DocsCorpus corpus = build_docs_corpus(text);
  if (auto failure = check_docs_file(corpus)) return tl::make_unexpected(std::move(*failure));
  return corpus;
}

tl::expected<std::string, std::string> DocsSource::fetch_reference_page(std::string_view page_url) const {
  const State& s = *state_;
  if (!s.full_text_url) return tl::make_unexpected(std::string("offline"));
  if (!page_url.starts_with(s.options.site_base)) {
    return tl::make_unexpected(std::string(page_url) + " is not a documentation page");
  }
  platform::HttpRequest request;
  request.url = std::string(page_url);
  // An address ending in "guide" is requested as "guide.md"; one already ending in ".md" is left
  // alone.
  if (!page_url.ends_with(".md")) request.url += ".md";
  request.headers.push_back({"Accept", "text/markdown, text/plain;q=0.9"});
  request.read_body_if = [](const platform::HttpResponseHead& head) {
    return head.status >= 200 && head.status <= 299;
  };
  auto response = s.client.send(request);
  if (!response) return tl::make_unexpected(response.error().display());
  if (response->status() < 200 || response->status() > 299) return tl::make_unexpected(status_reason(response->status()));
  if (response->body_error) return tl::make_unexpected(response->body_error->display());
  std::string text = platform::utf8_lossy(response->body);
  // An HTML page sent with status 200 starts with "<" and is refused, even with white space ahead
  // of it.
  if (platform::trim_white_space_start(text).starts_with("<")) {
    return tl::make_unexpected(std::string("the page did not come back as markdown"));
  }
  return text;
}

}  // namespace corvane::cli::docs
