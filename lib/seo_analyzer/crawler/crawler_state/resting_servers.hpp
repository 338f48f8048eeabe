#pragma once
// The crawl loop's turn of the back-off (server_backoff.hpp): the probes that are due (a
// GET of a URL the server answered before, its body not read, within the probe time-out,
// after the crawl delay, on a client of its own that a stop cuts short), then the URLs of
// servers that are back go on the queue again (out of the visited set) and those of
// servers given up are counted as not fetched.
#include <optional>

#include "platform/http_client.hpp"
#include "seo_analyzer/crawler/crawler_state/state.hpp"

namespace corvane::seo_analyzer::crawler {

struct CrawlLoopOptions;

// With `wait` (the loop has nothing else to do) it first sleeps until the next probe is
// due; a stop cuts that short (false). `client` is the probe client, built on first use.
// True while some server still rests or pages went back on the queue.
bool tend_resting_servers(const CrawlerState& state, std::optional<platform::HttpClient>& client,
                          const CrawlLoopOptions& options, bool wait);

}  // namespace corvane::seo_analyzer::crawler
