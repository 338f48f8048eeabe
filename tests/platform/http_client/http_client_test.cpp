// HTTP client against a real server on 127.0.0.1.
#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/http_test_server.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;

// Exercises the HTTP client end to end against servers run inside the test process, along with the
// helpers for reason phrases, IP address text and UTF-8 repair. A typical test registers handlers
// on an HttpTestServer, starts it, gets a client from client_with and compares the result with
// what the handlers recorded. Handlers run on server threads, so several tests guard their records
// with a mutex or an atomic. Results have two levels: the expected holds an error when no usable
// response came, while body_error sits inside a successful result when the body failed after its
// head. Time checks pair a server-side delay with a bound below it, so the two numbers must be
// changed together.
HttpClient client_with(HttpClientConfig config) {
  auto c = HttpClient::build(std::move(config));
  EXPECT_TRUE(c.has_value());
  return *c;
}

// The caller picks the length of the chain through the start URL: /hop/2 gives two redirects and
// three requests. RedirectPolicies relies on that count to sit exactly at its limit and one past
// it.
void add_redirect_chain(httplib::Server& s) {
  // /hop/N answers 302 to /hop/N-1; /hop/0 answers 200.
  s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // Group 1 is the number alone, group 0 would be the whole path. The route matches digits only,
    // so stoi gets a number to parse.
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("done", "text/plain");
      return;
    }
    res.status = 302;
    // The target is a bare path, so the client has to resolve it against the URL it has just
    // asked.
    res.set_header("Location", "/hop/" + std::to_string(n - 1));
  });
}

// The credentials go with every hop to their origin and never to another one.
TEST(HttpClient, CredentialsOnlyForTheirOrigin) {
  HttpTestServer home, other;
  std::mutex mutex;
  std::vector<std::string> home_auth, other_auth;
  home.server().Get("/start", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    home_auth.push_back(req.get_header_value("Authorization"));
    res.status = 302;
    res.set_header("Location", "/next");
  });
  home.server().Get("/next", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    home_auth.push_back(req.get_header_value("Authorization"));
    res.status = 302;
    // The URL is built when the request arrives, not when the route is registered. By then the
    // other server has been started and its port is known.
    res.set_header("Location", other.url("/away"));
  });
  other.server().Get("/away", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    other_auth.push_back(req.get_header_value("Authorization"));
    res.set_content("away", "text/plain");
  });
  ASSERT_TRUE(home.start());
  ASSERT_TRUE(other.start());
  HttpClientConfig cfg;
  // The password holds a colon on purpose: Basic joins user and password with one, giving
  // "user:p:ss", and the second colon has to come through unchanged.
  cfg.credentials = OriginCredentials{"http", "127.0.0.1", static_cast<std::uint16_t>(home.port()), "user", "p:ss"};
  auto r = client_with(cfg).get(home.url("/start"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->body, "away");
  // Two entries, one for /start and one for /next: the header must be sent again after a redirect
  // that stays on the origin. The text is the Base64 form of "user:p:ss".
  EXPECT_EQ(home_auth, (std::vector<std::string>{"Basic dXNlcjpwOnNz", "Basic dXNlcjpwOnNz"}));
  // One empty string means /away was reached once without the header. An empty vector would mean
  // it was never reached, which is why the whole list is compared.
  EXPECT_EQ(other_auth, (std::vector<std::string>{""}));
}

TEST(HttpClient, ResponseEnvelope) {
  HttpTestServer srv;
  std::string seen_agent;
  srv.server().Get("/page", [&](const httplib::Request& req, httplib::Response& res) {
    seen_agent = req.get_header_value("User-Agent");
    // The server sends nothing until the handler returns, so this pause is a lower bound for the
    // time to first byte checked below.
    std::this_thread::sleep_for(60ms);
    res.set_header("X-Probe", "one");
    res.set_content("<p>hello</p>", "text/html; charset=utf-8");
  });
  srv.start();
  HttpClientConfig cfg;
  cfg.user_agent = "TestBot/1.0";
  auto r = client_with(cfg).get(srv.url("/page"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->body, "<p>hello</p>");
  EXPECT_TRUE(r->body_read);
  // The server sent X-Probe; the different case here shows that the lookup ignores case.
  EXPECT_EQ(r->header("x-PROBE").value_or(""), "one");
  EXPECT_EQ(r->header("content-type").value_or(""), "text/html; charset=utf-8");
  EXPECT_FALSE(r->header("x-missing"));
  EXPECT_EQ(seen_agent, "TestBot/1.0");
  EXPECT_GE(r->ttfb, 60ms);
  EXPECT_GE(r->total, r->ttfb);
  // The chain begins with the requested URL itself, so a request without redirects has one entry
  // and one with five redirects has six.
  EXPECT_EQ(r->url_chain, std::vector<std::string>{srv.url("/page")});
}

// POST sends its body and content type; a 303 turns the chain into a GET without the
// body, a 307 keeps the POST and its body.
TEST(HttpClient, PostBodiesAndRedirects) {
  HttpTestServer srv;
  std::vector<std::string> seen;
  std::mutex seen_mutex;
  // Writes one line per request: method, path, content type in brackets, body. It takes seen_mutex
  // itself, so a handler must not hold that mutex when calling it; /echo therefore locks again
  // only after record has returned.
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(req.method + " " + req.path + " [" + req.get_header_value("Content-Type") + "] " + req.body);
  };
  std::string expect_header;
  srv.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    {
      std::lock_guard lock(seen_mutex);
      expect_header = req.get_header_value("Expect");
    }
    res.set_content("got " + req.body, "text/plain");
  });
  srv.server().Post("/see-other", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 303;
    res.set_header("Location", "/landing");
  });
  srv.server().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("landed", "text/plain");
  });
  srv.server().Post("/temporary", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 307;
    res.set_header("Location", "/echo");
  });
  srv.start();
  const auto client = HttpClient::default_client();

  auto r = client.post(srv.url("/echo"), R"({"a":1})", "application/json");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status(), 200);
  EXPECT_TRUE(r->body_read);
  EXPECT_EQ(r->body, R"(got {"a":1})");

  const std::string big(64 * 1024, 'b');
  r = client.post(srv.url("/echo"), big, "text/plain");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->body, "got " + big);
  {
    // Has to run before the /temporary request below, which ends at /echo again and overwrites
    // expect_header. Here it still holds the value that came with the 64 KiB body.
    std::lock_guard lock(seen_mutex);
    // Drops the record of the 64 KiB request so that the list below stays readable. The requests
    // run one after another, so that record is the last one.
    seen.pop_back();
    EXPECT_EQ(expect_header, "");  // no "Expect: 100-continue" wait before the body
  }

  r = client.post(srv.url("/see-other"), "x=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->body, "landed");

  r = client.post(srv.url("/temporary"), "kept", "text/plain");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->body, "got kept");

  // The order shows each redirect as two requests. After the 303 the GET has an empty content type
  // and an empty body, hence the trailing space; after the 307 method, type and body are repeated
  // in full.
  const std::vector<std::string> want = {
      R"(POST /echo [application/json] {"a":1})",
      "POST /see-other [application/x-www-form-urlencoded] x=1",
      "GET /landing [] ",
      "POST /temporary [text/plain] kept",
      "POST /echo [text/plain] kept",
  };
  EXPECT_EQ(seen, want);
}

TEST(HttpClient, BodyCapAndSkippedBodies) {
  HttpTestServer srv;
  srv.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(12 * 1024 * 1024, 'a'), "text/plain");
  });
  // An endless image: a client that read it would only stop at the time-out.
  srv.server().Get("/endless.png", [](const httplib::Request&, httplib::Response& res) {
    // The provider never calls done(), so chunks keep coming until a write fails because the
    // client has gone.
    res.set_chunked_content_provider("image/png", [](size_t, httplib::DataSink& sink) {
      const std::string chunk(64 * 1024, 'x');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  srv.start();
  auto client = client_with({});
  auto big = client.get(srv.url("/big"));
  ASSERT_TRUE(big) << big.error().display();
  // Holds only while the default cap is below the 12 MiB served here; a cap of 12 MiB or more
  // would leave body_truncated false. Reaching the cap counts as success with a shortened body,
  // not as an error.
  EXPECT_EQ(big->body.size(), kDefaultMaxBodyBytes);
  EXPECT_TRUE(big->body_truncated);

  HttpRequest req;
  req.url = srv.url("/endless.png");
  req.timeout = 3s;
  std::string seen_type;
  // Decides from the head whether the body is read. The type is copied into a string of its own
  // because the test looks at it after send has returned. rfind with position 0 is a prefix test,
  // so "image/png" gives false and the body is skipped.
  req.read_body_if = [&](const HttpResponseHead& head) {
    seen_type = std::string(find_header(head.headers, "content-type").value_or(""));
    return seen_type.rfind("text/", 0) == 0;
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto img = client.send(req);
  ASSERT_TRUE(img) << img.error().display();
  // The bound lies below the 3 s time-out of the request, so a client that read the endless body
  // until the time-out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(seen_type, "image/png");
  EXPECT_EQ(img->status(), 200);
  EXPECT_FALSE(img->body_read);
  EXPECT_TRUE(img->body.empty());
  // A body left out on request is no failure: body_read is false and body_error stays empty.
  EXPECT_FALSE(img->body_error);
}

TEST(HttpClient, BodyFailureAfterHeadIsReportedApart) {
  HttpTestServer srv;
  srv.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // The offset counts the bytes already written. The first call has offset 0 and sends six
    // bytes; the next has offset 6 and returns false, which ends the connection without the
    // closing chunk.
    res.set_chunked_content_provider("text/html", [](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) return false;  // drops the connection mid-body
      sink.write("<html>", 6);
      return true;
    });
  });
  srv.start();
  auto r = client_with({}).get(srv.url("/cut"));
  // The head had arrived, so the result as a whole is a success and the fault is found in
  // body_error. The six bytes that did come are dropped, as the empty body below shows.
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status(), 200);
  ASSERT_TRUE(r->body_error);
  EXPECT_TRUE(r->body_error->is_transport());
  EXPECT_TRUE(r->body.empty());
}

TEST(HttpClient, RedirectPolicies) {
  HttpTestServer srv;
  add_redirect_chain(srv.server());
  srv.server().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "ftp://127.0.0.1/file");
  });
  srv.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  srv.start();

  HttpClientConfig five;
  five.redirect = RedirectPolicy::limited(5);
  auto c5 = client_with(five);
  auto ok = c5.get(srv.url("/hop/5"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->status(), 200);
  // Five redirects are exactly what limited(5) allows: /hop/5 down to /hop/0 makes six URLs.
  // Starting at /hop/6 needs a sixth redirect and ends in an error instead of handing back the
  // last 302.
  EXPECT_EQ(ok->url_chain.size(), 6u);
  EXPECT_EQ(ok->head.url, srv.url("/hop/0"));

  auto six = c5.get(srv.url("/hop/6"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind, HttpErrorKind::too_many_redirects);

  for (const char* path : {"/to-ftp", "/to-file"}) {
    SCOPED_TRACE(path);
    auto r = c5.get(srv.url(path));
    ASSERT_FALSE(r);
    // A redirect to a foreign scheme is reported as redirect. The same kind of URL given directly
    // by the caller is reported as scheme, see BuildAndRequestErrors.
    EXPECT_EQ(r.error().kind, HttpErrorKind::redirect);
  }

  HttpClientConfig none;
  none.redirect = RedirectPolicy::none();
  auto r = client_with(none).get(srv.url("/hop/2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 302);
  // With redirects off the 302 is an ordinary response, and its Location is handed over as sent,
  // not resolved to a full URL.
  EXPECT_EQ(r->header("location").value_or(""), "/hop/1");

  std::vector<std::vector<std::string>> chains;
  HttpClientConfig custom;
  // The policy is asked before each hop, with the URLs visited so far. From /hop/2 the first call
  // sees next /hop/1 and a chain of one; the second sees next /hop/0 and a chain of two, and
  // refuses. The refused URL is thus not in the chain, and the text given to fail comes back as
  // the cause.
  custom.redirect = RedirectPolicy::custom([&](int status, const std::string& next, const std::vector<std::string>& chain) {
    EXPECT_EQ(status, 302);
    chains.push_back(chain);
    return next.find("/hop/0") != std::string::npos ? RedirectDecision::fail("refused by test") : RedirectDecision::follow();
  });
  auto refused = client_with(custom).get(srv.url("/hop/2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::redirect);
  EXPECT_EQ(refused.error().cause, "refused by test");
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[1], (std::vector<std::string>{srv.url("/hop/2"), srv.url("/hop/1")}));
}

TEST(HttpClient, TimeOutsAndConnectionFailures) {
  HttpTestServer srv;
  srv.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(4000ms);  // far past the time-out, so load cannot blur the two
    res.set_content("late", "text/plain");
  });
  srv.start();
  HttpClientConfig cfg;
  cfg.timeout = 200ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto slow = client_with(cfg).get(srv.url("/slow"));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is_timeout()) << slow.error().display();
  EXPECT_TRUE(slow.error().is_transport());  // the crawl tries such a URL once more
  // The bound lies between the 200 ms time-out and the 4 s answer, so meeting it shows that the
  // client gave up by itself, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);

  // A port nobody listens on: bind one, then close it.
  int closed_port = 0;
  {
    HttpTestServer gone;
    gone.start();
    // The port is read inside the block because the server is gone after it, while the number is
    // needed for the request below.
    closed_port = gone.port();
  }
  auto refused = client_with({}).get("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_connect()) << refused.error().display();
  EXPECT_TRUE(refused.error().is_transport());
}

// A stop of the crawl cuts the requests of a client with its token short: a hanging
// answer ends within about a second, and a later request fails at once. Neither counts as
// a failure on the way to the server.
TEST(HttpClient, CancellationTokenEndsRequestsInFlight) {
  HttpTestServer srv;
  std::atomic<bool> release{false};
  srv.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    // Hangs for at most 200 times 50 ms, about 10 s, even if release is never set, so a test that
    // ends early does not leave the handler running for good.
    for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(50ms);
    res.set_content("late", "text/plain");
  });
  srv.start();
  HttpClientConfig cfg;
  // Longer than the 10 s hang and the 8 s bound below, so the time-out cannot be what ends the
  // request.
  cfg.timeout = 20'000ms;
  corvane::platform::CancelToken stop;
  // The client gets its token before the cancel; calling cancel on stop later must still reach it,
  // so both have to share one state.
  cfg.cancel = stop;
  const auto client = client_with(cfg);
  std::thread stopper([&] {
    // Gives the request time to reach the hanging handler, so that the cancel meets it in flight
    // and not before its start.
    std::this_thread::sleep_for(200ms);
    stop.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto hung = client.get(srv.url("/hang"));
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().display().find("the request was cancelled"), std::string::npos) << hung.error().display();
  EXPECT_FALSE(hung.error().is_transport());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8000ms);
  const auto t1 = std::chrono::steady_clock::now();
  // The token stays cancelled, so this request must fail without waiting for the handler, which
  // would still hang because release is not yet set.
  auto later = client.get(srv.url("/hang"));
  ASSERT_FALSE(later);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1000ms);
  release = true;
}

TEST(HttpClient, ResolverAndAddressHooks) {
  HttpTestServer srv;
  srv.server().Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  srv.start();
  std::atomic<int> lookups{0};
  HttpClientConfig cfg;
  // Stands in for the system's name lookup and gets the port of the URL along with the host. Only
  // site.test has an address; another name gives an error whose text must come back unchanged as
  // the cause.
  cfg.resolver = [&](const std::string& host, std::uint16_t port) -> tl::expected<std::vector<IpAddress>, std::string> {
    ++lookups;
    EXPECT_EQ(port, srv.port());
    if (host == "site.test") return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
    return tl::unexpected(std::string("'" + host + "' could not be resolved"));
  };
  auto client = client_with(cfg);
  auto ok = client.get(srv.url_with_host("site.test"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->body, "site.test:" + std::to_string(srv.port()));
  EXPECT_EQ(lookups.load(), 1);

  auto bad = client.get(srv.url_with_host("other.test"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HttpErrorKind::resolve);
  EXPECT_EQ(bad.error().cause, "'other.test' could not be resolved");
  // A failed lookup counts as a connect error but not as a transport error. The refused port in
  // TimeOutsAndConnectionFailures is both, so callers must not take one for the other.
  EXPECT_TRUE(bad.error().is_connect());
  EXPECT_FALSE(bad.error().is_transport()) << "a refused name is no passing failure";

  // An IPv6 answer is pinned too.
  HttpTestServer v6;
  v6.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("v6", "text/plain"); });
  // A machine without IPv6 loopback cannot bind ::1; this part is then skipped and the test goes
  // on.
  if (v6.start("::1")) {
    HttpClientConfig v6cfg;
    v6cfg.resolver = [](const std::string&, std::uint16_t) -> tl::expected<std::vector<IpAddress>, std::string> {
      return std::vector<IpAddress>{*IpAddress::parse("::1")};
    };
    auto r = client_with(v6cfg).get("http://v6.test:" + std::to_string(v6.port()) + "/");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, "v6");
  }

  // The connect backstop also sees literal hosts, which no resolver is asked about.
  HttpClientConfig refuse_loopback;
  // Turns down the very address in the URL. No resolver is set here, so the check has to happen at
  // the connection itself.
  refuse_loopback.address_allowed = [](const IpAddress& ip) { return ip.to_string() != "127.0.0.1"; };
  auto refused = client_with(refuse_loopback).get(srv.url("/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::connect);
  EXPECT_FALSE(refused.error().is_transport()) << "a refused address is no passing failure";
}

TEST(HttpClient, BuildAndRequestErrors) {
  struct Case {
    std::string_view name;
    std::string url;
    HttpErrorKind kind;
  };
  const Case cases[] = {
      {"file_scheme", "file:///etc/passwd", HttpErrorKind::scheme},
      {"ftp_scheme", "ftp://127.0.0.1/", HttpErrorKind::scheme},
      {"relative", "/just/a/path", HttpErrorKind::invalid_url},
      {"no_host", "http://", HttpErrorKind::invalid_url},
  };
  auto client = client_with({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.get(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().display();
  }
  HttpClientConfig bad_agent;
  // A line break in the value would start a second header line in the request, so build refuses
  // the configuration before there is a client. A tab, tried next, may stand inside a header value
  // and is accepted.
  bad_agent.user_agent = "Bot\nX-Injected: 1";
  auto built = HttpClient::build(bad_agent);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, HttpErrorKind::build);
  bad_agent.user_agent = "Bot\t1.0";
  EXPECT_TRUE(HttpClient::build(bad_agent));
}

TEST(HttpClient, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(503).value_or(""), "Service Unavailable");
  EXPECT_EQ(reason_phrase(500).value_or(""), "Internal Server Error");
  EXPECT_EQ(reason_phrase(404).value_or(""), "Not Found");
  EXPECT_FALSE(reason_phrase(599));
}

TEST(IpAddress, TextForms) {
  struct Case {
    std::string_view name, in, out;
  };
  const Case cases[] = {
      {"v4", "10.0.0.1", "10.0.0.1"},
      {"loopback6", "::1", "::1"},
      {"mapped", "::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"compat_not_dotted", "::8.8.8.8", "::808:808"},
      {"longest_run", "2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},
      {"first_run_on_tie", "2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},
      {"single_zero_kept", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"brackets", "[fe80::1]", "fe80::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ip = IpAddress::parse(c.in);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->to_string(), c.out);
  }
  EXPECT_FALSE(IpAddress::parse("0x7f.1"));
  EXPECT_FALSE(IpAddress::parse("example.com"));
}

}  // namespace
}  // namespace corvane::platform

namespace corvane::platform {
namespace {

TEST(HttpClient, NoProxySwitchIgnoresEnvironmentProxies) {
  test::HttpTestServer target;
  target.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  target.start();
  test::HttpTestServer proxy;
  std::atomic<int> proxied{0};
  // Runs before routing and answers whatever arrives, so the proxy needs no route for the target's
  // path, and the counter shows how many requests took this way.
  proxy.server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.set_content("via proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.start();
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  auto plain = client_with({}).get(target.url("/"));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->body, "via proxy");
  HttpClientConfig cfg;
  cfg.no_proxy = true;
  auto direct = client_with(cfg).get(target.url("/"));
  ASSERT_TRUE(direct) << direct.error().display();
  EXPECT_EQ(direct->body, "direct");
  // One request came through the proxy, the first; the client with no_proxy set did not touch it.
  EXPECT_EQ(proxied.load(), 1);
  ::unsetenv("http_proxy");
}

}  // namespace
}  // namespace corvane::platform

namespace corvane::platform {
namespace {

TEST(Utf8Lossy, MaximalSubparts) {
  struct Case {
    std::string_view name, in, out;
  };
  // Each longest broken start of a sequence becomes one U+FFFD (EF BF BD). E2 82 at the end could
  // still have become a character, so both bytes give one mark; ED A0 80 gives three, because A0
  // may not follow ED and no byte there starts a valid sequence. Some literals are split because a
  // following letter such as "a" would be read as part of the hex escape.
  const Case cases[] = {
      {"ascii", "abc", "abc"},
      {"valid_multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"latin1_byte", "caf\xE9!", "caf\xEF\xBF\xBD!"},
      {"cut_at_end", "ab\xE2\x82", "ab\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated_then_ascii", "\xF0\x9F\x98x", "\xEF\xBF\xBDx"},
      // Long runs of ASCII are checked eight bytes at a time: faults on either side of
      // such a run, and sequences across its edges, still count.
      {"fault_after_long_ascii", "abcdefghijklmnop\xFFqrstuvwxyz", "abcdefghijklmnop\xEF\xBF\xBDqrstuvwxyz"},
      {"sequence_across_word_edge", "abcdefg\xE2\x82\xAC" "abcdefgh", "abcdefg\xE2\x82\xAC" "abcdefgh"},
      {"cut_after_long_ascii", "abcdefghijklmnop\xE2\x82", "abcdefghijklmnop\xEF\xBF\xBD"},
      {"two_faults_apart", "\xFF" "abcdefghij\xC3", "\xEF\xBF\xBD" "abcdefghij\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Passes a temporary string, so the overload that takes the bytes over is held to the same
    // results as the one that reads a view.
    EXPECT_EQ(utf8_lossy(std::string(c.in)), c.out) << "taking the bytes over";
  }
  // Runs of ASCII are passed over 32 bytes and then eight at a time: a fault or a
  // sequence at any place of a block, or across its edge, still counts.
  for (std::size_t at = 0; at < 72; ++at) {
    SCOPED_TRACE("at " + std::to_string(at));
    const std::string ascii(80, 'q');
    const std::string bad = ascii.substr(0, at) + "\xFF" + ascii.substr(at);
    EXPECT_EQ(utf8_lossy(bad), ascii.substr(0, at) + "\xEF\xBF\xBD" + ascii.substr(at));
    const std::string good = ascii.substr(0, at) + "\xE2\x82\xAC" + ascii.substr(at);
    EXPECT_EQ(utf8_lossy(good), good);
    const std::string cut = ascii.substr(0, at) + "\xE2\x82";
    EXPECT_EQ(utf8_lossy(cut), ascii.substr(0, at) + "\xEF\xBF\xBD");
  }
  // Well-formed text taken over keeps its buffer.
  std::string text(4096, 'a');
  // Taken before the move. 4096 bytes are too many for a string's inline storage, so the text has
  // a heap buffer, and an equal pointer afterwards shows that nothing was copied.
  const char* buffer = text.data();
  EXPECT_EQ(utf8_lossy(std::move(text)).data(), buffer);
}

}  // namespace
}  // namespace corvane::platform

namespace corvane::platform {
namespace {

TEST(HttpClient, ConnectionPoolAndConcurrentUse) {
  HttpTestServer srv;
  srv.server().Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  srv.start();
  // The server answers with the client's source port, so equal answers to two requests mean one
  // connection and different answers mean two. With an idle limit of 0 no connection is kept for
  // the second request.
  const auto ports_of = [&](std::optional<std::size_t> idle) {
    HttpClientConfig cfg;
    cfg.max_idle_connections = idle;
    auto client = client_with(cfg);
    std::vector<std::string> ports;
    for (int i = 0; i < 2; ++i) ports.push_back(client.get(srv.url("/port")).value().body);
    return ports;
  };
  const auto reused = ports_of(40);
  EXPECT_EQ(reused[0], reused[1]);
  const auto fresh = ports_of(0);
  EXPECT_NE(fresh[0], fresh[1]);

  // Many threads on one client share its pool.
  auto client = client_with({});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (auto r = client.get(srv.url("/port")); r && r->status() == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

// One client reuses its easy handles: every request starts from the default options, so
// nothing of an earlier request (method, body, headers, body cap) goes with the next.
TEST(HttpClient, ReusedHandlesKeepNothingOfEarlierRequests) {
  HttpTestServer srv;
  std::vector<std::string> seen;
  std::mutex seen_mutex;
  // Answers with 100 bytes whatever the method, so a body cap of 10 left over from the POST would
  // show in the GET that follows.
  const auto echo = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(req.method + " [" + req.get_header_value("X-One") + "][" + req.get_header_value("Content-Type") +
                   "] " + req.body);
    res.set_content(std::string(100, 'b'), "text/plain");
  };
  srv.server().Get("/echo", echo);
  srv.server().Post("/echo", echo);
  srv.start();
  auto client = client_with({});
  HttpRequest post;
  post.method = HttpMethod::post;
  post.url = srv.url("/echo");
  post.headers.push_back({"X-One", "1"});
  post.headers.push_back({"Content-Type", "text/plain"});
  post.body = "abc";
  post.max_body_bytes = 10;
  // Three rounds put a POST after a GET as well as a HEAD after a POST, so leftovers are looked
  // for in both directions.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto posted = client.send(post);
    ASSERT_TRUE(posted) << posted.error().display();
    EXPECT_EQ(posted->body.size(), 10u);
    // The server library routes HEAD requests to the Get handlers, so the echo route records this
    // one too.
    auto head = client.head(srv.url("/echo"));
    ASSERT_TRUE(head) << head.error().display();
    EXPECT_FALSE(head->body_read);
    auto got = client.get(srv.url("/echo"));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->body, std::string(100, 'b'));
    EXPECT_TRUE(got->body_read);
  }
  const std::vector<std::string> round{"POST [1][text/plain] abc", "HEAD [][] ", "GET [][] "};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), round.begin(), round.end());
  EXPECT_EQ(seen, expected);
}

// Bodies of every length around the read size, declared or chunked, capped or not, come
// byte for byte through one client's kept connections; a body cut short of its declared
// length and a request past its time-out end as they should, and the next request on the
// client still works.
TEST(HttpClient, BodiesOfEveryLengthOnAKeptConnection) {
  // Builds the same bytes for a given length on the server and in the check. The second term adds
  // a step every 4,096 bytes, so the letters do not simply repeat every 26: index 0 gives a, 1
  // gives h and 4096 gives v.
  const auto pattern = [](std::size_t n) {
    std::string body(n, '\0');
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return body;
  };
  HttpTestServer srv;
  srv.server().Get(R"(/len/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(pattern(std::stoul(req.matches[1])), "text/html");
  });
  srv.server().Get(R"(/chunked/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string body = pattern(std::stoul(req.matches[1]));
    // The body is captured by value because the provider is called after the handler has returned
    // and its local string is gone. 300007 bytes go out as 60 pieces of 5,000 and one of 7, and
    // then done() sends the closing chunk.
    res.set_chunked_content_provider("text/html", [body](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      const std::size_t n = std::min<std::size_t>(5'000, body.size() - offset);
      return sink.write(body.data() + offset, n);
    });
  });
  // Declares 1 MB, sends 100 KB and drops the connection.
  srv.server().Get("/short", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1'000'000, "text/html", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      // The second call comes with offset 100,000 and stops, leaving 900,000 declared bytes
      // unsent; the declared length is what lets the client notice the loss.
      if (offset > 0) return false;
      const std::string part = pattern(100'000);
      return sink.write(part.data(), part.size());
    });
  });
  srv.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(2000ms);  // far past the time-out
    res.set_content("late", "text/plain");
  });
  srv.start();
  auto client = client_with({});

  struct Case {
    const char* name;
    std::string path;
    std::size_t sent;
    std::size_t cap;
  };
  const Case cases[] = {
      {"empty", "/len/0", 0, kDefaultMaxBodyBytes},
      {"one byte", "/len/1", 1, kDefaultMaxBodyBytes},
      {"one old read", "/len/16384", 16384, kDefaultMaxBodyBytes},
      {"just past one old read", "/len/16385", 16385, kDefaultMaxBodyBytes},
      {"one read less a byte", "/len/65535", 65535, kDefaultMaxBodyBytes},
      {"one read", "/len/65536", 65536, kDefaultMaxBodyBytes},
      {"just past one read", "/len/65537", 65537, kDefaultMaxBodyBytes},
      {"many reads", "/len/1000003", 1000003, kDefaultMaxBodyBytes},
      {"declared, capped inside the first read", "/len/200000", 200000, 1000},
      {"declared, capped past several reads", "/len/200000", 200000, 150001},
      {"declared, cap equal to the length", "/len/200000", 200000, 200000},
      {"chunked", "/chunked/300007", 300007, kDefaultMaxBodyBytes},
      {"chunked, capped", "/chunked/300007", 300007, 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.url = srv.url(c.path);
    req.max_body_bytes = c.cap;
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_FALSE(r->body_error) << r->body_error->display();
    // With 200000 bytes sent and a cap of 150001, 150001 are kept and the body counts as
    // truncated. With a cap of exactly 200000 everything is kept and it does not, hence the strict
    // comparison below.
    const std::size_t kept = std::min(c.sent, c.cap);
    EXPECT_EQ(r->body.size(), kept);
    // Compared inside EXPECT_TRUE so that a failure does not print up to a megabyte of text from
    // each side.
    EXPECT_TRUE(r->body == pattern(c.sent).substr(0, kept)) << "the bytes differ";
    EXPECT_EQ(r->body_truncated, c.sent > c.cap);
  }

  auto cut = client.get(srv.url("/short"));
  ASSERT_TRUE(cut) << cut.error().display();
  ASSERT_TRUE(cut->body_error);
  EXPECT_TRUE(cut->body_error->is_transport());
  EXPECT_TRUE(cut->body.empty());

  HttpRequest slow;
  slow.url = srv.url("/slow");
  // Set on this request alone, so the requests after it on the same client keep the configured
  // time-out.
  slow.timeout = 300ms;
  auto late = client.send(slow);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_timeout()) << late.error().display();
  // Follows a dropped connection and a timed-out one on the same client. Neither may be handed to
  // this request, or it would fail or read the late answer to /slow.
  auto after = client.get(srv.url("/len/70000"));
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_TRUE(after->body == pattern(70000));
}

}  // namespace
}  // namespace corvane::platform
