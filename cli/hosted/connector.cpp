#include "cli/hosted/connector.hpp"

#include <any>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "cli/hosted/catalogue.hpp"
#include "cli/hosted/db.hpp"
#include "cli/hosted/hosted.hpp"
#include "cli/hosted/tools.hpp"
#include "cli/mcp/dispatch.hpp"
#include "cli/mcp/params.hpp"
#include "platform/allocator.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timer.hpp"
#include "platform/mcp/streamable_http.hpp"
#include "platform/runtime/job_threads.hpp"
#include "platform/runtime/work_pool.hpp"
#include "platform/runtime/signals.hpp"
#include "seo_analyzer/log.hpp"
#include "platform/processors.hpp"

namespace corvane::cli::hosted {

namespace pm = platform::mcp;

namespace {

thread_local const HttpRequestParts* t_current_request = nullptr;

// The too_many_calls reply when the connector refused this request's tool calls.
std::optional<pm::ToolOutcome> refused_for_load(const HostedCall& context, const pm::ToolCall& call) {
  const auto& http = context.request->http;
  if (!http || !http->calls_refused_at || !http->account) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  return pm::text_result(finish_tool_call(context.server->state, *http->account, call.name, started,
                                          calls_in_flight_reply(call.name, *http->calls_refused_at)));
}

template <class Params, class Body>
pm::ToolOutcome read_then_run(const HostedCall& context, const pm::ToolCall& call, Body body) {
  auto params = mcp::parse_tool_params<Params>(call.arguments);
  if (!params) return tl::make_unexpected(std::move(params.error()));
  if (auto refused = refused_for_load(context, call)) return *std::move(refused);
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
pm::ToolOutcome call_list_crawls(const HostedCall& c, const pm::ToolCall& call) {
  if (auto refused = refused_for_load(c, call)) return *std::move(refused);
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
  // The routes never change: built once.
  static const HostedToolRouter router = build_hosted_tool_router();
  const auto* route = router.find(call.name);
  if (route == nullptr) return std::nullopt;
  return route->call(context, call);
}

HostedToolServer::HostedToolServer(std::shared_ptr<const HostedMcpServer> server)
    : server_(std::move(server)),
      runtime_(platform::Runtime::current()),
      // The definitions never change while the server runs: listed once.
      tools_(nlohmann::json::parse(pm::tools_list_json(build_hosted_tool_router().definitions()))) {}

pm::ServerInfo HostedToolServer::server_info() const { return hosted_server_info(); }

nlohmann::json HostedToolServer::list_tools() const { return tools_; }

std::optional<pm::ToolOutcome> HostedToolServer::call_tool(const pm::ToolCall& call, const pm::RequestContext&) const {
  ToolRequestContext request;
  if (const HttpRequestParts* parts = ScopedHttpRequest::current()) request.http = *parts;
  const HostedCall context{server_, &request};
  // The bodies record events on detached tasks, which need the runtime.
  return mcp::in_runtime(runtime_, [&] { return call_hosted_tool(context, call); });
}

namespace {

// A tool whose outside waits go on without the calling thread, by its async body.
using AsyncRoute = void (*)(const std::shared_ptr<const HostedMcpServer>&, const pm::ToolCall&,
                            const ToolRequestContext&, const pm::ToolCallDone&);

template <class Params, auto Body>
void run_async_body(const std::shared_ptr<const HostedMcpServer>& server, const pm::ToolCall& call,
                    const ToolRequestContext& request, const pm::ToolCallDone& done) {
  auto params = mcp::parse_tool_params<Params>(call.arguments);
  if (!params) return done(pm::ToolOutcome(tl::make_unexpected(std::move(params.error()))));
  Body(server, request, *params, [done](std::string reply) { done(pm::text_result(std::move(reply))); });
}

AsyncRoute async_route_for(std::string_view name) {
  static constexpr std::pair<std::string_view, AsyncRoute> kRoutes[] = {
      {"serp_preview", run_async_body<mcp::SerpPreviewParams, hosted_serp_preview_async>},
      {"start_crawl", run_async_body<mcp::StartCrawlParams, hosted_start_crawl_async>},
      {"check_page", run_async_body<mcp::CheckPageParams, hosted_check_page_async>},
  };
  for (const auto& [n, route] : kRoutes) {
    if (n == name) return route;
  }
  return nullptr;
}

}  // namespace

void HostedToolServer::call_tool_async(const pm::ToolCall& call, const pm::RequestContext& context,
                                       pm::ToolCallDone done) const {
  const HttpRequestParts* parts = ScopedHttpRequest::current();
  const AsyncRoute route = async_route_for(call.name);
  if (route == nullptr || parts == nullptr || !parts->resume || parts->calls_refused_at) {
    return done(call_tool(call, context));
  }
  ToolRequestContext request;
  request.http = *parts;
  // The later steps run on pool threads without the runtime entered: each enters it, as
  // the events they record need it.
  platform::Runtime* runtime = runtime_;
  request.http->resume = [runtime, resume = parts->resume](std::function<void()> job) {
    resume([runtime, job = std::move(job)] { mcp::in_runtime(runtime, [&] { job(); }); });
  };
  mcp::in_runtime(runtime_, [&] { route(server_, call, request, done); });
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

struct HostedRouter::State {
  std::shared_ptr<const HostedAuthState> auth;
  std::shared_ptr<pm::StreamableHttpService> service;
  std::string metadata;
  std::size_t calls_per_account = 0;
  // Authentication and the MCP answers of requests without a tool call: quick work.
  std::unique_ptr<platform::FairWorkPool> requests;
  // Requests holding a tool call, queued per account in turn, each account holding at
  // most calls_per_account threads: `tools` for the calls that may hold their thread while
  // they wait on outside sites (check_page, search_docs), `reads` for the rest (the reading
  // tools, and serp_preview and start_crawl, whose outside waits hold no pool thread), so a
  // slow site never delays them.
  std::unique_ptr<platform::FairWorkPool> tools;
  std::unique_ptr<platform::FairWorkPool> reads;
  // Guards the pointers: the router's end takes the pools away while callbacks (a late
  // resolve, say) may still hold this state.
  std::mutex pools_mutex;

  // The tool calls in flight per account, over both pools; a call stops counting when it
  // is answered or its client went away, whichever comes first.
  std::mutex calls_mutex;
  std::unordered_map<std::string, std::size_t> calls;
  struct CallSlot;
  struct CallResumer;

  enum class Lane { requests, tools, reads };
  platform::FairWorkPool* pool_locked(Lane lane) {
    switch (lane) {
      case Lane::requests: return requests.get();
      case Lane::tools: return tools.get();
      case Lane::reads: return reads.get();
    }
    return nullptr;
  }
  // False when the request pool is gone or refuses the job.
  bool submit(const std::string& key, std::function<void()> job) {
    std::lock_guard lock(pools_mutex);
    platform::FairWorkPool* pool = requests.get();
    return pool != nullptr && pool->try_submit(key, std::move(job));
  }
  // A later step of a running call, queued under its account on its lane's pool (past the
  // account's cap: the call was admitted under it): false when the pool is gone.
  bool resume(Lane lane, const std::string& key, std::function<void()>& job) {
    std::lock_guard lock(pools_mutex);
    platform::FairWorkPool* pool = pool_locked(lane);
    return pool != nullptr && pool->submit_next(key, job).has_value();
  }
  void withdraw(Lane lane, std::uint64_t ticket, const std::function<void()>& if_dropped) {
    bool dropped = false;
    {
      std::lock_guard lock(pools_mutex);
      if (platform::FairWorkPool* pool = pool_locked(lane)) dropped = pool->withdraw(ticket);
    }
    if (dropped) if_dropped();
  }
  std::shared_ptr<CallSlot> take_call(const std::shared_ptr<State>& self, const std::string& key);
  // Queues the tool request under its account: false when the account already has
  // calls_per_account calls in flight (or the pool is gone).
  bool submit_tool(const std::shared_ptr<State>& self, const std::string& key, const HttpRequestParts& parts,
                   pm::HttpExchange exchange, const platform::Responder& responder);
  // On a loop thread, before any body is read: /mcp takes its body only once the token
  // passed (or, under open discovery, at most kDiscoveryBodyLimit bytes of it); a refusal
  // is answered with the body unread. The other routes take none.
  void check(const std::shared_ptr<State>& self, const platform::ServerRequest& head,
             const platform::HeadResponder& responder);
  // Answers an admitted /mcp request on the request or tool pool.
  void mcp(const std::shared_ptr<State>& self, platform::ServerRequest request, std::optional<AccountContext> account,
           platform::Responder responder);
  // On the loop thread: answers a request that needs no wait, or hands its tool call
  // straight to the tool pool. False: take the request pool path.
  bool answer_at_once(const std::shared_ptr<State>& self, platform::ServerRequest& request,
                      std::optional<AccountContext>& account, const platform::Responder& responder);
  platform::ServerResponse route_answer(const platform::ServerRequest& request) const;
};

namespace {
void release_memory_when_idle();
}  // namespace

// One call's place in its account's count, given back once.
struct HostedRouter::State::CallSlot {
  std::weak_ptr<State> state;
  std::string key;
  std::atomic<bool> released{false};
  // Ticket and pool of the queued job, once known.
  std::atomic<std::uint64_t> ticket{0};
  Lane lane = Lane::tools;
  // Asked for once the client has gone while the call runs: the tool body stops.
  std::stop_source gone;
  void release() {
    if (released.exchange(true)) return;
    auto st = state.lock();
    if (!st) return;
    bool idle = false;
    {
      std::lock_guard lock(st->calls_mutex);
      const auto it = st->calls.find(key);
      if (it != st->calls.end() && --it->second == 0) st->calls.erase(it);
      idle = st->calls.empty();
    }
    if (idle) release_memory_when_idle();
  }
  ~CallSlot() { release(); }
};

namespace {

// Once no tool call has been in flight for a moment, the memory the calls' threads freed
// goes back to the system (it stays in the allocator's arenas otherwise, and a burst of
// large pages would keep the process at its peak). At most one such release waits.
void release_memory_when_idle() {
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  platform::TimerQueue::shared().after(std::chrono::seconds(2), [] {
    pending = false;
    platform::release_free_memory();
  });
}

// The later steps of calls whose pool is ending: on a few threads of their own.
platform::JobThreads& overflow_threads() {
  static auto* threads = new platform::JobThreads(4, 0);
  return *threads;
}

}  // namespace

// The resume function of one call: queues the call's later steps under its account on its
// lane's pool, each run with the request's parts as the current request. A call whose
// client went away goes no further: its later steps are dropped unrun.
struct HostedRouter::State::CallResumer {
  std::weak_ptr<State> state;
  std::string key;
  std::weak_ptr<CallSlot> slot;
  Lane lane = Lane::tools;
  HttpRequestParts parts;  // without a resume function: each step gets one anew

  static ToolResume make(const std::shared_ptr<State>& self, const std::string& key,
                         const std::shared_ptr<CallSlot>& slot, HttpRequestParts parts) {
    auto r = std::make_shared<CallResumer>();
    r->state = self;
    r->key = key;
    r->slot = slot;
    r->lane = slot->lane;
    r->parts = std::move(parts);
    r->parts.resume = nullptr;
    return [r](std::function<void()> next) { r->resume(r, std::move(next)); };
  }

  void resume(const std::shared_ptr<CallResumer>& self, std::function<void()> next) const {
    const auto call = slot.lock();
    if (!call || call->released) return;
    std::function<void()> step = [self, next = std::move(next)] {
      HttpRequestParts current = self->parts;
      current.resume = [self](std::function<void()> later) { self->resume(self, std::move(later)); };
      const ScopedHttpRequest scoped(current);
      next();
    };
    if (auto st = state.lock()) {
      if (st->resume(lane, key, step)) return;
    }
    overflow_threads().post(std::move(step));
  }
};

std::shared_ptr<HostedRouter::State::CallSlot> HostedRouter::State::take_call(const std::shared_ptr<State>& self,
                                                                              const std::string& key) {
  {
    std::lock_guard lock(calls_mutex);
    std::size_t& n = calls[key];
    if (n >= calls_per_account) return nullptr;
    ++n;
  }
  auto slot = std::make_shared<CallSlot>();
  slot->state = self;
  slot->key = key;
  return slot;
}

namespace {

platform::ServerResponse server_response(int status, std::string content_type, std::string body,
                                         platform::HttpHeaders headers = {}) {
  if (!content_type.empty()) headers.push_back({"Content-Type", std::move(content_type)});
  return platform::ServerResponse{status, std::move(headers), std::move(body)};
}

std::optional<std::string> header_of(const platform::HttpHeaders& headers, std::string_view name) {
  if (auto v = platform::find_header(headers, name)) return std::string(*v);
  return std::nullopt;
}

// A request that may hold a tool call; a false "yes" only sends quick work the slow way.
// A JSON text can spell the method with escapes ("tools\/call"), so any backslash counts.
bool may_call_tools(const std::string& body) {
  return body.find("tools/call") != std::string::npos || body.find('\\') != std::string::npos;
}

// A tool request that may hold its thread while it waits on outside sites (check_page's
// one-page crawl, the documentation source); any backslash counts, as above. The URL
// checks and snippet fetches of serp_preview and start_crawl wait without a pool thread,
// so those calls go with the reading tools.
bool may_fetch_outside(const std::string& body) {
  for (std::string_view name : {"check_page", "search_docs"}) {
    if (body.find(name) != std::string::npos) return true;
  }
  return body.find('\\') != std::string::npos;
}

platform::ServerResponse given_up_response() {
  return platform::ServerResponse{503,
                                  {{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "1"}},
                                  "Service Unavailable: the request was given up by its client"};
}

// The largest body answered on the loop thread, and only a single message (a batch may
// hold any number of answers to build).
constexpr std::size_t kAtOnceBodyLimit = 16 * 1024;
bool single_message(const std::string& body) {
  const auto first = body.find_first_not_of(" \t\r\n");
  return first != std::string::npos && body[first] == '{';
}

platform::ServerResponse mcp_response(pm::HttpReply reply) {
  platform::HttpHeaders headers;
  headers.reserve(reply.headers.size() + 1);
  for (auto& [n, v] : reply.headers) headers.push_back({std::move(n), std::move(v)});
  return server_response(reply.status, std::move(reply.content_type), std::move(reply.body), std::move(headers));
}

// What the head check attaches to an admitted /mcp request.
struct McpAdmission {
  std::optional<AccountContext> account;  // none: an open discovery request, judged on its body
};

bool is_mcp_path(const std::string& path) { return path == "/mcp" || path.starts_with("/mcp/"); }

platform::ServerResponse auth_response(AuthReply reply) {
  return server_response(reply.status, {}, std::move(reply.body), std::move(reply.headers));
}

platform::ServerResponse shutting_down() {
  return server_response(503, "text/plain; charset=utf-8", "Service Unavailable: the server is shutting down");
}

pm::HttpExchange exchange_of(const platform::ServerRequest& r, std::string body) {
  return pm::HttpExchange{r.method,
                          header_of(r.headers, std::string(pm::kSessionHeader)),
                          header_of(r.headers, "Origin"),
                          header_of(r.headers, "Content-Type"),
                          std::move(body),
                          header_of(r.headers, std::string(pm::kProtocolVersionHeader))};
}

}  // namespace

bool HostedRouter::State::submit_tool(const std::shared_ptr<State>& self, const std::string& key,
                                      const HttpRequestParts& parts, pm::HttpExchange exchange,
                                      const platform::Responder& responder) {
  auto slot = take_call(self, key);
  if (!slot) return false;
  slot->lane = may_fetch_outside(exchange.body) ? Lane::tools : Lane::reads;
  auto job = [self, responder, slot, key, p = parts, e = std::move(exchange)]() mutable {
    // A tool that waits on outside sites without this thread (serp_preview's fetches, the
    // URL checks) goes on in jobs of the same account on the same pool, each with the
    // request's parts as the current request, so the calls after it in a batch keep the
    // account.
    p.gone = slot->gone.get_token();
    p.resume = CallResumer::make(self, key, slot, p);
    const ScopedHttpRequest scoped(p);
    self->service->handle_async(e, [self, responder, slot](pm::HttpReply reply) {
      // Free for the account's next call before the answer goes out: the client may send
      // it the moment it reads this one.
      slot->release();
      if (const auto ticket = slot->ticket.load()) self->withdraw(slot->lane, ticket, [] {});
      responder.respond(mcp_response(std::move(reply)));
    });
  };
  std::optional<std::uint64_t> ticket;
  {
    std::lock_guard lock(pools_mutex);
    if (platform::FairWorkPool* pool = pool_locked(slot->lane)) ticket = pool->submit(key, std::move(job));
  }
  if (!ticket) {
    slot->release();
    return false;
  }
  slot->ticket = *ticket;
  // A client gone before its answer: a call still queued is dropped unrun and stops
  // counting against the account at once; a running one is told to stop (its fetches are
  // cancelled, its later steps not run, its bytes given back) and counts until it has
  // ended, which its answer (going nowhere) marks.
  responder.on_abandoned([weak = std::weak_ptr<State>(self), slot, responder] {
    auto st = weak.lock();
    bool dropped = st == nullptr;
    if (st) st->withdraw(slot->lane, slot->ticket.load(), [&] { dropped = true; });
    if (!dropped) return (void)slot->gone.request_stop();
    slot->release();
    responder.respond(given_up_response());
  });
  return true;
}

platform::ServerResponse HostedRouter::State::route_answer(const platform::ServerRequest& request) const {
  if (request.method == "GET") {
    if (request.path == "/healthz") return server_response(200, "text/plain; charset=utf-8", "ok");
    if (request.path == "/.well-known/oauth-protected-resource" ||
        request.path == "/.well-known/oauth-protected-resource/mcp") {
      return server_response(200, "application/json", metadata);
    }
  }
  return server_response(404, {}, {});
}

void HostedRouter::State::check(const std::shared_ptr<State>& self, const platform::ServerRequest& head,
                                const platform::HeadResponder& responder) {
  if (!is_mcp_path(head.path)) return responder.admit({0, route_answer(head), {}});
  constexpr std::size_t kServerCap = std::numeric_limits<std::size_t>::max();  // the server's own cap holds
  if (auto context = authenticate_at_once(*auth, platform::find_header(head.headers, "Authorization"))) {
    return responder.admit({kServerCap, std::nullopt, McpAdmission{std::move(context)}});
  }
  // A signature check or a wait: on the request pool, never on the loop thread.
  auto job = [self, responder, h = McpRequestHead{head.method, header_of(head.headers, "Authorization")}]() mutable {
    authenticate_mcp_head_async(self->auth, std::move(h), [self, responder](HeadDecision decision) {
      if (decision.context) {
        return responder.admit({kServerCap, std::nullopt, McpAdmission{std::move(decision.context)}});
      }
      if (decision.discovery) {
        return responder.admit({kDiscoveryBodyLimit, auth_response(auth_failure_reply(*self->auth, AuthFailure::missing())),
                                McpAdmission{}});
      }
      responder.answer(auth_response(std::move(*decision.reply)));
    });
  };
  if (!submit({}, std::move(job))) responder.answer(shutting_down());
}

bool HostedRouter::State::answer_at_once(const std::shared_ptr<State>& self, platform::ServerRequest& request,
                                         std::optional<AccountContext>& account,
                                         const platform::Responder& responder) {
  if (request.method != "POST" || !account) return false;
  const bool tool = may_call_tools(request.body);
  if (!tool && (request.body.size() > kAtOnceBodyLimit || !single_message(request.body))) return false;
  HttpRequestParts parts{request.method, request.target, request.headers, std::move(account), std::nullopt, {}, {}};
  if (tool) {
    const std::string key = std::to_string(parts.account->account_id);
    if (submit_tool(self, key, parts, exchange_of(request, request.body), responder)) return true;
    // Over the account's cap: the refusal (which records its event) is answered on the
    // request pool.
    parts.calls_refused_at = calls_per_account;
    auto refused = [self, responder, p = std::move(parts), e = exchange_of(request, std::move(request.body))] {
      const ScopedHttpRequest scoped(p);
      responder.respond(mcp_response(self->service->handle(e)));
    };
    if (!submit({}, std::move(refused))) responder.respond(shutting_down());
    return true;
  }
  const ScopedHttpRequest scoped(parts);
  responder.respond(mcp_response(service->handle(exchange_of(request, std::move(request.body)))));
  return true;
}

void HostedRouter::State::mcp(const std::shared_ptr<State>& self, platform::ServerRequest request,
                              std::optional<AccountContext> account, platform::Responder responder) {
  if (!account) {
    // Open discovery: the body (within its limit already) must be discovery only.
    AuthDecision decision = discovery_body_decision(*auth, request.body);
    if (decision.reply) return responder.respond(auth_response(std::move(*decision.reply)));
  }
  HttpRequestParts parts{request.method, request.target, request.headers, std::move(account), std::nullopt, {}, {}};
  const bool tool = parts.account && may_call_tools(request.body);
  pm::HttpExchange exchange = exchange_of(request, std::move(request.body));
  if (tool) {
    const std::string key = std::to_string(parts.account->account_id);
    if (submit_tool(self, key, parts, exchange, responder)) return;
    parts.calls_refused_at = calls_per_account;
  }
  // On the request pool already: go on here.
  const ScopedHttpRequest scoped(parts);
  responder.respond(mcp_response(service->handle(exchange)));
}

HostedRouter::HostedRouter(const HostedConfig& config, std::shared_ptr<const HostedAuthState> auth,
                           std::shared_ptr<const HostedMcpServer> server, const platform::CancelToken& shutdown)
    : state_(std::make_shared<State>()) {
  pm::StreamableHttpSettings settings;
  settings.allowed_origins = config.allowed_origins;
  // No session store: any connector behind a load balancer can serve any request, and no
  // client can evict another's state.
  settings.stateless = true;
  // Bounded work per POST, whatever its body holds.
  settings.limits.max_batch_entries = static_cast<std::size_t>(config.limits.max_batch_entries);
  settings.limits.max_answer_bytes = static_cast<std::size_t>(config.limits.max_answer_bytes);
  settings.limits.max_json_values = static_cast<std::size_t>(config.limits.max_json_values);
  state_->auth = std::move(auth);
  state_->service = std::make_shared<pm::StreamableHttpService>(std::make_shared<HostedToolServer>(std::move(server)),
                                                                 shutdown.child(), settings);
  state_->metadata = protected_resource_metadata(config).dump();
  state_->calls_per_account = static_cast<std::size_t>(config.limits.calls_per_account);
  const std::size_t cpus = std::max<std::size_t>(2, platform::usable_processors());
  state_->requests = std::make_unique<platform::FairWorkPool>(cpus, 0);
  const auto pool_of = [&](std::uint64_t threads, std::uint64_t extra) {
    const auto n = static_cast<std::size_t>(threads);
    return std::make_unique<platform::FairWorkPool>(
        n, state_->calls_per_account, n * static_cast<std::size_t>(config.limits.tool_reserve_percent) / 100,
        static_cast<std::size_t>(extra));
  };
  // The outside pool's calls may hold their threads for as long as a slow site takes: an
  // account with no call running that finds them all busy gets a thread of its own.
  state_->tools = pool_of(config.limits.tool_threads, config.limits.tool_extra_threads);
  state_->reads = pool_of(config.limits.read_threads, 0);
}

HostedRouter::~HostedRouter() {
  // Taken out under the lock, ended outside it: the jobs they finish may submit again
  // (and then run inline). The tool pool first, as its jobs end on the request pool's terms.
  std::unique_ptr<platform::FairWorkPool> tools, reads, requests;
  {
    std::lock_guard lock(state_->pools_mutex);
    tools = std::move(state_->tools);
    reads = std::move(state_->reads);
  }
  tools.reset();
  reads.reset();
  {
    std::lock_guard lock(state_->pools_mutex);
    requests = std::move(state_->requests);
  }
  requests.reset();
}

void HostedRouter::handle(platform::ServerRequest request, platform::Responder responder) const {
  if (!is_mcp_path(request.path)) return responder.respond(state_->route_answer(request));
  // Admitted by the head check, which attached the account.
  auto* admission = std::any_cast<McpAdmission>(&request.attachment);
  if (admission == nullptr) return responder.respond(server_response(500, {}, {}));
  std::optional<AccountContext> account = std::move(admission->account);
  if (state_->answer_at_once(state_, request, account, responder)) return;
  auto job = [st = state_, request = std::move(request), account = std::move(account), responder]() mutable {
    st->mcp(st, std::move(request), std::move(account), responder);
  };
  if (!state_->submit({}, std::move(job))) responder.respond(shutting_down());
}

platform::RequestHandler HostedRouter::handler() const {
  return [this](platform::ServerRequest request, platform::Responder responder) {
    handle(std::move(request), std::move(responder));
  };
}

platform::HeadHandler HostedRouter::head_check() const {
  return [st = state_](const platform::ServerRequest& head, platform::HeadResponder responder) {
    st->check(st, head, responder);
  };
}

platform::EventHttpSettings hosted_http_settings(const HostedLimits& limits) {
  platform::EventHttpSettings s;
  s.header_timeout = std::chrono::milliseconds(limits.header_timeout_ms);
  s.body_timeout = std::chrono::milliseconds(limits.body_timeout_ms);
  s.keep_alive = std::chrono::milliseconds(limits.keep_alive_ms);
  s.max_connections = static_cast<std::size_t>(limits.max_connections);
  s.max_connections_per_address = static_cast<std::size_t>(limits.max_connections_per_address);
  s.send_timeout = std::chrono::milliseconds(limits.send_timeout_ms);
  s.min_send_bytes_per_second = static_cast<std::size_t>(limits.min_send_bytes_per_second);
  return s;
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
  // Calls come in bursts on many threads: what they free goes back once they end.
  platform::tune_allocator_for_service();
  auto listener = platform::EventHttpServer::bind(address.ip, address.port);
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
  listener->set_settings(hosted_http_settings(config->limits));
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
  const HostedRouter router(*config, auth, server, shutdown);

  mcp::BindAddress actual = address;
  actual.port = listener->port();
  print_line(fmt::format("pelto hosted connector listening on http://{}{} as {}", actual.to_text(), "/mcp",
                         config->resource));
  std::thread([wait_for_shutdown = std::move(wait_for_shutdown), shutdown] {
    wait_for_shutdown();
    shutdown.cancel();
  }).detach();
  auto served = listener->serve(router.head_check(), router.handler(), shutdown);
  if (!served) return tl::make_unexpected(served.error());
  return 0;
}

}  // namespace corvane::cli::hosted
