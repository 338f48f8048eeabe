/*
 * Measures how wide a page's title and description would be in a search result, compares that with
 * the engine's limits, lists the issues and writes results as JSON or CSV. analyze_serp_preview
 * does this for one page of HTML, and two kinds of run feed it fetched pages. The blocking run
 * gives each URL a task that holds a semaphore permit, and joins the tasks in order. The
 * asynchronous run shares an AsyncSerpRun between its callbacks: fetches fill a queue, one job at
 * a time drains it, and done receives the results. Both leave out failed URLs with a warning.
 */
#include "seo_analyzer/serp_analyzer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "platform/css_selector.hpp"
#include "platform/html.hpp"
#include "platform/json_writer.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timer.hpp"
#include "platform/time.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/crawler/factory.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/net_guard.hpp"
#include "seo_analyzer/utils/csv_field.hpp"

namespace corvane::seo_analyzer {

namespace {

// Indexed by SearchEngine. The description is set at 13 px on every layout.
constexpr std::array<float, 4> kTitleFontSize = {20.0F, 16.0F, 20.0F, 16.0F};
constexpr std::array<float, 4> kTitleWidthLimit = {600.0F, 400.0F, 580.0F, 380.0F};
constexpr std::array<float, 4> kDescriptionWidthLimit = {920.0F, 680.0F, 900.0F, 650.0F};

// Helvetica advance widths of U+0020..U+007E in thousandths of the font size.
constexpr std::array<std::uint16_t, 95> kAsciiWidths = {
    278,  278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,  // ' ' .. '/'
    556,  556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,  // '0' .. '?'
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // '@' .. 'O'
    667,  778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,  // 'P' .. '_'
    333,  556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,  // '`' .. 'o'
    556,  556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,       // 'p' .. '~'
};

// The enumerator's value is the table index, so it must stay within 0 to 3; a new engine needs an
// entry in each of the three tables.
constexpr std::size_t engine_index(SearchEngine e) { return static_cast<std::size_t>(e); }

// Built once, shared read-only: the six queries of the preview.
struct PreviewSelectors {
  platform::Selector title, description, og_title, og_description, twitter_title, twitter_description;
};

// The result is used without a check, so the text must be a selector that compiles; the callers
// pass literals.
platform::Selector compile_fixed(std::string_view text) { return *platform::Selector::compile(text); }

const PreviewSelectors& preview_selectors() {
  // The initializers follow the member order of PreviewSelectors; all six have one type, so a
  // swapped pair would compile and fill the wrong fields. A local static is initialized once even
  // when several threads get here together.
  static const PreviewSelectors s{
      compile_fixed("title"),
      compile_fixed("meta[name='description']"),
      compile_fixed("meta[property='og:title']"),
      compile_fixed("meta[property='og:description']"),
      compile_fixed("meta[name='twitter:title']"),
      compile_fixed("meta[name='twitter:description']"),
  };
  return s;
}

// Only the first match counts, even when it lacks the attribute.
std::optional<std::string> first_content(const platform::HtmlDocument& doc, const platform::Selector& selector) {
  auto element = doc.select_first(selector);
  if (!element) return std::nullopt;
  auto content = element->attr("content");
  if (!content) return std::nullopt;
  return std::string(*content);
}

std::string_view issue_name(SerpIssue issue) { return serialize_serp_issue_kind(issue); }

std::string csv_field(std::string_view text) {
  // The report quotes a lone carriage return too, which the shared helper leaves bare.
  if (text.find('\r') != std::string_view::npos && text.find_first_of(",\"\n") == std::string_view::npos) {
    return "\"" + std::string(text) + "\"";
  }
  return utils::escape_csv_field(text);
}

std::string optional_csv(const std::optional<std::string>& text) { return text ? csv_field(*text) : std::string(); }

std::string flag_text(bool v) { return v ? "true" : "false"; }

}  // namespace

float title_font_size_px(SearchEngine engine) { return kTitleFontSize[engine_index(engine)]; }
float title_width_limit_px(SearchEngine engine) { return kTitleWidthLimit[engine_index(engine)]; }
float description_width_limit_px(SearchEngine engine) { return kDescriptionWidthLimit[engine_index(engine)]; }

SearchEngine parse_search_engine(std::string_view name) {
  // Full Unicode lower-casing, nothing trimmed: "Bing-Mobile" is bing-mobile, while
  // " bing-mobile" and "BİNG-MOBILE" (whose "İ" lower-cases to "i" and a combining dot)
  // are no engine name.
  const std::string lower = platform::to_lower(name);
  if (lower == "google-mobile") return SearchEngine::google_mobile;
  if (lower == "bing-desktop") return SearchEngine::bing_desktop;
  if (lower == "bing-mobile") return SearchEngine::bing_mobile;
  // An empty or unknown name ends here too, so a mistyped setting gives the desktop limits and no
  // error.
  return SearchEngine::google_desktop;
}

std::uint16_t char_width_units(char32_t c) {
  // 'A' is U+0041, so it reads index 33, which is 667 units.
  if (c >= 0x20 && c <= 0x7E) return kAsciiWidths[c - 0x20];
  // Controls and U+007F to U+2000 count as wide as a digit, everything above as a full em: 'é'
  // (U+00E9) is 556, an em dash (U+2014) is 1000.
  return c <= 0x2000 ? 556 : 1000;
}

// Adds up the widths of the code points, without kerning or line breaks. "Hi" at 20 px is 722 * 20
// / 1000 = 14.44 plus 222 * 20 / 1000 = 4.44, so about 18.88 px.
float text_pixel_width(std::string_view text, float font_size_px) {
  float sum = 0.0F;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = platform::next_code_point(text, i);
    // Multiply, divide, add, each rounded to float: the published figures depend on it.
    const float product = static_cast<float>(char_width_units(c)) * font_size_px;
    const float quotient = product / 1000.0F;
    sum = sum + quotient;
  }
  return sum;
}

SerpAnalysisResult analyze_serp_preview(const CrawlConfig& config, std::string_view url, std::string_view html) {
  const PreviewSelectors& sel = preview_selectors();
  const platform::HtmlDocument doc = platform::HtmlDocument::parse(std::string(html));

  SerpAnalysisResult r;
  r.url = std::string(url);
  // The title's children as the fragment serializer writes them ("&" as "&amp;").
  if (auto title = doc.select_first(sel.title)) r.title = title->inner_html();
  r.meta_description = first_content(doc, sel.description);
  r.og_title = first_content(doc, sel.og_title);
  r.og_description = first_content(doc, sel.og_description);
  r.twitter_title = first_content(doc, sel.twitter_title);
  r.twitter_description = first_content(doc, sel.twitter_description);

  const SearchEngine engine = parse_search_engine(config.serp_engine);
  if (r.title) {
    // Code points, not bytes: "Café" counts 4 although it takes 5 bytes in UTF-8. As the title is
    // in serialized form, "A & B" counts 9.
    r.title_length = platform::code_point_count(*r.title);
    r.title_pixel_width = text_pixel_width(*r.title, title_font_size_px(engine));
  }
  if (r.meta_description) {
    r.description_length = platform::code_point_count(*r.meta_description);
    r.description_pixel_width = text_pixel_width(*r.meta_description, kDescriptionFontSizePx);
  }
  // Strict comparisons: a width equal to the limit still fits.
  r.title_truncated = r.title_pixel_width > title_width_limit_px(engine);
  r.description_truncated = r.description_pixel_width > description_width_limit_px(engine);

  // Nothing is trimmed, so a title of spaces alone is too short, not missing. Nine code points are
  // at most 9 * 1015 * 20 / 1000 = 182.7 px wide, below every title limit, so too short and
  // truncated do not occur together.
  if (!r.title || r.title->empty()) {
    r.issues.push_back(SerpIssue::title_missing);
  } else if (r.title_length < 10) {
    r.issues.push_back(SerpIssue::title_too_short);
  }
  if (r.title_truncated) r.issues.push_back(SerpIssue::title_truncated);
  if (!r.meta_description || r.meta_description->empty()) {
    r.issues.push_back(SerpIssue::description_missing);
  } else if (r.description_length < 50) {
    r.issues.push_back(SerpIssue::description_too_short);
  }
  if (r.description_truncated) r.issues.push_back(SerpIssue::description_truncated);
  // One missing tag of the pair is enough. Only presence counts: a tag with an empty content
  // attribute is not missing.
  if (!r.og_title || !r.og_description) r.issues.push_back(SerpIssue::og_tags_missing);
  if (!r.twitter_title || !r.twitter_description) r.issues.push_back(SerpIssue::twitter_card_missing);

  r.timestamp = platform::now_rfc3339();
  return r;
}

// ---- serialized forms --------------------------------------------------------------

void write_serp_result_json(platform::JsonWriter& out, const SerpAnalysisResult& r) {
  out.begin_object();
  out.key("url").string(r.url);
  out.key("title").optional_string(r.title);
  out.key("title_length").u64(r.title_length);
  out.key("title_pixel_width").f32(r.title_pixel_width);
  out.key("title_truncated").boolean(r.title_truncated);
  out.key("meta_description").optional_string(r.meta_description);
  out.key("description_length").u64(r.description_length);
  out.key("description_pixel_width").f32(r.description_pixel_width);
  out.key("description_truncated").boolean(r.description_truncated);
  out.key("og_title").optional_string(r.og_title);
  out.key("og_description").optional_string(r.og_description);
  out.key("twitter_title").optional_string(r.twitter_title);
  out.key("twitter_description").optional_string(r.twitter_description);
  out.key("issues").begin_array();
  for (auto issue : r.issues) out.string(issue_name(issue));
  out.end_array();
  out.key("timestamp").string(r.timestamp);
  out.end_object();
}

std::string serp_report_json(const std::vector<SerpAnalysisResult>& results) {
  platform::JsonWriter out(platform::JsonLayout::pretty, 2, 512 * (results.size() + 1));
  out.begin_array();
  for (const auto& r : results) write_serp_result_json(out, r);
  out.end_array();
  return out.take();
}

std::string serp_report_csv(const std::vector<SerpAnalysisResult>& results) {
  std::string out =
      "url,title,title_length,title_pixel_width,title_truncated,meta_description,description_length,"
      "description_pixel_width,description_truncated,og_title,og_description,twitter_title,twitter_description,"
      "issues,timestamp\n";
  for (const auto& r : results) {
    // Several issues share one field. Names and separator go in without escaping, so none of them
    // may hold a comma, a quote or a line break.
    std::string issues;
    for (auto issue : r.issues) {
      if (!issues.empty()) issues.push_back(kCsvIssueSeparator);
      issues.append(issue_name(issue));
    }
    // One entry for each of the 15 header columns, in the header's order; a change to one list
    // needs the same change to the other.
    const std::string fields[] = {csv_field(r.url),
                                  optional_csv(r.title),
                                  std::to_string(r.title_length),
                                  platform::json_f32_text(r.title_pixel_width),
                                  flag_text(r.title_truncated),
                                  optional_csv(r.meta_description),
                                  std::to_string(r.description_length),
                                  platform::json_f32_text(r.description_pixel_width),
                                  flag_text(r.description_truncated),
                                  optional_csv(r.og_title),
                                  optional_csv(r.og_description),
                                  optional_csv(r.twitter_title),
                                  optional_csv(r.twitter_description),
                                  issues,
                                  csv_field(r.timestamp)};
    bool first = true;
    for (const auto& f : fields) {
      if (!first) out.push_back(',');
      first = false;
      out.append(f);
    }
    out.push_back('\n');
  }
  return out;
}

// ---- snippet runs ------------------------------------------------------------------

std::shared_ptr<const SerpContext> new_serp_context(CrawlConfig config) {
  auto [settings, client] = crawler::build_http_client(std::make_shared<const CrawlConfig>(std::move(config)));
  return std::make_shared<const SerpContext>(SerpContext{std::move(settings), std::move(client)});
}

namespace {

// The guard judges the URL (when it is on); the request still uses the text as given.
std::optional<SerpTaskError> guard_refusal(const CrawlConfig& config, const std::string& url) {
  if (!config.network_guard) return std::nullopt;
  if (auto checked = parse_guarded_url(url); !checked) return SerpTaskError{checked.error().display()};
  return std::nullopt;
}

// The fetched page as text, or why there is none.
tl::expected<std::string, SerpTaskError> page_text(tl::expected<platform::HttpResponse, platform::HttpError> response) {
  if (!response) return tl::make_unexpected(SerpTaskError{response.error().display()});
  if (response->body_error) return tl::make_unexpected(SerpTaskError{response->body_error->display()});
  // Bytes that are not UTF-8 are replaced, not refused. The status code plays no part here, so an
  // error page that has a body is previewed too.
  return platform::utf8_lossy(std::move(response->body));
}

}  // namespace

tl::expected<SerpAnalysisResult, SerpTaskError> serp_preview_task(std::string url, platform::SemaphorePermit permit,
                                                                  std::shared_ptr<const SerpContext> context,
                                                                  const platform::CancelToken& cancel) {
  // The permit is held, unused, until the task returns: that is what bounds the run.
  const platform::SemaphorePermit held = std::move(permit);
  const CrawlConfig& config = *context->config;
  // The pause is taken while the permit is held, so it slows the whole run: with 4 permits and 500
  // ms, at most 8 requests start per second on average.
  if (config.rate_limit_ms > 0 &&
      !platform::sleep_for(std::chrono::milliseconds(config.rate_limit_ms), cancel)) {
    return tl::make_unexpected(SerpTaskError{"cancelled before the request was sent"});
  }
  if (auto refused = guard_refusal(config, url)) return tl::make_unexpected(std::move(*refused));
  if (!context->client) return tl::make_unexpected(SerpTaskError{std::string(crawler::kGuardUnavailable)});

  // HttpRequest's default body cap is the crawler's page cap (10 MiB).
  auto body = page_text(context->client->get(url));
  if (!body) return tl::make_unexpected(std::move(body.error()));
  return analyze_serp_preview(config, url, *body);
}

std::vector<SerpAnalysisResult> analyze_serp_urls(std::shared_ptr<const SerpContext> context,
                                                  const std::vector<std::string>& urls) {
  platform::Runtime* rt = platform::Runtime::current();
  std::unique_ptr<platform::Runtime> own_runtime;
  // Outside a runtime the function makes its own, which lives until the return below, after every
  // task has been joined.
  if (rt == nullptr) {
    auto made = platform::Runtime::create();
    if (!made) {
      log_dev_error(kSerpLogTarget, "Cannot start the snippet run's runtime: " + made.error().display());
      return {};
    }
    own_runtime = std::move(*made);
    rt = own_runtime.get();
  }

  // Zero permits would start nothing; such a run goes one URL at a time.
  const auto permits = static_cast<std::size_t>(std::max<std::uint64_t>(context->config->concurrent_requests, 1));
  platform::Semaphore semaphore(permits);
  using Outcome = tl::expected<SerpAnalysisResult, SerpTaskError>;
  std::vector<platform::Task<Outcome>> handles;
  handles.reserve(urls.size());
  for (const auto& url : urls) {
    // Blocks this thread until a permit is free. Taking it before the spawn bounds the unfinished
    // tasks: with 2 permits, the third URL waits until one of the first two tasks gives its permit
    // back.
    platform::SemaphorePermit permit = semaphore.acquire();
    handles.push_back(rt->spawn([url, permit = std::move(permit), context](const platform::CancelToken& cancel) mutable {
      return serp_preview_task(std::move(url), std::move(permit), std::move(context), cancel);
    }));
  }

  std::vector<SerpAnalysisResult> results;
  results.reserve(urls.size());
  for (auto& handle : handles) {
    // Two layers can fail: the join, when the task itself broke off, and the outcome inside it,
    // when the page could not be had. Joining in spawn order keeps URL order, but failed URLs
    // leave no gap, so positions need not match urls.
    auto joined = handle.join();
    if (!joined) {
      log_dev_warn(kSerpLogTarget, "Task join error: " + joined.error().display());
    } else if (!*joined) {
      log_dev_warn(kSerpLogTarget, "Failed to analyze URL: " + joined->error().display());
    } else {
      results.push_back(std::move(**joined));
    }
  }
  return results;
}

namespace {

using SerpOutcome = tl::expected<SerpAnalysisResult, SerpTaskError>;

// The warning line of a failed URL and the results of the rest, in URL order.
std::vector<SerpAnalysisResult> gather_outcomes(std::vector<SerpOutcome> outcomes) {
  std::vector<SerpAnalysisResult> results;
  results.reserve(outcomes.size());
  for (auto& outcome : outcomes) {
    if (!outcome) {
      log_dev_warn(kSerpLogTarget, "Failed to analyze URL: " + outcome.error().display());
    } else {
      results.push_back(std::move(*outcome));
    }
  }
  return results;
}

// A fetched page's text with its bytes in the body budget (none without one).
struct ArrivedPage {
  std::size_t index = 0;
  // Either the page or the reason there is none. Refused and cancelled URLs pass through the queue
  // as well, so that finished can reach the number of URLs.
  tl::expected<std::string, SerpTaskError> text;
  std::shared_ptr<platform::BodyBudget::Hold> hold;
};

// State of one asynchronous run, kept alive by the closures given to the client, the timer and
// post. The members before the mutex are set up before the first fetch; the counters, flags, queue
// and outcomes after it change while the run is going and are guarded by it.
struct AsyncSerpRun {
  std::shared_ptr<const CrawlConfig> config;
  platform::AsyncHttpClient client;
  platform::HttpHeaders headers;
  std::vector<std::string> urls;
  SerpPost post;
  SerpDone done;
  std::size_t permits = 1;
  std::stop_token stop;

  std::mutex mutex;
  std::size_t next = 0;       // the URL to start next
  std::size_t in_flight = 0;  // fetches started and not yet arrived
  std::size_t finished = 0;   // URLs previewed or failed
  bool draining = false;      // a job of `post` is taking the arrived pages
  bool stopped = false;       // the stop was asked for: nothing more is fetched or previewed
  bool ended = false;         // `done` was called or handed to `post`
  std::deque<ArrivedPage> arrived;
  std::vector<SerpOutcome> outcomes;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;

  AsyncSerpRun(std::shared_ptr<const CrawlConfig> c, platform::AsyncHttpClient cl)
      : config(std::move(c)), client(std::move(cl)) {}
};

void fetch_serp_url(const std::shared_ptr<AsyncSerpRun>& run, std::size_t index);

// Under the run's lock: whether a stopped run has nothing left in flight and may end now
// (marked ended, so only one caller ends it).
bool stopped_run_may_end(AsyncSerpRun& run) {
  // in_flight includes URLs still in their pause. A draining job rules out an end here because it
  // may still be writing an outcome; it makes this check itself once it sees the stop.
  if (!run.stopped || run.ended || run.in_flight != 0 || run.draining) return false;
  run.ended = true;
  return true;
}

// A stopped run's end: `done` with what was previewed before the stop, from a job of `post`.
void end_stopped_run(const std::shared_ptr<AsyncSerpRun>& run) {
  run->post([run] {
    SerpDone done = std::move(run->done);
    std::vector<SerpOutcome> outcomes;
    {
      std::lock_guard lock(run->mutex);
      outcomes = std::move(run->outcomes);
    }
    // URLs not previewed still hold the initial "not fetched" error, so each gives a warning and
    // no result.
    done(gather_outcomes(std::move(outcomes)));
  });
}

// Starts fetches while permits are free.
void start_serp_fetches(const std::shared_ptr<AsyncSerpRun>& run) {
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard lock(run->mutex);
      // With 2 permits and 5 URLs, the first call starts URLs 0 and 1 and returns; each arrival
      // then frees a slot for the next. Pages waiting for their preview take no slot.
      if (run->stopped || run->next >= run->urls.size() || run->in_flight >= run->permits) return;
      index = run->next++;
      // The slot is taken under the lock, but the fetch starts after its release: a refused URL
      // calls serp_page_arrived at once, which locks the same non-recursive mutex.
      ++run->in_flight;
    }
    const auto pause = run->config->rate_limit_ms;
    if (pause > 0) {
      platform::TimerQueue::shared().after(std::chrono::milliseconds(pause), [run, index] { fetch_serp_url(run, index); });
    } else {
      fetch_serp_url(run, index);
    }
  }
}

// Previews arrived pages one after another until the queue is empty. serp_page_arrived posts this
// job only while none is draining, so outcomes has a single writer.
void drain_serp_pages(const std::shared_ptr<AsyncSerpRun>& run) {
  for (;;) {
    ArrivedPage page;
    {
      std::lock_guard lock(run->mutex);
      // Seeing the queue empty and clearing draining happen under one lock. A page that arrives
      // later finds the flag down and posts a new job; with a gap between the two steps it could
      // stay in the queue for good.
      if (run->arrived.empty() || run->stopped) {
        run->draining = false;
        // A stop during a preview leaves the end to this job, unless fetches are still in flight;
        // then the last arrival ends the run.
        if (stopped_run_may_end(*run)) break;
        return;
      }
      page = std::move(run->arrived.front());
      run->arrived.pop_front();
    }
    SerpOutcome outcome = page.text ? SerpOutcome(analyze_serp_preview(*run->config, run->urls[page.index], *page.text))
                                    : SerpOutcome(tl::make_unexpected(page.text.error()));
    const std::size_t index = page.index;
    page = ArrivedPage{};  // the page's bytes go back before the next one is taken
    bool last = false;
    {
      std::lock_guard lock(run->mutex);
      run->outcomes[index] = std::move(outcome);
      // A stop during the last preview changes nothing: draining is still set, so the run ends
      // here with its full outcomes. Setting ended keeps a later stop from ending it again.
      last = ++run->finished == run->urls.size() && !run->ended;
      if (last) run->ended = true;
    }
    if (last) {
      SerpDone done = std::move(run->done);
      // Read without the lock: every URL is finished, and ended keeps end_stopped_run from taking
      // outcomes as well.
      done(gather_outcomes(std::move(run->outcomes)));
      return;
    }
  }
  end_stopped_run(run);
}

void serp_page_arrived(const std::shared_ptr<AsyncSerpRun>& run, ArrivedPage page) {
  bool schedule = false;
  bool end = false;
  {
    std::lock_guard lock(run->mutex);
    --run->in_flight;
    if (run->stopped) {
      end = stopped_run_may_end(*run);
    } else {
      run->arrived.push_back(std::move(page));
      schedule = !run->draining;
      run->draining = true;
    }
  }
  if (end) return end_stopped_run(run);
  // Comes before the post, so the next fetch does not wait for this page's preview.
  start_serp_fetches(run);
  if (schedule) run->post([run] { drain_serp_pages(run); });
}

void fetch_serp_url(const std::shared_ptr<AsyncSerpRun>& run, std::size_t index) {
  const std::string& url = run->urls[index];
  // Each way out of this function leads to serp_page_arrived, which gives back the slot taken in
  // start_serp_fetches; without that, in_flight would stay above 0 and a stopped run could not
  // end. The stop may have come during the pause.
  if (run->stop.stop_requested()) {
    return serp_page_arrived(run, {index, tl::make_unexpected(SerpTaskError{"cancelled before the request was sent"}), {}});
  }
  if (auto refused = guard_refusal(*run->config, url)) {
    return serp_page_arrived(run, {index, tl::make_unexpected(std::move(*refused)), {}});
  }
  platform::HttpRequest request;
  request.url = url;
  request.headers = run->headers;
  request.credentials = run->config->credentials;
  request.body_budget = run->config->body_budget;
  request.stop = run->stop;
  run->client.send(std::move(request), [run, index](tl::expected<platform::HttpResponse, platform::HttpError> response) {
    // Taken out before the response is moved into page_text; left inside, it would not travel with
    // the text, whose bytes must stay counted while it waits in the queue.
    std::shared_ptr<platform::BodyBudget::Hold> hold = response ? std::move(response->body_hold) : nullptr;
    serp_page_arrived(run, {index, page_text(std::move(response)), std::move(hold)});
  });
}

// Once the stop is asked for: no fetch starts, the pages not yet previewed are dropped
// (their bytes go back), and the run ends once its fetches in flight have.
void stop_serp_run(const std::shared_ptr<AsyncSerpRun>& run) {
  std::deque<ArrivedPage> dropped;
  bool end = false;
  {
    std::lock_guard lock(run->mutex);
    run->stopped = true;
    dropped.swap(run->arrived);
    // With a fetch in flight or a drain running, the last of those ends the run instead.
    end = stopped_run_may_end(*run);
  }
  dropped.clear();
  if (end) end_stopped_run(run);
}

}  // namespace

void analyze_serp_urls_async(std::shared_ptr<const CrawlConfig> config, platform::AsyncHttpClient client,
                             platform::HttpHeaders headers, std::vector<std::string> urls, SerpPost post,
                             SerpDone done, std::stop_token stop) {
  auto run = std::make_shared<AsyncSerpRun>(std::move(config), std::move(client));
  run->headers = std::move(headers);
  run->urls = std::move(urls);
  run->post = std::move(post);
  run->done = std::move(done);
  run->stop = stop;
  // With zero permits start_serp_fetches would return at once and done would not be called.
  run->permits = static_cast<std::size_t>(std::max<std::uint64_t>(run->config->concurrent_requests, 1));
  run->outcomes.resize(run->urls.size(), SerpOutcome(tl::make_unexpected(SerpTaskError{"not fetched"})));
  // Without URLs no page arrives to finish the run, so done is posted here with an empty list.
  if (run->urls.empty()) {
    return run->post([run] {
      SerpDone finish = std::move(run->done);
      finish({});
    });
  }
  if (stop.stop_possible()) {
    // The callback holds the run only weakly: the run holds the callback.
    run->on_stop.emplace(stop, std::function<void()>([weak = std::weak_ptr<AsyncSerpRun>(run)] {
                           if (auto r = weak.lock()) stop_serp_run(r);
                         }));
  }
  // Comes last: a fetch may finish on another thread at once and needs every field in place.
  start_serp_fetches(run);
}

std::vector<SerpAnalysisResult> analyze_serp_urls(const std::vector<std::string>& urls, const CrawlConfig& config) {
  return analyze_serp_urls(new_serp_context(config), urls);
}

}  // namespace corvane::seo_analyzer
