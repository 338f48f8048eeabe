// The hosted connector as a program: `mcp --hosted` (through the worker harness, whose
// check_page reaches the local test site) against real PostgreSQL, a key-set server and
// the account service on 127.0.0.1, driven by the official MCP SDK client with a minted
// ES256 token; then the routes and policies a client meets without the SDK, and Ctrl-C.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "hosted_worker_helpers.hpp"
#include "platform/jwt.hpp"
#include "support/hosted_peers.hpp"
#include "support/http_test_server.hpp"
#include "support/mcp_sdk.hpp"
#include "support/program_run.hpp"
#include "support/raw_socket.hpp"

namespace corvane::cli::hosted {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::PgParam;
using testing::ChildProcess;
using testing::HostedPgTest;

constexpr const char* kResource = "https://mcp.test.invalid/mcp";
constexpr const char* kIssuer = "https://auth.test.invalid";
constexpr const char* kMetadataUrl = "https://mcp.test.invalid/.well-known/oauth-protected-resource/mcp";
constexpr std::int64_t kAccount = 7;

// The port of "listening on http://127.0.0.1:PORT/mcp" in `text`, or 0.
int banner_port(const std::string& text) {
  const std::string marker = "listening on http://127.0.0.1:";
  auto at = text.find(marker);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + marker.size());
}

class ConnectorProcess : public HostedPgTest {
 protected:
  void SetUp() override {
    HostedPgTest::SetUp();
    keys_.server().Get("/jwks.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"keys", {signer_.public_jwk("k1")}}}.dump(), "application/json");
    });
    ASSERT_TRUE(keys_.start());
    service_.set_account(kAccount, std::nullopt);
  }
  void TearDown() override { connector_.reset(); }

  std::string token(const std::string& scope = "audit:read audit:write") const {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    return signer_.mint({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", "k1"}},
                        {{"iss", kIssuer}, {"aud", kResource}, {"sub", std::to_string(kAccount)},
                         {"exp", now + 600}, {"client_id", "sdk-test"}, {"scope", scope}});
  }

  // Starts the connector and answers its port.
  int start(std::map<std::string, std::string> extra = {}) {
    auto env = testing::hosted_env(database_url(), service_.base(), (dir_.path() / "data").string());
    env["PELTO_OAUTH_ISSUER"] = std::string(kIssuer) + "/";
    env["PELTO_HOSTED_RESOURCE"] = kResource;
    env["PELTO_OAUTH_JWKS_URL"] = keys_.url("/jwks.json");
    for (auto& [k, v] : extra) env[k] = v;
    connector_ = std::make_unique<ChildProcess>(
        CORVANE_WORKER_HARNESS, std::vector<std::string>{"mcp", "--hosted", "--transport", "http", "--bind", "127.0.0.1:0"},
        env, (dir_.path() / "connector.txt").string());
    EXPECT_TRUE(connector_->wait_for_output(std::string("/mcp as ") + kResource + "\n", 30s)) << connector_->output();
    return banner_port(connector_->output());
  }

  platform::jwt::Es256SigningKey signer_ = platform::jwt::Es256SigningKey::generate();
  corvane::test::HttpTestServer keys_;
  corvane::test::AccountServiceModel service_;
  corvane::test::TestSite site_;
  std::unique_ptr<ChildProcess> connector_;
};

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

TEST_F(ConnectorProcess, SdkClientListsAndCallsToolsAndUnauthenticatedClientsFindTheMetadata) {
  if (!corvane::test::node_and_npm_present()) {
    GTEST_SKIP() << "node and npm are not installed (scripts/dev setup, run by .ci/run, installs them)";
  }
  std::string why;
  const std::string sdk = corvane::test::mcp_sdk_dir(why);
  ASSERT_FALSE(sdk.empty()) << why;
  const int port = start();
  ASSERT_NE(port, 0) << connector_->output();

  const std::string script = std::string(CORVANE_FIXTURES_DIR) + "/../cli/hosted/hosted_sdk_client.mjs";
  using corvane::test::shell_quote;
  auto run = corvane::test::run_program(
      "node", shell_quote(script) + " " + shell_quote(sdk) + " " + fmt::format("http://127.0.0.1:{}/mcp", port) + " " +
                  token() + " " + site_.url("/"));
  ASSERT_EQ(run.code, 0) << run.out << connector_->output();
  auto at = run.out.find("job ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string job_id = run.out.substr(at + 4, run.out.find('\n', at) - at - 4);
  const HostedJob row = job(job_id);
  EXPECT_EQ(row.state, "queued");
  EXPECT_EQ(row.account_id, kAccount);
  EXPECT_EQ(row.start_url, site_.url("/"));
  EXPECT_GE(site_.requests("/"), 1);  // check_page fetched the page itself

  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(30);
  // No token: the challenge names the metadata document, which is served without one.
  auto refused = http.Post("/mcp", kPing, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_NE(refused->get_header_value("WWW-Authenticate").find(std::string("resource_metadata=\"") + kMetadataUrl),
            std::string::npos)
      << refused->get_header_value("WWW-Authenticate");
  const std::string path = std::string(kMetadataUrl).substr(std::string("https://mcp.test.invalid").size());
  auto metadata = http.Get(path);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->status, 200);
  EXPECT_EQ(metadata->body,
            R"({"authorization_servers":["https://auth.test.invalid"],"bearer_methods_supported":["header"],)"
            R"("resource":"https://mcp.test.invalid/mcp","resource_documentation":"https://corvane.marlhost.com/mcp",)"
            R"("resource_name":"Corvane hosted connector","scopes_supported":["audit:read","audit:write"]})");
  auto root_form = http.Get("/.well-known/oauth-protected-resource");
  ASSERT_TRUE(root_form);
  EXPECT_EQ(root_form->body, metadata->body);
  auto health = http.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");
  EXPECT_EQ(connector_->output().find("sk-test-worker-key"), std::string::npos);
  EXPECT_EQ(connector_->output().find(token().substr(0, 40)), std::string::npos);

  // Ctrl-C: the server drains and the process ends with 0.
  connector_->signal(SIGINT);
  EXPECT_EQ(connector_->wait_exit(30s), 0) << connector_->output();
}

TEST_F(ConnectorProcess, OriginAndHostPolicies) {
  const int port = start({{"PELTO_HOSTED_ALLOWED_ORIGINS", "https://app.example.test"}});
  ASSERT_NE(port, 0) << connector_->output();
  const std::string bearer = "Bearer " + token();
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
    const char* body_start;
  };
  const Case kCases[] = {
      {"no token, foreign origin: challenged first", {{"Origin", "https://evil.example.test"}}, 401, "{"},
      {"allowed origin", {{"Authorization", bearer}, {"Origin", "https://app.example.test"}}, 200, "{"},
      {"other origin", {{"Authorization", bearer}, {"Origin", "https://evil.example.test"}}, 403,
       "Forbidden: Origin header is not allowed"},
      {"malformed origin", {{"Authorization", bearer}, {"Origin", "app.example.test/x"}}, 403,
       "Forbidden: Invalid Origin header"},
      {"no origin", {{"Authorization", bearer}}, 200, "{"},
      {"public host name", {{"Authorization", bearer}, {"Host", "connector.example.com"}}, 200, "{"},
  };
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(30);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = http.Post("/mcp", c.headers, kPing, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_TRUE(res->body.starts_with(c.body_start)) << res->body;
  }
  connector_->signal(SIGINT);
  EXPECT_EQ(connector_->wait_exit(30s), 0) << connector_->output();
}

// was: one authenticated message nested 100,000 deep took the connector down for every
// account (SIGSEGV); now it is a parse error and the next request is answered.
TEST_F(ConnectorProcess, DeepMessageIsAParseErrorAndServingGoesOn) {
  const int port = start();
  ASSERT_NE(port, 0) << connector_->output();
  const std::string deep = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":)" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}}";
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(30);
  const httplib::Headers headers{{"Authorization", "Bearer " + token()}};
  auto refused = http.Post("/mcp", headers, deep, "application/json");
  ASSERT_TRUE(refused) << connector_->output();
  EXPECT_EQ(json::parse(refused->body, nullptr, false),
            (json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}))
      << refused->body;
  auto answered = http.Post("/mcp", headers, kPing, "application/json");
  ASSERT_TRUE(answered) << connector_->output();
  EXPECT_EQ(json::parse(answered->body, nullptr, false),
            (json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}}))
      << answered->body;
  connector_->signal(SIGINT);
  EXPECT_EQ(connector_->wait_exit(30s), 0) << connector_->output();
}

// One POST's work is bounded: a batch past its entry bound is refused whole before any
// of it is read, and once the answers would pass the byte bound the requests from there
// on get an error instead of their work.
TEST_F(ConnectorProcess, BatchAndAnswerBounds) {
  const int port = start({{"PELTO_HOSTED_MAX_BATCH_ENTRIES", "8"}, {"PELTO_HOSTED_MAX_ANSWER_BYTES", "65536"}});
  ASSERT_NE(port, 0) << connector_->output();
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(30);
  const httplib::Headers headers{{"Authorization", "Bearer " + token()}};
  const auto batch = [](int entries, const std::string& method) {
    json out = json::array();
    for (int i = 0; i < entries; ++i) {
      out.push_back({{"jsonrpc", "2.0"}, {"id", i}, {"method", method},
                     {"params", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                                            {"io.modelcontextprotocol/clientCapabilities", json::object()}}}}}});
    }
    return out.dump();
  };
  // was: 4 MiB of "{}," in one message took 376 MB to read
  std::string objects = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"x":[)";
  while (objects.size() < 4 * 1024 * 1024 - 64) objects += "{},";
  objects += "{}]}}";
  struct Case {
    const char* name;
    std::string body;
    int results;    // answers with a result, in id order from 0; -1: past the entry bound, -2: the value bound
    int too_large;  // then answers with the answer-bound error
  };
  const Case kCases[] = {
      {"within both bounds", batch(5, "tools/list"), 5, 0},
      // Each tools/list answer is over 10 KB: the sixth would pass 64 KiB.
      {"answers past the byte bound", batch(8, "tools/list"), 5, 3},
      {"one entry past the entry bound", batch(9, "tools/list"), -1, 0},
      {"a batch of nearly 4 MiB", batch(24'000, "tools/list"), -1, 0},
      {"a message of 4 MiB of empty objects", objects, -2, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = http.Post("/mcp", headers, c.body, "application/json");
    ASSERT_TRUE(res) << connector_->output();
    EXPECT_EQ(res->status, 200);
    EXPECT_LE(res->body.size(), 65536u + 8u * 200u);
    const json answer = json::parse(res->body, nullptr, false);
    if (c.results < 0) {
      const char* message = c.results == -1 ? "Invalid Request: a batch may hold at most 8 messages"
                                            : "Invalid Request: a message text may hold at most 100000 JSON values";
      EXPECT_EQ(answer,
                (json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", message}}}}))
          << res->body.substr(0, 300);
      continue;
    }
    ASSERT_TRUE(answer.is_array()) << res->body.substr(0, 300);
    ASSERT_EQ(answer.size(), static_cast<std::size_t>(c.results + c.too_large));
    for (int i = 0; i < c.results + c.too_large; ++i) {
      const json& a = answer[static_cast<std::size_t>(i)];
      EXPECT_EQ(a["id"], i);
      if (i < c.results) {
        EXPECT_TRUE(a.contains("result")) << a.dump().substr(0, 200);
      } else {
        EXPECT_EQ(a["error"], (json{{"code", -32005}, {"message", "the answer would pass 65536 bytes"}}));
      }
    }
  }
  // Serving goes on.
  auto answered = http.Post("/mcp", headers, kPing, "application/json");
  ASSERT_TRUE(answered) << connector_->output();
  EXPECT_EQ(answered->status, 200);
}

// The transport keeps no sessions: nothing is issued, a named session is no obstacle, and
// a request's version comes from `_meta`, else the MCP-Protocol-Version header, else none
// (handshake mode, so tools/list is answered without any initialize).
TEST_F(ConnectorProcess, StatelessTransport) {
  const int port = start();
  ASSERT_NE(port, 0) << connector_->output();
  const std::string bearer = "Bearer " + token();
  const std::string meta_rev =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  struct Case {
    const char* name;
    std::string body;
    httplib::Headers headers;
    std::string expected;  // the "result" or "error" member, compact; "*tools" for the tool list
  };
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                           R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const Case kCases[] = {
      {"initialize", init, {}, "*init"},
      {"tools/list without initialize or version", list, {}, "*tools"},
      {"tools/list naming a session nobody issued", list, {{"Mcp-Session-Id", "0123456789abcdef0123456789abcdef"}},
       "*tools"},
      {"tools/list at the header's revision", list, {{"MCP-Protocol-Version", "2026-07-28"}}, "*tools-rev"},
      {"unsupported header version", list, {{"MCP-Protocol-Version", "2099-01-01"}},
       R"({"code":-32022,"data":{"requested":"2099-01-01","supported":["2024-11-05","2025-03-26","2025-06-18",)"
       R"("2025-11-25","2026-07-28"]},"message":"Unsupported protocol version"})"},
      {"ping in handshake mode", kPing, {}, "{}"},
      {"ping in stateless mode", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + meta_rev + "}}", {},
       R"({"code":-32601,"message":"ping"})"},
      {"job id holding NUL", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"crawl_status",)"
                             R"("arguments":{"job_id":"job-1\u0000x"}}})",
       {}, "*unknown_job"},
  };
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(30);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers = c.headers;
    headers.emplace("Authorization", bearer);
    auto res = http.Post("/mcp", headers, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_FALSE(res->has_header("Mcp-Session-Id"));
    const json answer = json::parse(res->body);
    const json got = answer.contains("result") ? answer["result"] : answer["error"];
    if (c.expected == "*init") {
      EXPECT_EQ(got["protocolVersion"], "2025-06-18");
    } else if (c.expected == "*tools" || c.expected == "*tools-rev") {
      EXPECT_EQ(got["tools"].size(), 10u) << got;
      EXPECT_EQ(got.contains("resultType"), c.expected == "*tools-rev") << got;
      if (c.expected == "*tools-rev") {
        EXPECT_EQ(got["cacheScope"], "public");
      }
    } else if (c.expected == "*unknown_job") {
      EXPECT_EQ(got["isError"], false) << got;
      EXPECT_EQ(json::parse(got["content"][0]["text"].get<std::string>())["error"], "unknown_job") << got;
    } else {
      EXPECT_EQ(got.dump(), c.expected);
    }
  }
  // Nothing to end: DELETE is refused like GET.
  auto deleted = http.Delete("/mcp", {{"Authorization", bearer}, {"Mcp-Session-Id", "0123456789abcdef0123456789abcdef"}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 405);
  connector_->signal(SIGINT);
  EXPECT_EQ(connector_->wait_exit(30s), 0) << connector_->output();
}

// A request's body is taken in only once its token passed: refusals are answered from
// the head, the body unread, and the connection closed; under open discovery a request
// without a token may bring at most 65,536 bytes (declared or chunked), judged whole.
TEST_F(ConnectorProcess, BodiesAreTakenInOnlyOnceTheTokenPassed) {
  const int port = start({{"PELTO_HOSTED_OPEN_DISCOVERY", "1"}});
  ASSERT_NE(port, 0) << connector_->output();
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string exactly_limit = list + std::string(65'536 - list.size(), ' ');
  const std::string four_mib((4 << 20) - 2, ' ');  // with the braces: the largest body allowed
  const auto post = [](const std::string& headers, const std::string& body) {
    return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n{}"
                       "Content-Length: {}\r\n\r\n{}",
                       headers, body.size(), body);
  };
  const auto chunked = [](const std::string& body) {
    return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                       body.size(), body);
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body_has;
    bool closes;
  };
  const Case kCases[] = {
      {"no token, 4 MiB body", post("", "{" + four_mib + "}"), 401, "missing_token", true},
      {"forged token, 4 MiB body", post("Authorization: Bearer a.b.c\r\n", "{" + four_mib + "}"), 401,
       "invalid_token", true},
      {"valid token", post("Authorization: Bearer " + token() + "\r\n", kPing), 200, "\"result\"", false},
      {"no token, discovery of exactly 65,536 bytes", post("", exactly_limit), 200, "check_page", false},
      {"no token, one byte more", post("", exactly_limit + " "), 401, "missing_token", true},
      {"no token, one byte more, chunked", chunked(exactly_limit + " "), 401, "missing_token", true},
      {"no token, not discovery", post("", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"), 401, "missing_token",
       false},
      {"two Content-Length", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       400, "Bad Request", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int fd = corvane::testing::connect_from("127.0.0.1", static_cast<std::uint16_t>(port));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(corvane::testing::send_all(fd, c.request)) << "reset while the client was still sending";
    const auto seen = corvane::testing::read_answer(fd);
    ::close(fd);
    EXPECT_EQ(seen.status, c.status) << seen.text.substr(0, 300);
    EXPECT_NE(seen.text.find(c.body_has), std::string::npos) << seen.text.substr(0, 300);
    EXPECT_EQ(seen.closed, c.closes);
  }
  connector_->signal(SIGINT);
  EXPECT_EQ(connector_->wait_exit(30s), 0) << connector_->output();
}

TEST_F(ConnectorProcess, StartRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    const char* line;
  };
  const std::vector<std::string> connector{"mcp", "--hosted", "--transport", "http", "--bind", "127.0.0.1:0"};
  const Case kCases[] = {
      {"settings incomplete", connector, {{"DATABASE_URL", ""}}, 2, "DATABASE_URL"},
      {"remote bind", {"mcp", "--hosted", "--transport", "http", "--bind", "0.0.0.0:0"}, {}, 2,
       "is not a loopback address"},
      // A URL libpq refuses is quoted in its error, with the password replaced.
      {"url without its scheme", connector, {{"DATABASE_URL", "hosted:PW-s3cret@127.0.0.1:5432/a07"}}, 1,
       R"(Error: DATABASE_URL: missing "=" after "hosted:***@127.0.0.1:5432/a07")"},
      {"unclosed bracket, worker", {"worker"}, {{"DATABASE_URL", "postgresql://hosted:PW-s3cret@[::1:5432/a07"}}, 1,
       R"("postgresql://hosted:***@[::1:5432/a07")"},
      {"bad escape, sweep", {"sweep"}, {{"DATABASE_URL", "postgresql://hosted:PW%zzs3cret@127.0.0.1/a07"}}, 1,
       R"(DATABASE_URL: invalid percent-encoded token: "***")"},
      // was: a password given as a query parameter was quoted as written
      {"?password=, connector", connector, {{"DATABASE_URL", "postgresql://hosted@127.0.0.1:5432/a07?password=s3cret%zz"}},
       1, R"(Error: DATABASE_URL: invalid percent-encoded token: "***")"},
      {"&password=, worker", {"worker"},
       {{"DATABASE_URL", "postgresql://hosted@127.0.0.1:5432/a07?sslmode=disable&password=s3cret%zz"}}, 1,
       R"(DATABASE_URL: invalid percent-encoded token: "***")"},
      {"?password=, sweep", {"sweep"}, {{"DATABASE_URL", "postgresql://hosted@127.0.0.1:5432/a07?password=s3cret%zz"}}, 1,
       R"(DATABASE_URL: invalid percent-encoded token: "***")"},
      {"batch bound out of range", connector, {{"PELTO_HOSTED_MAX_BATCH_ENTRIES", "0"}}, 2,
       "PELTO_HOSTED_MAX_BATCH_ENTRIES must be a whole number from 1 to 10000 (got '0')"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto env = testing::hosted_env(database_url(), service_.base(), (dir_.path() / "data").string());
    for (auto& [k, v] : c.env) env[k] = v;
    ChildProcess p(CORVANE_PROGRAM, c.args, env, (dir_.path() / "refusal.txt").string());
    EXPECT_EQ(p.wait_exit(30s), c.code) << p.output();
    EXPECT_NE(p.output().find(c.line), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("listening"), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("s3cret"), std::string::npos) << p.output();
  }
}

}  // namespace
}  // namespace corvane::cli::hosted
