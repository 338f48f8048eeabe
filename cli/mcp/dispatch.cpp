/*
 * Answers protocol requests for the local server by joining a fixed self-description to the tool
 * registry. A request arrives through handle_mcp_request or through a transport holding a
 * LocalToolServer, and the shared request layer calls back into the overrides here, which hand
 * tool calls to the registry. The runtime remembered at construction links the transport threads
 * to the jobs that tools start.
 */
#include "cli/mcp/dispatch.hpp"

#include <string>

#include "cli/mcp/router.hpp"
#include "cli/mcp/server.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::cli::mcp {

namespace pm = platform::mcp;

namespace {

constexpr std::string_view kLocalDescription =
    "Technical SEO audits on your machine: crawl a site, then query its issues, pages and the changes between "
    "crawls.";

// Tool names and the figure of 100 issues per call are plain prose here, so a renamed tool or a
// changed page size has to be repeated in this text by hand.
constexpr std::string_view kInstructions =
    "Corvane (pelto) runs technical SEO audits locally and stores them in a SQLite database, so results persist "
    "between calls and between sessions.\n"
    "\n"
    "Pick a starting point:\n"
    "  * one page -> check_page (seconds)\n"
    "  * a whole site -> start_crawl, then poll crawl_status until it is finished\n"
    "  * results from an earlier crawl -> list_crawls to find the session id\n"
    "  * a question about pelto itself (what a tool, flag or setting does, limits, installing, what an issue key "
    "means) -> search_docs, the product documentation\n"
    "\n"
    "Then read a crawl with issues_summary (counts and the keys worth fixing) before query_issues (the individual "
    "issues, 100 per call), page_report (one URL in detail) or compare_crawls (what changed between two crawls). "
    "serp_preview answers \"how will this look in Google?\".\n"
    "\n"
    "Issues use the pelto.issue/v1 schema: a stable `key`, a `category`, a severity of low, medium, high or "
    "critical, the affected `url`, a human `message`, a `fix_hint`, and a `docs_url` explaining the issue. Severity "
    "ranks the SEO impact, not the certainty. No tool returns page HTML; fetch the URL yourself if you need the "
    "markup.";

}  // namespace

nlohmann::json build_server_implementation(std::string_view name, std::string_view description) {
  const std::string site(kWebsiteUrl);
  // In nlohmann::json a braced list made up of string-first pairs becomes an object and other
  // lists become arrays. The outer braces here therefore give one object, while "icons" becomes an
  // array of two objects.
  return nlohmann::json{
      {"name", name},
      {"title", "Corvane"},
      {"version", kServerVersion},
      {"description", description},
      {"icons",
       {{{"src", site + "/static/images/corvane.png"}, {"mimeType", "image/png"}, {"sizes", {"1024x1024"}}},
        {{"src", site + "/static/images/corvane.svg"}, {"mimeType", "image/svg+xml"}, {"sizes", {"any"}}}}},
      {"websiteUrl", site}};
}

std::string_view local_instructions() { return kInstructions; }

pm::ServerInfo local_server_info() {
  // The presence of the "tools" key announces the capability. Its value must be an explicit empty
  // object, because an empty brace pair would become JSON null.
  return pm::ServerInfo{std::string(pm::kPerRequestRevision), nlohmann::json{{"tools", nlohmann::json::object()}},
                        build_server_implementation("pelto", kLocalDescription), std::string(kInstructions)};
}

// Construct this on a thread where the runtime is current; elsewhere runtime_ is null and
// in_runtime just runs the call as it is. The pointer does not own the runtime, which must outlive
// this object.
LocalToolServer::LocalToolServer(std::shared_ptr<const LocalMcpServer> server)
    : server_(std::move(server)), runtime_(platform::Runtime::current()) {}

pm::ServerInfo LocalToolServer::server_info() const { return local_server_info(); }

nlohmann::json LocalToolServer::list_tools() const {
  const LocalToolRouter router = list_local_tools();
  // definitions() is in ascending byte order of name already.
  return nlohmann::json::parse(pm::tools_list_json(router.definitions()));
}

std::optional<pm::ToolOutcome> LocalToolServer::call_tool(const pm::ToolCall& call,
                                                          const pm::RequestContext&) const {
  // The lambda may capture by reference because in_runtime runs it before returning.
  return in_runtime(runtime_, [&] { return call_local_tool(server_, call); });
}

void note_client_notification(std::string_view method) {
  if (method == "notifications/initialized") {
    seo_analyzer::log_record(seo_analyzer::LogLevel::info, kMcpTarget, "client initialized");
  }
}

void note_version_fallback() {
  seo_analyzer::log_debug(kMcpTarget,
                          "client requested a protocol version unavailable over initialize; falling back to a "
                          "supported version");
}

void LocalToolServer::on_notification(std::string_view method, const nlohmann::json&) const {
  note_client_notification(method);
}

void LocalToolServer::on_version_fallback() const { note_version_fallback(); }

tl::expected<nlohmann::json, pm::ErrorObject> handle_mcp_request(const std::shared_ptr<const LocalMcpServer>& server,
                                                                 pm::Session& session, const pm::Request& request) {
  // A handler per request is enough, since what must survive between requests is in the caller's
  // session and server. The cancel token is new and not kept here, so this entry point offers its
  // caller no way to cancel a request.
  LocalToolServer handler(server);
  return pm::answer_request(handler, session, request, platform::CancelToken());
}

}  // namespace corvane::cli::mcp
