// The `worker` command for tests: the same parsing, start-up, loop, signals and exit
// codes as `corvane worker`, with two test hooks the shipped program does not have:
// the durations come from CORVANE_HARNESS_* variables (milliseconds; the usage back-off in
// seconds), and the crawls reach the local test site (site.test = 127.0.0.1) under the
// network guard, which refuses that address otherwise.
//   worker_harness worker [--concurrency N]
//   worker_harness mcp --hosted --transport http [--bind ADDR]
// The connector form takes the forwarder's period and minimum age from
// CORVANE_HARNESS_FORWARD_MS and CORVANE_HARNESS_FORWARD_AGE_MS, and its check_page and
// target checks reach site.test the same way; with CORVANE_HARNESS_DNS_SERVER
// (127.0.0.1:PORT) every name is looked up at that server of the test's instead.
// Exit codes: those of `corvane worker` (0 after a shutdown, 1 an error, 2 bad settings or
// arguments).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/hosted/connector.hpp"
#include "cli/hosted/worker.hpp"
#include "cli/mcp/mcp.hpp"
#include "crawl_logic/run_crawl.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/hosted_peers.hpp"

namespace {

void duration_from_env(const char* name, std::chrono::milliseconds& slot) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') slot = std::chrono::milliseconds(std::atoll(v));
}

void seconds_from_env(const char* name, double& slot) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') slot = std::atof(v);
}

int finish(const tl::expected<int, std::string>& code);

}  // namespace

int main(int argc, char** argv) {
  auto runtime = corvane::platform::Runtime::create();
  if (!runtime) return 101;
  auto scope = (*runtime)->enter();
  auto parsed = corvane::cli::parse_cli(std::vector<std::string>(argv, argv + argc));
  if (!parsed) {
    std::fputs(parsed.error().err.c_str(), stderr);
    return parsed.error().exit_code;
  }
  if (const auto* mcp = std::get_if<corvane::cli::McpArgs>(&parsed->command); mcp != nullptr && mcp->hosted) {
    auto address = corvane::cli::mcp::resolve_mcp_bind(mcp->bind, mcp->allow_remote);
    if (!address) {
      std::fprintf(stderr, "%s\n", address.error().c_str());
      return 2;
    }
    corvane::cli::hosted::HostedConnectorOptions options;
    duration_from_env("CORVANE_HARNESS_FORWARD_MS", options.forward.period);
    duration_from_env("CORVANE_HARNESS_FORWARD_AGE_MS", options.forward.min_age);
    const char* dns = std::getenv("CORVANE_HARNESS_DNS_SERVER");
    options.adjust_state = [crawl = corvane::test::site_test_crawl_options(dns != nullptr ? dns : "")](
                               corvane::cli::hosted::HostedToolState& s) {
      s.resolver = *crawl->guarded_resolver;
      s.run_crawl = [crawl](const corvane::seo_analyzer::CrawlConfig& c, const std::optional<std::string>& job) {
        return corvane::crawl_logic::run_crawl(c, job, *crawl);
      };
    };
    return finish(corvane::cli::hosted::run_hosted_connector(*address, options));
  }
  const auto* args = std::get_if<corvane::cli::WorkerArgs>(&parsed->command);
  if (args == nullptr) {
    std::fputs("worker_harness runs only the worker command and mcp --hosted\n", stderr);
    return 2;
  }
  corvane::cli::hosted::WorkerOptions options;
  duration_from_env("CORVANE_HARNESS_HEARTBEAT_MS", options.heartbeat_period);
  duration_from_env("CORVANE_HARNESS_IDLE_MS", options.idle_pause);
  duration_from_env("CORVANE_HARNESS_ERROR_MS", options.error_pause);
  duration_from_env("CORVANE_HARNESS_GRACE_MS", options.shutdown_grace);
  duration_from_env("CORVANE_HARNESS_HAND_BACK_MS", options.hand_back_wait);
  duration_from_env("CORVANE_HARNESS_LOST_AFTER_MS", options.lost_after);
  seconds_from_env("CORVANE_HARNESS_USAGE_BASE_S", options.usage_retry_base_s);
  seconds_from_env("CORVANE_HARNESS_USAGE_CAP_S", options.usage_retry_cap_s);
  options.crawl = corvane::test::site_test_crawl_options();
  return finish(corvane::cli::hosted::run_worker_command(*args, options));
}

namespace {

int finish(const tl::expected<int, std::string>& code) {
  std::fflush(stdout);
  if (!code) {
    std::fprintf(stderr, "Error: %s\n", code.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fflush(stderr);
  std::_Exit(*code);
}

}  // namespace
