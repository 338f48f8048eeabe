// The MCP request layer against a stub tool server: version negotiation, the entry checks
// of a request, the default answers, revision finishing, batches, notifications,
// cancellation of a request in flight, and the stdio framing over a pipe.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/mcp/channel.hpp"
#include "platform/mcp/protocol.hpp"
#include "platform/mcp/stdio.hpp"

namespace pm = corvane::platform::mcp;
using nlohmann::json;

namespace {

// Two tools: "echo" answers its arguments, "strict" fails like a parameter reader; "block"
// waits until released, to hold a request in flight.
class StubServer : public pm::ToolServer {
 public:
  // The capabilities, name and instructions given here reappear in the expected initialize and
  // discover answers, so a change must be made in both places.
  pm::ServerInfo server_info() const override {
    return {"2026-07-28", json{{"tools", json::object()}}, json{{"name", "stub"}, {"version", "1"}}, "use echo"};
  }
  // Only two of the callable tools are listed. "broken" and "block" still run when called, so the
  // request layer does not check a call against this list.
  json list_tools() const override { return json::array({json{{"name", "echo"}}, json{{"name", "strict"}}}); }
  // Three kinds of outcome leave here: a result, an error object, or nullopt for a name the stub
  // does not know, which the request layer answers with "tool not found".
  std::optional<pm::ToolOutcome> call_tool(const pm::ToolCall& call, const pm::RequestContext& ctx) const override {
    // Counted before the name is looked at, so unknown and failing tools count too. The batch test
    // reads this to prove that a request was never run.
    ++calls;
    if (call.name == "echo") return pm::text_result(call.arguments ? call.arguments->dump() : "none");
    // The request layer treats this code specially: the message becomes a tool result with isError
    // true. The -32603 of "broken" stays a JSON-RPC error and keeps its data.
    if (call.name == "strict") {
      return tl::make_unexpected(pm::ErrorObject{pm::kInvalidParams, "failed to deserialize parameters: missing field `url`", {}});
    }
    if (call.name == "broken") return tl::make_unexpected(pm::ErrorObject{-32603, "internal", json{{"x", 1}}});
    if (call.name == "block") {
      // A condition variable does not watch a stop token, so this callback wakes it. It must be
      // built before the lock is taken: if the stop was already requested, the callback runs right
      // here and would deadlock on a mutex this thread holds. On return the lock goes first, so
      // the destructor can wait for a running callback.
      std::stop_callback wake(ctx.cancel.stop_token(), [this] {
        // Taking the mutex keeps the notification from falling between the waiter's check of its
        // condition and its going to sleep, where it would be lost.
        std::lock_guard lock(mutex);
        cv.notify_all();
      });
      std::unique_lock lock(mutex);
      // Set under the mutex and announced, so that a test can wait until the call is really in
      // flight before it cancels.
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released || ctx.cancel.is_cancelled(); });
      // Text is returned after a cancellation as well. Dropping it is the caller's work, which the
      // stdio test checks.
      return pm::text_result("released");
    }
    return std::nullopt;
  }
  // The lock is needed because a transport may call this from a thread other than the test's. The
  // method name is copied into a string, since a view need not outlive the call.
  void on_notification(std::string_view method, const json&) const override {
    std::lock_guard lock(mutex);
    notes.emplace_back(method);
  }
  void on_version_fallback() const override { ++fallbacks; }
  // The interface's methods are const, so whatever the stub records has to be mutable. The
  // counters are atomic because they are changed without the mutex.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> fallbacks{0};
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  mutable bool entered = false;
  mutable bool released = false;
  mutable std::vector<std::string> notes;
};

// Builds the _meta object of a request. With caps false the capabilities field is left out
// entirely, which is how the tables produce a _meta that has a version but is incomplete.
json meta(std::string_view version, bool caps = true) {
  json m{{"io.modelcontextprotocol/protocolVersion", version}};
  if (caps) m["io.modelcontextprotocol/clientCapabilities"] = json::object();
  return m;
}

// The id is fixed at 1 because these tests look at the bare answer, which does not carry it. Null
// params stand for a request without params.
pm::Request request(std::string method, json params = nullptr) { return pm::Request{1, std::move(method), std::move(params)}; }

pm::Request initialize(std::string_view version) {
  return request("initialize", json{{"protocolVersion", version}, {"capabilities", json::object()},
                                    {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
}

// The answer as JSON: the result, or {"code", "message"[, "data"]}.
json answer(const pm::ToolServer& server, pm::Session& session, const pm::Request& r) {
  // Results and errors are folded into one JSON value so that a table can hold either. "data" is
  // added only when the error has it, so unexpected data makes a comparison fail. The token passed
  // is new and nobody cancels it.
  auto a = pm::answer_request(server, session, r, corvane::platform::CancelToken());
  if (a) return *a;
  json e{{"code", a.error().code}, {"message", a.error().message}};
  if (a.error().data) e["data"] = *a.error().data;
  return e;
}

// JSON arrays compare in order, so this also pins the order in which the server lists its
// versions, oldest first.
const json kSupported = json::array({"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"});

}  // namespace

TEST(McpProtocol, InitializeNegotiatesEachVersion) {
  struct Case {
    std::string_view name;
    json params;
    std::string_view answered;
  };
  const auto asking = [](std::string_view version) {
    return json{{"protocolVersion", version}, {"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
  };
  // initialize is never an error: without a version text it gets the fallback too.
  const Case kCases[] = {{"2024-11-05", asking("2024-11-05"), "2024-11-05"},
                         {"2025-03-26", asking("2025-03-26"), "2025-03-26"},
                         {"2025-06-18", asking("2025-06-18"), "2025-06-18"},
                         {"2025-11-25", asking("2025-11-25"), "2025-11-25"},
                         {"per-request revision", asking("2026-07-28"), "2025-11-25"},
                         {"later date", asking("2027-01-01"), "2025-11-25"},
                         {"older unknown date", asking("2024-10-07"), "2025-11-25"},
                         {"prefix of a version", asking("2025-06-18x"), "2025-11-25"},
                         {"no protocolVersion", json{{"capabilities", json::object()}}, "2025-11-25"},
                         {"protocolVersion a number", json{{"protocolVersion", 20250618}}, "2025-11-25"},
                         {"no params", nullptr, "2025-11-25"}};
  // One server serves all rows so that its fallback count adds up, while each row gets a session
  // of its own.
  StubServer server;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pm::Session session;
    json a = answer(server, session, request("initialize", c.params));
    EXPECT_EQ(a["protocolVersion"], c.answered);
    EXPECT_EQ(a["capabilities"], json({{"tools", json::object()}}));
    EXPECT_EQ(a["serverInfo"]["name"], "stub");
    // resultType belongs to answers of the per-request revision, and initialize never settles on
    // that one.
    EXPECT_FALSE(a.contains("resultType"));
    ASSERT_TRUE(session.client());
    // The session must remember the version it answered, not the one the client asked for, because
    // later requests without _meta are served by it.
    EXPECT_EQ(session.client()->negotiated_version, c.answered);
  }
  // Eleven rows, of which the first four were agreed as asked, leave seven.
  EXPECT_EQ(server.fallbacks, 7);  // the requests that were not agreed as asked
}

// Each case runs in a fresh session, after `init` when it names a version.
TEST(McpProtocol, RequestChecksAndRouting) {
  struct Case {
    // An empty init means that the request is the first one of the session. "2026-07-28" here
    // still starts a handshake session, at the fallback version 2025-11-25.
    std::string_view name, init, method;
    json params, expected;
  };
  // With no _meta at all both fields are reported, in this order in one message. A field of the
  // wrong type is reported like a missing one.
  const json meta_error_both{
      {"code", -32602},
      {"message",
       "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
       "io.modelcontextprotocol/clientCapabilities"}};
  const json meta_error_caps{
      {"code", -32602},
      {"message", "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities"}};
  const json unsupported{{"code", -32022},
                         {"message", "Unsupported protocol version"},
                         {"data", {{"requested", "2027-01-01"}, {"supported", kSupported}}}};
  // Answers at the 2026-07-28 revision gain resultType and, for lists, cache fields. The empty
  // prompt list is "private", while tools/list is "public".
  const json empty_prompts_rev{{"resultType", "complete"}, {"prompts", json::array()}, {"ttlMs", 0}, {"cacheScope", "private"}};
  const json unsupported_no_caps{{"code", -32022},
                                 {"message", "Unsupported protocol version"},
                                 {"data", {{"requested", "2027-01-01"}, {"supported", kSupported}}}};
  // A method that is not found is reported with its bare name as the message.
  const json ping_not_found{{"code", -32601}, {"message", "ping"}};
  // Before a session starts, methods other than ping need a complete _meta first, and only then is
  // the version judged: 2027-01-01 without capabilities is a _meta error. Once initialize has run,
  // and for ping at any time, the order is reversed and the same input is an unsupported version.
  // After initialize a request without _meta uses the negotiated version, except server/discover,
  // which still demands _meta. ping exists in the earlier versions and is unknown at 2026-07-28,
  // even inside a handshake session.
  const Case kCases[] = {
      {"ping before initialize", "", "ping", nullptr, json::object()},
      {"ping before initialize, earlier version without caps", "", "ping", {{"_meta", meta("2025-06-18", false)}},
       json::object()},
      {"ping before initialize, per-request revision", "", "ping", {{"_meta", meta("2026-07-28")}}, ping_not_found},
      {"ping before initialize, revision without caps", "", "ping", {{"_meta", meta("2026-07-28", false)}},
       meta_error_caps},
      {"ping before initialize, unsupported version first", "", "ping", {{"_meta", meta("2027-01-01", false)}},
       unsupported_no_caps},
      {"tools/list before initialize", "", "tools/list", nullptr, meta_error_both},
      {"unsupported version without caps before start: meta first", "", "tools/list",
       {{"_meta", meta("2027-01-01", false)}}, meta_error_caps},
      {"discover before start: meta first", "", "server/discover", {{"_meta", meta("2027-01-01", false)}},
       meta_error_caps},
      {"tools/list opens a per-request session", "", "tools/list", {{"_meta", meta("2026-07-28")}},
       {{"tools", StubServer().list_tools()}, {"resultType", "complete"}, {"ttlMs", 0}, {"cacheScope", "public"}}},
      {"unsupported version before start", "", "tools/list", {{"_meta", meta("2027-01-01")}}, unsupported},
      {"ping legacy", "2025-06-18", "ping", nullptr, json::object()},
      {"ping after fallback init", "2026-07-28", "ping", nullptr, json::object()},
      {"ping per request", "2025-06-18", "ping", {{"_meta", meta("2026-07-28")}}, {{"code", -32601}, {"message", "ping"}}},
      {"per request needs caps", "2025-06-18", "tools/list", {{"_meta", meta("2026-07-28", false)}}, meta_error_caps},
      {"unsupported version first", "2025-06-18", "server/discover", {{"_meta", meta("2027-01-01", false)}}, unsupported},
      {"version as a number is malformed", "2025-06-18", "server/discover",
       {{"_meta", {{"io.modelcontextprotocol/protocolVersion", 20260728},
                   {"io.modelcontextprotocol/clientCapabilities", json::object()}}}},
       {{"code", -32602},
        {"message", "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion"}}},
      {"discover without meta", "2025-06-18", "server/discover", nullptr, meta_error_both},
      {"discover", "2025-06-18", "server/discover", {{"_meta", meta("2025-06-18")}},
       {{"resultType", "complete"},
        {"supportedVersions", kSupported},
        {"capabilities", {{"tools", json::object()}}},
        {"instructions", "use echo"},
        {"ttlMs", 0},
        {"cacheScope", "private"},
        {"_meta", {{"io.modelcontextprotocol/serverInfo", {{"name", "stub"}, {"version", "1"}}}}}}},
      {"tools/list legacy", "2025-11-25", "tools/list", {{"cursor", "abc"}}, {{"tools", StubServer().list_tools()}}},
      {"unknown method", "2025-06-18", "no/such-Method", nullptr, {{"code", -32601}, {"message", "no/such-Method"}}},
      {"prompts/list legacy", "2025-06-18", "prompts/list", {{"cursor", "x"}}, {{"prompts", json::array()}}},
      {"prompts/list per request", "2025-06-18", "prompts/list", {{"_meta", meta("2026-07-28")}}, empty_prompts_rev},
      {"resources/templates/list", "2025-06-18", "resources/templates/list", nullptr, {{"resourceTemplates", json::array()}}},
      {"completion legacy", "2025-06-18", "completion/complete", {{"ref", {{"type", "ref/prompt"}}}},
       {{"completion", {{"values", json::array()}}}}},
      {"completion per request", "2025-06-18", "completion/complete", {{"_meta", meta("2026-07-28")}},
       {{"resultType", "complete"}, {"completion", {{"values", json::array()}}}}},
      {"prompts/get", "2025-06-18", "prompts/get", {{"name", "x"}}, {{"code", -32601}, {"message", "prompts/get"}}},
      {"resources/read", "2025-06-18", "resources/read", {{"uri", "file:///x"}}, {{"code", -32601}, {"message", "resources/read"}}},
      {"subscribe legacy", "2025-06-18", "resources/subscribe", nullptr, {{"code", -32601}, {"message", "resources/subscribe"}}},
      {"subscribe per request", "2025-06-18", "resources/subscribe", {{"_meta", meta("2026-07-28")}},
       {{"code", -32601}, {"message", "resources/subscribe"}}},
      {"listen", "2025-06-18", "subscriptions/listen", nullptr, {{"code", -32601}, {"message", "subscriptions/listen"}}},
      {"setLevel", "2025-06-18", "logging/setLevel", {{"level", "debug"}}, {{"code", -32601}, {"message", "logging/setLevel"}}},
      {"tasks/get", "2025-06-18", "tasks/get", {{"taskId", "t"}}, {{"code", -32601}, {"message", "tasks/get"}}},
      {"tool call legacy", "2025-06-18", "tools/call", {{"name", "echo"}, {"arguments", {{"a", 1}}}},
       {{"content", {{{"text", "{\"a\":1}"}, {"type", "text"}}}}, {"isError", false}}},
      {"tool call per request", "2025-06-18", "tools/call", {{"name", "echo"}, {"_meta", meta("2026-07-28")}},
       {{"content", {{{"text", "none"}, {"type", "text"}}}}, {"isError", false}, {"resultType", "complete"}}},
      {"parameter failure is a tool result", "2025-06-18", "tools/call", {{"name", "strict"}, {"arguments", json::object()}},
       {{"content", {{{"text", "failed to deserialize parameters: missing field `url`"}, {"type", "text"}}}}, {"isError", true}}},
      {"other tool errors stay errors", "2025-06-18", "tools/call", {{"name", "broken"}},
       {{"code", -32603}, {"message", "internal"}, {"data", {{"x", 1}}}}},
      {"unknown tool", "2025-06-18", "tools/call", {{"name", "Echo"}}, {{"code", -32602}, {"message", "tool not found"}}},
      {"tool call without a name", "2025-06-18", "tools/call", {{"arguments", json::object()}},
       {{"code", -32602}, {"message", "Invalid params: tools/call needs a string name"}}},
      // Arguments that are no object reach the tool, whose parameter reader answers them.
      {"array arguments reach the tool", "2025-06-18", "tools/call", {{"name", "echo"}, {"arguments", {1, 2}}},
       {{"content", {{{"text", "[1,2]"}, {"type", "text"}}}}, {"isError", false}}},
      {"scalar arguments reach the tool", "2025-06-18", "tools/call", {{"name", "echo"}, {"arguments", "x"}},
       {{"content", {{{"text", "\"x\""}, {"type", "text"}}}}, {"isError", false}}},
  };
  StubServer server;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A first request can start a session and so change how the next is judged. Sharing one would
    // make the rows depend on their order.
    pm::Session session;
    if (!c.init.empty()) {
      ASSERT_TRUE(pm::answer_request(server, session, initialize(c.init), {}));
    }
    // Whole values are compared, so an extra field, such as resultType in a legacy answer, fails
    // as surely as a missing one.
    EXPECT_EQ(answer(server, session, request(std::string(c.method), c.params)), c.expected);
  }
}

TEST(McpProtocol, PerRequestSessionKeepsNeedingMeta) {
  StubServer server;
  pm::Session session;
  // A complete _meta on the first request opens the session without initialize, even when it names
  // an earlier version.
  ASSERT_TRUE(pm::answer_request(server, session, request("tools/list", {{"_meta", meta("2025-06-18")}}), {}));
  EXPECT_TRUE(session.per_request());
  // A handshake session would serve this by its negotiated version. Here nothing was negotiated,
  // so the version from the first request is not carried over.
  EXPECT_EQ(answer(server, session, request("tools/list"))["code"], -32602);
  // A second initialize replaces the record and with it the inherited version.
  pm::Session s2;
  ASSERT_TRUE(pm::answer_request(server, s2, initialize("2024-11-05"), {}));
  ASSERT_TRUE(pm::answer_request(server, s2, initialize("2025-06-18"), {}));
  EXPECT_EQ(s2.client()->negotiated_version, "2025-06-18");
}

// A stateless session (the hosted transport) has no session start: every request is
// served on its own, with the transport's version when `_meta` declares none.
TEST(McpProtocol, StatelessRequests) {
  struct Case {
    std::string_view name;
    // nullopt means that the transport named no version, which is served like an earlier one and
    // not refused.
    std::optional<std::string> transport_version;
    std::string_view method;
    json params, expected;
  };
  const json tools = StubServer().list_tools();
  const json unsupported_2027{{"code", -32022},
                              {"message", "Unsupported protocol version"},
                              {"data", {{"requested", "2027-01-01"}, {"supported", kSupported}}}};
  // The version is taken from _meta, else from the transport, and is judged before the
  // capabilities are: 2027-01-01 without them is an unsupported version. At 2026-07-28
  // capabilities are demanded only when the request has a _meta; if the version came from the
  // transport, tools/list succeeds without them. ping goes by _meta alone, so it is answered
  // without one even when the transport says 2026-07-28.
  const Case kCases[] = {
      {"tools/list without meta or version is handshake mode", std::nullopt, "tools/list", nullptr, {{"tools", tools}}},
      {"tools/list at an earlier transport version", "2025-06-18", "tools/list", nullptr, {{"tools", tools}}},
      {"tools/list at the revision carried by the transport", "2026-07-28", "tools/list", nullptr,
       {{"tools", tools}, {"resultType", "complete"}, {"ttlMs", 0}, {"cacheScope", "public"}}},
      {"meta version beats the transport's", "2026-07-28", "tools/list", {{"_meta", meta("2025-06-18", false)}},
       {{"tools", tools}}},
      {"unsupported transport version", "2027-01-01", "tools/list", nullptr, unsupported_2027},
      {"unsupported meta version before the meta check", std::nullopt, "tools/list",
       {{"_meta", meta("2027-01-01", false)}}, unsupported_2027},
      {"ping in handshake mode", "2025-11-25", "ping", nullptr, json::object()},
      {"ping without meta is handshake mode at any transport version", "2026-07-28", "ping", nullptr, json::object()},
      {"ping in stateless mode", std::nullopt, "ping", {{"_meta", meta("2026-07-28")}},
       {{"code", -32601}, {"message", "ping"}}},
      {"revision without caps", std::nullopt, "ping", {{"_meta", meta("2026-07-28", false)}},
       {{"code", -32602},
        {"message",
         "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities"}}},
      {"tool call in handshake mode", "2025-11-25", "tools/call", {{"name", "echo"}},
       {{"content", {{{"text", "none"}, {"type", "text"}}}}, {"isError", false}}},
  };
  StubServer server;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pm::Session session;
    // Must come before the first request, since an ordinary session would refuse tools/list
    // without _meta.
    session.make_stateless(c.transport_version);
    EXPECT_EQ(answer(server, session, request(std::string(c.method), c.params)), c.expected);
    // In an ordinary session a complete _meta would have turned this on. Here no request may leave
    // a trace for the next one.
    EXPECT_FALSE(session.per_request());
  }
}

TEST(McpChannel, EnvelopesBatchesAndNotifications) {
  struct Case {
    std::string_view name, in, out;
  };
  // Answers are compared as text, whose keys come out sorted by name. An empty out means that
  // nothing is sent, not even an empty array for a batch of notifications. An entry that is no
  // object gets an error with a null id and does not spoil its neighbours. "nope" fails on the
  // absent _meta before its name is looked up, because the session has not started.
  const Case kCases[] = {
      {"parse error", "{nope", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"empty batch", "[]", R"({"error":{"code":-32600,"message":"Invalid Request: an empty batch"},"id":null,"jsonrpc":"2.0"})"},
      {"string id kept", R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})", R"({"id":"a-1","jsonrpc":"2.0","result":{}})"},
      {"wrong version", R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""},"id":7,"jsonrpc":"2.0"})"},
      {"notification gets nothing", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"client response ignored", R"({"jsonrpc":"2.0","id":3,"result":{}})", ""},
      {"batch answers in order without notifications",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"x"},{"jsonrpc":"2.0","id":2,"method":"nope"},5])",
       R"([{"id":1,"jsonrpc":"2.0","result":{}},{"error":{"code":-32602,"message":"request _meta is missing or has )"
       R"(malformed required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"},)"
       R"("id":2,"jsonrpc":"2.0"},)"
       R"({"error":{"code":-32600,"message":"Invalid Request: a message must be a JSON object"},"id":null,"jsonrpc":"2.0"}])"},
      {"batch of notifications", R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b"}])", ""},
  };
  // Shared by all rows, so that the notes taken by the stub build up for the check after the loop.
  auto server = std::make_shared<StubServer>();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pm::Channel channel(server, {});
    EXPECT_EQ(channel.answer(c.in), c.out);
  }
  // Notifications arrive in the order sent, from inside batches too. The ignored client response
  // and the malformed inputs add nothing.
  EXPECT_EQ(server->notes, (std::vector<std::string>{"notifications/initialized", "x", "a", "b"}));

  // was: params nested 100,000 deep overflowed the stack when copied (SIGSEGV), and a NUL
  // byte ended the text early so that what followed it was never read.
  using namespace std::string_literals;
  // The brackets are balanced, so this is well-formed JSON and depth alone is the reason to refuse
  // it. The id is not recovered: the answer has a null one.
  const std::string deep = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":)" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}}";
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  // The s suffix matters in the NUL row: a plain literal converted to a string would end at the
  // NUL, and the junk behind it would never reach the channel. White space after a message stays
  // allowed.
  const struct {
    std::string_view name;
    std::string in, out;
  } kHostile[] = {
      {"nested 100,000 deep", deep, parse_error},
      {"deep inside a batch", "[" + deep + "]", parse_error},
      {"nul then junk", R"({"jsonrpc":"2.0","id":4,"method":"ping"})"s + "\0junk"s, parse_error},
      {"white space after", R"({"jsonrpc":"2.0","id":4,"method":"ping"} )" "\t", R"({"id":4,"jsonrpc":"2.0","result":{}})"},
  };
  for (const auto& c : kHostile) {
    SCOPED_TRACE(c.name);
    pm::Channel channel(server, {});
    EXPECT_EQ(channel.answer(c.in), c.out);
    // The same channel must still answer an ordinary request, which shows that the refused text
    // left no state behind.
    EXPECT_EQ(channel.answer(R"({"jsonrpc":"2.0","id":5,"method":"ping"})"), R"({"id":5,"jsonrpc":"2.0","result":{}})");
  }
}

TEST(McpChannel, BatchAndAnswerBounds) {
  // At most 8 messages a batch, 200 bytes of answers, 200 JSON values: a ping's answer
  // takes 35 bytes with its separator, so five fit; the requests after the one that
  // crossed are not run.
  const auto echo = [](int id) {
    // Carries its own _meta, so it can be run in a channel that never saw initialize.
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", "echo"}, {"arguments", json::object()}, {"_meta", meta("2026-07-28")}}}}
        .dump();
  };
  // Gives n requests with consecutive ids, joined by commas but without brackets, so that rows can
  // mix them with other entries. extra goes in just before each closing brace, for adding params.
  const auto pings = [](int from, int n, std::string_view extra = "") {
    std::string out;
    for (int i = from; i < from + n; ++i) {
      if (!out.empty()) out += ',';
      out += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping")" + std::string(extra) + "}";
    }
    return out;
  };
  // With a one-digit id this text has 36 characters. Five of them come to 180, while six make 216
  // and pass 200 even before separators are counted.
  const auto result = [](int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})"; };
  // The error keeps the id of its request, so the client can tell which answers are missing. These
  // errors are still written after the bound is crossed, so the whole text may be longer than 200
  // bytes.
  const auto too_large = [](int id) {
    return R"({"error":{"code":-32005,"message":"the answer would pass 200 bytes"},"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0"})";
  };
  // A batch with too many entries is refused as a whole: one object with a null id in place of an
  // array, and none of its requests run.
  const std::string refused =
      R"({"error":{"code":-32600,"message":"Invalid Request: a batch may hold at most 8 messages"},"id":null,"jsonrpc":"2.0"})";
  // 250 numbers: 249 commas, more than 200 values.
  std::string numbers = "1";
  for (int i = 0; i < 249; ++i) numbers += ",1";
  struct Case {
    std::string name, in, out;
    int calls;  // tool calls run
  };
  // The commas and the bracket inside nested arrays and the string "x,]y" must not be taken for
  // entry separators: that batch has exactly eight. Entries that are not messages do count, so
  // five pings with 1, "a", [] and {} make nine. In the mixed batch the sixth request runs and its
  // answer crosses the bound; the seventh gets the same error without being run, hence one call.
  const Case kCases[] = {
      {"eight entries", "[" + pings(1, 4) + "," + pings(5, 4, R"(,"params":{"a":[1,2,[3,4]],"b":"x,]y"})") + "]",
       "[" + result(1) + "," + result(2) + "," + result(3) + "," + result(4) + "," + result(5) + "," + too_large(6) + "," +
           too_large(7) + "," + too_large(8) + "]",
       0},
      {"nine entries", "[" + pings(1, 9) + "]", refused, 0},
      {"nine entries, spaced", "[ " + pings(1, 8) + " ,\n" + pings(9, 1) + " ]", refused, 0},
      {"nine entries, some not messages", "[" + pings(1, 5) + R"(,1,"a",[],{}])", refused, 0},
      // 250 numbers in an array: 249 commas, more than 200 values.
      {"past the value bound", "[" + pings(1, 1, R"(,"params":{"a":[)" + numbers + "]}") + "]",
       R"({"error":{"code":-32600,"message":"Invalid Request: a message text may hold at most 200 JSON values"},"id":null,)"
       R"("jsonrpc":"2.0"})",
       0},
      {"the calls after the crossing are not run", "[" + pings(1, 5) + "," + echo(6) + "," + echo(7) + "]",
       "[" + result(1) + "," + result(2) + "," + result(3) + "," + result(4) + "," + result(5) + "," + too_large(6) + "," +
           too_large(7) + "]",
       1},
      {"a single answer past the bound", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo",)"
                                         R"("arguments":{"long":")" + std::string(300, 'x') + R"("},"_meta":)" +
                                             meta("2026-07-28").dump() + "}}",
       too_large(9), 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // New for every row, so that the call count starts at zero.
    auto server = std::make_shared<StubServer>();
    pm::Channel channel(server, {}, pm::MessageLimits{8, 200, 200});
    EXPECT_EQ(channel.answer(c.in), c.out);
    EXPECT_EQ(server->calls.load(), c.calls);
  }
}

namespace {

// The stub whose "echo" answers later, from a thread of its own.
class LaterServer : public StubServer {
 public:
  // Tools other than "echo" call done before this returns, on the caller's thread. A channel
  // therefore meets both kinds of completion within one batch.
  void call_tool_async(const pm::ToolCall& call, const pm::RequestContext& ctx, pm::ToolCallDone done) const override {
    if (call.name != "echo") return done(call_tool(call, ctx));
    // The thread outlives this call, so it holds its own call and done and not references to the
    // parameters. It also uses the server through this, which the test keeps alive until the
    // answer has arrived.
    std::thread([this, call, done = std::move(done)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Counted before done runs, because done lets the test go on to read the counter.
      ++later;
      // The same text as the blocking "echo" gives, so the two answers can be compared. This path
      // does not touch calls.
      done(pm::text_result(call.arguments ? call.arguments->dump() : "none"));
    }).detach();
  }
  mutable std::atomic<int> later{0};
};

}  // namespace

TEST(McpChannel, AnswersByCallbackAsTheBlockingWay) {
  // Each call brings its own _meta, so the batches need no initialize before them.
  const auto call = [](int id, std::string_view name, json args = json::object()) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", std::move(args)}, {"_meta", meta("2026-07-28")}}}}
        .dump();
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":50,"method":"ping"})";
  struct Case {
    std::string_view name;
    std::string in;
    int later;  // calls answered from the other thread
  };
  // The rows mix calls finished at once, calls finished later and entries with no answer. In the
  // second-last group of two echoes, the first answer holds 400 characters, which alone passes the
  // bound of 300, so the second echo never starts its thread.
  const Case kCases[] = {
      {"one call", call(1, "echo", {{"a", 1}}), 1},
      {"a batch of calls, notifications and errors",
       "[" + call(1, "echo") + "," + ping + R"(,{"jsonrpc":"2.0","method":"x"},)" + call(2, "strict") + "," +
           call(3, "broken") + "," + call(4, "missing") + "," + call(5, "echo", {{"b", "x"}}) + ",7]",
       1},  // the answers pass the bound before the second echo, which is not run
      {"past the answer bound", "[" + call(1, "echo", {{"long", std::string(400, 'x')}}) + "," + call(2, "echo") + "," + ping + "]",
       1},
      {"no tool call", "[" + ping + "]", 0},
      {"a notification only", R"({"jsonrpc":"2.0","method":"x"})", 0},
      {"not JSON", "{nope", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const pm::MessageLimits limits{8, 300, 1000};
    // The expected text is not written out: it comes from a blocking channel with the plain stub
    // and the same limits. A difference therefore points at the callback path.
    const std::string want = pm::Channel(std::make_shared<StubServer>(), {}, limits).answer(c.in);
    auto later = std::make_shared<LaterServer>();
    pm::Channel channel(later, {}, limits);
    std::promise<std::string> got;
    // The callback must come exactly once. set_value throws if it is called again, and without any
    // call the wait below would never end.
    channel.answer_async(c.in, [&got](std::string text) { got.set_value(std::move(text)); });
    // Waits for the other thread if there is one. Even a lone notification must trigger the
    // callback, with an empty text.
    EXPECT_EQ(got.get_future().get(), want);
    EXPECT_EQ(later->later.load(), c.later);
  }
}

TEST(McpChannel, CancelledRequestIsDroppedOverStdio) {
  auto server = std::make_shared<StubServer>();
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // The service reads from in[0] and writes to out[1]; the test holds the opposite ends. The 200
  // is the cap on the length of one line.
  std::thread service([&] { pm::serve_stdio(server, in[0], out[1], {}, pm::StdioOptions{200}); });
  // A newline ends each message. The lines are far smaller than a pipe's buffer, so one write
  // takes them whole. A failed ASSERT leaves only this lambda, not the test.
  auto send = [&](std::string line) {
    line.push_back('\n');
    ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"block"}})");
  {
    // Without this wait the cancellation could arrive before the tool is running, and the test
    // would not cover a call in flight. The condition also holds if the call got there first; the
    // 30 seconds keep a failure from hanging.
    std::unique_lock lock(server->mutex);
    ASSERT_TRUE(server->cv.wait_for(lock, std::chrono::seconds(30), [&] { return server->entered; }));
  }
  // While the call runs, the next line is read and answered.
  send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // requestId names the blocked call. Its token is stopped, which wakes the stub, and the call
  // then returns a result that must not be written.
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"x"}})");
  // 301 bytes before the newline. The reader has to skip to the end of this line and carry on,
  // which the next ping proves.
  send(std::string(300, ' ') + "x");  // over the 200-byte cap
  send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  ::close(in[1]);
  // Closing the write end gives the service its end of input, so it can finish. It must be joined
  // before out[1] is closed, because it may still be writing there. The few answers fit in the
  // pipe while nobody reads.
  service.join();
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // read returns 0 once the write end is closed and the buffer is empty, which ends the loop.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(in[0]);
  ::close(out[0]);
  // Only the start of the initialize answer is checked, as its content is covered above. The line
  // is then cut off, so that the rest can be compared exactly.
  ASSERT_EQ(text.find("{\"id\":0,"), 0u) << text;
  text.erase(0, text.find('\n') + 1);
  // No line has id 1: the cancelled call leaves neither a result nor an error. The oversized line
  // is answered with a null id, between the two pings, as it was sent.
  EXPECT_EQ(text,
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"error\":{\"code\":-32600,\"message\":\"Invalid Request: message too large\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}
