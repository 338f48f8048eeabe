// The page load of the browser crawler. All of it blocks the calling thread: one page,
// one browser, nothing shared, so no lock is taken here.
#include "seo_analyzer/spa_renderer.hpp"

#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "seo_analyzer/log.hpp"

namespace corvane::seo_analyzer {
namespace {

// The byte counts pin the two scripts that are sent to the page: an edit that changes a length,
// even by one space of indentation, stops the build until the number here is changed too. An edit
// that keeps the length passes unnoticed.
static_assert(RENDER_LOAD_SCRIPT.size() == 544);
static_assert(RENDER_DOM_SCRIPT.size() == 247);

using Clock = std::chrono::steady_clock;

void info(std::string_view text) { log_dev_info(kSpaRendererTarget, text); }

// A pause the caller's token can cut short (then the load fails as cancelled).
tl::expected<void, RenderError> pause(std::chrono::milliseconds span, const std::optional<platform::CancelToken>& cancel) {
  // Without a token nothing can end the pause early, so a plain sleep for the whole span is
  // enough.
  if (!cancel) {
    std::this_thread::sleep_for(span);
    return {};
  }
  // A true result means the token was cancelled before the span ran out; false means the full
  // pause went by, which is the normal outcome.
  if (cancel->wait_for(span)) {
    return tl::make_unexpected(
        render_error(platform::ChromeError{platform::ChromeError::Kind::cancelled, "the browser fetch was cancelled"}));
  }
  return {};
}

// Splits at '\n' only and drops empty lines, so "--a\n\n--b\n" gives "--a" and "--b". Spaces and a
// '\r' stay part of their line. Null, as getenv gives for an unset variable, yields an empty list.
std::vector<std::string> split_lines(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

RenderError dom_not_found() { return RenderError{"Could not extract DOM content", "DOMNotFound"}; }

RenderError render_error(const platform::ChromeError& error) { return RenderError{error.display(), error.debug()}; }

RendererSettings default_renderer_settings() {
  RendererSettings s;
  // A variable that is set but empty counts as unset, so the default path stays in place.
  if (const char* path = std::getenv("CORVANE_CHROMIUM"); path != nullptr && *path != '\0') s.chrome_path = path;
  s.extra_args = split_lines(std::getenv("CORVANE_CHROMIUM_FLAGS"));
  return s;
}

SpaRenderer::SpaRenderer(platform::ChromeBrowser browser, RendererSettings settings)
    : browser_(std::make_unique<platform::ChromeBrowser>(std::move(browser))), settings_(std::move(settings)) {}

SpaRenderer::SpaRenderer(SpaRenderer&&) noexcept = default;

SpaRenderer::~SpaRenderer() {
  // Moving a renderer, as new_spa_renderer does when it returns one, leaves the source with a null
  // pointer. Without this test its destructor would log a cleanup and call close through that null
  // pointer.
  if (!browser_) return;  // moved from
  info("Cleaning up renderer");
  browser_->close();
}

tl::expected<SpaRenderer, RenderError> new_spa_renderer(const std::string& user_agent,
                                                       const RendererSettings& settings) {
  platform::ChromeLaunchOptions options;
  options.executable = settings.chrome_path;
  options.headless = true;
  options.sandbox = true;
  options.disable_gpu = true;
  options.ignore_certificate_errors = false;
  options.args = settings.extra_args;
  // Added after the extra switches as a single list entry, even when the agent contains spaces.
  options.args.push_back("--user-agent=" + user_agent);
  options.timeouts = settings.timeouts;
  options.cancel = settings.cancel;
  options.on_launch = settings.on_launch;
  auto browser = platform::ChromeBrowser::launch(std::move(options));
  if (!browser) return tl::make_unexpected(render_error(browser.error()));
  return SpaRenderer(std::move(*browser), settings);
}

tl::expected<RenderedPage, RenderError> SpaRenderer::load_page(const std::string& url) {
  const auto fail = [](const platform::ChromeError& e) { return tl::make_unexpected(render_error(e)); };
  info(fmt::format("Starting page load for: {}", url));
  auto tab = browser_->new_tab();
  if (!tab) return fail(tab.error());

  const auto started = Clock::now();
  info("Navigating to URL");
  if (auto navigated = tab->navigate(url); !navigated) return fail(navigated.error());
  // The clock starts after the tab is open and is read as soon as navigate returns, so neither
  // opening the tab nor the later waits count. The cast drops fractions: 12.9 ms becomes 12.
  const auto ttfb = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  info(fmt::format("TTFB for {}: {} ms", url, ttfb.count()));

  if (auto loaded = tab->wait_until_navigated(); !loaded) return fail(loaded.error());
  info("Initial navigation complete");

  info("Waiting for body element");
  if (auto body = tab->wait_for_element("body", settings_.body_wait); !body) return fail(body.error());
  info("Body element found");

  info("Waiting for network idle");
  // This script's value is a promise, unlike that of the DOM script, which is evaluated with
  // false. With the default settings its 2000 ms and the pause below add up to at least 4 s
  // between the load event and the extraction.
  if (auto settled = tab->evaluate(RENDER_LOAD_SCRIPT, true); !settled) return fail(settled.error());
  // Only a pause: no network activity is watched.
  info("Load event complete, waiting for network");
  if (auto paused = pause(settings_.post_load_pause, settings_.cancel); !paused) {
    // pause already returns a RenderError, so it is passed on as it is, without the conversion in
    // fail.
    return tl::make_unexpected(paused.error());
  }
  info("Network wait complete");

  info("Extracting DOM content");
  auto html = extract_rendered_html(*tab, DOM_EXTRACT_ATTEMPTS, settings_.dom_retry_pause, settings_.cancel);
  if (!html) return tl::make_unexpected(html.error());
  info("DOM content extracted successfully");

  // The HTML is in hand, but a tab that does not close fails the load all the same.
  if (auto closed = tab->close(); !closed) return fail(closed.error());
  info("Tab closed");
  return RenderedPage{std::move(*html), ttfb};
}

tl::expected<std::string, RenderError> extract_rendered_html(platform::ChromeTab& tab, std::uint32_t attempts,
                                                             std::chrono::milliseconds retry_pause,
                                                             const std::optional<platform::CancelToken>& cancel) {
  // Set before the loop so that zero attempts still have an error to return.
  RenderError last = dom_not_found();
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    auto value = tab.evaluate(RENDER_DOM_SCRIPT, false);
    // A successful evaluation is not enough: the script's null for a blank document is not a
    // string, so it uses up an attempt like a driver error.
    if (value && value->type == platform::ScriptValue::Type::string) return std::move(value->text);
    // Overwritten on each failed attempt: a driver error followed by a null on the final try is
    // reported as DOMNotFound.
    last = value ? dom_not_found() : render_error(value.error());
    // No pause follows the final attempt, so 3 attempts pause twice, 2 s in all at the default
    // 1000 ms.
    if (attempt < attempts) {
      // A cancelled pause ends the remaining attempts, and its error is returned in place of the
      // last extraction failure.
      if (auto paused = pause(retry_pause, cancel); !paused) return tl::make_unexpected(paused.error());
    }
  }
  return tl::make_unexpected(std::move(last));
}

}  // namespace corvane::seo_analyzer
