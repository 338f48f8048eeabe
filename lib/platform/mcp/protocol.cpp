#include "platform/mcp/protocol.hpp"

#include <algorithm>

namespace corvane::platform::mcp {

namespace {

using Answer = tl::expected<nlohmann::json, ErrorObject>;

tl::unexpected<ErrorObject> error(std::int32_t code, std::string message,
                                  std::optional<nlohmann::json> data = std::nullopt) {
  return tl::make_unexpected(ErrorObject{code, std::move(message), std::move(data)});
}

tl::unexpected<ErrorObject> not_found(std::string_view method) { return error(kMethodNotFound, std::string(method)); }

nlohmann::json supported_list() {
  nlohmann::json out = nlohmann::json::array();
  for (auto v : kSupportedVersions) out.push_back(std::string(v));
  return out;
}

const nlohmann::json& null_json() {
  static const nlohmann::json kNull = nullptr;
  return kNull;
}

const nlohmann::json& meta_of(const Request& request) {
  if (!request.params.is_object()) return null_json();
  auto it = request.params.find("_meta");
  return it == request.params.end() ? null_json() : *it;
}

std::optional<std::string> meta_string(const nlohmann::json& meta, std::string_view key) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Client capabilities are an object whose known members are objects themselves.
bool reads_as_client_capabilities(const nlohmann::json& meta) {
  if (!meta.is_object()) return false;
  auto it = meta.find(kMetaCapabilitiesKey);
  if (it == meta.end() || !it->is_object()) return false;
  for (const char* key : {"experimental", "roots", "sampling", "elicitation", "tasks", "extensions"}) {
    auto m = it->find(key);
    if (m != it->end() && !m->is_object()) return false;
  }
  return true;
}

// The names of the required `_meta` members that are absent or malformed, in order.
std::string missing_meta_members(const nlohmann::json& meta) {
  std::string out;
  if (!meta_string(meta, kMetaVersionKey)) out += kMetaVersionKey;
  if (!reads_as_client_capabilities(meta)) {
    if (!out.empty()) out += ", ";
    out += kMetaCapabilitiesKey;
  }
  return out;
}

tl::unexpected<ErrorObject> meta_error(const std::string& missing) {
  return error(kInvalidParams, "request _meta is missing or has malformed required fields: " + missing);
}

tl::unexpected<ErrorObject> unsupported(const std::string& requested) {
  return error(kUnsupportedVersion, "Unsupported protocol version",
               nlohmann::json{{"requested", requested}, {"supported", supported_list()}});
}

bool at_or_above_revision(std::string_view v) { return v >= kPerRequestRevision; }

// Members come out in byte order, like every answer built as a tree.
nlohmann::json discovery(const ServerInfo& info) {
  return nlohmann::json{{"resultType", "complete"},
                        {"supportedVersions", supported_list()},
                        {"capabilities", info.capabilities},
                        {"instructions", info.instructions},
                        {"ttlMs", 0},
                        {"cacheScope", "private"},
                        {"_meta", {{std::string(kMetaServerInfoKey), info.implementation}}}};
}

// Never an error: a missing or malformed protocolVersion is no agreeable version, so it
// gets the fallback like an unknown date.
Answer answer_initialize(const ToolServer& server, Session& session, const Request& request) {
  std::string asked;
  if (request.params.is_object()) {
    auto requested = request.params.find("protocolVersion");
    if (requested != request.params.end() && requested->is_string()) asked = requested->get<std::string>();
  }
  ServerInfo info = server.server_info();
  std::string negotiated = negotiate_protocol_version(asked, info.protocol_version);
  if (negotiated != asked && !(info.protocol_version < kPerRequestRevision)) server.on_version_fallback();
  session.set_client(Session::ClientRecord{request.params, negotiated});
  return nlohmann::json{{"protocolVersion", std::move(negotiated)},
                        {"capabilities", std::move(info.capabilities)},
                        {"serverInfo", std::move(info.implementation)},
                        {"instructions", std::move(info.instructions)}};
}

// The answer of a tool call from what the tool gave.
Answer tool_answer(std::optional<ToolOutcome> outcome) {
  if (!outcome) return error(kInvalidParams, "tool not found");
  ToolResult result;
  if (outcome->has_value()) {
    result = std::move(**outcome);
    result.is_error = result.is_error.value_or(false);
  } else {
    const ErrorObject& failure = outcome->error();
    constexpr std::string_view kPrefix = "failed to deserialize parameters:";
    if (failure.code != kInvalidParams || !failure.message.starts_with(kPrefix)) {
      return tl::make_unexpected(failure);
    }
    // A parameter failure is the tool's answer, not a protocol error.
    result = ToolResult{{TextContent{failure.message}}, true};
  }
  nlohmann::json out = to_json(result);
  out["resultType"] = "complete";
  return out;
}

// With `async`, the tool is called with call_tool_async; `done` runs exactly once.
void answer_tools_call(const ToolServer& server, Session& session, const Request& request, const nlohmann::json& meta,
                       const CancelToken& cancel, bool async, const AnswerDone& done) {
  if (!request.params.is_object()) return done(error(kInvalidParams, "Invalid params: tools/call needs an object"));
  auto name = request.params.find("name");
  if (name == request.params.end() || !name->is_string()) {
    return done(error(kInvalidParams, "Invalid params: tools/call needs a string name"));
  }
  ToolCall call{name->get<std::string>(), std::nullopt};
  // Arguments that are no object (an array, a scalar) go to the tool like any others: its
  // parameter reader refuses them, and that failure is the tool's answer below.
  if (auto args = request.params.find("arguments"); args != request.params.end() && !args->is_null()) {
    call.arguments = *args;
  }
  RequestContext context{meta, session, cancel};
  if (!async) return done(tool_answer(server.call_tool(call, context)));
  server.call_tool_async(call, context, [done](std::optional<ToolOutcome> outcome) { done(tool_answer(std::move(outcome))); });
}

nlohmann::json empty_list(std::string_view member) {
  return nlohmann::json{{"resultType", "complete"}, {std::string(member), nlohmann::json::array()}};
}

bool is_list_method(std::string_view m) {
  return m == "prompts/list" || m == "resources/list" || m == "resources/templates/list" || m == "tools/list";
}

// The revision finishing of a successful answer.
void finish(std::string_view method, bool revision, nlohmann::json& answer) {
  const bool finished_kind = is_list_method(method) || method == "completion/complete" || method == "tools/call" ||
                             method == "resources/read" || method == "prompts/get";
  if (!finished_kind || !answer.is_object()) return;
  auto type = answer.find("resultType");
  const bool complete = type != answer.end() && *type == "complete";
  if (!revision) {
    if (complete) answer.erase("resultType");
    return;
  }
  if ((is_list_method(method) || method == "resources/read") && (complete || type == answer.end())) {
    if (!answer.contains("ttlMs")) answer["ttlMs"] = 0;
    if (!answer.contains("cacheScope")) answer["cacheScope"] = "private";
  }
}

bool declares_tasks_extension(const ServerInfo& info) {
  auto ext = info.capabilities.find("extensions");
  return ext != info.capabilities.end() && ext->is_object() && ext->contains(kTasksExtension);
}

}  // namespace

bool is_supported_version(std::string_view version) {
  return std::find(kSupportedVersions.begin(), kSupportedVersions.end(), version) != kSupportedVersions.end();
}

// The per-request revision is never agreed over `initialize`: a client asking for it, for
// a later date or for an unknown text gets the newest earlier version.
std::string negotiate_protocol_version(std::string_view requested, std::string_view preferred) {
  if (requested < kPerRequestRevision && is_supported_version(requested)) return std::string(requested);
  if (preferred < kPerRequestRevision) return std::string(preferred);
  std::string_view best;
  for (auto v : kSupportedVersions) {
    if (v < kPerRequestRevision) best = v;
  }
  return std::string(best);
}

std::optional<Session::ClientRecord> Session::client() const {
  std::shared_lock lock(mutex_);
  return client_;
}
void Session::set_client(ClientRecord record) {
  std::unique_lock lock(mutex_);
  client_ = std::move(record);
}
bool Session::per_request() const {
  std::shared_lock lock(mutex_);
  return per_request_;
}
void Session::mark_per_request() {
  std::unique_lock lock(mutex_);
  per_request_ = true;
}
bool Session::started() const {
  std::shared_lock lock(mutex_);
  return per_request_ || client_.has_value();
}
void Session::make_stateless(std::optional<std::string> transport_version) {
  std::unique_lock lock(mutex_);
  stateless_ = true;
  transport_version_ = std::move(transport_version);
}
bool Session::stateless() const {
  std::shared_lock lock(mutex_);
  return stateless_;
}
std::optional<std::string> Session::transport_version() const {
  std::shared_lock lock(mutex_);
  return transport_version_;
}

void ToolServer::on_notification(std::string_view, const nlohmann::json&) const {}
void ToolServer::call_tool_async(const ToolCall& call, const RequestContext& context, ToolCallDone done) const {
  done(call_tool(call, context));
}
void ToolServer::on_version_fallback() const {}

namespace {

// What a request is answered with, once the entry checks passed: the finished answer, or
// none for a tools/call, which is made by the caller with the revision given here.
struct Routed {
  std::optional<Answer> answer;
  bool revision = false;
  const nlohmann::json* meta = nullptr;
  // Implicit, so that every early return of an answer or an error reads as before.
  Routed(Answer a) : answer(std::move(a)) {}
  Routed(tl::unexpected<ErrorObject> e) : answer(Answer(std::move(e))) {}
  Routed(bool rev, const nlohmann::json& m) : revision(rev), meta(&m) {}
};

Routed route_request(const ToolServer& server, Session& session, const Request& request) {
  const std::string& method = request.method;
  if (method == "initialize") return answer_initialize(server, session, request);
  const nlohmann::json& meta = meta_of(request);
  const std::optional<std::string> declared = meta_string(meta, kMetaVersionKey);

  if (session.stateless()) {
    // The transport's version stands in for a session's negotiated one; one that is not
    // among the five is refused like a declared one.
    if (!declared) {
      if (auto carried = session.transport_version(); carried && !is_supported_version(*carried)) {
        return unsupported(*carried);
      }
    }
  } else if (!session.started() && method != "ping") {
    // Before a session has started, a request other than ping must carry both `_meta`
    // members, and only then is its version judged; one that passes starts the session
    // in per-request style, except server/discover, which starts nothing. Ping takes the
    // entry checks below like any request of a started session.
    if (std::string missing = missing_meta_members(meta); !missing.empty()) return meta_error(missing);
    if (declared && !is_supported_version(*declared)) return unsupported(*declared);
    if (method != "server/discover") session.mark_per_request();
  }

  // Entry checks.
  if (declared && !is_supported_version(*declared)) return unsupported(*declared);
  bool validated = false;
  if (method == "server/discover" || session.per_request() || (declared && at_or_above_revision(*declared))) {
    if (std::string missing = missing_meta_members(meta); !missing.empty()) return meta_error(missing);
    validated = true;
  }
  // The request's version: declared in `_meta`, else carried by the transport (stateless
  // sessions), else agreed by the session's initialize.
  std::optional<std::string> version = declared;
  if (!version && session.stateless()) version = session.transport_version();
  if (!version) {
    if (auto client = session.client()) version = client->negotiated_version;
  }
  const bool revision = version && at_or_above_revision(*version);
  // A stateless session's request without a `_meta` version is in handshake mode whatever
  // version the transport carried.
  const bool legacy = !validated && (!version || !at_or_above_revision(*version) || session.stateless());
  if (method == "tools/call") return Routed(revision, meta);

  Answer answer = [&]() -> Answer {
    if (method == "ping") return legacy ? Answer(nlohmann::json::object()) : not_found(method);
    if (method == "server/discover") return discovery(server.server_info());
    if (method == "tools/list") {
      nlohmann::json out{{"tools", server.list_tools()}};
      if (revision) {
        out["resultType"] = "complete";
        out["ttlMs"] = 0;
        out["cacheScope"] = "public";
      }
      return out;
    }
    if (method == "completion/complete") {
      return nlohmann::json{{"resultType", "complete"}, {"completion", {{"values", nlohmann::json::array()}}}};
    }
    if (method == "prompts/list") return empty_list("prompts");
    if (method == "resources/list") return empty_list("resources");
    if (method == "resources/templates/list") return empty_list("resourceTemplates");
    if (method == "tasks/get" || method == "tasks/update" || method == "tasks/cancel") {
      // A server without the tasks extension keeps no task to look up.
      (void)declares_tasks_extension(server.server_info());
      return not_found(method);
    }
    // logging/setLevel, prompts/get, resources/read, resources/(un)subscribe,
    // subscriptions/listen and every unknown method.
    return not_found(method);
  }();
  if (answer) finish(method, revision, *answer);
  return answer;
}

void answer_request_with(const ToolServer& server, Session& session, const Request& request, const CancelToken& cancel,
                         bool async, const AnswerDone& done) {
  Routed routed = route_request(server, session, request);
  if (routed.answer) return done(std::move(*routed.answer));
  answer_tools_call(server, session, request, *routed.meta, cancel, async,
                    [done, revision = routed.revision](Answer answer) {
                      if (answer) finish("tools/call", revision, *answer);
                      done(std::move(answer));
                    });
}

}  // namespace

Answer answer_request(const ToolServer& server, Session& session, const Request& request,
                      const CancelToken& cancel) {
  std::optional<Answer> out;
  answer_request_with(server, session, request, cancel, false, [&out](Answer a) { out = std::move(a); });
  return std::move(*out);
}

void answer_request_async(const ToolServer& server, Session& session, const Request& request,
                          const CancelToken& cancel, AnswerDone done) {
  answer_request_with(server, session, request, cancel, true, done);
}

}  // namespace corvane::platform::mcp
