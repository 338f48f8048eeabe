#pragma once
// Search-result snippet preview: how a page's title and description would show in the
// result list of four engine layouts (Google and Bing, desktop and mobile), measured in
// characters and in pixels with fixed Helvetica advance widths, plus a short list of
// findings (SerpIssue). The preview itself is pure: no input or output, no state, no
// failure. A snippet run fetches a list of URLs (plain GET, bounded concurrency, the
// crawl's rate-limit pause) and previews each page; no crawl, no robots.txt.
// Tested in tests/seo_analyzer/serp/.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async_http_client.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/semaphore.hpp"
#include "seo_analyzer/crawl_config.hpp"
#include "seo_analyzer/page_sections.hpp"
#include "seo_analyzer/storage/vectors.hpp"

namespace corvane::seo_analyzer {

// The record of one page (fields in the order of every serialized form). It is the row
// type of the serp_analysis table, so storage and reports share it.
using SerpAnalysisResult = storage::SerpAnalysisResult;

// Simulated result layouts, numbered as the metric tables are indexed.
enum class SearchEngine : std::uint8_t { google_desktop = 0, google_mobile = 1, bing_desktop = 2, bing_mobile = 3 };

inline constexpr float kDescriptionFontSizePx = 13.0F;

float title_font_size_px(SearchEngine engine);
float title_width_limit_px(SearchEngine engine);
float description_width_limit_px(SearchEngine engine);

// The name full-Unicode lower-cased, nothing trimmed: "google-mobile", "bing-desktop" and
// "bing-mobile" in any case ("Bing-Mobile", "GOOGLE-MOBILE") pick those layouts; every
// other text (" bing-mobile", "google", "bing", "") google-desktop. Never fails.
SearchEngine parse_search_engine(std::string_view name);

// Advance width of one code point in thousandths of the font size.
std::uint16_t char_width_units(char32_t c);
// Sum over the code points of width * size / 1000, all in 32-bit floats in exactly that
// order. Malformed UTF-8 counts one U+FFFD per bad byte.
float text_pixel_width(std::string_view text, float font_size_px);

// The preview of one page: `html` parsed as a whole document, the first title element and
// the first description, og and twitter meta elements read, measured for the layout
// config.serp_engine names. `url` is copied unchanged. Never fails.
SerpAnalysisResult analyze_serp_preview(const CrawlConfig& config, std::string_view url, std::string_view html);

// ---- serialized forms --------------------------------------------------------------
// One object, all fifteen members in declaration order; absent texts null, widths as the
// shortest float32 text ("325.0", "585.2801").
void write_serp_result_json(platform::JsonWriter& out, const SerpAnalysisResult& result);
// The JSON report: one array, pretty-printed with two-space indentation, no final newline.
std::string serp_report_json(const std::vector<SerpAnalysisResult>& results);
// The CSV report: the header of the fifteen field names, then one row per result; fields
// quoted only when they hold a comma, quote, CR or LF; issue names joined by ";".
std::string serp_report_csv(const std::vector<SerpAnalysisResult>& results);
inline constexpr char kCsvIssueSeparator = ';';

// ---- snippet runs ------------------------------------------------------------------
// What every task of a run shares, read-only. `client` is absent only when the guard is
// on and the guarded client could not be built.
struct SerpContext {
  std::shared_ptr<const CrawlConfig> config;
  std::optional<platform::HttpClient> client;
};

// The context of a run over `config`: the snippet client of crawler::build_http_client
// (its redirects, 30 s / 10 s time-outs, user agent and, when guarded, guarded resolver).
std::shared_ptr<const SerpContext> new_serp_context(CrawlConfig config);

struct SerpTaskError {
  std::string message;
  const std::string& display() const { return message; }
};

// One URL: the rate-limit pause, the guard check (guard on), the client check, GET (body
// capped at the crawler's 10 MiB), lossy UTF-8 decoding, the preview. The status is not
// looked at. Holds `permit` until it returns. A cancelled pause ends it early.
tl::expected<SerpAnalysisResult, SerpTaskError> serp_preview_task(std::string url, platform::SemaphorePermit permit,
                                                                  std::shared_ptr<const SerpContext> context,
                                                                  const platform::CancelToken& cancel);

// Runs serp_preview_task over `urls` on the current runtime (a private one when the
// calling thread has none), at most config.concurrent_requests (at least 1) at once.
// Returns the results of the URLs that succeeded, in input order; each failure is one
// warning line "Failed to analyze URL: <error>" (or "Task join error: <why>") under
// kSerpLogTarget. Never fails.
std::vector<SerpAnalysisResult> analyze_serp_urls(std::shared_ptr<const SerpContext> context,
                                                  const std::vector<std::string>& urls);
// The same with a context made by new_serp_context(config).
std::vector<SerpAnalysisResult> analyze_serp_urls(const std::vector<std::string>& urls, const CrawlConfig& config);

// The same run with its fetches waiting on `client` (guarded as the run's settings ask;
// see AsyncHttpClient) instead of a thread each: every URL as serp_preview_task takes it
// (the rate-limit pause on the shared timer queue, the guard check, GET with the
// request's default body cap, `headers` and the run's credentials, which a client
// shared by runs for many sites so sends on the same terms, lossy decoding, the preview), at most
// config.concurrent_requests (at least 1) fetches in flight, started in URL order.
// `post` runs the decoding and previews, which take CPU time, where the caller wants
// them: one job at a time per run. `done` gets what analyze_serp_urls would return,
// exactly once, from a job of `post`, after the same warning lines in URL order.
// The pages' bytes are drawn from config.body_budget (when set) and go back once each
// page is previewed. Once `stop` is asked for, the fetches in flight are cancelled, none
// starts, the pages not yet previewed are dropped at once, and `done` gets the previews
// made before, once the fetches in flight have ended.
using SerpPost = std::function<void(std::function<void()>)>;
using SerpDone = std::function<void(std::vector<SerpAnalysisResult>)>;
void analyze_serp_urls_async(std::shared_ptr<const CrawlConfig> config, platform::AsyncHttpClient client,
                             platform::HttpHeaders headers, std::vector<std::string> urls, SerpPost post,
                             SerpDone done, std::stop_token stop = {});

inline constexpr std::string_view kSerpLogTarget = "corvane_lib::seo_analyzer::serp_analyzer";

}  // namespace corvane::seo_analyzer
