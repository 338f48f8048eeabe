#include "cli/hosted/connector.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cli/hosted/catalogue.hpp"
#include "cli/hosted/db.hpp"
#include "cli/hosted/hosted.hpp"
#include "cli/hosted/tools.hpp"
#include "cli/mcp/dispatch.hpp"
#include "cli/mcp/params.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/signals.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::cli::hosted {

namespace pm = platform::mcp;

namespace {

thread_local const HttpRequestParts* t_current_request = nullptr;

template <class Params, class Body>
pm::ToolOutcome read_then_run(const HostedCall& context, const pm::ToolCall& call, Body body) {
  auto params = mcp::parse_tool_params<Params>(call.arguments);
  if (!params) return tl::make_unexpected(std::move(params.error()));
  return pm::text_result(body(*context.server, *context.request, *params));
}

pm::ToolOutcome call_check_page(const HostedCall& c, const pm::ToolCall& call) {
  return read_then_run<mcp::CheckPageParams>(c, call, hosted_check_page);
}
pm::ToolOutcome call_start_crawl(const HostedCall& c, const pm::ToolCall& call) {
  return read_then_run<mcp::StartCrawlParams>(c, call, hosted_start_crawl);
}
pm::ToolOutcome call_crawl_status(const HostedCall& c, const pm::ToolCall& call) {
  return read_then_run<mcp::CrawlStatusParams>(c, call, hosted_crawl_status);
}
// list_crawls takes no parameters: any arguments are ignored.
pm::ToolOutcome call_list_crawls(const HostedCall& c, const pm::ToolCall&) {
  return pm::text_result(hosted_list_crawls(*c.server, *c.request));
}
pm::ToolOutcome call_issues_summary(const HostedCall& c, const pm::ToolCall& call) {
  return read_then_run<mcp::SessionParams>(c, call, hosted_issues_summary);
}
pm::ToolOutcome call_query_issues(const HostedCall& c, const pm::ToolCall& call) {
  return read_then_run<mcp::QueryIssuesParams>(c, call, hosted_query_issues);
}
pm::ToolOutcome call_page_report(const HostedCall& c, const pm::ToolCall& call) {
  return read_then_run<mcp::PageReportParams>(c, call, hosted_page_report);
}
pm::ToolOutcome call_compare_crawls(const HostedCall& c, const pm::ToolCall& call) {
  return read_then_run<mcp::CompareCrawlsParams>(c, call, hosted_compare_crawls);
}
pm::ToolOutcome call_serp_preview(const HostedCall& c, const pm::ToolCall& call) {
  return read_then_run<mcp::SerpPreviewParams>(c, call, hosted_serp_preview);
}
pm::ToolOutcome call_search_docs(const HostedCall& c, const pm::ToolCall& call) {
  return read_then_run<mcp::SearchDocsParams>(c, call, hosted_search_docs);
}

using HostedCallFn = pm::ToolOutcome (*)(const HostedCall&, const pm::ToolCall&);

// By tool name; the definitions come in catalogue order.
HostedCallFn wrapper_for(std::string_view name) {
  static constexpr std::pair<std::string_view, HostedCallFn> kWrappers[] = {
      {"check_page", call_check_page},       {"start_crawl", call_start_crawl},
      {"crawl_status", call_crawl_status},   {"list_crawls", call_list_crawls},
      {"issues_summary", call_issues_summary}, {"query_issues", call_query_issues},
      {"page_report", call_page_report},     {"compare_crawls", call_compare_crawls},
      {"serp_preview", call_serp_preview},   {"search_docs", call_search_docs},
  };
  for (const auto& [n, fn] : kWrappers) {
    if (n == name) return fn;
  }
  return nullptr;
}

mcp::HttpAnswer json_answer(int status, std::string body) {
  return mcp::HttpAnswer{status, {}, "application/json", std::move(body)};
}

}  // namespace

pm::ServerInfo hosted_server_info() {
  return pm::ServerInfo{std::string(pm::kPerRequestRevision), nlohmann::json{{"tools", nlohmann::json::object()}},
                        mcp::build_server_implementation(kHostedServerName, kHostedServerDescription),
                        std::string(hosted_instructions())};
}

HostedToolRouter build_hosted_tool_router() {
  HostedToolRouter router;
  for (pm::ToolDefinition& definition : hosted_tool_definitions()) {
    HostedCallFn fn = wrapper_for(definition.name);
    if (fn != nullptr) router.add(std::move(definition), fn);
  }
  return router;
}

std::optional<pm::ToolOutcome> call_hosted_tool(const HostedCall& context, const pm::ToolCall& call) {
  const HostedToolRouter router = build_hosted_tool_router();
  const auto* route = router.find(call.name);
  if (route == nullptr) return std::nullopt;
  return route->call(context, call);
}

HostedToolServer::HostedToolServer(std::shared_ptr<const HostedMcpServer> server)
    : server_(std::move(server)), runtime_(platform::Runtime::current()) {}

pm::ServerInfo HostedToolServer::server_info() const { return hosted_server_info(); }

nlohmann::json HostedToolServer::list_tools() const {
  const HostedToolRouter router = build_hosted_tool_router();
  return nlohmann::json::parse(pm::tools_list_json(router.definitions()));
}

std::optional<pm::ToolOutcome> HostedToolServer::call_tool(const pm::ToolCall& call, const pm::RequestContext&) const {
  ToolRequestContext request;
  if (const HttpRequestParts* parts = ScopedHttpRequest::current()) request.http = *parts;
  const HostedCall context{server_, &request};
  // The bodies record events on detached tasks, which need the runtime.
  return mcp::in_runtime(runtime_, [&] { return call_hosted_tool(context, call); });
}

void HostedToolServer::on_notification(std::string_view method, const nlohmann::json&) const {
  mcp::note_client_notification(method);
}

void HostedToolServer::on_version_fallback() const { mcp::note_version_fallback(); }

ScopedHttpRequest::ScopedHttpRequest(const HttpRequestParts& parts) : previous_(t_current_request) {
  t_current_request = &parts;
}
ScopedHttpRequest::~ScopedHttpRequest() { t_current_request = previous_; }
const HttpRequestParts* ScopedHttpRequest::current() { return t_current_request; }

nlohmann::json protected_resource_metadata(const HostedConfig& config) {
  return nlohmann::json{{"authorization_servers", {config.issuer}},
                        {"bearer_methods_supported", {"header"}},
                        {"resource", config.resource},
                        {"resource_documentation", kResourceDocumentation},
                        {"resource_name", "Corvane hosted connector"},
                        {"scopes_supported", {"audit:read", "audit:write"}}};
}

mcp::McpMountOptions hosted_mount_options(const HostedConfig& config, std::shared_ptr<const HostedAuthState> auth) {
  mcp::McpMountOptions options;
  options.allowed_origins = config.allowed_origins;
  // No session store: any connector behind a load balancer can serve any request, and no
  // client can evict another's state.
  options.stateless = true;
  options.gate = [auth = std::move(auth)](const mcp::McpRequestView& request,
                                          const std::function<mcp::HttpAnswer()>& serve) {
    McpRequestHead head{request.method, std::nullopt};
    if (auto value = platform::find_header(request.headers, "Authorization")) head.authorization = std::string(*value);
    const std::string& body = request.body;
    AuthDecision decision = authenticate_mcp_request(*auth, head, [&body](std::size_t limit) {
      return std::optional<std::string>(body.substr(0, std::min(body.size(), limit + 1)));
    });
    if (decision.reply) {
      mcp::HttpAnswer answer = json_answer(decision.reply->status, std::move(decision.reply->body));
      for (auto& h : decision.reply->headers) answer.headers.emplace_back(std::move(h.name), std::move(h.value));
      return answer;
    }
    const HttpRequestParts parts{request.method, request.uri, request.headers, std::move(decision.context)};
    const ScopedHttpRequest scoped(parts);
    return serve();
  };
  const std::string document = protected_resource_metadata(config).dump();
  for (const char* path : {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp"}) {
    options.get_routes.emplace_back(path, json_answer(200, document));
  }
  return options;
}

void build_hosted_router(mcp::McpHttpListener& listener, const HostedConfig& config,
                         std::shared_ptr<const HostedAuthState> auth, std::shared_ptr<const HostedMcpServer> server,
                         const platform::CancelToken& shutdown) {
  listener.mount_gated(std::make_shared<HostedToolServer>(std::move(server)), hosted_mount_options(config, std::move(auth)),
                       shutdown);
}

namespace {

void print_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Completes at the first SIGINT, or at once when no handler can be installed. Listened
// for before the banner, so an interrupt sent once the banner is out reaches it.
std::function<void()> interrupt_waiter() {
  auto listener = platform::SignalListener::listen({SIGINT});
  if (!listener) return [] {};
  return [l = std::make_shared<platform::SignalListener>(std::move(*listener))] { (void)l->wait(); };
}

}  // namespace

tl::expected<int, std::string> run_hosted_connector(const mcp::BindAddress& address,
                                                    const HostedConnectorOptions& options) {
  auto listener = mcp::McpHttpListener::bind(address.ip, address.port);
  if (!listener) {
    print_line(fmt::format("could not listen on {}: {}", address.to_text(), listener.error()));
    return 1;
  }
  // H1: the settings; the listener closes with its destructor on every early return.
  auto config = HostedConfig::from_env();
  if (!config) {
    print_line(config.error());
    return 2;
  }
  auto pool = open_hosted_storage(config->data_dir, config->database_url);
  if (!pool) return tl::make_unexpected(pool.error());
  AccountClient accounts = new_account_client(config->account_api_url, config->account_api_key);
  auto worker = build_worker_context(*pool, accounts, config->data_dir);

  platform::HttpClientConfig client_config;
  client_config.user_agent = hosted_user_agent();
  auto jwks_client = platform::HttpClient::build(std::move(client_config));
  if (!jwks_client) return tl::make_unexpected("the JWKS client could not be built: " + jwks_client.error().display());
  auto keys = std::make_shared<const JwksCache>(config->jwks_url, std::move(*jwks_client));
  auto auth = std::make_shared<const HostedAuthState>(HostedAuthState{
      new_token_verifier(config->issuer, config->resource, keys), worker->accounts,
      resource_metadata_url(config->resource), AuthRejectionLog(*pool), config->open_discovery, ResolveSchedule{}});

  auto context = std::make_shared<const HostedContext>(HostedContext{*config, worker->accounts, *pool});
  HostedToolState state = build_hosted_state(context);
  if (options.adjust_state) options.adjust_state(state);
  auto server = std::make_shared<const HostedMcpServer>(HostedMcpServer{std::move(state)});

  std::function<void()> wait_for_shutdown = options.wait_for_shutdown ? options.wait_for_shutdown : interrupt_waiter();
  platform::CancelToken shutdown;
  // Nothing waits for the forwarder: it ends with the token.
  (void)spawn_event_forwarder(*pool, worker->accounts, shutdown, options.forward);
  build_hosted_router(*listener, *config, auth, server, shutdown);

  mcp::BindAddress actual = address;
  actual.port = listener->port();
  print_line(fmt::format("pelto hosted connector listening on http://{}{} as {}", actual.to_text(), "/mcp",
                         config->resource));
  std::thread([wait_for_shutdown = std::move(wait_for_shutdown), shutdown] {
    wait_for_shutdown();
    shutdown.cancel();
  }).detach();
  auto served = listener->serve(shutdown);
  if (!served) return tl::make_unexpected(served.error());
  return 0;
}

}  // namespace corvane::cli::hosted
