// The event-driven HTTP server on 127.0.0.1 with raw sockets for the clients that stall:
// answers from other threads, deadlines that a trickling client cannot stretch, the
// per-address and total caps, the body cap, idle connections that take no thread, a
// waiting request told that its client went away, a shutdown that lets the request in
// flight be answered, and the wire rules a hostile client meets: strict framing, the head
// check before any body, the 431 of a head too large, and the minimum rate at which an
// answer must be read.
#include "platform/event_http_server.hpp"
#include "support/raw_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using corvane::testing::closed_by_server;
using corvane::testing::connect_from;
using corvane::testing::read_answer;
using corvane::testing::SeenAnswer;
using corvane::testing::send_all;
using corvane::testing::send_text;

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A server on a free port serving on a thread of its own; answers "echo:" + the body at
// once, from a thread of its own after 100 ms for the path /later, or from a thread of
// its own at once (racing the connection's suspension) for /soon.
class Served {
 public:
  explicit Served(EventHttpSettings settings, HeadHandler check = {}) {
    auto bound = EventHttpServer::bind("127.0.0.1", 0, settings);
    EXPECT_TRUE(bound) << bound.error();
    server_.emplace(std::move(*bound));
    port_ = server_->port();
    thread_ = std::thread([this, check = std::move(check)] {
      auto served = server_->serve(
          check,
          [this](ServerRequest request, Responder responder) {
            ++requests_;
            if (request.path == "/big") {
              responder.respond(ServerResponse{200, {{"Content-Type", "text/plain"}}, std::string(32 << 20, 'a')});
              return;
            }
            if (const auto* who = std::any_cast<std::string>(&request.attachment)) {
              responder.respond(ServerResponse{200, {}, *who + " sent " + std::to_string(request.body.size())});
              return;
            }
            ServerResponse answer{200, {{"Content-Type", "text/plain"}}, "echo:" + request.body};
            if (request.path == "/never") {
              std::lock_guard lock(kept_mutex_);
              kept_.push_back(responder);  // answered by nobody
              return;
            }
            if (request.path == "/soon") {
              std::thread([responder, answer] { responder.respond(answer); }).detach();
              return;
            }
            if (request.path == "/later") {
              std::thread([responder, answer] {
                std::this_thread::sleep_for(100ms);
                responder.respond(answer);
              }).detach();
              return;
            }
            responder.respond(std::move(answer));
          },
          stop_);
      EXPECT_TRUE(served) << served.error();
    });
  }
  ~Served() { stop(); }
  void stop() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  EventHttpServer& server() { return *server_; }
  int requests() const { return requests_; }

 private:
  std::optional<EventHttpServer> server_;
  std::uint16_t port_ = 0;
  CancelToken stop_;
  std::atomic<int> requests_{0};
  std::mutex kept_mutex_;  // the handler runs on any of the loop threads
  std::vector<Responder> kept_;
  std::thread thread_;
};

EventHttpSettings quick_settings() {
  EventHttpSettings s;
  s.header_timeout = 300ms;
  s.body_timeout = 300ms;
  s.keep_alive = 300ms;
  s.shutdown_grace = 10s;
  return s;
}

TEST(EventHttpServer, AnswersFromOtherThreadsOnKeptAliveConnections) {
  Served served(quick_settings());
  // Several clients at once, so the connections spread over the loop threads; each mixes
  // answers given during the handler, just after it and long after it.
  constexpr int kClients = 6;
  constexpr int kRounds = 20;
  std::atomic<int> right{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client http("127.0.0.1", served.port());
      http.set_keep_alive(true);
      http.set_read_timeout(30);
      for (int n = 0; n < kRounds; ++n) {
        const char* path = n % 3 == 0 ? "/now" : n % 3 == 1 ? "/soon" : (n == 2 ? "/later" : "/soon");
        const std::string body = "hello " + std::to_string(i) + "." + std::to_string(n);
        auto res = http.Post(path, body, "text/plain");
        if (res && res->status == 200 && res->body == "echo:" + body) ++right;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(right.load(), kClients * kRounds);
  EXPECT_EQ(served.requests(), kClients * kRounds);
}

TEST(EventHttpServer, DeadlinesCloseStalledConnectionsThatKeepSendingBytes) {
  struct Case {
    const char* name;
    std::string start;  // sent at once
    std::string trickle;  // then one byte every 50 ms, far below any idle limit
  };
  const Case kCases[] = {
      {"head never finished", "GET / HTTP/1.1\r\nHost: a\r\n", std::string(200, 'X')},
      {"body never finished", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n", std::string(200, 'b')},
      {"idle after an answer, then a slow second head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
  };
  Served served(quick_settings());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_from("127.0.0.1", served.port());
    ASSERT_GE(fd, 0);
    send_text(fd, c.start);
    bool closed = false;
    for (char byte : c.trickle) {
      std::string ignored;
      if (closed_by_server(fd, 50ms, &ignored)) {
        closed = true;
        break;
      }
      send_text(fd, std::string(1, byte));
    }
    // 200 bytes at 50 ms each would keep an idle timer happy for 10 s: the deadline ends it.
    EXPECT_TRUE(closed || closed_by_server(fd, 20s));
    ::close(fd);
  }
  // The count is kept on the loop thread; give it a moment to catch up with what the client saw.
  for (int i = 0; i < 2000 && served.server().stats().closed_at_deadline < 3u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(served.server().stats().closed_at_deadline, 3u);
}

TEST(EventHttpServer, CapsConnectionsPerAddressAndInAll) {
  EventHttpSettings settings = quick_settings();
  settings.header_timeout = 60s;
  settings.keep_alive = 60s;
  settings.max_connections_per_address = 2;
  settings.max_connections = 4;
  Served served(settings);
  std::vector<int> held;
  for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.2"}) {
    held.push_back(connect_from(source, served.port()));
    ASSERT_GE(held.back(), 0);
  }
  // Wait until the server has taken the three in.
  for (int i = 0; i < 2000 && served.server().stats().open_connections < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(served.server().stats().open_connections, 3u);

  const int third_from_one = connect_from("127.0.0.1", served.port());
  ASSERT_GE(third_from_one, 0);
  EXPECT_TRUE(closed_by_server(third_from_one, 20s)) << "a third connection from 127.0.0.1 was kept";
  ::close(third_from_one);

  // Another address is still served.
  const int fourth = connect_from("127.0.0.3", served.port());
  ASSERT_GE(fourth, 0);
  send_text(fourth, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string answer;
  EXPECT_TRUE(closed_by_server(fourth, 20s, &answer));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  ::close(fourth);

  held.push_back(connect_from("127.0.0.4", served.port()));
  ASSERT_GE(held.back(), 0);
  for (int i = 0; i < 2000 && served.server().stats().open_connections < 4; ++i) std::this_thread::sleep_for(10ms);
  // At the total cap the server takes no more connections in: the fifth waits in the
  // listen queue, unserved, until one of the four goes.
  const int fifth = connect_from("127.0.0.5", served.port());
  ASSERT_GE(fifth, 0);
  send_text(fifth, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(served.server().stats().open_connections, 4u);
  ::close(held.back());
  held.pop_back();
  std::string late;
  EXPECT_TRUE(closed_by_server(fifth, 20s, &late));
  EXPECT_TRUE(late.starts_with("HTTP/1.1 200")) << late;
  ::close(fifth);
  for (int fd : held) ::close(fd);
}

TEST(EventHttpServer, RefusesBodiesOverTheCapWithoutCallingTheHandler) {
  EventHttpSettings settings = quick_settings();
  settings.max_body_bytes = 1000;
  Served served(settings);
  httplib::Client http("127.0.0.1", served.port());
  http.set_read_timeout(30);
  auto declared = http.Post("/", std::string(1001, 'x'), "text/plain");
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  auto fits = http.Post("/", std::string(1000, 'x'), "text/plain");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(served.requests(), 1);
}

TEST(EventHttpServer, IdleConnectionsTakeNoThreadAndShutdownAnswersTheRequestInFlight) {
  EventHttpSettings settings = quick_settings();
  settings.header_timeout = 60s;
  settings.keep_alive = 60s;
  settings.max_connections_per_address = 1000;
  Served served(settings);
  // Counted once the server runs (seen by its first connection).
  std::vector<int> idle{connect_from("127.0.0.1", served.port())};
  ASSERT_GE(idle.back(), 0);
  for (int i = 0; i < 500 && served.server().stats().open_connections < 1; ++i) std::this_thread::sleep_for(10ms);
  const int threads_before = thread_count();
  for (int i = 1; i < 300; ++i) {
    idle.push_back(connect_from("127.0.0.1", served.port()));
    ASSERT_GE(idle.back(), 0);
  }
  for (int i = 0; i < 2000 && served.server().stats().open_connections < 300; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(served.server().stats().open_connections, 300u);
  // The server's loop threads are a fixed few (and other tests' answer threads may still
  // be ending): 300 connections must not bring anything like a thread each.
  EXPECT_LT(thread_count(), threads_before + 20);

  // A request whose answer comes later, then the stop: the answer still arrives.
  const int pending = connect_from("127.0.0.1", served.port());
  ASSERT_GE(pending, 0);
  send_text(pending, "GET /later HTTP/1.1\r\nHost: a\r\n\r\n");
  for (int i = 0; i < 4000 && served.server().stats().requests_in_flight < 1; ++i) std::this_thread::sleep_for(5ms);
  std::thread stopper([&] { served.stop(); });
  std::string answer;
  EXPECT_TRUE(closed_by_server(pending, 20s, &answer));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  stopper.join();
  ::close(pending);
  for (int fd : idle) ::close(fd);
}

TEST(EventHttpServer, ARequestStillUnansweredAfterTheGraceGetsA503AndTheServerStops) {
  EventHttpSettings settings = quick_settings();
  settings.shutdown_grace = 200ms;
  // Undecided by the handler (/never), or already by the head check (/unchecked), whose
  // connection waits suspended with its body unread.
  for (const char* path : {"/never", "/unchecked"}) {
    SCOPED_TRACE(path);
    std::vector<HeadResponder> kept;
    std::mutex kept_mutex;
    Served served(settings, [&](const ServerRequest& head, HeadResponder responder) {
      if (head.path != "/unchecked") return responder.admit({1024, std::nullopt, {}});
      std::lock_guard lock(kept_mutex);
      kept.push_back(responder);  // decided by nobody
    });
    const int fd = connect_from("127.0.0.1", served.port());
    ASSERT_GE(fd, 0);
    send_text(fd, fmt::format("POST {} HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody", path));
    for (int i = 0; i < 4000 && served.server().stats().requests_in_flight < 1; ++i) std::this_thread::sleep_for(5ms);
    served.stop();  // returns: the library was stopped with nothing suspended
    std::string answer;
    EXPECT_TRUE(closed_by_server(fd, 20s, &answer));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    ::close(fd);
  }
}

TEST(EventHttpServer, WireRulesAnswerBadFramingLargeHeadsUnauthenticatedBodiesAndSlowReaders) {
  EventHttpSettings settings = quick_settings();
  settings.header_timeout = 10s;
  settings.body_timeout = 10s;
  settings.keep_alive = 10s;
  settings.send_timeout = 300ms;
  settings.min_send_bytes_per_second = 1 << 20;
  // /guarded takes a body only with the right token; /small takes 16 bytes at most; any
  // other path takes what the server's cap allows.
  Served served(settings, [](const ServerRequest& head, HeadResponder responder) {
    if (head.path == "/guarded") {
      const auto token = find_header(head.headers, "Authorization");
      const ServerResponse refusal{401, {{"WWW-Authenticate", "Bearer"}}, "who are you?"};
      if (token && *token == "Bearer later") {
        return std::thread([responder, refusal] { responder.answer(refusal); }).detach();
      }
      if (!token || *token != "Bearer good") return responder.answer(refusal);
      // Decided from another thread, as a token check that waits for a key set would.
      return std::thread([responder] { responder.admit(BodyAdmission{8 << 20, std::nullopt, std::string("good")}); })
          .detach();
    }
    if (head.path == "/small") {
      return responder.admit(BodyAdmission{16, ServerResponse{401, {}, "too much for a stranger"}, std::string("small")});
    }
    responder.admit(BodyAdmission{std::size_t(64) << 20, std::nullopt, {}});
  });
  const std::string four_mib(4 << 20, 'b');
  struct Case {
    const char* name;
    std::string head;
    const std::string* body;  // sent after the head, none: nothing more
    int status;
    bool closes;
    bool handled;  // the handler saw the request
    std::size_t pace = 0;
    const char* answer_has = "";
  };
  const Case kCases[] = {
      {"two different Content-Length", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 10\r\n\r\n0123456789", nullptr, 400, true, false},
      {"two equal Content-Length", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nabcd", nullptr, 400, true, false},
      {"a list in Content-Length", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4, 4\r\n\r\nabcd", nullptr, 400, true, false},
      {"Content-Length with chunked", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", nullptr, 400, true, false},
      {"an unknown Transfer-Encoding", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nabc", nullptr, 400, true, false},
      {"chunked not last", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", nullptr, 400, true, false},
      {"chunked twice", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", nullptr, 400, true, false},
      {"Transfer-Encoding on HTTP/1.0", "POST /x HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", nullptr, 400, true, false},
      {"chunked alone is served", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", nullptr, 200, false, true, 0, "echo:abc"},
      {"CHUNKED is chunked", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n", nullptr, 200, false, true, 0, "echo:abc"},
      // The library keeps white space after the value and then does not read the body as
      // chunked (was: no answer until the body deadline, and no status line then).
      {"chunked and a space", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n", nullptr, 400, true, false},
      {"chunked and a tab", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\t\r\n\r\n3\r\nabc\r\n0\r\n\r\n", nullptr, 400, true, false},
      {"blanks before chunked are served", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \t chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", nullptr, 200, false, true, 0, "echo:abc"},
      {"Content-Length and a space", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3 \r\n\r\nabc", nullptr, 400, true, false},
      {"one Content-Length is served", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", nullptr, 200, false, true},
      {"a head too large", "GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(4 << 20, 'h') + "\r\n\r\n", nullptr, 431, true, false},
      {"an unauthenticated 4 MiB body", "POST /guarded HTTP/1.1\r\nHost: a\r\nContent-Length: 4194304\r\n\r\n", &four_mib, 401, true, false},
      {"refused later, 4 MiB body", "POST /guarded HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer later\r\nContent-Length: 4194304\r\n\r\n", &four_mib, 401, true, false},
      {"refused later, no 100 Continue", "POST /guarded HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer later\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", nullptr, 401, true, false},
      {"admitted later, no body", "GET /guarded HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer good\r\n\r\n", nullptr, 200, false, true},
      {"an authenticated 4 MiB body", "POST /guarded HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer good\r\nContent-Length: 4194304\r\n\r\n", &four_mib, 200, false, true},
      {"declared past the check's limit", "POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n", nullptr, 401, true, false},
      {"chunked past the check's limit", "POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'c') + "\r\n0\r\n\r\n", nullptr, 401, true, false},
      {"a slow reader of a 32 MiB answer is cut", "GET /big HTTP/1.1\r\nHost: a\r\n\r\n", nullptr, 200, true, true, 64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The early answers race the client's own sending: a few tries catch a reset.
    for (int attempt = 0; attempt < (c.closes && c.status != 200 ? 4 : 1); ++attempt) {
      const int before = served.requests();
      const int fd = connect_from("127.0.0.1", served.port());
      ASSERT_GE(fd, 0);
      const bool sent = send_all(fd, c.head) && (c.body == nullptr || send_all(fd, *c.body));
      const auto asked = std::chrono::steady_clock::now();
      const SeenAnswer seen = read_answer(fd, c.pace);
      const auto waited = std::chrono::steady_clock::now() - asked;
      EXPECT_TRUE(sent) << "reset while the client was still sending";
      // Every case is answered without waiting for a deadline (all 10 s here but the
      // send time-out, which only the slow reader meets).
      if (c.pace == 0) {
        EXPECT_LT(waited, 5s);
      }
      ::close(fd);
      EXPECT_EQ(seen.status, c.status);
      EXPECT_EQ(seen.closed, c.closes);
      EXPECT_EQ(served.requests() - before, c.handled ? 1 : 0);
      EXPECT_NE(seen.text.find(c.answer_has), std::string::npos) << seen.text.substr(0, 200);
      if (c.pace > 0) {
        EXPECT_LT(seen.body_bytes, seen.declared) << "the slow reader got the whole answer";
      }
    }
  }
  EXPECT_GE(served.server().stats().slow_readers_cut, 1u);
  for (int i = 0; i < 200 && served.server().stats().lingering > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(served.server().stats().lingering, 0u);
}

// A waiting request learns that its client went away (closed, or shut down its sending
// side), and only then: bytes of a pipelined request are no end, and an answered request
// never hears of it.
TEST(EventHttpServer, AWaitingRequestHearsWhenItsClientGoesAway) {
  std::mutex mutex;
  std::vector<Responder> waiting;
  std::atomic<int> abandoned[4] = {0, 0, 0, 0};
  auto bound = EventHttpServer::bind("127.0.0.1", 0, quick_settings());
  ASSERT_TRUE(bound) << bound.error();
  EventHttpServer server = std::move(*bound);
  const std::uint16_t port = server.port();
  CancelToken stop;
  std::thread serving([&] {
    (void)server.serve(
        [&](ServerRequest request, Responder responder) {
          const int n = request.path.size() == 7 ? request.path[6] - '0' : -1;  // "/wait/N"
          if (n < 0 || n > 3) return responder.respond(ServerResponse{200, {}, "other"});
          responder.on_abandoned([&abandoned, n] { ++abandoned[n]; });
          std::lock_guard lock(mutex);
          waiting.push_back(responder);
        },
        stop);
  });
  const auto wait_request = [&](int n) {
    const int fd = connect_from("127.0.0.1", port);
    EXPECT_GE(fd, 0);
    send_text(fd, "GET /wait/" + std::to_string(n) + " HTTP/1.1\r\nHost: a\r\n\r\n");
    return fd;
  };
  const auto waiting_count = [&] {
    std::lock_guard lock(mutex);
    return waiting.size();
  };
  const int closed = wait_request(0);
  const int half_closed = wait_request(1);
  const int pipelined = wait_request(2);
  send_text(pipelined, "GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
  const int answered = wait_request(3);
  for (int i = 0; i < 2000 && waiting_count() < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting_count(), 4u);
  // All four answered, then their clients go: none hears of it.
  {
    std::lock_guard lock(mutex);
    for (const Responder& r : waiting) r.respond(ServerResponse{200, {}, "late"});
  }
  ::close(closed);
  ::shutdown(half_closed, SHUT_WR);
  ::close(answered);
  std::this_thread::sleep_for(600ms);
  for (int n = 0; n < 4; ++n) EXPECT_EQ(abandoned[n].load(), 0) << n;

  // Now with the answers held: the two that go away are told, once each.
  {
    std::lock_guard lock(mutex);
    waiting.clear();
  }
  const int closed2 = wait_request(0);
  const int half_closed2 = wait_request(1);
  const int pipelined2 = wait_request(2);
  send_text(pipelined2, "GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
  for (int i = 0; i < 2000 && waiting_count() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting_count(), 3u);
  ::close(closed2);
  ::shutdown(half_closed2, SHUT_WR);
  for (int i = 0; i < 400 && abandoned[0] + abandoned[1] < 2; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(abandoned[0].load(), 1);
  EXPECT_EQ(abandoned[1].load(), 1);
  EXPECT_EQ(abandoned[2].load(), 0) << "a pipelined request was taken for an end";
  {
    std::lock_guard lock(mutex);
    for (const Responder& r : waiting) r.respond(ServerResponse{200, {}, "late"});
    waiting.clear();
  }
  for (int fd : {pipelined, half_closed, pipelined2, half_closed2}) ::close(fd);
  stop.cancel();
  serving.join();
}

}  // namespace
}  // namespace corvane::platform
