// The crawl loop, its URL intake and the page task. Tested in tests/seo_analyzer/crawler/loop/.
#include "seo_analyzer/crawler/crawler_state/url_processing.hpp"

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "platform/runtime/timer.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/crawler/crawler_state/resting_servers.hpp"
#include "seo_analyzer/crawler/request_crawler.hpp"
#include "seo_analyzer/crawler/robots.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/utils/url_path.hpp"

namespace corvane::seo_analyzer::crawler {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kProbeTimeout{30'000};
constexpr int kExternalAttempts = 3;
constexpr std::chrono::milliseconds kExternalBackoff{100};
constexpr std::chrono::milliseconds kDrainPoll{100};
// The handle list is sized for 2 x concurrent_requests, but no settings value may make
// the loop allocate a huge list up front.
constexpr std::size_t kMaxReservedHandles = 4096;

bool is_visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Only the exact lower-case prefix, and only once: "www.www.a" keeps one "www.".
std::string_view drop_www(std::string_view text) {
  if (text.size() >= 4 && text.substr(0, 4) == "www.") text.remove_prefix(4);
  return text;
}

// Bytes of leading Unicode White_Space (U+0009-000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::size_t leading_white_space(std::string_view text) {
  std::size_t i = 0;
  for (;;) {
    const std::string_view rest = text.substr(i);
    if (rest.empty()) return i;
    const auto b0 = static_cast<unsigned char>(rest[0]);
    if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) {
      i += 1;
      continue;
    }
    if (rest.size() >= 2 && b0 == 0xC2 &&
        (static_cast<unsigned char>(rest[1]) == 0x85 || static_cast<unsigned char>(rest[1]) == 0xA0)) {
      i += 2;
      continue;
    }
    if (rest.size() >= 3) {
      const auto b1 = static_cast<unsigned char>(rest[1]);
      const auto b2 = static_cast<unsigned char>(rest[2]);
      const bool space = (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||
                         (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
                         (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) || (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);
      if (space) {
        i += 3;
        continue;
      }
    }
    return i;
  }
}

// The parsed envelope object, when `text` is one: "{" first after white space, the quoted
// `marker` somewhere in the text (a byte search that spares ordinary pages a JSON parse),
// and a JSON object as a whole.
std::optional<nlohmann::json> envelope_object(std::string_view text, std::string_view marker) {
  const std::string_view rest = text.substr(leading_white_space(text));
  if (rest.empty() || rest.front() != '{') return std::nullopt;
  if (text.find(marker) == std::string_view::npos) return std::nullopt;
  auto value = platform::parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// nlohmann reads a digits-only integer that fits 64 bits as an unsigned number; a sign,
// a fraction, an exponent or a larger value gives another type.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void sleep_for(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  static const platform::CancelToken never;  // never cancelled: the loop always waits the whole delay
  platform::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(duration), never);
}

void dev_info(const std::string& text) { log_dev_info(kUrlProcessingTarget, text); }

// The target of a redirect reference, resolved against the page URL; the reference as
// written when the page URL does not parse or the reference does not resolve.
std::string resolve_reference(const tl::expected<platform::Url, platform::UrlError>& page_url,
                              const std::string& reference) {
  if (!page_url) return reference;
  auto target = platform::Url::parse(reference, &*page_url);
  if (!target) return reference;
  return std::string(target->href());
}

// The external URL check: up to three HEAD requests, 100 ms then 200 ms apart; the
// status of the first answer is stored. The URL is never fetched with GET, never
// analysed and its links never followed.
void check_external_url(const PageTaskInputs& in) {
  std::optional<std::string> last_error;
  for (int attempt = 1; attempt <= kExternalAttempts; ++attempt) {
    auto answer = in.probe_client.head(in.url);
    if (answer) {
      if (in.store.tally) in.store.tally->answered.store(true);
      store_external_url_row(in.url, answer->status(), in.store);
      return;
    }
    last_error = answer.error().display();
    if (attempt < kExternalAttempts) sleep_for(kExternalBackoff * attempt);
  }
  const std::string message = fmt::format("Network request failed for {} after retries: {}", in.url,
                                          last_error.value_or("unknown error"));
  log_error_with("log.page_analysis_error", {{"url", in.url}, {"error", message}});
}

// Lowers the count of active page tasks exactly once, also when the task body ends by an
// exception or never runs (the runtime destroys a task's captures either way, before
// the task counts as finished).
class ActiveTaskGuard {
 public:
  explicit ActiveTaskGuard(std::shared_ptr<std::atomic<std::uint64_t>> counter) : counter_(std::move(counter)) {}
  ActiveTaskGuard(ActiveTaskGuard&& other) noexcept : counter_(std::move(other.counter_)) {}
  ActiveTaskGuard& operator=(ActiveTaskGuard&&) = delete;
  ActiveTaskGuard(const ActiveTaskGuard&) = delete;
  ActiveTaskGuard& operator=(const ActiveTaskGuard&) = delete;
  ~ActiveTaskGuard() { release(); }
  void release() {
    if (counter_) counter_->fetch_sub(1);
    counter_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// An analysed page and what the page task takes of it: the rows for the store and the
// links to offer, and either the analysis itself or, when the caller keeps none of it,
// what the loop keeps of it.
struct AnalysedPage {
  std::optional<page::PageAnalysis> page;
  PreparedPageStore rows;
  std::vector<std::string> links;
  std::optional<KeptPage> kept;
};

// Runs `job` (a page's analysis and the making of its rows) as one task of the compute
// pool (`local`: it waits on nothing outside the process) or of the blocking pool, so that
// parsing never holds a worker thread; on the calling thread when there is no runtime.
template <class Job>
platform::TaskResult<tl::expected<AnalysedPage, page::PageAnalysisError>> run_off_worker(platform::Runtime* rt,
                                                                                         bool local, Job job) {
  if (rt == nullptr) rt = platform::Runtime::current();
  if (rt == nullptr) return job();
  return spawn_analysis(*rt, local, std::move(job)).join();
}

std::size_t page_count(const CrawlerState& state) {
  return state.page_results->read([](const auto& pages) { return pages.size(); });
}

std::size_t queue_length(const CrawlerState& state) {
  return state.url_queue->read([](const auto& queue) { return queue.size(); });
}

}  // namespace

// ---- same-site test and page envelope ------------------------------------------------

std::optional<std::string> url_host_port(std::string_view url) {
  auto parsed = platform::Url::parse(url);
  if (!parsed) return std::nullopt;
  const auto host = parsed->host();
  if (!host || host->empty()) return std::nullopt;
  std::string out(*host);
  // The parser drops a port equal to the scheme's default.
  if (const auto port = parsed->port()) out += ":" + std::to_string(*port);
  return out;
}

bool is_same_site(std::string_view host, std::string_view base_domain) {
  // The "www." test runs before case folding: "WWW.a.com" keeps its prefix and still
  // matches "a.com" through the dot suffix.
  const std::string h = ascii_lower(drop_www(host));
  const std::string b = ascii_lower(drop_www(base_domain));
  if (h == b) return true;
  return h.size() > b.size() && h.ends_with(b) && h[h.size() - b.size() - 1] == '.';
}

FetchedPage parse_fetched_page(std::string_view text) {
  FetchedPage out;
  const auto object = envelope_object(text, "\"__ttfb_millis\"");
  if (!object) {
    out.content = std::string(text);
    return out;
  }
  out.ttfb_millis = unsigned_member(*object, "__ttfb_millis");
  out.total_load_time_millis = unsigned_member(*object, "__total_load_time_millis");
  if (auto content = string_member(*object, "__content"))
    out.content = std::move(*content);
  else
    out.content = std::string(text);
  if (const auto status = unsigned_member(*object, "__status_code"))
    out.status_code = static_cast<std::uint16_t>(*status & 0xFFFFu);
  out.location = string_member(*object, "__location");
  return out;
}

std::optional<std::string> read_raw_content(std::string_view text) {
  const auto object = envelope_object(text, "\"__raw_content\"");
  if (!object) return std::nullopt;
  return string_member(*object, "__raw_content");
}

// ---- URL intake ------------------------------------------------------------------------

std::vector<std::string> take_url_batch(const CrawlerState& state, std::size_t size) {
  std::vector<std::string> batch;
  if (size == 0) return batch;
  batch.reserve(std::min(size, kMaxBatchUrls));
  // Queue (write) before visited (read), the state's lock order.
  state.url_queue->write([&](UrlQueue& queue) {
    state.visited->read([&](const std::unordered_set<std::string>& visited) {
      while (batch.size() < size && !queue.empty()) {
        std::string url(queue.back());
        queue.pop_back();
        // A fragment is never sent to a server: "page#a" and "page" are one document.
        url.resize(utils::without_fragment(url).size());
        // Two copies of one URL in one batch would both start: drop the later one too.
        if (visited.contains(url) || std::find(batch.begin(), batch.end(), url) != batch.end()) continue;
        batch.push_back(std::move(url));
      }
    });
  });
  if (!batch.empty()) {
    state.visited->write([&](std::unordered_set<std::string>& visited) {
      for (const auto& url : batch) visited.insert(url);
    });
  }
  return batch;
}

void offer_found_urls(const CrawlerState& state, const std::vector<std::string>& found) {
  if (found.empty()) return;
  const bool disable_external = state.settings && state.settings->disable_external_links;
  // Base domain, then queue, then visited; all three held for the whole list.
  state.base_domain->read([&](const std::optional<std::string>& base) {
    state.url_queue->write([&](UrlQueue& queue) {
      state.visited->read([&](const std::unordered_set<std::string>& visited) {
        std::string trimmed;
        for (const auto& link : found) {
          // The document without the fragment: one queue entry and one fetch per page. Most
          // links have no fragment and are looked up as they stand, without a copy.
          const std::string_view document = utils::without_fragment(link);
          const std::string& url = document.size() == link.size() ? link : trimmed.assign(document);
          if (visited.contains(url)) continue;
          if (!base) {
            queue.push_back(url);
            continue;
          }
          const auto host = url_host_port(url);
          if (!host) continue;
          // A plain byte suffix test, no dot boundary and no case folding: the page task's
          // own test is stricter and sends what slips through here to the external check.
          if (drop_www(*host).ends_with(drop_www(*base)) || !disable_external) queue.push_back(url);
        }
      });
    });
  });
}

// ---- page task -------------------------------------------------------------------------

std::string page_charset(const platform::HttpHeaders& headers) {
  const auto type = platform::find_header(headers, "content-type");
  if (!type || !is_visible_ascii_or_tab(*type)) return "utf-8";
  std::string_view rest = *type;
  for (;;) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = trim_ascii(rest.substr(0, semi));
    if (ascii_lower(piece).starts_with("charset=")) {
      std::string_view value = piece.substr(piece.find('=') + 1);
      value = trim_ascii(value.substr(0, value.find('=')));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
      while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
      return std::string(value);
    }
    if (semi == std::string_view::npos) return "utf-8";
    rest.remove_prefix(semi + 1);
  }
}

page::HeaderMap head_header_map(const platform::HttpHeaders& headers) {
  page::HeaderMap out;
  for (const auto& h : headers)
    out[ascii_lower(h.name)] = is_visible_ascii_or_tab(h.value) ? h.value : std::string();
  return out;
}

PageFetch request_page_fetch(platform::HttpClient crawler_client) {
  return [client = std::move(crawler_client)](const std::string& url) -> tl::expected<PageFetchResult, PageFetchError> {
    auto fetched = fetch_page_fields(url, client);
    if (!fetched) return tl::unexpected(PageFetchError(fetched.error().display(), fetched.error().is_transport()));
    return PageFetchResult{std::move(*fetched), std::nullopt};
  };
}

PageFetch rendered_page_fetch(std::string user_agent, RenderedFetch fetch) {
  return [user_agent = std::move(user_agent),
          fetch = std::move(fetch)](const std::string& url) -> tl::expected<PageFetchResult, PageFetchError> {
    auto text = fetch(url, user_agent);
    if (!text) return tl::unexpected(PageFetchError(std::move(text.error())));
    PageFetchResult out{parse_fetched_page(*text), read_raw_content(*text)};
    return out;
  };
}

PageTaskOutcome process_url(const PageTaskInputs& in) {
  const std::string& url = in.url;
  const AnalysisSettings& settings = *in.settings;
  const auto no_links = [&] { return PageTaskResult{url, {}, std::nullopt, std::nullopt}; };

  // Guard test: literal targets only; names are checked by the guarded resolver.
  if (settings.network_guard) {
    if (auto checked = parse_guarded_url(url); !checked) {
      log_warn_with("log.page_analysis_error", {{"url", url}, {"error", checked.error().display()}});
      note_unfetched(in.store.tally.get(), url, checked.error().display());
      return no_links();
    }
  }

  // No base domain, or no host, counts as same-site.
  const bool same_site = in.base_domain->read([&](const std::optional<std::string>& base) {
    if (!base) return true;
    const auto host = url_host_port(url);
    return !host || is_same_site(*host, *base);
  });
  if (!same_site) {
    check_external_url(in);
    return no_links();
  }

  if (!in.robots->robots_allows(url)) {
    note_robots_blocked(in.store.tally.get(), url);
    record_robots_blocked(url, *in.store.database, *in.store.crawl_id,
                          crawl_settings_text(in.store.concurrent_requests, settings.disable_external_links),
                          segment_name(in.store.segment_rules.get(), url),
                          in.store.tally ? &in.store.tally->store_closed : nullptr);
    return no_links();
  }

  const auto parsed_url = platform::Url::parse(url);
  const std::string scheme = parsed_url ? std::string(parsed_url->scheme()) : std::string("https");

  // The HEAD probe gives the headers, and the status until the fetch brings its own.
  int status = 200;
  page::HeaderMap headers;
  std::string charset = "utf-8";
  const auto sent = ServerBackoff::Clock::now();
  if (auto head = in.probe_client.head(url); head) {
    if (in.store.tally) in.store.tally->backoff.note_answer(url, sent, false);
    status = head->status();
    headers = head_header_map(head->head.headers);
    charset = page_charset(head->head.headers);
  } else if (!settings.is_spa) {
    const std::string message = fmt::format("Network request failed for {}: {}", url, head.error().display());
    log_error_with("log.page_analysis_error", {{"url", url}, {"error", message}});
    note_unfetched(in.store.tally.get(), url, head.error().display(), head.error().is_transport());
    return tl::unexpected(PageTaskError{message});
  }

  const std::optional<std::string> base = in.base_domain->copy();
  if (!base) return tl::unexpected(PageTaskError{"Base domain not set"});

  auto fetched = in.fetch(url);
  if (!fetched) {
    log_error_with("log.page_analysis_error",
                   {{"url", url}, {"error", fmt::format("Content fetch failed for {}: {}", url, fetched.error().text)}});
    note_unfetched(in.store.tally.get(), url, fetched.error().text, fetched.error().transport);
    return tl::unexpected(PageTaskError{std::move(fetched.error().text)});
  }
  if (in.store.tally) in.store.tally->answered.store(true);
  FetchedPage decoded = std::move(fetched->page);
  // Many servers answer HEAD with 405 or 501, or otherwise than GET: the page's own
  // answer is what the page is.
  if (decoded.status_code) status = *decoded.status_code;
  // A server that is busy or down for a moment: the page is tried again once it is back,
  // and stored with that answer only when every try got it.
  if (status == 503 || status == 429) {
    if (note_busy_answer(in.store.tally.get(), url, status, decoded.retry_after)) return no_links();
  } else if (in.store.tally) {
    in.store.tally->backoff.note_answer(url, sent, true);
  }
  std::optional<std::string> raw_content = std::move(fetched->raw_content);

  // Only a 2xx page that is no redirect is tested for duplicate content (a site's one 404
  // page at two URLs is two broken links); other hashes never enter the set.
  // Test and insert are one step under the lock, so of two equal pages exactly one goes on.
  std::string hash = platform::sha1_hex(decoded.content);
  const bool redirect = (status >= 300 && status <= 399) || decoded.location.has_value();
  if (!redirect && status >= 200 && status <= 299) {
    const bool first = in.content_hashes->write([&](auto& hashes) { return hashes.insert(hash).second; });
    if (!first) return no_links();
  }

  auto record = page::new_page_analysis(url, scheme + "://" + *base, true, true, charset, in.settings);
  if (!record) return tl::unexpected(PageTaskError{std::string(platform::display(record.error()))});
  page::PageAnalysis page = std::move(*record);
  page.body_sha1 = hash;  // of decoded.content, the body the job analyses: not hashed twice
  page::set_content_hash(page, std::move(hash));
  if (raw_content) page::set_raw_html(page, std::move(*raw_content));
  if (decoded.ttfb_millis) page.ttfb_millis = decoded.ttfb_millis;
  if (decoded.total_load_time_millis) page.total_load_time_millis = decoded.total_load_time_millis;
  // Any status: a probe answer with a Location header gives a redirect target even outside 3xx.
  std::optional<std::string> reference = decoded.location;
  if (!reference) {
    if (const auto it = headers.find("location"); it != headers.end()) reference = it->second;
  }
  if (reference) page::set_redirected_to(page, resolve_reference(parsed_url, *reference));

  page::HeaderMap stored_headers = headers;
  std::string session_id;
  {
    std::shared_lock lock(in.store.crawl_id->mutex);
    if (in.store.crawl_id->value) session_id = *in.store.crawl_id->value;
  }
  // Held until the page is stored: a site of large pages analyses fewer at once.
  AnalysisAdmission::Ticket admitted;
  if (in.admission) admitted = in.admission->admit(analysis_weight(decoded.content.size()));
  page::PageAnalysisJob job{std::move(page), std::move(headers), std::move(decoded.content), std::move(session_id),
                            in.semantic, in.semantic_step};

  // The job that analyses the page also makes its stored row and outputs, on the same
  // thread: the stored record (several MB for a large page) then comes from that thread's
  // allocator arena, the one the analysis freed into, instead of leaving the peak of the
  // largest record in the arena of every page task that ever stored one. The write itself
  // stays on the page task, where it waits for the database beside the other tasks' writes.
  auto analyse_and_prepare = [job = std::move(job), url, stored_headers = std::move(stored_headers), status,
                              store = in.store,
                              keep = in.keep_analysis]() mutable -> tl::expected<AnalysedPage, page::PageAnalysisError> {
    auto analysed = page::run_page_analysis_blocking(std::move(job));
    if (!analysed) return tl::unexpected(std::move(analysed.error()));
    if (log_enabled(LogLevel::info)) dev_info("Page analysis completed for: " + url);
    // The body went through the analysis as the record's content: stored from there, so
    // the page is held once on its way from the socket to the database.
    std::string stored_html = analysed->content ? std::move(*analysed->content) : std::string();
    analysed->content.reset();
    PreparedPageStore rows = prepare_page_store(*analysed, std::move(stored_html), stored_headers, status, store);
    // A record not kept is done with once its rows are made: its links move to the queue.
    std::vector<std::string> links = keep ? page::page_links(*analysed) : page::take_page_links(*analysed);
    if (auto target = page::page_redirected_to(*analysed)) links.push_back(std::move(*target));
    if (keep) return AnalysedPage{std::move(*analysed), std::move(rows), std::move(links), std::nullopt};
    // The analysis goes with this job, on the thread whose allocator made most of it:
    // freed on the page task's worker, each of its blocks went back through that
    // allocator's lock while this thread was analysing the next page.
    KeptPage kept{page::page_url(*analysed), std::move(analysed->content_block.content_hash),
                  std::move(analysed->redirected_to)};
    return AnalysedPage{std::nullopt, std::move(rows), std::move(links), std::move(kept)};
  };
  auto joined = run_off_worker(in.runtime, analysis_is_local(settings, scheme), std::move(analyse_and_prepare));
  if (!joined) return tl::unexpected(PageTaskError{joined.error().display()});  // crashed or cancelled
  if (!*joined) {
    log_error_with("log.page_analysis_error", {{"url", url}, {"error", joined->error().display()}});
    return no_links();
  }
  AnalysedPage& done = **joined;
  store_prepared_page(done.rows, url, in.store);
  done.rows = PreparedPageStore();  // written: freed now, as the store's own rows were
  if (log_enabled(LogLevel::info)) dev_info(fmt::format("Extracted {} links from page", done.links.size()));
  return PageTaskResult{url, std::move(done.links), std::move(done.page), std::move(done.kept)};
}

// ---- crawl loop ------------------------------------------------------------------------

platform::HttpClientConfig probe_client_config(const AnalysisSettings& settings, const CrawlLoopOptions& options) {
  platform::HttpClientConfig config;
  config.redirect = platform::RedirectPolicy::none();
  config.user_agent = settings.user_agent;
  config.credentials = settings.credentials;
  config.timeout = kProbeTimeout;
  return options.guarded_resolver
             ? apply_guarded_resolver(std::move(config), settings.network_guard, *options.guarded_resolver)
             : apply_guarded_resolver(std::move(config), settings.network_guard);
}

tl::expected<platform::HttpClient, platform::HttpError> build_probe_client(const AnalysisSettings& settings,
                                                                          const CrawlLoopOptions& options) {
  return platform::HttpClient::build(probe_client_config(settings, options));
}

void process_url_stack(const CrawlerState& state, platform::HttpClient crawler_client,
                       const CrawlLoopOptions& options) {
  run_crawl_loop(state, request_page_fetch(std::move(crawler_client)), options);
}

void process_url_stack(const CrawlerState& state, std::string user_agent, RenderedFetch fetch,
                       const CrawlLoopOptions& options) {
  run_crawl_loop(state, rendered_page_fetch(std::move(user_agent), std::move(fetch)), options);
}

void run_crawl_loop(const CrawlerState& state, PageFetch fetch, const CrawlLoopOptions& options) {
  platform::Runtime* rt = options.runtime ? options.runtime : platform::Runtime::current();
  std::unique_ptr<platform::Runtime> own_runtime;
  if (rt == nullptr) {
    auto made = platform::Runtime::create();
    if (!made) {
      log_dev_error(kUrlProcessingTarget, "Cannot start the crawl's runtime: " + made.error().display());
      return;
    }
    own_runtime = std::move(*made);
    rt = own_runtime.get();
  }

  log_info("log.starting_stack");
  // A concurrency of 0 would leave no room for any task: such a crawl runs one at a time.
  const std::size_t concurrency = static_cast<std::size_t>(std::max<std::uint64_t>(state.concurrent_requests, 1));
  const bool guarded = state.settings->network_guard;
  std::vector<platform::Task<PageTaskOutcome>> handles;
  handles.reserve(std::min(2 * concurrency, kMaxReservedHandles));
  std::uint32_t pass = 0;
  const std::optional<std::uint64_t> limit = state.max_pages;
  if (limit) log_info_with("log.page_limit", {{"limit", std::to_string(*limit)}});

  std::optional<platform::HttpClient> probe_client;
  const auto admission = std::make_shared<AnalysisAdmission>(analysis_budget());
  const platform::CancelToken& stop = options.stop;
  const auto start_url = [&](std::string url) {
    // The loop does nothing else meanwhile, so tasks start at least one delay apart, the
    // first one included.
    const auto delay = state.robots->effective_crawl_delay(url, state.rate_limit);
    if (delay > std::chrono::nanoseconds::zero() &&
        !platform::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(delay), stop))
      return;  // stopped: the URL stays visited and is not fetched
    state.active_tasks->fetch_add(1);
    // Copies of one client share its connection cache, so the HEAD probes reuse their
    // connections instead of opening one per URL; a failed build is tried again per URL.
    if (!probe_client) {
      if (auto built = build_probe_client(*state.settings, options)) probe_client = std::move(*built);
    }
    auto client = probe_client ? tl::expected<platform::HttpClient, platform::HttpError>(*probe_client)
                               : build_probe_client(*state.settings, options);
    if (!client) {
      if (guarded) {
        // Never an unguarded client in a guarded crawl: the URL stays visited and is skipped.
        log_warn_with("log.page_analysis_error", {{"url", url}, {"error", client.error().display()}});
        state.active_tasks->fetch_sub(1);
        return;
      }
      client = platform::HttpClient::default_client();
    }
    PageTaskInputs inputs{std::move(url),
                          std::move(*client),
                          fetch,
                          state.settings,
                          state.base_domain,
                          state.content_hashes,
                          state.robots,
                          PageStoreContext{state.database, state.crawl_id, state.segment_rules,
                                           state.concurrent_requests, state.settings, state.pages_not_stored,
                                           state.tally},
                          state.settings->enable_semantic_analysis,
                          options.semantic_step,
                          rt,
                          admission,
                          false};
    handles.push_back(rt->spawn([inputs = std::move(inputs), guard = ActiveTaskGuard(state.active_tasks)]() mutable {
      PageTaskOutcome outcome = process_url(inputs);  // no analysis kept: only what the loop keeps of it
      guard.release();  // before the outcome reaches the loop
      return outcome;
    }));
  };

  // Tasks that may still bring a page: with a limit, a task starts only while the pages
  // kept plus the tasks in flight stay below it, so the limit bounds what is stored.
  const auto room = [&]() -> std::size_t {
    std::size_t free = concurrency > handles.size() ? concurrency - handles.size() : 0;
    if (limit) {
      const std::uint64_t taken = static_cast<std::uint64_t>(page_count(state)) + handles.size();
      free = std::min<std::uint64_t>(free, taken < *limit ? *limit - taken : 0);
    }
    return free;
  };
  const auto keep = [&](PageTaskResult& done) {
    if (!done.kept) return std::size_t{0};
    return state.page_results->write([&](auto& pages) {
      pages.push_back(std::move(*done.kept));
      return pages.size();
    });
  };

  // The servers in trouble are probed by a client of their own, which a stop cuts short.
  std::optional<platform::HttpClient> server_probe_client;
  state.tally->backoff.configure(options.backoff);
  const auto store_full = [&] { return state.tally->store_full.load(); };

  bool at_limit = false;
  for (;;) {
    // A full disk ends the crawl as a stop does, but the running tasks end in the drain.
    if (stop.is_cancelled() || store_full()) break;
    ++pass;
    if (pass % 50 == 0) {
      dev_info(fmt::format("Stack size: {}, Active tasks: {}, Active futures: {}", queue_length(state),
                           state.active_tasks->load(), handles.size()));
    }
    if (limit && page_count(state) >= *limit) {
      at_limit = true;
      break;
    }
    if (const std::size_t free = room(); free > 0) {
      for (auto& url : take_url_batch(state, std::min(free, kMaxBatchUrls)))
        if (state.tally->backoff.admit(url)) start_url(std::move(url));
    }
    tend_resting_servers(state, server_probe_client, options, false);

    const bool queue_empty = queue_length(state) == 0;
    if (handles.empty()) {
      if (!queue_empty) continue;
      if (state.active_tasks->load() == 0) {
        if (tend_resting_servers(state, server_probe_client, options, true)) continue;
        log_info("log.no_more_urls");
        break;
      }
      platform::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(
                              std::max<std::chrono::nanoseconds>(state.rate_limit, 1ms)),
                          stop);
      continue;
    }
    if (room() > 0 && !queue_empty) continue;

    auto any = platform::wait_any(handles, stop);
    if (!any) break;
    auto& finished = *any;
    if (!finished.result || !*finished.result) continue;  // abnormal end or error: the task logged it
    PageTaskResult& done = **finished.result;
    if (pass % 10 == 0)
      dev_info(fmt::format("Completed URL: {} - Found {} URLs", done.url, done.found_urls.size()));
    if (const std::size_t count = keep(done); limit && count >= *limit) {
      at_limit = true;  // this page's links are dropped unoffered
      break;
    }
    offer_found_urls(state, done.found_urls);
  }

  if (at_limit) {
    log_warn_with("log.page_limit_reached", {{"limit", std::to_string(*limit)}});
    state.url_queue->write([](auto& queue) { queue.clear(); });
  } else if (store_full() && !stop.is_cancelled()) {
    dev_info(fmt::format("The crawl database is full: no new page task starts; waiting for {} running",
                         state.active_tasks->load()));
    state.url_queue->write([](auto& queue) { queue.clear(); });
  }
  // URLs still waiting for another try (the limit, a stop or a full disk came first)
  // count as not fetched.
  struct SettleRetries {
    CrawlTally& tally;
    ~SettleRetries() { count_given_up(tally, tally.backoff.settle_all()); }
  } settle{*state.tally};
  // Stopped from outside: the running tasks get `stop_grace` to end, and the pages they
  // bring are kept; then the store is closed, so a task still running stores nothing
  // after the loop has returned and the caller has reported the stop.
  const auto end_stopped = [&] {
    const auto deadline = std::chrono::steady_clock::now() + options.stop_grace;
    if (!handles.empty()) {
      dev_info(fmt::format("Stopped: waiting up to {} ms for {} running page task(s)", options.stop_grace.count(),
                           handles.size()));
    }
    while (!handles.empty()) {
      std::vector<platform::Awaitable> events(handles.begin(), handles.end());
      const auto ready = platform::wait_first_until(events, deadline);
      if (!ready) break;
      auto result = handles[*ready].join();
      handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(*ready));
      if (result && *result) keep(**result);
    }
    close_page_store(state);
    if (!handles.empty()) {
      dev_info(fmt::format("Stopped with {} page task(s) still running; they store nothing more", handles.size()));
    }
    for (auto& handle : handles) handle.detach();
  };
  if (stop.is_cancelled()) return end_stopped();
  // Tasks are never cancelled: those still running store their pages, but their results
  // are not kept. A stop meanwhile ends the wait as one during the loop does.
  while (const std::uint64_t active = state.active_tasks->load()) {
    if (stop.is_cancelled()) return end_stopped();
    log_info_with("log.waiting_tasks", {{"count", std::to_string(active)}});
    sleep_for(kDrainPoll);
  }
  if (!handles.empty()) {
    log_info_with("log.waiting_futures", {{"count", std::to_string(handles.size())}});
    (void)platform::wait_all(std::move(handles));
  }
  log_info_with("log.stack_complete", {{"count", std::to_string(page_count(state))}});
}

}  // namespace corvane::seo_analyzer::crawler
