/*
 * Builds the server object the tool bodies run against and supplies the steps they share. Both
 * public constructors go through make_server and differ in label, locale and overrides. A tool
 * body then typically opens the database, resolves the session id against it and writes its answer
 * as text, while a body that crawls first derives its settings from the server. Failures travel as
 * plain strings in the expected values until a body wraps them with tool_error_result.
 */
#include "cli/mcp/server.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crawl_logic/run_crawl.hpp"
#include "platform/json.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::cli::mcp {

namespace sa = corvane::seo_analyzer;
namespace storage = corvane::seo_analyzer::storage;

namespace {

crawl_logic::CrawlRunResult default_crawl(const sa::CrawlConfig& settings, const std::optional<std::string>& job_id) {
  return crawl_logic::run_crawl(settings, job_id);
}

LocalMcpServer make_server(std::string db_path, std::string db_label, std::string locale, CrawlOverrides overrides) {
  // The job manager is made while db_path still holds its text, because the return statement below
  // moves the string into the server. The braces there follow the member order of LocalMcpServer.
  JobManager jobs = new_job_manager(db_path);
  return LocalMcpServer{std::move(overrides), docs::new_live_docs_source(), std::move(db_path), std::move(db_label),
                        std::move(locale),   std::move(jobs),             default_crawl};
}

}  // namespace

LocalMcpServer new_local_mcp_server(std::string db_path, std::string locale) {
  // The label is copied before the path is moved, since both end up as separate strings with the
  // same text.
  std::string label = db_path;
  return make_server(std::move(db_path), std::move(label), std::move(locale), CrawlOverrides{});
}

LocalMcpServer new_account_mcp_server(std::string db_path, CrawlOverrides overrides) {
  return make_server(std::move(db_path), "your account's crawl database", "en", std::move(overrides));
}

// Starts from the defaults for the URL and lays the overrides on top, so an override that is not
// set leaves the default standing. A caller may still change the result, as check_page does with
// is_spa.
sa::CrawlConfig tool_crawl_config(const LocalMcpServer& server, std::string url) {
  sa::CrawlConfig config = sa::new_crawl_config(std::move(url));
  sa::set_locale(config, server.locale);
  sa::set_db_path(config, server.db_path);
  const CrawlOverrides& o = server.crawl_overrides;
  if (o.user_agent) sa::set_user_agent(config, *o.user_agent);
  if (o.concurrent_requests) config.concurrent_requests = *o.concurrent_requests;
  if (o.rate_limit_ms) config.rate_limit_ms = *o.rate_limit_ms;
  // Guarding also resets ignore_robots, so it wins over whatever the defaults hold. When it is
  // off, neither setting is touched.
  if (o.guarded) {
    config.network_guard = true;
    config.ignore_robots = false;
  }
  if (o.external_links_off) config.disable_external_links = true;
  if (o.body_budget) config.body_budget = o.body_budget;
  // Copied without a test: a default stop_token has no stop state and never reports a stop
  // request.
  config.stop = o.stop;
  if (o.lightweight) {
    config.is_spa = false;
    config.enable_semantic_analysis = false;
    sa::set_crux_api_key(config, std::nullopt);
  }
  return config;
}

tl::expected<storage::CrawlDatabase, std::string> open_tool_database(const LocalMcpServer& server) {
  // Reading creates nothing: a database that is not there yet (an account that has not
  // crawled) reads as an empty one, and a file that is not a crawl database is refused.
  auto db = storage::open_existing_crawl_database(server.db_path);
  // Only the no_database kind is swapped for an empty in-memory database. Any other open error
  // stays in db and is returned as text by the next line.
  if (!db && db.error().kind == storage::DbError::Kind::no_database) db = storage::open_crawl_database(":memory:");
  if (!db) return tl::make_unexpected(db.error().display());
  return std::move(*db);
}

tl::expected<std::string, std::string> resolve_session(const LocalMcpServer& server, const storage::CrawlDatabase& db,
                                                       const std::optional<std::string>& session_id) {
  auto sessions = storage::list_crawl_sessions(db);
  if (!sessions) return tl::make_unexpected(sessions.error().display());
  // A given id is only checked for existence, so a single-page check can be named explicitly even
  // though the default choice below passes over it.
  if (session_id) {
    const bool stored = std::any_of(sessions->begin(), sessions->end(),
                                    [&](const auto& s) { return s.crawl_session_id == *session_id; });
    if (stored) return *session_id;
    return tl::make_unexpected(fmt::format("No crawl session '{}' in {}. Call list_crawls to see what is available.",
                                           *session_id, server.db_label));
  }
  if (sessions->empty()) {
    return tl::make_unexpected(fmt::format(
        "No crawls have been recorded in {} yet. Run start_crawl first, or use check_page for a single URL.",
        server.db_label));
  }
  // Sorted oldest first and then walked from the back. With equal start times the stable sort
  // keeps the listed order, so the one listed last wins.
  std::stable_sort(sessions->begin(), sessions->end(),
                   [](const auto& a, const auto& b) { return a.start_time < b.start_time; });
  for (auto it = sessions->rbegin(); it != sessions->rend(); ++it) {
    if (!sa::is_single_page_session(it->crawl_config)) return it->crawl_session_id;
  }
  // Reached when the sessions are all single-page checks; the list is not empty here, so back() is
  // valid.
  return sessions->back().crawl_session_id;
}

std::string tool_error_result(std::string_view code, std::string_view message) {
  return platform::to_compact(nlohmann::json{{"error", code}, {"message", message}});
}

std::string tool_json_result(const nlohmann::json& value) {
  try {
    // Bytes that are no UTF-8 (a stored URL of a damaged database) become U+FFFD, as in
    // every other writer: the row is answered, and the answer is JSON.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return tool_error_result("serialization_failed", e.what());
  }
}

std::string panic_payload_text(std::string_view context, const platform::TaskFailure& failure) {
  // Cancellation is tested first, so a cancelled task is reported as such even if it also carries
  // a message.
  if (failure.is_cancelled()) return fmt::format("{} was cancelled", context);
  if (failure.message) return fmt::format("{} stopped unexpectedly: {}", context, *failure.message);
  return fmt::format("{} stopped unexpectedly", context);
}

}  // namespace corvane::cli::mcp
