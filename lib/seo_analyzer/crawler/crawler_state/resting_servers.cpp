// The crawl loop's turn of the back-off. Tested through the loop in
// tests/cli/server_trouble_test.cpp and tests/seo_analyzer/crawler/loop/backoff_test.cpp.
#include "seo_analyzer/crawler/crawler_state/resting_servers.hpp"

#include <chrono>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/runtime/timer.hpp"
#include "seo_analyzer/crawler/crawler_state/url_processing.hpp"
#include "seo_analyzer/crawler/robots.hpp"

namespace corvane::seo_analyzer::crawler {

namespace {

// The request that asks whether a resting server is back: a GET of a URL it answered
// before, its body not read, bounded by the probe time-out and cut short by a stop.
std::pair<std::optional<int>, std::optional<std::string>> probe_server(const CrawlerState& state,
                                                                       std::optional<platform::HttpClient>& client,
                                                                       const CrawlLoopOptions& options,
                                                                       const std::string& url, std::string& why) {
  if (!client) {
    platform::HttpClientConfig config = probe_client_config(*state.settings, options);
    config.cancel = options.stop;
    auto built = platform::HttpClient::build(std::move(config));
    if (!built) {
      why = built.error().display();
      return {std::nullopt, std::nullopt};
    }
    client = std::move(*built);
  }
  platform::HttpRequest request;
  request.url = url;
  request.timeout = options.backoff.probe_timeout;
  request.read_body_if = [](const platform::HttpResponseHead&) { return false; };
  auto answer = client->send(request);
  if (!answer) {
    why = answer.error().display();
    return {std::nullopt, std::nullopt};
  }
  std::optional<std::string> retry_after;
  if (const auto after = answer->header("retry-after")) retry_after = std::string(*after);
  return {answer->status(), std::move(retry_after)};
}

}  // namespace

bool tend_resting_servers(const CrawlerState& state, std::optional<platform::HttpClient>& client,
                          const CrawlLoopOptions& options, bool wait) {
  ServerBackoff& backoff = state.tally->backoff;
  if (wait) {
    if (const auto next = backoff.next_probe()) {
      const auto now = ServerBackoff::Clock::now();
      if (*next > now && !platform::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(*next - now), options.stop))
        return false;
    }
  }
  for (const auto& probe : backoff.due_probes(ServerBackoff::Clock::now())) {
    // The delay between requests holds for the probe too.
    const auto delay = state.robots->effective_crawl_delay(probe.url, state.rate_limit);
    std::string why;
    std::optional<int> status;
    std::optional<std::string> retry_after;
    if (delay <= std::chrono::nanoseconds::zero() ||
        platform::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(delay), options.stop)) {
      std::tie(status, retry_after) = probe_server(state, client, options, probe.url, why);
    }
    backoff.probe_done(probe, status, why,
                       retry_after ? parse_retry_after(*retry_after, std::chrono::system_clock::now()) : std::nullopt);
  }
  std::vector<std::string> again = backoff.take_released();
  if (!again.empty()) {
    // Queue before visited, the state's lock order.
    state.url_queue->write([&](UrlQueue& queue) {
      state.visited->write([&](std::unordered_set<std::string>& visited) {
        for (const auto& url : again) {
          visited.erase(url);
          queue.push_back(url);
        }
      });
    });
  }
  count_given_up(*state.tally, backoff.take_given_up());
  return !again.empty() || backoff.resting();
}

}  // namespace corvane::seo_analyzer::crawler
