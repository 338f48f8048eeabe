#pragma once
// The crawl loop and the page task.
//
// process_url_stack drives one crawl over the crawler state: it takes URLs from the back
// of the URL queue in batches of at most 10, waits before each URL (the rate limit, or the
// origin's robots.txt crawl delay when longer), runs one page task per URL on the runtime
// with at most `concurrent_requests` in flight, keeps the analysed pages, offers the links
// they found back to the queue, stops at the page limit or when nothing is left, and waits
// for every task it started before it returns. A server that fails on the way or answers
// 503 or 429 is backed off from (server_backoff.hpp): its pages wait and are tried again
// once it answers; a full disk or database stops it as the end of the queue does. It
// never fails.
//
// A page task checks one URL (network guard, same-site test, robots.txt), probes it with
// HEAD, fetches it, skips duplicate content, has it analysed (and its rows made) by one job
// of the compute pool (of the blocking pool when the analysis waits on a peer), stores it
// and hands back its links. A URL outside the base domain only gets a HEAD check.
//
// Mechanism and choices: docs/internals/crawl-loop.md. Tested in tests/seo_analyzer/crawler/loop/.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/http_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "seo_analyzer/crawler/crawler_state/analysis_admission.hpp"
#include "seo_analyzer/crawler/crawler_state/state.hpp"
#include "seo_analyzer/crawler/crawler_state/storage.hpp"
#include "seo_analyzer/crawler/request_crawler.hpp"
#include "seo_analyzer/net_guard.hpp"
#include "seo_analyzer/page/analyzer.hpp"

namespace corvane::seo_analyzer::crawler {

inline constexpr std::string_view kUrlProcessingTarget =
    "corvane_lib::seo_analyzer::crawler::crawler_state::url_processing";
inline constexpr std::size_t kMaxBatchUrls = 10;

// ---- same-site test and page envelope ------------------------------------------------

// The host as the URL parser serialises it, plus ":port" when the URL keeps a non-default
// port; none when the text is no absolute URL or has no (or an empty) host.
std::optional<std::string> url_host_port(std::string_view url);

// One leading lower-case "www." dropped from each text, then ASCII case folded: equal, or
// the host ends with "." and the whole base (a subdomain at any depth).
bool is_same_site(std::string_view host, std::string_view base_domain);

// What the page task reads of a fetch result (FetchedPage, in request_crawler.hpp). A
// text that is not an envelope (it does not start with "{" after white space, lacks the
// quoted name "__ttfb_millis", or does not parse) is the content itself, with every other
// field absent.
FetchedPage parse_fetched_page(std::string_view text);
// The "__raw_content" string of an envelope (the same test, with that name as marker).
std::optional<std::string> read_raw_content(std::string_view text);

// ---- URL intake ------------------------------------------------------------------------

// Takes up to `size` URLs from the back of the queue that are neither visited nor already
// in the batch, and marks them visited. Dropped copies leave the queue.
std::vector<std::string> take_url_batch(const CrawlerState& state, std::size_t size);

// Pushes each found URL that is not visited at the back of the queue, in list order:
// every URL when no base domain is set; otherwise a URL whose host text (one "www."
// dropped from it and from the base) ends with the base domain byte for byte, or any
// other URL with a host unless external links are disabled. A URL without a host is
// dropped when a base domain is set.
void offer_found_urls(const CrawlerState& state, const std::vector<std::string>& found);

// ---- page task -------------------------------------------------------------------------

// The charset parameter of the first Content-Type value; "utf-8" without one.
std::string page_charset(const platform::HttpHeaders& headers);
// Header names lower-cased; a value with a byte other than tab and 0x20-0x7E becomes the
// empty text; a later value of a repeated name replaces the earlier one.
page::HeaderMap head_header_map(const platform::HttpHeaders& headers);

// The fetch of one page, decoded: the envelope's fields and, for a rendered page, the
// unrendered HTML ("__raw_content"); or the failure's display text. The request kind
// takes fetch_page_fields on the crawler client as it is; the browser kind decodes the
// rendered fetch's envelope text.
struct PageFetchResult {
  FetchedPage page;
  std::optional<std::string> raw_content;
};
// Why a fetch failed; `transport` when the way to the server failed (HttpError::is_transport),
// so the crawl tries the URL once more at its end. A plain text is no transport failure.
struct PageFetchError {
  PageFetchError(std::string text_, bool transport_ = false) : text(std::move(text_)), transport(transport_) {}
  std::string text;
  bool transport = false;
};
using PageFetch = std::function<tl::expected<PageFetchResult, PageFetchError>(const std::string& url)>;
// The browser crawler's rendered fetch: (URL, user agent) -> envelope text or error text.
using RenderedFetch =
    std::function<tl::expected<std::string, std::string>(const std::string& url, const std::string& user_agent)>;

PageFetch request_page_fetch(platform::HttpClient crawler_client);
PageFetch rendered_page_fetch(std::string user_agent, RenderedFetch fetch);

using SemanticStep = decltype(page::PageAnalysisJob::semantic_step);

// Everything one page task is given; the page task never sees the queue, the visited set
// or the page records, which belong to the loop.
struct PageTaskInputs {
  std::string url;
  platform::HttpClient probe_client;  // this URL's client, for every HEAD request
  PageFetch fetch;
  SharedAnalysisSettings settings;
  Shared<std::optional<std::string>> base_domain;
  Shared<std::unordered_set<std::string>> content_hashes;
  std::shared_ptr<RobotsCache> robots;
  PageStoreContext store;
  bool semantic = false;
  SemanticStep semantic_step;  // may be empty: the plain analysis runs
  platform::Runtime* runtime = nullptr;  // for the analysis job; null: Runtime::current()
  // The crawl's admission of analyses by their bytes; null: by count alone.
  std::shared_ptr<AnalysisAdmission> admission;
  // Whether the result holds the page's analysis; without it the analysis is freed where
  // it was made and the result holds what the loop keeps of it (`PageTaskResult::kept`).
  bool keep_analysis = true;
};

struct PageTaskResult {
  std::string url;
  std::vector<std::string> found_urls;
  std::optional<page::PageAnalysis> page;  // present when the page was analysed and kept
  // What the loop keeps of the analysis when the inputs keep no analysis, made by the
  // analysis job where it frees the analysis. Freed by the loop, a page's analysis took a
  // third of the loop thread's time, which every page waits for.
  std::optional<KeptPage> kept;
};

struct PageTaskError {
  std::string text;
  const std::string& display() const { return text; }
};

using PageTaskOutcome = tl::expected<PageTaskResult, PageTaskError>;

// One URL from the guard test to the found links; logs its own failures.
PageTaskOutcome process_url(const PageTaskInputs& inputs);

// ---- crawl loop ------------------------------------------------------------------------

struct CrawlLoopOptions {
  // Where page tasks run; null: Runtime::current(), else a runtime of the loop's own.
  platform::Runtime* runtime = nullptr;
  // Hands the page analysis the semantic step when semantic analysis is on.
  SemanticStep semantic_step;
  // Tests: the resolver of the per-URL clients of a guarded crawl.
  std::optional<GuardedResolver> guarded_resolver;
  // How the loop backs off from a server that fails on the way or answers 503 or 429
  // (pauses, tries per URL, when it gives up); the environment may change the defaults.
  BackoffSettings backoff = BackoffSettings::from_environment();
  // Cancelled: the loop starts no further URL and cuts its waits short; the page tasks
  // still running get `stop_grace` to end (their pages count), then the crawl's page store
  // is closed and the loop returns. A task that is still running then stores nothing.
  platform::CancelToken stop;
  std::chrono::milliseconds stop_grace{3000};
};

// The per-URL client: no redirects, the crawl's user agent, 30 s per request, guarded
// when the settings say so; its settings, and the client built from them.
platform::HttpClientConfig probe_client_config(const AnalysisSettings& settings, const CrawlLoopOptions& options);
tl::expected<platform::HttpClient, platform::HttpError> build_probe_client(const AnalysisSettings& settings,
                                                                          const CrawlLoopOptions& options);

// The request kind: pages fetched on the crawler client.
void process_url_stack(const CrawlerState& state, platform::HttpClient crawler_client,
                       const CrawlLoopOptions& options = {});
// The browser kind: pages fetched by `fetch` with the user agent.
void process_url_stack(const CrawlerState& state, std::string user_agent, RenderedFetch fetch,
                       const CrawlLoopOptions& options = {});
// The loop over any page fetch; both kinds come here.
void run_crawl_loop(const CrawlerState& state, PageFetch fetch, const CrawlLoopOptions& options = {});

}  // namespace corvane::seo_analyzer::crawler
