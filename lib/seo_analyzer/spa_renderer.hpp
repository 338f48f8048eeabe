#pragma once
// One headless browser for one page: start it, load the page in a new tab, let it
// settle, take the rendered HTML and the time to first byte, close the tab. The browser
// ends when the renderer is dropped ("Cleaning up renderer"). Every line is a plain
// English info line under kSpaRendererTarget. Mechanism: docs/internals/browser-fetch.md.
// Tested in tests/seo_analyzer/crawler/browser/.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/chrome.hpp"
#include "platform/runtime/cancel.hpp"

namespace corvane::seo_analyzer {

inline constexpr std::string_view kSpaRendererTarget = "corvane_lib::seo_analyzer::spa_renderer";

// Sent exactly as stored. The load script resolves at the window's load event (at once
// when the document is complete), then after 2000 ms more.
inline constexpr std::string_view RENDER_LOAD_SCRIPT =
    "\n"
    "            new Promise((resolve) => {\n"
    "                // Wait for load event first\n"
    "                if (document.readyState === 'complete') {\n"
    "                    resolve();\n"
    "                } else {\n"
    "                    window.addEventListener('load', () => resolve());\n"
    "                }\n"
    "            }).then(() => {\n"
    "                // Then wait for network idle\n"
    "                return new Promise((resolve) => {\n"
    "                    setTimeout(resolve, 2000); // Give 2s for any post-load activity\n"
    "                });\n"
    "            });\n"
    "            ";
// Yields the document's outer HTML, or null when it is empty or white space only.
inline constexpr std::string_view RENDER_DOM_SCRIPT =
    "\n"
    "            (() => {\n"
    "                const html = document.documentElement.outerHTML;\n"
    "                if (!html || html.trim() === '') {\n"
    "                    return null;\n"
    "                }\n"
    "                return html;\n"
    "            })()\n"
    "            ";

inline constexpr std::chrono::milliseconds BODY_WAIT_TIMEOUT{30'000};
inline constexpr std::chrono::milliseconds SPA_SETTLE_DELAY{2'000};  // inside RENDER_LOAD_SCRIPT
inline constexpr std::chrono::milliseconds POST_LOAD_PAUSE{2'000};
inline constexpr std::uint32_t DOM_EXTRACT_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds DOM_RETRY_PAUSE{1'000};

// A failure of the rendered fetch: the driver's error, or DOMNotFound.
struct RenderError {
  std::string display_text;
  std::string debug_text;
  const std::string& display() const { return display_text; }
  const std::string& debug() const { return debug_text; }
};
RenderError dom_not_found();  // "Could not extract DOM content" / "DOMNotFound"
RenderError render_error(const platform::ChromeError& error);

// Where the browser is and how long each wait may take. The defaults read
// CORVANE_CHROMIUM (the executable) and CORVANE_CHROMIUM_FLAGS (extra switches, one per
// line); tests shorten the pauses and time-outs.
struct RendererSettings {
  std::string chrome_path{platform::kDefaultChromePath};
  std::vector<std::string> extra_args;
  platform::ChromeTimeouts timeouts;
  std::chrono::milliseconds body_wait = BODY_WAIT_TIMEOUT;
  std::chrono::milliseconds post_load_pause = POST_LOAD_PAUSE;
  std::chrono::milliseconds dom_retry_pause = DOM_RETRY_PAUSE;
  std::optional<platform::CancelToken> cancel;  // ends every wait and pause
  std::function<void(int pgid)> on_launch;       // tests watch the process table with it
};
RendererSettings default_renderer_settings();

struct RenderedPage {
  std::string html;
  std::chrono::milliseconds ttfb{0};
};

class SpaRenderer {
 public:
  SpaRenderer(platform::ChromeBrowser browser, RendererSettings settings);
  SpaRenderer(SpaRenderer&&) noexcept;
  SpaRenderer& operator=(SpaRenderer&&) = delete;
  ~SpaRenderer();  // logs "Cleaning up renderer" and ends the browser

  // Opens a tab, navigates, waits (navigation, "body", the load script, the pause),
  // extracts the HTML (DOM_EXTRACT_ATTEMPTS tries) and closes the tab.
  tl::expected<RenderedPage, RenderError> load_page(const std::string& url);

 private:
  std::unique_ptr<platform::ChromeBrowser> browser_;
  RendererSettings settings_;
};

// Starts the browser: headless, sandboxed (but as root), GPU off, certificate errors not
// ignored, "--user-agent=" with the agent unquoted.
tl::expected<SpaRenderer, RenderError> new_spa_renderer(const std::string& user_agent,
                                                       const RendererSettings& settings);

// Runs RENDER_DOM_SCRIPT up to `attempts` times, `retry_pause` apart: the first string
// value, else the last failure (DOMNotFound for a non-string value). 0 attempts:
// DOMNotFound.
tl::expected<std::string, RenderError> extract_rendered_html(platform::ChromeTab& tab, std::uint32_t attempts,
                                                             std::chrono::milliseconds retry_pause = DOM_RETRY_PAUSE,
                                                             const std::optional<platform::CancelToken>& cancel = {});

}  // namespace corvane::seo_analyzer
