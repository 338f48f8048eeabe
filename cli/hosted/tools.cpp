#include "cli/hosted/tools.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <exception>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/docs/tool.hpp"
#include "cli/hosted/db.hpp"
#include "cli/mcp/jobs.hpp"
#include "cli/mcp/serp.hpp"
#include "cli/mcp/tools.hpp"
#include "platform/async_http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime/work_pool.hpp"
#include "seo_analyzer/crawler/factory.hpp"
#include "seo_analyzer/net_guard.hpp"
#include "seo_analyzer/serp_analyzer.hpp"
#include "platform/time.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::cli::hosted {

namespace sa = corvane::seo_analyzer;
using nlohmann::json;
using platform::PgParam;
using SteadyInstant = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kActiveJobIndex = "jobs_one_active_per_account";
// Idle connections the shared snippet client keeps for reuse.
constexpr std::uint64_t kSerpClientIdleConnections = 64;

std::string not_available_hosted(std::string_view instead) {
  return mcp::tool_error_result(
      "not_available_hosted",
      fmt::format("JavaScript rendering is not available on the hosted connector. {} without spa, or use the pelto "
                  "CLI locally with --spa.",
                  instead));
}

json optional_time(const std::optional<platform::SystemTime>& t) {
  return t ? json(platform::format_rfc3339(*t)) : json(nullptr);
}

template <class T>
json optional_value(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

std::string too_many_running_crawls(std::vector<std::string> running) {
  return platform::to_compact(json{
      {"error", "too_many_running_crawls"},
      {"limit", 1},
      {"message",
       "This account already has a crawl queued or running, and the hosted connector runs one crawl per account at a "
       "time. Poll crawl_status for it and start this crawl once it has finished."},
      {"running_job_ids", std::move(running)}});
}

// The threads that run the URL checks of every serp_preview call of the process, keyed
// by account and served in turn: a check waits on a name lookup and the database, so the
// calls share a fixed set of threads instead of starting their own. Never destroyed.
platform::FairWorkPool& url_check_threads() {
  static auto* pool = new platform::FairWorkPool(kUrlCheckThreads, 0);
  return *pool;
}

// What the checks of one call's URLs share: the refusal of each position, the next
// position to check, and whether a check threw.
struct TargetChecks {
  std::vector<std::string> urls;
  std::vector<std::optional<std::string>> refusals;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> crashed{false};
  std::mutex mutex;
  std::condition_variable done_cv;
  std::size_t running = 0;
};

// check_crawl_target, or none (logged) when the check threw.
std::optional<tl::expected<platform::Url, std::string>> checked_target(const HostedToolState& state,
                                                                       const std::string& url) {
  try {
    return check_crawl_target(state, url);
  } catch (const std::exception& e) {
    seo_analyzer::log_dev_error(kHostedServerTarget, std::string("a URL check stopped unexpectedly: ") + e.what());
  } catch (...) {
    seo_analyzer::log_dev_error(kHostedServerTarget, "a URL check stopped unexpectedly: unknown failure");
  }
  return std::nullopt;
}

std::string unchecked_target_reply() {
  return mcp::tool_error_result("blocked_target", "A URL could not be checked; try again shortly.");
}

// Checks positions taken from `checks` until none is left.
void check_targets(const HostedToolState& state, TargetChecks& checks) {
  for (std::size_t i = checks.next++; i < checks.urls.size(); i = checks.next++) {
    auto checked = checked_target(state, checks.urls[i]);
    if (!checked) {
      checks.crashed = true;
    } else if (!*checked) {
      checks.refusals[i] = std::move(checked->error());
    }
  }
}

// The refusal of the lowest position, once every URL was checked; none when all passed.
std::optional<std::string> targets_verdict(TargetChecks& checks) {
  if (checks.crashed) return unchecked_target_reply();
  for (auto& refusal : checks.refusals)
    if (refusal) return std::move(refusal);
  return std::nullopt;
}

std::shared_ptr<TargetChecks> new_target_checks(const std::vector<std::string>& urls) {
  auto checks = std::make_shared<TargetChecks>();
  checks->urls = urls;
  checks->refusals.resize(urls.size());
  return checks;
}

// The refusal of the lowest position among `urls`, checked at most kUrlCheckPermits at a
// time; none when every URL passes. A check that throws refuses the whole call.
std::optional<std::string> check_preview_targets(const HostedToolState& state, const AccountContext& account,
                                                 const std::vector<std::string>& urls) {
  auto shared = new_target_checks(urls);
  const auto work = [&state, shared] { check_targets(state, *shared); };
  const std::size_t count = std::min(urls.size(), kUrlCheckPermits);
  const std::string key = std::to_string(account.account_id);
  // count - 1 helpers on the shared threads; this thread checks too, so the call goes on
  // even while the shared threads are all busy. Each helper counts itself out when done.
  // Helpers not started by the time this thread is through are withdrawn unrun.
  std::vector<std::uint64_t> helpers;
  for (std::size_t w = 1; w < count; ++w) {
    {
      std::lock_guard lock(shared->mutex);
      ++shared->running;
    }
    const auto ticket = url_check_threads().submit(key, [work, shared] {
      work();
      std::lock_guard lock(shared->mutex);
      if (--shared->running == 0) shared->done_cv.notify_all();
    });
    if (ticket) {
      helpers.push_back(*ticket);
    } else {
      std::lock_guard lock(shared->mutex);
      --shared->running;
    }
  }
  work();
  for (const std::uint64_t ticket : helpers) {
    if (url_check_threads().withdraw(ticket)) {
      std::lock_guard lock(shared->mutex);
      --shared->running;
    }
  }
  {
    std::unique_lock lock(shared->mutex);
    shared->done_cv.wait(lock, [&] { return shared->running == 0; });
  }
  return targets_verdict(*shared);
}

// check_deny_list, or none (logged) when it threw.
std::optional<tl::expected<platform::Url, std::string>> checked_deny_list(const HostedToolState& state,
                                                                          platform::Url parsed) {
  try {
    return check_deny_list(state, std::move(parsed));
  } catch (const std::exception& e) {
    seo_analyzer::log_dev_error(kHostedServerTarget, std::string("a URL check stopped unexpectedly: ") + e.what());
  } catch (...) {
    seo_analyzer::log_dev_error(kHostedServerTarget, "a URL check stopped unexpectedly: unknown failure");
  }
  return std::nullopt;
}

using TargetDone = std::function<void(std::optional<tl::expected<platform::Url, std::string>>)>;

// check_crawl_target of one URL with no thread waiting on its name lookup: the guard's
// lookup by callback, then the deny list's query as a job of the account's on the shared
// check threads (here, when they take none, as while the process ends). `done` gets none
// when a part of the check threw.
void check_target_async(const std::shared_ptr<const HostedMcpServer>& server, const std::string& key,
                        const std::string& url, TargetDone done) {
  try {
    sa::check_resolved_target_async(
        url, server->state.resolver,
        [server, key, done](tl::expected<platform::Url, sa::NetGuardError> parsed) {
          if (!parsed) return done(tl::unexpected(guard_refusal_reply(parsed.error())));
          const auto job = [server, parsed = std::move(*parsed), done] { done(checked_deny_list(server->state, parsed)); };
          if (!url_check_threads().submit(key, job)) job();
        });
  } catch (...) {
    seo_analyzer::log_dev_error(kHostedServerTarget, "a URL check stopped unexpectedly: the lookup was not started");
    done(std::nullopt);
  }
}

// Checks the next position of `checks` not taken yet, then the one after, and so on; the
// last of the call's chains to find none left gives `finish` the verdict.
void check_next_target(const std::shared_ptr<const HostedMcpServer>& server, const std::string& key,
                       const std::shared_ptr<TargetChecks>& checks,
                       const std::shared_ptr<std::function<void(std::optional<std::string>)>>& finish) {
  const std::size_t i = checks->next++;
  if (i >= checks->urls.size()) {
    {
      std::lock_guard lock(checks->mutex);
      if (--checks->running != 0) return;
    }
    return (*finish)(targets_verdict(*checks));
  }
  check_target_async(server, key, checks->urls[i],
                     [server, key, checks, finish, i](std::optional<tl::expected<platform::Url, std::string>> checked) {
                       if (!checked) {
                         checks->crashed = true;
                       } else if (!*checked) {
                         std::lock_guard lock(checks->mutex);
                         checks->refusals[i] = std::move(checked->error());
                       }
                       check_next_target(server, key, checks, finish);
                     });
}

// The verdict of check_preview_targets with no thread of the caller's waiting: at most
// kUrlCheckPermits URLs checked at a time, each by check_target_async, and `done` gets the
// verdict from the last of them.
void check_preview_targets_async(std::shared_ptr<const HostedMcpServer> server, const AccountContext& account,
                                 const std::vector<std::string>& urls,
                                 std::function<void(std::optional<std::string>)> done) {
  auto shared = new_target_checks(urls);
  const std::size_t count = std::max<std::size_t>(std::min(urls.size(), kUrlCheckPermits), 1);
  const std::string key = std::to_string(account.account_id);
  auto finish = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  {
    std::lock_guard lock(shared->mutex);
    shared->running = count;
  }
  for (std::size_t w = 0; w < count; ++w) check_next_target(server, key, shared, finish);
}

// check_crawl_target of one URL by check_target_async.
void check_crawl_target_async(std::shared_ptr<const HostedMcpServer> server, const AccountContext& account,
                              std::string url, std::function<void(tl::expected<platform::Url, std::string>)> done) {
  check_target_async(server, std::to_string(account.account_id), url,
                     [done = std::move(done)](std::optional<tl::expected<platform::Url, std::string>> checked) {
                       done(checked ? std::move(*checked) : tl::make_unexpected(unchecked_target_reply()));
                     });
}

}  // namespace

std::int32_t hosted_page_limit(const std::optional<std::uint64_t>& max_pages) {
  return static_cast<std::int32_t>(std::clamp<std::uint64_t>(max_pages.value_or(kHostedDefaultMaxPages), 1,
                                                             kHostedMaxPages));
}

// ---- crawl queue ---------------------------------------------------------------------

namespace {

// start_crawl once its URL passed: the job row, or the reply of why not, finished.
std::string enqueue_crawl(const HostedToolState& state, const AccountContext& account, SteadyInstant started,
                          const mcp::StartCrawlParams& params, const platform::Url& target) {
  const auto finish = [&](std::string_view reply, std::optional<std::int64_t> pages = std::nullopt) {
    return finish_tool_call(state, account, "start_crawl", started, reply, pages);
  };
  const std::int32_t max_pages = hosted_page_limit(params.max_pages);
  const std::string job_id = mcp::new_job_id();
  const std::string start_url = target.href();
  const std::string audit_profile = params.audit_profile.value_or("full");

  // The connection goes back to the pool before the active job is looked up.
  const auto insert = [&]() -> tl::expected<void, platform::PgError> {
    auto conn = state.pool().get();
    if (!conn) return tl::unexpected(std::move(conn.error()));
    auto r = conn->execute(
        "INSERT INTO jobs (job_id, account_id, client_id, start_url, max_pages, audit_profile, state) "
        "VALUES ($1, $2, $3, $4, $5, $6, 'queued')",
        {PgParam::text(job_id), PgParam::bigint(account.account_id), PgParam::text(account.client_id),
         PgParam::text(start_url), PgParam::integer(max_pages), PgParam::text(audit_profile)});
    if (!r) return tl::unexpected(std::move(r.error()));
    return {};
  };
  const auto inserted = insert();

  if (inserted) {
    // The job keeps the URL's login for its crawl; the event, which leaves the connector, does not.
    platform::Url shown = target;
    shown.clear_credentials();
    record_event(state, account, "crawl_started", crawl_started_detail(job_id, shown.href(), max_pages));
    return finish(platform::to_compact(json{{"job_id", job_id},
                                            {"max_pages", max_pages},
                                            {"next_step", "Call crawl_status with this job_id until state is \"finished\"."},
                                            {"state", "queued"},
                                            {"url", start_url}}),
                  max_pages);
  }
  const platform::PgError& error = inserted.error();
  if (error.is_unique_violation() && error.constraint == kActiveJobIndex) {
    std::vector<std::string> running;
    if (auto active = find_active_job(state.pool(), account.account_id); !active) {
      seo_analyzer::log_dev_warn(kHostedServerTarget, fmt::format("active job for account {} not read: {}",
                                                                  account.account_id, active.error()));
    } else if (*active) {
      running.push_back(**active);
    }
    return finish(too_many_running_crawls(std::move(running)));
  }
  seo_analyzer::log_dev_error(kHostedServerTarget, "enqueue failed: " + error.message);
  return finish(mcp::tool_error_result("database_error", "The crawl could not be queued; try again shortly."));
}

// The refusals of start_crawl before its URL is checked, finished.
std::optional<std::string> start_crawl_refusal(const HostedToolState& state, const AccountContext& account,
                                               SteadyInstant started, const mcp::StartCrawlParams& params) {
  const auto finish = [&](std::string_view reply) { return finish_tool_call(state, account, "start_crawl", started, reply); };
  if (auto refusal = check_tool_scope("start_crawl", true, account)) return finish(*refusal);
  if (params.spa) return finish(not_available_hosted("Start the crawl"));
  return std::nullopt;
}

}  // namespace

std::string hosted_start_crawl(const HostedMcpServer& server, const ToolRequestContext& request,
                               const mcp::StartCrawlParams& params) {
  const HostedToolState& state = server.state;
  const SteadyInstant started = state.now();
  auto account = account_from_request(request);
  if (!account) return no_account_reply();
  if (auto refusal = start_crawl_refusal(state, *account, started, params)) return std::move(*refusal);
  auto target = check_crawl_target(state, params.url);
  if (!target) return finish_tool_call(state, *account, "start_crawl", started, target.error());
  return enqueue_crawl(state, *account, started, params, *target);
}

namespace {

// A one-URL tool on the connector's pool: `refusal` (the checks before the URL's), the URL
// check on the shared check threads, then `rest` with the checked URL as a job given to the
// resume function. Without one, `blocking`, here.
template <class Params, class Blocking, class Refusal, class Rest>
void run_url_tool_async(const std::shared_ptr<const HostedMcpServer>& server, const ToolRequestContext& request,
                        const Params& params, std::function<void(std::string)> done, std::string_view tool,
                        Blocking blocking, Refusal refusal, Rest rest) {
  const HostedToolState& state = server->state;
  if (!request.http || !request.http->resume) return done(blocking(*server, request, params));
  const SteadyInstant started = state.now();
  auto account = account_from_request(request);
  if (!account) return done(no_account_reply());
  if (auto refused = refusal(state, *account, started, params)) return done(std::move(*refused));
  check_crawl_target_async(
      server, *account, params.url,
      [server, account = *account, started, params, tool = std::string(tool), rest, resume = request.http->resume,
       gone = request.http->gone, done = std::move(done)](tl::expected<platform::Url, std::string> target) {
        resume([server, account, started, params, tool, rest, gone, target = std::move(target), done] {
          const HostedToolState& state = server->state;
          if (gone.stop_requested()) return done(finish_tool_call(state, account, tool, started, cancelled_reply()));
          if (!target) return done(finish_tool_call(state, account, tool, started, target.error()));
          done(rest(state, account, started, params, *target, gone));
        });
      });
}

}  // namespace

void hosted_start_crawl_async(std::shared_ptr<const HostedMcpServer> server, const ToolRequestContext& request,
                              const mcp::StartCrawlParams& params, std::function<void(std::string)> done) {
  run_url_tool_async(server, request, params, std::move(done), "start_crawl", hosted_start_crawl, start_crawl_refusal,
                     [](const HostedToolState& state, const AccountContext& account, SteadyInstant started,
                        const mcp::StartCrawlParams& p, const platform::Url& target, const std::stop_token&) {
                       return enqueue_crawl(state, account, started, p, target);
                     });
}

std::string hosted_crawl_status(const HostedMcpServer& server, const ToolRequestContext& request,
                                const mcp::CrawlStatusParams& params) {
  const HostedToolState& state = server.state;
  const SteadyInstant started = state.now();
  auto account = account_from_request(request);
  if (!account) return no_account_reply();
  const auto finish = [&](std::string_view reply) {
    return finish_tool_call(state, *account, "crawl_status", started, reply);
  };
  if (auto refusal = check_tool_scope("crawl_status", false, *account)) return finish(*refusal);

  const auto failed = [&](const std::string& why) {
    seo_analyzer::log_dev_error(kHostedServerTarget, "crawl_status: " + why);
    return finish(mcp::tool_error_result("database_error", "The job could not be read; try again shortly."));
  };
  std::optional<HostedJob> job;
  // PostgreSQL text cannot hold NUL, so no job has such an id; asking would fail the query.
  if (params.job_id.find('\0') == std::string::npos) {
    auto conn = state.pool().get();
    if (!conn) return failed(conn.error().message);
    auto rows = conn->execute(fmt::format("SELECT {} FROM jobs WHERE job_id = $1 AND account_id = $2", kJobColumns),
                              {PgParam::text(params.job_id), PgParam::bigint(account->account_id)});
    if (!rows) return failed(rows.error().message);
    if (rows->rows() > 1) return failed(fmt::format("{} rows for one job id", rows->rows()));
    if (!rows->empty()) job = job_from_row(rows->row(0));
  }
  if (!job) {
    return finish(mcp::tool_error_result(
        "unknown_job", fmt::format("No job '{}' for this account. Job ids come from start_crawl; call list_crawls to "
                                   "find finished crawls.",
                                   params.job_id)));
  }
  return finish(platform::to_compact(json{{"error", optional_value(job->error)},
                                          {"finished_at", optional_time(job->finished_at)},
                                          {"job_id", job->job_id},
                                          {"max_pages", job->max_pages},
                                          {"pages_crawled", optional_value(job->pages)},
                                          {"queued_at", platform::format_rfc3339(job->created_at)},
                                          {"session_id", optional_value(job->session_id)},
                                          {"started_at", optional_time(job->started_at)},
                                          {"state", job->state}}));
}

// ---- checking tools ------------------------------------------------------------------

namespace {

// The refusals of check_page before its URL is checked, finished.
std::optional<std::string> check_page_refusal(const HostedToolState& state, const AccountContext& account,
                                              SteadyInstant started, const mcp::CheckPageParams& params) {
  const auto finish = [&](std::string_view reply) { return finish_tool_call(state, account, "check_page", started, reply); };
  if (auto refusal = check_tool_scope("check_page", true, account)) return finish(*refusal);
  if (auto limited = rate_limit_gate(state, account, "check_page")) return finish(*limited);
  if (params.spa) return finish(not_available_hosted("Audit the page"));
  return std::nullopt;
}

// check_page once its URL passed: the one-page crawl on the account's tool server, its
// fetches stopped once `gone` is asked for (the call then answers cancelled).
std::string run_page_check(const HostedToolState& state, const AccountContext& account, SteadyInstant started,
                           const mcp::CheckPageParams& params, std::stop_token gone = {}) {
  const auto finish = [&](std::string_view reply) { return finish_tool_call(state, account, "check_page", started, reply); };
  auto tools = open_account_tools(state, account, gone);
  if (!tools) return finish(tools.error());
  const std::string reply = mcp::check_page_tool(*tools, params);
  if (gone.stop_requested()) return finish(cancelled_reply());
  mark_reply_session_read(state, account, reply);
  return finish(reply);
}

}  // namespace

std::string hosted_check_page(const HostedMcpServer& server, const ToolRequestContext& request,
                              const mcp::CheckPageParams& params) {
  const HostedToolState& state = server.state;
  const SteadyInstant started = state.now();
  auto account = account_from_request(request);
  if (!account) return no_account_reply();
  if (auto refusal = check_page_refusal(state, *account, started, params)) return std::move(*refusal);
  if (auto target = check_crawl_target(state, params.url); !target)
    return finish_tool_call(state, *account, "check_page", started, target.error());
  return run_page_check(state, *account, started, params);
}

void hosted_check_page_async(std::shared_ptr<const HostedMcpServer> server, const ToolRequestContext& request,
                             const mcp::CheckPageParams& params, std::function<void(std::string)> done) {
  run_url_tool_async(server, request, params, std::move(done), "check_page", hosted_check_page, check_page_refusal,
                     [](const HostedToolState& state, const AccountContext& account, SteadyInstant started,
                        const mcp::CheckPageParams& p, const platform::Url&, const std::stop_token& gone) {
                       return run_page_check(state, account, started, p, gone);
                     });
}

std::string hosted_search_docs(const HostedMcpServer& server, const ToolRequestContext& request,
                               const mcp::SearchDocsParams& params) {
  const HostedToolState& state = server.state;
  const SteadyInstant started = state.now();
  auto account = account_from_request(request);
  if (!account) return no_account_reply();
  if (auto limited = rate_limit_gate(state, *account, "search_docs"))
    return finish_tool_call(state, *account, "search_docs", started, *limited);
  return finish_tool_call(state, *account, "search_docs", started, docs::search_docs_tool(params, state.docs));
}

namespace {

// The checks of serp_preview before its URLs are: the finished refusal, if any.
std::optional<std::string> serp_preview_refusal(const HostedToolState& state, const AccountContext& account,
                                                SteadyInstant started, const mcp::SerpPreviewParams& params) {
  const auto refuse = [&](std::string_view reply) {
    return finish_tool_call(state, account, "serp_preview", started, reply);
  };
  if (auto refusal = check_tool_scope("serp_preview", false, account)) return refuse(*refusal);
  if (auto limited = rate_limit_gate(state, account, "serp_preview")) return refuse(*limited);
  if (params.urls.empty()) return refuse(mcp::tool_error_result("invalid_argument", "Provide at least one URL."));
  if (params.urls.size() > mcp::kSerpPreviewMaxUrls) {
    return refuse(mcp::tool_error_result(
        "invalid_argument", fmt::format("{} URLs requested; at most {} may be previewed per call. Split the list.",
                                        params.urls.size(), mcp::kSerpPreviewMaxUrls)));
  }
  return std::nullopt;
}

}  // namespace

std::string hosted_serp_preview(const HostedMcpServer& server, const ToolRequestContext& request,
                                const mcp::SerpPreviewParams& params) {
  const HostedToolState& state = server.state;
  const SteadyInstant started = state.now();
  auto account = account_from_request(request);
  if (!account) return no_account_reply();
  const auto finish = [&](std::string_view reply) {
    return finish_tool_call(state, *account, "serp_preview", started, reply);
  };
  if (auto refusal = serp_preview_refusal(state, *account, started, params)) return std::move(*refusal);
  if (auto refusal = check_preview_targets(state, *account, params.urls)) return finish(*refusal);
  auto tools = open_account_tools(state, *account);
  if (!tools) return finish(tools.error());
  return finish(state.serp_body ? state.serp_body(*tools, params) : mcp::serp_preview_tool(*tools, params));
}

namespace {

// The shared client of the guarded snippet fetches, made with the state's resolver on
// first use. Its settings are those of every snippet client but the user agent, which
// each request sends as a header of its own.
std::optional<platform::AsyncHttpClient> serp_client(const HostedToolState& state) {
  if (!state.serp_fetches) return std::nullopt;
  std::lock_guard lock(state.serp_fetches->mutex);
  if (!state.serp_fetches->client) {
    sa::CrawlConfig settings;
    settings.network_guard = true;
    settings.concurrent_requests = kSerpClientIdleConnections / 2;
    platform::HttpClientConfig config = sa::apply_guarded_resolver(sa::crawler::preview_client_config(settings), true,
                                                                   state.resolver);
    config.user_agent.reset();
    auto built = platform::AsyncHttpClient::build(std::move(config));
    if (!built) return std::nullopt;
    state.serp_fetches->client = std::move(*built);
  }
  return state.serp_fetches->client;
}

}  // namespace

namespace {

// What mcp::serp_preview_tool does with the account's tool server, the fetches on the
// shared client and the previews in jobs given to `resume`.
void start_serp_fetches(const std::shared_ptr<const HostedMcpServer>& server, const AccountContext& account,
                        SteadyInstant started, const mcp::SerpPreviewParams& params, const mcp::LocalMcpServer& tools,
                        const ToolResume& resume, const std::stop_token& gone,
                        const std::function<void(std::string)>& done) {
  sa::CrawlConfig settings = mcp::serp_tool_settings(tools, params);
  std::optional<platform::AsyncHttpClient> client = serp_client(server->state);
  const std::string engine = mcp::serp_engine_name(params);
  if (!client) {
    // As every fetch of the blocking run fails without its guarded client: no previews.
    for (std::size_t i = 0; i < params.urls.size(); ++i)
      seo_analyzer::log_dev_warn(sa::kSerpLogTarget, fmt::format("Failed to analyze URL: {}", sa::crawler::kGuardUnavailable));
    return done(finish_tool_call(server->state, account, "serp_preview", started, mcp::serp_preview_reply(engine, {})));
  }
  // Every URL form takes this path: a first URL's user name and password (the run's
  // credentials) go with each request, the client being shared by every account.
  platform::HttpHeaders headers;
  if (!settings.user_agent.empty()) headers.push_back({"User-Agent", settings.user_agent});
  sa::analyze_serp_urls_async(
      std::make_shared<const sa::CrawlConfig>(std::move(settings)), std::move(*client), std::move(headers), params.urls,
      resume,
      [server, account, started, engine, gone, done](std::vector<sa::SerpAnalysisResult> previews) {
        const std::string reply = gone.stop_requested() ? cancelled_reply() : mcp::serp_preview_reply(engine, previews);
        done(finish_tool_call(server->state, account, "serp_preview", started, reply));
      },
      gone);
}

}  // namespace

void hosted_serp_preview_async(std::shared_ptr<const HostedMcpServer> server, const ToolRequestContext& request,
                               const mcp::SerpPreviewParams& params, std::function<void(std::string)> done) {
  const HostedToolState& state = server->state;
  if (!request.http || !request.http->resume || state.serp_body) return done(hosted_serp_preview(*server, request, params));
  const SteadyInstant started = state.now();
  auto account = account_from_request(request);
  if (!account) return done(no_account_reply());
  if (auto refusal = serp_preview_refusal(state, *account, started, params)) return done(std::move(*refusal));
  // The URL checks wait on name lookups and the database on the shared check threads;
  // the rest goes on as a job of the account's.
  ToolResume resume = request.http->resume;
  check_preview_targets_async(
      server, *account, params.urls,
      [server, account = *account, started, params, resume, gone = request.http->gone,
       done = std::move(done)](std::optional<std::string> refusal) {
        resume([server, account, started, params, refusal = std::move(refusal), resume, gone, done] {
          const HostedToolState& state = server->state;
          const auto finish = [&](std::string_view reply) {
            return finish_tool_call(state, account, "serp_preview", started, reply);
          };
          if (gone.stop_requested()) return done(finish(cancelled_reply()));
          if (refusal) return done(finish(*refusal));
          auto tools = open_account_tools(state, account);
          if (!tools) return done(finish(tools.error()));
          start_serp_fetches(server, account, started, params, *tools, resume, gone, done);
        });
      });
}

// ---- reading tools -------------------------------------------------------------------

namespace {

// A reading tool: account, read scope and the account's tool server, then `body` on them;
// with `mark_read`, the session the reply names is recorded as read.
template <class Body>
std::string run_reading_tool(const HostedToolState& state, std::string_view tool, const ToolRequestContext& request,
                             bool mark_read, Body body) {
  const SteadyInstant started = state.now();
  auto reading = prepare_reading_tool(state, tool, started, request);
  if (!reading) return std::move(reading.error());
  const std::string reply = body(*reading);
  if (mark_read) mark_reply_session_read(state, reading->account, reply);
  return finish_tool_call(state, reading->account, tool, started, reply);
}

}  // namespace

std::string hosted_list_crawls(const HostedMcpServer& server, const ToolRequestContext& request) {
  return run_reading_tool(server.state, "list_crawls", request, false,
                          [](const ReadingTool& r) { return mcp::list_crawls_tool(r.tools); });
}

std::string hosted_page_report(const HostedMcpServer& server, const ToolRequestContext& request,
                               const mcp::PageReportParams& params) {
  return run_reading_tool(server.state, "page_report", request, true,
                          [&](const ReadingTool& r) { return mcp::page_report_tool(r.tools, params); });
}

std::string hosted_query_issues(const HostedMcpServer& server, const ToolRequestContext& request,
                                const mcp::QueryIssuesParams& params) {
  return run_reading_tool(server.state, "query_issues", request, true,
                          [&](const ReadingTool& r) { return mcp::query_issues_tool(r.tools, params); });
}

std::string hosted_issues_summary(const HostedMcpServer& server, const ToolRequestContext& request,
                                  const mcp::SessionParams& params) {
  return run_reading_tool(server.state, "issues_summary", request, true,
                          [&](const ReadingTool& r) { return mcp::issues_summary_tool(r.tools, params); });
}

std::string hosted_compare_crawls(const HostedMcpServer& server, const ToolRequestContext& request,
                                  const mcp::CompareCrawlsParams& params) {
  const HostedToolState& state = server.state;
  return run_reading_tool(state, "compare_crawls", request, false, [&](const ReadingTool& r) {
    std::string reply = mcp::compare_crawls_tool(r.tools, params);
    // Both sessions as the caller named them, base first; a failed comparison marks none.
    auto value = json::parse(reply, nullptr, false);
    if (!value.is_discarded() && !(value.is_object() && value.contains("error"))) {
      record_session_read(state, r.account, params.base_session);
      record_session_read(state, r.account, params.compare_session);
    }
    return reply;
  });
}

}  // namespace corvane::cli::hosted
