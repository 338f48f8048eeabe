// The local HTTP application in process (bearer check, Origin refusal, /healthz, body
// limit, sessions, port sharing) and the bind and token rules of the mcp command.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli/mcp/dispatch.hpp"
#include "cli/mcp/http.hpp"
#include "cli/mcp/mcp.hpp"
#include "cli/mcp/server.hpp"
#include "support/temp_dir.hpp"

namespace mcp = corvane::cli::mcp;
using nlohmann::json;

namespace {

// The same constant is mounted in the server and sent by the tests; the refused variants are
// derived from it.
constexpr const char* kToken = "0123456789abcdef-token";

// Runs the real listener on a thread of the test process, with its own temporary database, and is
// ready for requests when the constructor returns.
class LocalHttpServer {
 public:
  LocalHttpServer() {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // port() tells which one it was.
    auto l = mcp::McpHttpListener::bind("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    listener_.emplace(std::move(*l));
    auto server = std::make_shared<const mcp::LocalMcpServer>(mcp::new_local_mcp_server(dir_.file("crawl.db").string(), "en"));
    // The tools, the token and the shutdown token are mounted before the thread starts serving, so
    // no request can meet a listener without them.
    listener_->mount(std::make_shared<mcp::LocalToolServer>(server), kToken, shutdown_);
    thread_ = std::thread([this] { (void)listener_->serve(shutdown_); });
    httplib::Client probe("127.0.0.1", port());
    // The serving thread may not have started yet, so the constructor asks /healthz up to 500
    // times with 10 ms between tries, about 5 seconds of pauses. That path needs no bearer token.
    for (int i = 0; i < 500 && !probe.Get("/healthz"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~LocalHttpServer() {
    // The cancel must come before the join: serve runs on the same token, and join waits for serve
    // to return.
    shutdown_.cancel();
    thread_.join();
  }
  int port() const { return listener_->port(); }

 private:
  // Members are destroyed in reverse order, so the listener goes before the cancel token and
  // before the directory that holds its database path.
  corvane::test::TempDir dir_;
  corvane::platform::CancelToken shutdown_;
  std::optional<mcp::McpHttpListener> listener_;
  std::thread thread_;
};

// A complete initialize request; posted without a session header, it is what opens a session.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"1"}}})";

}  // namespace

// Checks who gets past the door: the bearer check, then the Origin rule, then the path. Each row
// posts the same valid body, so the status depends on the headers and path alone.
TEST(McpHttp, BearerCheckOriginAndHealth) {
  LocalHttpServer server;
  httplib::Client client("127.0.0.1", server.port());
  const std::string token = kToken;
  struct Case {
    std::string name, path;
    // An empty optional means the header is not sent at all, which differs from sending it with an
    // empty value.
    std::optional<std::string> authorization, origin;
    int status;
  };
  // The wrong token keeps the right length and differs in its last character, while "one longer"
  // starts with the full token, so neither a length check nor a prefix match would be enough. The
  // scheme ignores case and spaces or tabs around the token are dropped, but a space must follow
  // the scheme. The /other rows show the order: 401 without a token, 404 with one.
  const Case kCases[] = {
      {"missing", "/mcp", std::nullopt, std::nullopt, 401},
      {"wrong", "/mcp", "Bearer " + token.substr(0, token.size() - 1) + "X", std::nullopt, 401},
      {"one longer", "/mcp", "Bearer " + token + "x", std::nullopt, 401},
      {"lower-case scheme", "/mcp", "bearer " + token, std::nullopt, 200},
      {"upper-case scheme", "/mcp", "BEARER " + token, std::nullopt, 200},
      {"padded with spaces and a tab", "/mcp", "Bearer  " + token + " \t", std::nullopt, 200},
      {"tab instead of the space", "/mcp", "Bearer\t" + token, std::nullopt, 401},
      {"other scheme", "/mcp", "Basic " + token, std::nullopt, 401},
      {"empty token", "/mcp", "Bearer ", std::nullopt, 401},
      {"byte above 126", "/mcp", "Bearer " + token + "\xc3\xa9", std::nullopt, 401},
      {"origin refused", "/mcp", "Bearer " + token, "http://127.0.0.1:1234", 403},
      {"other path without token", "/other", std::nullopt, std::nullopt, 401},
      {"other path with token", "/other", "Bearer " + token, std::nullopt, 404},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (c.authorization) headers.emplace("Authorization", *c.authorization);
    if (c.origin) headers.emplace("Origin", *c.origin);
    auto res = client.Post(c.path.c_str(), headers, kInit, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Each 401 carries the same challenge header and body, so a client cannot tell a missing token
    // from a wrong one.
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), R"(Bearer realm="pelto", error="invalid_token")");
      EXPECT_EQ(res->body, mcp::kUnauthorizedBody);
    }
    if (c.status == 403) {
      EXPECT_EQ(res->body, "Forbidden: Origin header is not allowed");
    }
  }
  // An Origin that cannot be parsed has its own message, different from that of a well-formed one
  // that is refused.
  auto bad_origin = client.Post("/mcp", {{"Authorization", "Bearer " + token}, {"Origin", "not an origin"}}, kInit,
                                "application/json");
  ASSERT_TRUE(bad_origin);
  EXPECT_EQ(bad_origin->body, "Forbidden: Invalid Origin header");
  // Sent without an Authorization header: the health check is answered outside the bearer check.
  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");
  EXPECT_EQ(health->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

// Follows one session from initialize to its deletion, then checks the body limit and the port.
// The steps depend on each other: the id from the first answer is used until the delete makes it
// invalid.
TEST(McpHttp, SessionsNotificationsLimitsAndPort) {
  LocalHttpServer server;
  httplib::Client client("127.0.0.1", server.port());
  httplib::Headers auth{{"Authorization", std::string("Bearer ") + kToken}, {"Host", "public.example"}};
  auto init = client.Post("/mcp", auth, kInit, "application/json");
  ASSERT_TRUE(init);
  ASSERT_EQ(init->status, 200);
  const std::string session = init->get_header_value("Mcp-Session-Id");
  ASSERT_EQ(session.size(), 32u);
  EXPECT_EQ(json::parse(init->body)["result"]["protocolVersion"], "2025-06-18");

  // Works on a copy, so auth stays without a session id for the large request later.
  httplib::Headers in_session = auth;
  in_session.emplace("Mcp-Session-Id", session);
  // A message without an id is a notification and expects no reply, hence 202 with an empty body.
  auto note = client.Post("/mcp", in_session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 202);
  EXPECT_TRUE(note->body.empty());
  auto list = client.Post("/mcp", in_session, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "application/json");
  ASSERT_TRUE(list);
  EXPECT_EQ(json::parse(list->body)["result"]["tools"].size(), 10u);
  // The session is valid here, so 405 is about the method: GET is not offered on /mcp.
  auto get = client.Get("/mcp", in_session);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  auto del = client.Delete("/mcp", in_session);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  // The same id that worked for tools/list is now unknown and gives 404, which tells a client to
  // initialize again.
  auto gone = client.Post("/mcp", in_session, R"({"jsonrpc":"2.0","id":3,"method":"ping"})", "application/json");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);

  // 5 MiB of spaces is no valid JSON either, so the 413 shows that size is judged before the
  // content.
  auto big = client.Post("/mcp", auth, std::string(5 * 1024 * 1024, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);

  // SO_REUSEPORT is off: a second server cannot take the port.
  auto second = mcp::McpHttpListener::bind("127.0.0.1", static_cast<std::uint16_t>(server.port()));
  // The first server is still running at this point, which is what keeps the port taken.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use");
}

TEST(McpBind, ResolutionAndRefusals) {
  struct Case {
    std::string_view bind;
    bool allow_remote;
    std::string_view expected;  // the address text, or the start of the refusal
  };
  constexpr Case kCases[] = {
      {"127.0.0.1:7437", false, "127.0.0.1:7437"},
      {"127.0.0.2:7437", false, "127.0.0.2:7437"},
      {"[::1]:7437", false, "[::1]:7437"},
      {"localhost:7437", false, ":7437"},
      {"0.0.0.0:7437", false, "'0.0.0.0:7437' is not a loopback address. Pass --allow-remote"},
      {"[::]:7437", false, "'[::]:7437' is not a loopback address."},
      {"[::ffff:127.0.0.1]:7437", false, "'[::ffff:127.0.0.1]:7437' is not a loopback address."},
      {"0.0.0.0:7437", true, "0.0.0.0:7437"},
      {"7437", false, "'7437' is not a valid bind address: "},
      {"localhost", false, "'localhost' is not a valid bind address: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bind);
    auto r = mcp::resolve_mcp_bind(c.bind, c.allow_remote);
    // Success and refusal are both turned into text, so one column of expected strings serves both
    // kinds of row.
    std::string got = r ? r->to_text() : r.error();
    EXPECT_NE(got.find(c.expected), std::string::npos) << got;
  }
  // A loopback address gives no warning at all, an empty optional; the wildcard address gives the
  // full text.
  EXPECT_FALSE(mcp::warn_remote_bind(*mcp::resolve_mcp_bind("127.0.0.1:1", false)));
  EXPECT_EQ(*mcp::warn_remote_bind(*mcp::resolve_mcp_bind("0.0.0.0:7437", true)),
            "warning: 0.0.0.0:7437 is reachable from other machines over plain HTTP, so the bearer token crosses the "
            "network in cleartext. Prefer a loopback bind behind an HTTPS tunnel (an SSH tunnel or a TLS reverse proxy).");
}

// Covers the three sources in turn: a token given by the caller, one read from the file, and one
// created when there is none. The second half works on one home directory, and each step starts
// from the file the step before left.
TEST(McpToken, GivenFileAndCreated) {
  struct Case {
    std::string_view token, expected;
  };
  // Surrounding spaces are trimmed before the length is measured, so the first row ends at exactly
  // 16 characters and passes; 15 is refused. The last two rows are long enough and fail for their
  // characters: bytes outside ASCII and a space in the middle.
  constexpr Case kCases[] = {
      {"  0123456789abcdef  ", "0123456789abcdef"},
      {"0123456789abcde", "--token / PELTO_MCP_TOKEN must be at least 16 characters (got 15); omit it to have one generated"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "--token / PELTO_MCP_TOKEN may contain only printable ASCII characters, without spaces; omit it to have one generated"},
      {"0123456789 abcdef", "--token / PELTO_MCP_TOKEN may contain only printable ASCII characters, without spaces; omit it to have one generated"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    // The environment is empty here: a given token is settled without a home directory.
    auto r = mcp::resolve_mcp_token(std::string(c.token), {});
    EXPECT_EQ(r ? r->token : r.error(), c.expected);
  }

  corvane::test::TempDir home;
  // With no data directory set, the path falls back to .local/share under the home directory.
  corvane::platform::DirEnvironment env{home.path().string(), std::nullopt};
  const auto dir = home.path() / ".local/share/com.marlhost.corvane";
  const auto file = dir / "mcp-token.txt";
  auto created = mcp::resolve_mcp_token(std::nullopt, env);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->kind, mcp::McpToken::Kind::created);
  EXPECT_EQ(created->path, file);
  // 64 lower-case hexadecimal digits stand for 32 bytes.
  EXPECT_EQ(created->token.size(), 64u);
  EXPECT_EQ(created->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. The file must be readable and writable by its owner alone,
  // and its directory closed to others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second call finds the file and returns the same token, so clients set up with it keep
  // working after a restart.
  auto again = mcp::resolve_mcp_token(std::nullopt, env);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, mcp::McpToken::Kind::file);
  EXPECT_EQ(again->token, created->token);

  // A file with nothing but a line break counts as having no token and is replaced. The temporary
  // stream closes at the end of the statement, so the text is on disk before the next call reads
  // it.
  std::ofstream(file) << "\n";
  auto replaced = mcp::resolve_mcp_token(std::nullopt, env);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->kind, mcp::McpToken::Kind::created);
  // Three characters are somebody's content, not an empty file, so it is refused with a message
  // instead of being overwritten.
  std::ofstream(file) << "abc";
  auto refused = mcp::resolve_mcp_token(std::nullopt, env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the token in " + file.string() +
                                 " must be at least 16 characters (got 3); fix it, or delete the file to have a new "
                                 "token generated");
  // With neither a token nor a home directory there is nowhere to read or store one, so the call
  // fails.
  EXPECT_FALSE(mcp::resolve_mcp_token(std::nullopt, corvane::platform::DirEnvironment{}).has_value());
}

// A token file is read whole: a 5,000-byte file gives its whole token (4,999 characters
// and the line break), and one over the 64 KiB cap is refused and left in place.
TEST(McpToken, LongTokenFileReadWholeOrRefused) {
  corvane::test::TempDir home;
  corvane::platform::DirEnvironment env{home.path().string(), std::nullopt};
  const auto dir = home.path() / ".local/share/com.marlhost.corvane";
  const auto file = dir / "mcp-token.txt";
  // The test writes the token file itself before the first call, so the directory must exist
  // already.
  std::filesystem::create_directories(dir);
  std::string long_token;
  // The loop repeats a 20-character pattern up to 4999 characters; with the line break the file
  // has 5000 bytes.
  for (int i = 0; long_token.size() < 4999; ++i) long_token.push_back("abcdefghij0123456789"[i % 20]);
  const struct {
    const char* name;
    std::string content;
    std::string expected;  // the token, or the refusal
    bool accepted;
  } cases[] = {
      {"5000 bytes", long_token + "\n", long_token, true},
      {"cap exactly", std::string(64 * 1024 - 1, 'x') + "\n", std::string(64 * 1024 - 1, 'x'), true},
      {"over the cap", std::string(64 * 1024 + 1, 'x'),
       file.string() + ": the token file is larger than 65536 bytes; fix it, or delete the file to have a new token "
                       "generated",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    auto r = mcp::resolve_mcp_token(std::nullopt, env);
    // Prints at most 20 characters of an accepted token, so a failure does not flood the log with
    // 64 KiB.
    ASSERT_EQ(r.has_value(), c.accepted) << (r ? r->token.substr(0, 20) : r.error());
    if (r) {
      EXPECT_EQ(r->kind, mcp::McpToken::Kind::file);
      EXPECT_EQ(r->token, c.expected);
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
    // The size is unchanged after both outcomes, so reading does not trim or rewrite the file.
    EXPECT_EQ(std::filesystem::file_size(file), c.content.size());
  }
}

// Runs the shutdown watcher with callbacks in place of real signals, output and process exit, so
// both ways to a forced end can be checked in milliseconds.
TEST(McpShutdown, WatcherLines) {
  struct Case {
    std::string_view name;
    bool second_interrupt;
    std::string_view last_line;
  };
  constexpr Case kCases[] = {{"second interrupt", true, "second ctrl-c; exiting now"},
                             {"grace over", false, "shutdown still not finished after 10s; exiting now"}};
  corvane::test::TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // Starts at a value the watcher does not use, so a missing exit call would show.
    int code = -1;
    int waits = 0;
    // The first wait has no time limit and stands for the first Ctrl+C; the second gets the 5 ms
    // grace period. Returning true means an interrupt came, false that the time ran out.
    mcp::ShutdownWatch watch{[&](std::optional<std::chrono::milliseconds> t) {
                               ++waits;
                               if (t) {
                                 EXPECT_EQ(*t, std::chrono::milliseconds(5));
                               }
                               // Without a limit the answer is true in both rows; with one it
                               // follows the row, so false leads to the "grace over" line.
                               return !t || c.second_interrupt;
                             },
                             [&](std::string_view l) { lines.emplace_back(l); }, [&](int e) { code = e; },
                             std::chrono::milliseconds(5)};
    mcp::mcp_shutdown(dir.file("crawl.db").string(), watch);
    // The database has no jobs, hence the 0; the lines must come in this order with nothing
    // between them.
    EXPECT_EQ(lines, (std::vector<std::string>{"shutting down; 0 running crawl job(s) will stop and be reported as failed",
                                               std::string(c.last_line)}));
    EXPECT_EQ(code, 1);
    // Exactly two waits: one for the first interrupt and one for the grace period.
    EXPECT_EQ(waits, 2);
  }
  // When the count itself fails, the line says the number is unknown, so a database error does not
  // hide that the shutdown began.
  EXPECT_EQ(mcp::count_running_jobs_text(tl::make_unexpected(std::string("x"))),
            "shutting down; an unknown number of running crawl jobs will stop and be reported as failed");
}

TEST(McpBearer, StripPrefix) {
  struct Case {
    std::string_view value;
    std::optional<std::string_view> rest;
  };
  // The scheme matches in any case and exactly one space is removed, so "Bearer  x " leaves " x "
  // with its other spaces. "Bearer " gives an empty rest, which is not the same as no match; a tab
  // or a missing space is no match.
  constexpr Case kCases[] = {{"Bearer abc", "abc"}, {"bEaReR abc", "abc"}, {"Bearer ", ""},     {"Bearer  x ", " x "},
                             {"Bearer", std::nullopt}, {"Bearer\tabc", std::nullopt}, {"Basic abc", std::nullopt},
                             {"Bearerabc", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mcp::strip_bearer_prefix(c.value), c.rest);
  }
}
