#include "platform/event_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <microhttpd.h>

namespace corvane::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Where a connection stands; each phase but `working` and `sending` has a deadline.
enum class Phase : std::uint8_t { head, body, working, sending, idle };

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
};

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

// One request between the handler and the server. `mutex` guards `response`, `answered`,
// `live` and `in_handler`; serve() clears `live` before it stops the library, so a late
// answer never touches a freed connection.
struct Responder::Slot {
  std::mutex mutex;
  MHD_Connection* connection = nullptr;
  std::optional<ServerResponse> response;
  bool answered = false;
  bool live = true;
  // The handler is still running on the connection's loop thread: an answer given now is
  // queued by that thread right after it returns, with no suspension and no wake-up.
  bool in_handler = false;
  // Run when the client goes away before the answer; cleared by the answer (it may hold
  // a copy of the responder, so it must not outlive the request).
  std::function<void()> abandoned;
};

void Responder::respond(ServerResponse response) const {
  if (!slot_) return;
  std::function<void()> callback;  // destroyed outside the lock
  std::lock_guard lock(slot_->mutex);
  if (slot_->answered || !slot_->live) return;
  slot_->answered = true;
  callback = std::move(slot_->abandoned);
  slot_->abandoned = nullptr;
  slot_->response = std::move(response);
  if (slot_->in_handler) return;
  // Wakes the connection's loop thread through the library's inter-thread channel.
  MHD_resume_connection(slot_->connection);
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
  bool head_seen = false;
  bool dispatched = false;
  bool too_large = false;
  ServerRequest request;
  std::shared_ptr<Responder::Slot> slot;
};

}  // namespace

struct EventHttpServer::State {
  int listen_fd = -1;
  std::uint16_t port = 0;
  EventHttpSettings settings;
  MHD_Daemon* daemon = nullptr;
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

  ~State() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    if (listen_fd >= 0) ::close(listen_fd);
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

  // Shuts down every connection past its deadline; its loop thread then reads the end of
  // the stream and closes it. The library tells us of a close (and we drop the record,
  // under `mutex`) before it closes the descriptor, so no descriptor shut down here can
  // belong to a newer connection.
  void enforce_deadlines() {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->at <= now) {
      Connection* c = deadlines.begin()->connection;
      deadlines.erase(deadlines.begin());
      c->deadline.reset();
      // Counted before the shutdown, so whoever sees the close also sees the count.
      closed_at_deadline.fetch_add(1, std::memory_order_seq_cst);
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }

  // How long the serving thread may sleep before the next deadline check.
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

void on_completed(void* cls, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode) {
  auto* st = static_cast<ServerState*>(cls);
  auto* rs = static_cast<RequestState*>(*con_cls);
  if (rs != nullptr) {
    if (rs->slot) {
      {
        std::lock_guard lock(st->mutex);
        st->slots.erase(rs->slot);
      }
      st->in_flight.fetch_sub(1, std::memory_order_relaxed);
    }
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

MHD_Result on_access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* upload_data, std::size_t* upload_data_size, void** con_cls) {
  auto* st = static_cast<ServerState*>(cls);
  auto* rs = static_cast<RequestState*>(*con_cls);
  if (rs == nullptr) return MHD_NO;  // never: the request line callback made it
  Connection* c = connection_of(connection);
  if (!rs->head_seen) {
    rs->head_seen = true;
    rs->request.method = method == nullptr ? "" : method;
    rs->request.path = url == nullptr ? "" : url;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &rs->request.headers);
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      rs->request.peer = peer_text(info->client_addr);
    }
    if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length")) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(length, &end, 10);
      if (errno != 0 || n > st->settings.max_body_bytes) return queue(connection, plain(413, "Payload Too Large"));
    }
    if (c != nullptr) st->set_phase(*c, Phase::body, st->settings.body_timeout);
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    if (!rs->too_large) {
      if (rs->request.body.size() + *upload_data_size > st->settings.max_body_bytes) {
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
  if (rs->too_large) return queue(connection, plain(413, "Payload Too Large"));
  if (!rs->dispatched && st->closing) return queue(connection, plain(503, "Service Unavailable"));
  std::optional<ServerResponse> answer;
  if (!rs->dispatched) {
    rs->dispatched = true;
    if (c != nullptr) st->set_phase(*c, Phase::working, std::nullopt);
    rs->slot = std::make_shared<Responder::Slot>();
    rs->slot->connection = connection;
    rs->slot->in_handler = true;
    {
      std::lock_guard lock(st->mutex);
      st->slots.insert(rs->slot);
    }
    st->in_flight.fetch_add(1, std::memory_order_relaxed);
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
  if (c != nullptr) st->set_phase(*c, Phase::sending, std::nullopt);
  if (!answer) return queue(connection, plain(500, "Internal Server Error"));
  return queue(connection, *answer);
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
                        state_->closed_at_deadline.load(std::memory_order_relaxed)};
}

tl::expected<void, std::string> EventHttpServer::serve(RequestHandler handler, const CancelToken& shutdown) {
  State& st = *state_;
  if (st.daemon != nullptr || st.listen_fd < 0) return tl::make_unexpected(std::string("the server is already serving"));
  st.handler = std::move(handler);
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
    std::this_thread::sleep_for(st.next_wait());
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
  std::lock_guard lock(st.mutex);
  st.slots.clear();
  st.deadlines.clear();
  return {};
}

}  // namespace corvane::platform
