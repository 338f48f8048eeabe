// The mcp command as a program: a real MCP client (the official TypeScript SDK, from npm)
// over stdio and HTTP, start-up refusals, token lines, and Ctrl+C with a running crawl.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/http_test_server.hpp"
#include "support/mcp_sdk.hpp"
#include "support/program_run.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/jobs.hpp"
#include "support/temp_dir.hpp"

using corvane::test::ChildProcess;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "test-token-0123456789";

using corvane::test::node_and_npm_present;
using corvane::test::shell_quote;

// A three-page site on 127.0.0.1; `delay` slows every page down.
void serve_site(corvane::test::HttpTestServer& site, std::chrono::milliseconds delay = 0ms) {
  auto page = [delay](const std::string& title, const std::string& links) {
    return [=](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(delay);
      res.set_content("<!doctype html><html lang=en><head><title>" + title +
                          " page of the test site</title><meta name=description content='A page of the small test "
                          "site used by the MCP tests.'></head><body><h1>" +
                          title + "</h1>" + links + "</body></html>",
                      "text/html");
    };
  };
  std::string links;
  for (int i = 0; i < 40; ++i) links += "<a href='/p" + std::to_string(i) + "'>page " + std::to_string(i) + "</a> ";
  site.server().Get("/", page("Home", links));
  site.server().Get(R"(/p\d+)", page("Inner", "<a href='/'>home</a>"));
  ASSERT_TRUE(site.start());
}

std::map<std::string, std::string> child_env(const corvane::test::TempDir& home) {
  return {{"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}};
}

// The port of "listening on http://127.0.0.1:PORT/mcp" in `text`, or 0.
int banner_port(const std::string& text) {
  const std::string marker = "listening on http://127.0.0.1:";
  auto at = text.find(marker);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + marker.size());
}

std::string post(int port, const std::string& body, const std::string& session = "") {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60);
  httplib::Headers h{{"Authorization", std::string("Bearer ") + kToken}};
  if (!session.empty()) h.emplace("Mcp-Session-Id", session);
  auto res = c.Post("/mcp", h, body, "application/json");
  if (!res) return {};
  return session.empty() ? res->get_header_value("Mcp-Session-Id") : res->body;
}

const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"1"}}})";

}  // namespace

TEST(McpSdkClient, DrivesStdioAndHttp) {
  if (!node_and_npm_present()) {
    GTEST_SKIP() << "node and npm are not installed (scripts/dev setup, run by .ci/run, installs them)";
  }
  std::string why;
  const std::string sdk = corvane::test::mcp_sdk_dir(why);
  ASSERT_FALSE(sdk.empty()) << why;
  corvane::test::HttpTestServer site;
  serve_site(site);
  const std::string script = std::string(CORVANE_FIXTURES_DIR) + "/../cli/mcp/sdk_client.mjs";
  {
    SCOPED_TRACE("stdio");
    corvane::test::TempDir dir;
    auto run = corvane::test::run_program(
        "node", shell_quote(script) + " " + shell_quote(sdk) + " stdio " + CORVANE_PROGRAM + " " +
                    shell_quote(dir.file("crawl.db").string()) + " " + site.url("/"));
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find("ok"), std::string::npos) << run.out;
  }
  {
    SCOPED_TRACE("http");
    corvane::test::TempDir dir;
    ChildProcess server(CORVANE_PROGRAM,
                        {"mcp", "--transport", "http", "--bind", "127.0.0.1:0", "--token", kToken, "--db-path",
                         dir.file("crawl.db").string()},
                        child_env(dir), dir.file("stderr.txt").string());
    ASSERT_TRUE(server.wait_for_output("/mcp\n", 30s)) << server.output();
    const int port = banner_port(server.output());
    auto run = corvane::test::run_program(
        "node", shell_quote(script) + " " + shell_quote(sdk) + " http http://127.0.0.1:" + std::to_string(port) +
                    "/mcp " + kToken + " " + site.url("/"));
    EXPECT_EQ(run.code, 0) << run.out << server.output();
    EXPECT_NE(run.out.find("ok"), std::string::npos) << run.out;
  }
}

TEST(McpCommand, StartRefusalsAndTokenLines) {
  corvane::test::TempDir dir;
  const std::string program = CORVANE_PROGRAM;
  // Through env(1), so the token file lands in the test's own home.
  const std::string home = "HOME=" + shell_quote(dir.path().string()) + " XDG_DATA_HOME= " + program + " ";
  struct Case {
    std::string name, args, expected;
    int code;
  };
  const Case kCases[] = {
      {"hosted with stdio", "mcp --hosted", "--hosted needs --transport http\n", 2},
      {"remote bind", "mcp --transport http --bind 0.0.0.0:7437",
       "'0.0.0.0:7437' is not a loopback address. Pass --allow-remote if you really want the connector reachable "
       "from other machines; the bearer token is then the only protection.\n",
       2},
      {"short token", "mcp --transport http --bind 127.0.0.1:0 --token short",
       "--token / PELTO_MCP_TOKEN must be at least 16 characters (got 5); omit it to have one generated\n", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto run = corvane::test::run_program("/usr/bin/env", home + c.args + " --db-path " + dir.file("c.db").string());
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.expected);
  }
  // Stdio: end of input ends the service with 0, standard output holds protocol lines only.
  std::ofstream(dir.file("in.txt")) << kInit << "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n";
  auto stdio = corvane::test::run_program(
      "/bin/sh", "-c " + shell_quote(program + " mcp --db-path " + dir.file("s.db").string() + " <" +
                                     dir.file("in.txt").string() + " 2>/dev/null"),
      false);
  EXPECT_EQ(stdio.code, 0);
  EXPECT_EQ(stdio.out.substr(stdio.out.find('\n') + 1), "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_TRUE(std::filesystem::exists(dir.file("s.db")));

  // Jobs a killed process left running are marked failed at the next start, with one line.
  {
    namespace st = corvane::seo_analyzer::storage;
    auto db = st::open_crawl_database(dir.file("s.db"));
    ASSERT_TRUE(db);
    for (const char* id : {"job-aaaaaaaaaaaa", "job-bbbbbbbbbbbb"}) {
      ASSERT_TRUE(st::insert_job(*db, id, "http://127.0.0.1:1/"));
      ASSERT_TRUE(st::touch_job(*db, id, "2000-01-01 00:00:00"));
    }
  }
  auto restarted = corvane::test::run_program(
      "/bin/sh", "-c " + shell_quote(program + " mcp --db-path " + dir.file("s.db").string() + " </dev/null"));
  EXPECT_EQ(restarted.code, 0);
  EXPECT_NE(restarted.out.find("[WARN] 2 crawl job(s) from a previous run were marked failed\n"), std::string::npos)
      << restarted.out;

  // The first start creates the token and shows it once; a busy port ends with 1 and
  // leaves the token file alone.
  ChildProcess first(program,
                     {"mcp", "--transport", "http", "--bind", "127.0.0.1:0", "--db-path", dir.file("h.db").string()},
                     child_env(dir), dir.file("first.txt").string());
  ASSERT_TRUE(first.wait_for_output("(new token, shown only this once", 30s)) << first.output();
  const std::string text = first.output();
  const int port = banner_port(text);
  const auto token_file = dir.path() / ".local/share/com.marlhost.corvane/mcp-token.txt";
  EXPECT_NE(text.find("pelto connector listening on http://127.0.0.1:" + std::to_string(port) + "/mcp\nToken file: " +
                      token_file.string() + "\nAuthorization: Bearer "),
            std::string::npos)
      << text;
  auto busy = corvane::test::run_program(
      "/usr/bin/env", home + "mcp --transport http --bind 127.0.0.1:" + std::to_string(port) + " --db-path " +
                          dir.file("h.db").string());
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.out, "could not listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use\n");
  first.signal(SIGINT);
  ASSERT_EQ(first.wait_exit(30s), 0) << first.output();
  // With nothing open the drain may end the process before the watcher has counted the
  // jobs; when the watcher's line made it out, it is the one for no running job.
  const auto shutting = first.output().find("shutting down;");
  if (shutting != std::string::npos) {
    EXPECT_EQ(first.output().find("shutting down; 0 running crawl job(s) will stop and be reported as failed\n"),
              shutting)
        << first.output();
  }
}

// A host that closed its reading end of the program's standard output before the first
// answer: the answers have nowhere to go, and the program still ends with 0 (not killed
// by SIGPIPE) once its input ends.
TEST(McpCommand, StdioHostThatStoppedReadingEndsWithZero) {
  corvane::test::TempDir dir;
  // Our own write to the program's input must not end the test should the program be gone.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  int to_program[2], from_program[2];
  ASSERT_EQ(::pipe2(to_program, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_program, O_CLOEXEC), 0);
  const std::string db = dir.file("s.db").string(), err = dir.file("err.txt").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);  // the program starts with the ordinary disposition
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err_fd < 0 || ::dup2(to_program[0], 0) < 0 || ::dup2(from_program[1], 1) < 0 || ::dup2(err_fd, 2) < 0)
      ::_exit(127);
    ::execl(CORVANE_PROGRAM, CORVANE_PROGRAM, "mcp", "--db-path", db.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_program[0]);
  ::close(from_program[1]);
  ::close(from_program[0]);  // the reader goes before anything is answered
  const std::string input = kInit + "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n";
  const ssize_t written = ::write(to_program[1], input.data(), input.size());
  ::close(to_program[1]);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1200 && done == 0; ++i) {  // up to 60 s on a loaded machine
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(50ms);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(written, static_cast<ssize_t>(input.size()));
  ASSERT_NE(done, 0) << "the program did not end after its input ended";
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << corvane::test::slurp(err);
}

TEST(McpCommand, InterruptWithRunningCrawlAndSecondInterrupt) {
  corvane::test::HttpTestServer site;
  serve_site(site, 300ms);
  corvane::test::TempDir dir;
  ChildProcess server(CORVANE_PROGRAM,
                      {"mcp", "--transport", "http", "--bind", "127.0.0.1:0", "--token", kToken, "--db-path",
                       dir.file("crawl.db").string()},
                      child_env(dir), dir.file("stderr.txt").string());
  ASSERT_TRUE(server.wait_for_output("Token: from --token/PELTO_MCP_TOKEN", 30s)) << server.output();
  const int port = banner_port(server.output());
  const std::string session = post(port, kInit);
  ASSERT_FALSE(session.empty());
  const std::string started = post(port,
                                   R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"start_crawl",)"
                                   R"("arguments":{"url":")" + site.url("/") + R"(","max_pages":40}}})",
                                   session);
  ASSERT_NE(started.find("job-"), std::string::npos) << started;
  // A check of a slow page keeps one connection open while the interrupts come.
  std::thread slow([&] {
    post(port, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"check_page","arguments":{"url":")" +
                   site.url("/p1") + R"("}}})",
         session);
  });
  std::this_thread::sleep_for(100ms);
  server.signal(SIGINT);
  EXPECT_TRUE(server.wait_for_output("shutting down; 1 running crawl job(s) will stop and be reported as failed\n", 30s))
      << server.output();
  server.signal(SIGINT);
  auto code = server.wait_exit(30s);
  slow.join();
  ASSERT_TRUE(code);
  // The drain may have finished before the second interrupt came; otherwise the watcher ended it.
  if (*code == 1) EXPECT_NE(server.output().find("second ctrl-c; exiting now\n"), std::string::npos);
  else EXPECT_EQ(*code, 0) << server.output();
}
