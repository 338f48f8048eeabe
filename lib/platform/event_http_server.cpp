#include "platform/event_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>  // struct tcp_info with tcpi_bytes_acked (glibc's copy lacks it)
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <microhttpd.h>

namespace corvane::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Where a connection stands; each phase but `checking` and `working` (suspended: the head
// check or the handler has it) has a deadline.
enum class Phase : std::uint8_t { head, checking, body, working, sending, idle };

struct Connection;

struct Deadline {
  Clock::time_point at;
  Connection* connection;
  bool operator<(const Deadline& o) const { return at != o.at ? at < o.at : connection < o.connection; }
};

struct Connection {
  int fd = -1;
  Phase phase = Phase::head;
  std::optional<Clock::time_point> deadline;
  std::uint64_t acked_at_check = 0;  // sending: the bytes the client had taken at the last rate check
};

// The bytes of this connection the client has acknowledged so far; none when the kernel
// does not say (the rate check then lets the answer go on).
std::optional<std::uint64_t> bytes_acked(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Why the request's framing cannot be trusted (RFC 9112 6.1 and 6.3), or none. Strict
// where the RFC lets a server choose: a repeated Content-Length is refused even when the
// values agree (RFC 9110 8.6 allows either), as is Content-Length beside Transfer-Encoding,
// since a proxy in front may have framed the message the other way. The library reads a
// body as chunked only when the whole value is "chunked" (any case); it keeps white space
// after the value, so "chunked " or "chunked\t" would leave it waiting for a body it
// never reads: such a value is refused here, not trimmed.
std::optional<std::string> framing_error(const HttpHeaders& headers, std::string_view version) {
  int lengths = 0;
  std::optional<std::string_view> length;
  std::vector<std::string_view> codings;
  std::string_view coding_value;
  for (const auto& h : headers) {
    if (same_name(h.name, "Content-Length")) {
      ++lengths;
      length = trim_ows(h.value);
    } else if (same_name(h.name, "Transfer-Encoding")) {
      coding_value = h.value;
      std::string_view rest = h.value;
      while (true) {
        const auto comma = rest.find(',');
        codings.push_back(trim_ows(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  if (lengths > 1) return "more than one Content-Length";
  if (length && (length->empty() || !std::all_of(length->begin(), length->end(), [](char ch) { return ch >= '0' && ch <= '9'; })))
    return "Content-Length is not a number";
  if (!codings.empty()) {
    if (length) return "both Content-Length and Transfer-Encoding";
    if (version == "HTTP/1.0") return "Transfer-Encoding on an HTTP/1.0 request";
    if (codings.size() != 1 || !same_name(codings.front(), "chunked")) return "a Transfer-Encoding other than chunked";
    if (!same_name(coding_value, "chunked")) return "white space around the Transfer-Encoding value";
  }
  return std::nullopt;
}

std::string peer_text(const sockaddr* address) {
  if (address == nullptr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

// One request between the head check or the handler and the server. `mutex` guards
// `response`, `admission`, `answered`, `live` and `in_handler`; serve() clears `live`
// before it stops the library, so a late answer never touches a freed connection.
struct Responder::Slot {
  std::mutex mutex;
  MHD_Connection* connection = nullptr;
  std::optional<ServerResponse> response;
  std::optional<BodyAdmission> admission;  // the head check's, when it let the body in
  bool answered = false;
  bool live = true;
  // The check or handler is still running on the connection's loop thread: a decision
  // made now is taken up by that thread right after it returns, with no suspension and
  // no wake-up.
  bool in_handler = false;
  // Run when the client goes away before the answer; cleared by the answer (it may hold
  // a copy of the responder, so it must not outlive the request).
  std::function<void()> abandoned;
};

namespace {

template <class Store>
void settle(Responder::Slot* slot, Store store) {
  if (slot == nullptr) return;
  std::function<void()> abandoned;  // destroyed outside the lock: it may hold a copy of the responder
  std::lock_guard lock(slot->mutex);
  if (slot->answered || !slot->live) return;
  slot->answered = true;
  abandoned = std::move(slot->abandoned);
  slot->abandoned = nullptr;
  store(*slot);
  if (slot->in_handler) return;
  // Wakes the connection's loop thread through the library's inter-thread channel.
  MHD_resume_connection(slot->connection);
}

}  // namespace

void Responder::respond(ServerResponse response) const {
  settle(slot_.get(), [&](Slot& s) { s.response = std::move(response); });
}

void HeadResponder::admit(BodyAdmission admission) const {
  settle(slot_.get(), [&](Responder::Slot& s) { s.admission = std::move(admission); });
}

void HeadResponder::answer(ServerResponse response) const {
  settle(slot_.get(), [&](Responder::Slot& s) { s.response = std::move(response); });
}

void Responder::on_abandoned(std::function<void()> callback) const {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  if (slot_->answered || !slot_->live) return;
  slot_->abandoned = std::move(callback);
}

namespace {

// The per-request state the library carries for us (its "connection class").
struct RequestState {
  // head: nothing seen yet; checking: the head check has it (the connection suspended);
  // body: taking the body in; dispatched: the handler has it.
  enum class Step : std::uint8_t { head, checking, body, dispatched };
  Step step = Step::head;
  bool too_large = false;
  std::optional<std::uint64_t> declared_length;
  std::size_t body_limit = 0;
  std::optional<ServerResponse> past_limit;
  ServerRequest request;
  std::shared_ptr<Responder::Slot> slot;  // the check's or the handler's, while one is pending
};

}  // namespace

struct EventHttpServer::State {
  int listen_fd = -1;
  std::uint16_t port = 0;
  EventHttpSettings settings;
  MHD_Daemon* daemon = nullptr;
  HeadHandler check;
  RequestHandler handler;

  // Guards the deadlines, every connection's phase and deadline, and `slots`: the loop
  // threads change them, the serving thread enforces the deadlines. Never held while
  // calling into the library.
  std::mutex mutex;
  std::set<Deadline> deadlines;
  std::set<std::shared_ptr<Responder::Slot>> slots;  // dispatched, not yet completed

  std::atomic<bool> closing{false};  // the last moments before the stop: nothing more is suspended
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::uint64_t> closed_at_deadline{0};
  std::atomic<std::uint64_t> slow_readers_cut{0};

  // Closed connections being drained, by their own descriptor (a duplicate of the
  // library's, so its close does not end the socket); polled by the serving thread.
  struct Lingering {
    Clock::time_point until;
    std::size_t bytes_left;
  };
  int linger_epoll = -1;
  std::mutex linger_mutex;
  std::unordered_map<int, Lingering> lingering;
  std::atomic<std::size_t> lingering_count{0};

  ~State() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    if (listen_fd >= 0) ::close(listen_fd);
    close_all_lingering();
  }

  // Called as the library is about to close `fd`. A client that is still sending (a body
  // answered unread, a head too large) would get a reset for the unread bytes, and a reset
  // can destroy the answer before the client reads it: so the socket is kept open on a
  // duplicate, shut for writing (the answer, then the end of the stream) and read until
  // the client ends too, or for `linger` at most.
  void linger_on(int fd) {
    char probe = 0;
    const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return;  // the client has ended its side: nothing can be lost
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // reset or broken already
    std::lock_guard lock(linger_mutex);
    if (linger_epoll < 0 || settings.linger.count() <= 0 || lingering.size() >= settings.max_lingering) return;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    ::shutdown(own, SHUT_WR);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = own;
    if (::epoll_ctl(linger_epoll, EPOLL_CTL_ADD, own, &event) != 0) {
      ::close(own);
      return;
    }
    lingering[own] = Lingering{Clock::now() + settings.linger, settings.max_body_bytes + settings.connection_memory};
    lingering_count.store(lingering.size(), std::memory_order_relaxed);
  }

  // With `linger_mutex` held. Removed from the poll set first: the library's descriptor
  // may still refer to the same socket, which would keep it in the set.
  void stop_lingering_locked(int fd) {
    ::epoll_ctl(linger_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    lingering.erase(fd);
    lingering_count.store(lingering.size(), std::memory_order_relaxed);
  }

  // Waits up to `within` for lingering sockets to have bytes or their end, reads them
  // away, and closes those that ended, ran out of time or of their byte allowance.
  void drain_lingering(std::chrono::milliseconds within) {
    if (linger_epoll < 0) {
      std::this_thread::sleep_for(within);
      return;
    }
    epoll_event events[64];
    const int ready = ::epoll_wait(linger_epoll, events, 64, static_cast<int>(within.count()));
    static thread_local std::vector<char> scratch(64 * 1024);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      std::size_t left = 0;
      {
        std::lock_guard lock(linger_mutex);
        auto it = lingering.find(fd);
        if (it == lingering.end()) continue;
        left = it->second.bytes_left;
      }
      // Read without the lock (only this thread closes lingering sockets), a bounded
      // share per wake, so one fast sender cannot hold up the deadlines.
      bool done = false;
      for (int round = 0; round < 4 && !done; ++round) {
        const std::size_t want = std::min(scratch.size(), left);
        const ssize_t n = want == 0 ? 0 : ::recv(fd, scratch.data(), want, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          done = true;
        } else {
          left -= static_cast<std::size_t>(n);
        }
      }
      std::lock_guard lock(linger_mutex);
      if (done) {
        stop_lingering_locked(fd);
      } else if (auto it = lingering.find(fd); it != lingering.end()) {
        it->second.bytes_left = left;
      }
    }
    std::lock_guard lock(linger_mutex);
    const auto now = Clock::now();
    for (auto it = lingering.begin(); it != lingering.end();) {
      const int fd = it->first;
      ++it;
      if (lingering[fd].until <= now) stop_lingering_locked(fd);
    }
  }

  void close_all_lingering() {
    std::lock_guard lock(linger_mutex);
    while (!lingering.empty()) stop_lingering_locked(lingering.begin()->first);
    if (linger_epoll >= 0) ::close(linger_epoll);
    linger_epoll = -1;
  }

  // With `mutex` held.
  void set_phase_locked(Connection& c, Phase phase, std::optional<std::chrono::milliseconds> within) {
    if (c.deadline) deadlines.erase(Deadline{*c.deadline, &c});
    c.phase = phase;
    c.deadline.reset();
    if (within) {
      c.deadline = Clock::now() + *within;
      deadlines.insert(Deadline{*c.deadline, &c});
    }
  }
  void set_phase(Connection& c, Phase phase, std::optional<std::chrono::milliseconds> within) {
    std::lock_guard lock(mutex);
    set_phase_locked(c, phase, within);
  }

  // With `mutex` held: an answer starts going out; its first rate check is due in
  // send_timeout.
  void start_sending_locked(Connection& c) {
    set_phase_locked(c, Phase::sending, settings.send_timeout);
    c.acked_at_check = bytes_acked(c.fd).value_or(0);
  }

  // Shuts down every connection past its deadline; its loop thread then reads the end of
  // the stream and closes it. A connection sending an answer is past its deadline only
  // when the client took less than the minimum rate's worth since the last check;
  // otherwise its next check is set. The library tells us of a close (and we drop the
  // record, under `mutex`) before it closes the descriptor, so no descriptor shut down
  // here can belong to a newer connection.
  void enforce_deadlines() {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    const auto period_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(1, settings.send_timeout.count()));
    const std::uint64_t min_per_period = settings.min_send_bytes_per_second * period_ms / 1000;
    while (!deadlines.empty() && deadlines.begin()->at <= now) {
      Connection* c = deadlines.begin()->connection;
      deadlines.erase(deadlines.begin());
      c->deadline.reset();
      if (c->phase == Phase::sending) {
        const auto acked = bytes_acked(c->fd);
        if (!acked || *acked - c->acked_at_check >= min_per_period) {
          c->acked_at_check = acked.value_or(0);
          c->deadline = now + settings.send_timeout;
          deadlines.insert(Deadline{*c->deadline, c});
          continue;
        }
        slow_readers_cut.fetch_add(1, std::memory_order_seq_cst);
        // Aborted, not closed: a graceful close would leave the queued part of the answer
        // in the kernel for the same slow reader. The close then resets the connection.
        const linger abort{1, 0};
        ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      } else {
        // Counted before the shutdown, so whoever sees the close also sees the count.
        closed_at_deadline.fetch_add(1, std::memory_order_seq_cst);
      }
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }

  // Runs the abandoned-callbacks of waiting requests whose client has gone: a suspended
  // connection is not read by the library, so its end is seen here (end of stream or an
  // error on its socket, looked at without waiting). Holds `mutex` while it looks, so no
  // connection can complete (and be freed) meanwhile.
  void watch_abandoned() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex);
      std::vector<pollfd> fds;
      std::vector<Responder::Slot*> watched;
      for (const auto& slot : slots) {
        std::lock_guard slot_lock(slot->mutex);
        if (slot->answered || slot->in_handler || !slot->live || !slot->abandoned) continue;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(slot->connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info == nullptr) continue;
        fds.push_back(pollfd{info->connect_fd, POLLIN | POLLRDHUP, 0});
        watched.push_back(slot.get());
      }
      if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        const short got = fds[i].revents;
        if ((got & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
          // Bytes of a pipelined request wait there: not an end.
          if ((got & POLLIN) == 0) continue;
          char c;
          if (::recv(fds[i].fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0) continue;
        }
        std::lock_guard slot_lock(watched[i]->mutex);
        if (watched[i]->answered || !watched[i]->abandoned) continue;
        callbacks.push_back(std::move(watched[i]->abandoned));
        watched[i]->abandoned = nullptr;
      }
    }
    for (auto& callback : callbacks) {
      try {
        callback();
      } catch (...) {
      }
    }
  }

  // How long the serving thread may sleep before the next deadline check.
  std::chrono::milliseconds next_wait() {
    constexpr std::chrono::milliseconds kLongest{50};  // also how soon a cancelled shutdown token is seen
    std::lock_guard lock(mutex);
    if (deadlines.empty()) return kLongest;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadlines.begin()->at - Clock::now());
    return std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), kLongest);
  }
};

namespace {

using ServerState = EventHttpServer::State;

Connection* connection_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<Connection*>(info->socket_context);
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code) {
  auto* st = static_cast<ServerState*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* c = new Connection();
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      c->fd = info->connect_fd;
      int yes = 1;
      ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    *socket_context = c;
    st->open.fetch_add(1, std::memory_order_relaxed);
    st->set_phase(*c, Phase::head, st->settings.header_timeout);
    return;
  }
  auto* c = static_cast<Connection*>(*socket_context);
  if (c == nullptr) return;
  {
    std::lock_guard lock(st->mutex);
    if (c->deadline) st->deadlines.erase(Deadline{*c->deadline, c});
  }
  if (c->fd >= 0) st->linger_on(c->fd);
  delete c;
  *socket_context = nullptr;
  st->open.fetch_sub(1, std::memory_order_relaxed);
}

void* on_request_line(void* cls, const char* uri, MHD_Connection* connection) {
  auto* st = static_cast<ServerState*>(cls);
  auto* rs = new RequestState();
  rs->request.target = uri == nullptr ? "" : uri;
  if (Connection* c = connection_of(connection)) {
    std::lock_guard lock(st->mutex);
    // A later request on a kept-alive connection: its head has the full header time.
    if (c->phase == Phase::idle) st->set_phase_locked(*c, Phase::head, st->settings.header_timeout);
  }
  return rs;
}

// The pending check or handler of `rs` no longer counts as in flight.
void release_slot(ServerState* st, RequestState& rs) {
  if (!rs.slot) return;
  {
    std::lock_guard lock(st->mutex);
    st->slots.erase(rs.slot);
  }
  rs.slot.reset();
  st->in_flight.fetch_sub(1, std::memory_order_relaxed);
}

// A slot for the check or the handler about to run on this loop thread.
void open_slot(ServerState* st, RequestState& rs, MHD_Connection* connection) {
  rs.slot = std::make_shared<Responder::Slot>();
  rs.slot->connection = connection;
  rs.slot->in_handler = true;
  {
    std::lock_guard lock(st->mutex);
    st->slots.insert(rs.slot);
  }
  st->in_flight.fetch_add(1, std::memory_order_relaxed);
}

void on_completed(void* cls, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode) {
  auto* st = static_cast<ServerState*>(cls);
  auto* rs = static_cast<RequestState*>(*con_cls);
  if (rs != nullptr) {
    release_slot(st, *rs);
    delete rs;
    *con_cls = nullptr;
  }
  if (Connection* c = connection_of(connection)) st->set_phase(*c, Phase::idle, st->settings.keep_alive);
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<HttpHeaders*>(cls);
  headers->push_back({key == nullptr ? "" : key, value == nullptr ? "" : value});
  return MHD_YES;
}

MHD_Result queue(MHD_Connection* connection, const ServerResponse& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  for (const auto& h : answer.headers) MHD_add_response_header(response, h.name.c_str(), h.value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}

ServerResponse plain(int status, std::string text) {
  return ServerResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}}, std::move(text)};
}

// Queues `answer` and starts the connection's sending phase.
MHD_Result send_answer(ServerState* st, Connection* c, MHD_Connection* connection, const ServerResponse& answer) {
  if (c != nullptr) {
    std::lock_guard lock(st->mutex);
    st->start_sending_locked(*c);
  }
  return queue(connection, answer);
}

// The head check has decided (while it ran, or later: then the library calls again in the
// same state once the connection is resumed, before it reads any body).
// The answer to a body past the head check's limit; the connection closes after it.
ServerResponse past_limit_answer(const RequestState& rs) {
  if (!rs.past_limit) return plain(413, "Payload Too Large");
  ServerResponse answer = *rs.past_limit;
  if (!find_header(answer.headers, "Connection")) answer.headers.push_back({"Connection", "close"});
  return answer;
}

MHD_Result apply_check(ServerState* st, Connection* c, MHD_Connection* connection, RequestState& rs) {
  std::optional<BodyAdmission> admission;
  std::optional<ServerResponse> answer;
  {
    std::lock_guard lock(rs.slot->mutex);
    admission = std::move(rs.slot->admission);
    answer = std::move(rs.slot->response);
  }
  release_slot(st, rs);
  // Answered before the body: the library closes the connection after the answer.
  if (answer) return send_answer(st, c, connection, *answer);
  if (!admission) return send_answer(st, c, connection, plain(500, "Internal Server Error"));
  rs.body_limit = std::min(admission->max_body_bytes, st->settings.max_body_bytes);
  rs.past_limit = std::move(admission->past_limit);
  rs.request.attachment = std::move(admission->attachment);
  if (rs.declared_length && *rs.declared_length > rs.body_limit) {
    return send_answer(st, c, connection, past_limit_answer(rs));
  }
  rs.step = RequestState::Step::body;
  if (c != nullptr) st->set_phase(*c, Phase::body, st->settings.body_timeout);
  return MHD_YES;
}

MHD_Result on_access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char* version,
                     const char* upload_data, std::size_t* upload_data_size, void** con_cls) {
  auto* st = static_cast<ServerState*>(cls);
  auto* rs = static_cast<RequestState*>(*con_cls);
  if (rs == nullptr) return MHD_NO;  // never: the request line callback made it
  Connection* c = connection_of(connection);
  using Step = RequestState::Step;
  if (rs->step == Step::head) {
    rs->request.method = method == nullptr ? "" : method;
    rs->request.path = url == nullptr ? "" : url;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &rs->request.headers);
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      rs->request.peer = peer_text(info->client_addr);
    }
    // Before anything else looks at the request: a message whose end is in doubt is
    // answered and its connection closed (the library closes after an answer given now).
    if (auto why = framing_error(rs->request.headers, version == nullptr ? "" : version)) {
      return send_answer(st, c, connection, plain(400, "Bad Request: " + *why));
    }
    if (auto length = find_header(rs->request.headers, "Content-Length")) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      (void)end;
      if (ec != std::errc() || n > st->settings.max_body_bytes) {
        return send_answer(st, c, connection, plain(413, "Payload Too Large"));
      }
      rs->declared_length = n;
    }
    if (!st->check) {
      rs->body_limit = st->settings.max_body_bytes;
      rs->step = Step::body;
      if (c != nullptr) st->set_phase(*c, Phase::body, st->settings.body_timeout);
      return MHD_YES;
    }
    rs->step = Step::checking;
    if (c != nullptr) st->set_phase(*c, Phase::checking, std::nullopt);
    open_slot(st, *rs, connection);
    const HeadResponder responder(rs->slot);
    try {
      st->check(rs->request, responder);
    } catch (...) {
      responder.answer(plain(500, "Internal Server Error"));
    }
    {
      std::lock_guard lock(rs->slot->mutex);
      rs->slot->in_handler = false;
      if (!rs->slot->answered) {
        // Decided later, from any thread; nothing of the body is read meanwhile.
        MHD_suspend_connection(connection);
        return MHD_YES;
      }
    }
    return apply_check(st, c, connection, *rs);
  }
  if (rs->step == Step::checking) return apply_check(st, c, connection, *rs);
  if (*upload_data_size != 0) {
    if (rs->step == Step::body && !rs->too_large) {
      if (rs->request.body.size() + *upload_data_size > rs->body_limit) {
        // The library cannot answer in the middle of a body: the rest is read and dropped.
        rs->too_large = true;
        rs->request.body.clear();
        rs->request.body.shrink_to_fit();
      } else {
        rs->request.body.append(upload_data, *upload_data_size);
      }
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (rs->too_large) return send_answer(st, c, connection, past_limit_answer(*rs));
  if (rs->step == Step::body && st->closing) return send_answer(st, c, connection, plain(503, "Service Unavailable"));
  std::optional<ServerResponse> answer;
  if (rs->step == Step::body) {
    rs->step = Step::dispatched;
    if (c != nullptr) st->set_phase(*c, Phase::working, std::nullopt);
    open_slot(st, *rs, connection);
    Responder responder(rs->slot);
    try {
      st->handler(std::move(rs->request), responder);
    } catch (...) {
      responder.respond(plain(500, "Internal Server Error"));
    }
    std::lock_guard lock(rs->slot->mutex);
    rs->slot->in_handler = false;
    if (!rs->slot->answered) {
      // Answered later, from any thread: the library leaves the connection alone until
      // the answer resumes it. Suspended under the slot's lock, so no answer can try to
      // resume it before.
      MHD_suspend_connection(connection);
      return MHD_YES;
    }
    // Answered while the handler ran: queued at once.
    answer = std::move(rs->slot->response);
    rs->slot->response.reset();
  } else {
    // Resumed: the answer is in.
    std::lock_guard lock(rs->slot->mutex);
    answer = std::move(rs->slot->response);
    rs->slot->response.reset();
  }
  if (!answer) return send_answer(st, c, connection, plain(500, "Internal Server Error"));
  return send_answer(st, c, connection, *answer);
}

tl::expected<int, std::string> listen_on(const std::string& host, std::uint16_t port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address); ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
             ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return tl::make_unexpected(std::string("the address is not usable"));
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::make_unexpected(std::string(std::strerror(errno)));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return tl::make_unexpected(std::string(std::strerror(err)));
  }
  return fd;
}

}  // namespace

EventHttpServer::EventHttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
EventHttpServer::EventHttpServer(EventHttpServer&&) noexcept = default;
EventHttpServer& EventHttpServer::operator=(EventHttpServer&&) noexcept = default;
EventHttpServer::~EventHttpServer() = default;
std::uint16_t EventHttpServer::port() const { return state_->port; }
void EventHttpServer::set_settings(EventHttpSettings settings) {
  if (state_->daemon == nullptr) state_->settings = settings;
}

tl::expected<EventHttpServer, std::string> EventHttpServer::bind(const std::string& host, std::uint16_t port,
                                                                 EventHttpSettings settings) {
  auto fd = listen_on(host, port);
  if (!fd) return tl::make_unexpected(fd.error());
  auto st = std::make_shared<State>();
  st->listen_fd = *fd;
  st->settings = settings;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    st->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  return EventHttpServer(std::move(st));
}

EventHttpStats EventHttpServer::stats() const {
  return EventHttpStats{state_->open.load(std::memory_order_relaxed), state_->in_flight.load(std::memory_order_relaxed),
                        state_->closed_at_deadline.load(std::memory_order_relaxed),
                        state_->slow_readers_cut.load(std::memory_order_relaxed),
                        state_->lingering_count.load(std::memory_order_relaxed)};
}

tl::expected<void, std::string> EventHttpServer::serve(RequestHandler handler, const CancelToken& shutdown) {
  return serve(HeadHandler{}, std::move(handler), shutdown);
}

tl::expected<void, std::string> EventHttpServer::serve(HeadHandler check, RequestHandler handler,
                                                       const CancelToken& shutdown) {
  State& st = *state_;
  if (st.daemon != nullptr || st.listen_fd < 0) return tl::make_unexpected(std::string("the server is already serving"));
  st.check = std::move(check);
  st.handler = std::move(handler);
  st.linger_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  const auto& s = st.settings;
  // The library's own inactivity limit only backs ours up (it also covers sending).
  const auto longest = std::max({s.header_timeout, s.body_timeout, s.keep_alive, s.send_timeout});
  const auto backstop = static_cast<unsigned int>(
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(longest).count()));
  st.daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &on_access, &st,  //
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(st.listen_fd),                                 //
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned int>(std::clamp<std::size_t>(s.loop_threads, 1, std::max<std::size_t>(1, s.max_connections))),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(s.max_connections),                       //
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned int>(s.max_connections_per_address),
      MHD_OPTION_CONNECTION_TIMEOUT, backstop,                                           //
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, s.connection_memory,                           //
      MHD_OPTION_CONNECTION_MEMORY_INCREMENT, static_cast<std::size_t>(1024),            //
      MHD_OPTION_NOTIFY_CONNECTION, &on_connection, &st,                                 //
      MHD_OPTION_URI_LOG_CALLBACK, &on_request_line, &st,                                //
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, &st,                                   //
      MHD_OPTION_END);
  if (st.daemon == nullptr) return tl::make_unexpected(std::string("the HTTP server could not be started"));

  // This thread keeps the deadlines; the library's loop threads do the rest.
  Clock::time_point grace_end{};
  bool quiesced = false;
  Clock::time_point next_watch = Clock::now();
  for (;;) {
    st.drain_lingering(st.next_wait());
    st.enforce_deadlines();
    if (Clock::now() >= next_watch) {
      st.watch_abandoned();
      next_watch = Clock::now() + std::chrono::milliseconds(100);
    }
    if (shutdown.is_cancelled() && !quiesced) {
      quiesced = true;
      const MHD_socket old = MHD_quiesce_daemon(st.daemon);
      if (old != MHD_INVALID_SOCKET) ::close(old);
      st.listen_fd = -1;
      grace_end = Clock::now() + s.shutdown_grace;
    }
    if (quiesced && (st.in_flight.load() == 0 || Clock::now() >= grace_end)) break;
  }
  // The library must not be stopped with connections suspended: the requests still
  // unanswered get a 503, and their connections are taken back and sent it.
  st.closing = true;
  std::vector<std::shared_ptr<Responder::Slot>> left;
  {
    std::lock_guard lock(st.mutex);
    left.assign(st.slots.begin(), st.slots.end());
  }
  for (const auto& slot : left) {
    std::function<void()> callback;  // destroyed outside the lock
    std::lock_guard lock(slot->mutex);
    callback = std::move(slot->abandoned);
    slot->abandoned = nullptr;
    if (!slot->answered) {
      slot->answered = true;
      slot->response = plain(503, "Service Unavailable");
      if (!slot->in_handler) MHD_resume_connection(slot->connection);
    }
    slot->live = false;
  }
  const auto flush_end = Clock::now() + std::chrono::milliseconds(200);
  while (st.in_flight.load() != 0 && Clock::now() < flush_end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  MHD_stop_daemon(st.daemon);
  st.daemon = nullptr;
  st.close_all_lingering();
  std::lock_guard lock(st.mutex);
  st.slots.clear();
  st.deadlines.clear();
  return {};
}

}  // namespace corvane::platform
