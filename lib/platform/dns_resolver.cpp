/*
 * Looks host names up with c-ares on one background thread per built resolver. lookup() puts the
 * name and its callback in a queue under a mutex and writes to an eventfd; the thread in run()
 * wakes, starts the queued queries and polls their sockets together with that eventfd. Once
 * build() has started the thread, only the thread touches the c-ares channel, so the channel
 * itself needs no lock. When the last copy of a resolver goes, the thread is told to stop, answers
 * whatever is still open with an error, and ends.
 */
#include "platform/dns_resolver.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ares.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace corvane::platform {

namespace {

void library_init() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

std::string joined(const std::vector<std::string>& servers) {
  std::string out;
  for (const auto& s : servers) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// Keeps the order c-ares gave and drops nodes of other families, so a successful answer can still
// be an empty list. IPv4 is turned into host order (bytes 0a 00 00 01 become 0x0a000001), while
// IPv6 bytes stay in network order.
std::vector<IpAddress> addresses_of(const ares_addrinfo* info) {
  std::vector<IpAddress> out;
  if (info == nullptr) return out;
  for (const ares_addrinfo_node* n = info->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_addr == nullptr) continue;
    if (n->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      out.push_back(IpAddress::v4(ntohl(in->sin_addr.s_addr)));
    } else if (n->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      out.push_back(IpAddress::v6(bytes));
    }
  }
  return out;
}

}  // namespace

struct DnsResolver::Impl {
  ares_channel channel = nullptr;
  int wake_fd = -1;
  std::mutex mutex;
  std::deque<std::pair<std::string, DnsCallback>> incoming;
  // Look-ups accepted but not yet answered, whether still queued or already with c-ares.
  std::atomic<std::size_t> count{0};
  std::atomic<bool> stopping{false};

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() const {
    const std::uint64_t one = 1;
    // A failed write can be ignored: a non-blocking eventfd refuses one only when its counter is
    // full, and then it is readable already.
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
  }

  // The count drops before the callback runs, so a callback reading in_flight() no longer finds
  // itself in it. Exceptions stop here because they would otherwise unwind through c-ares' C
  // frames or end the thread's loop.
  void answer(DnsCallback done, DnsAnswer outcome) {
    count.fetch_sub(1);
    try {
      if (done) done(std::move(outcome));
    } catch (...) {
    }
  }

  struct Query {
    Impl* impl;
    DnsCallback done;
  };

  // c-ares calls this once per query, and it takes back ownership of the Query that start()
  // released.
  static void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
    std::unique_ptr<Query> query(static_cast<Query*>(arg));
    DnsAnswer outcome = status == ARES_SUCCESS ? DnsAnswer(addresses_of(info))
                                               : DnsAnswer(tl::make_unexpected(std::string(ares_strerror(status))));
    if (info != nullptr) ares_freeaddrinfo(info);
    query->impl->answer(std::move(query->done), std::move(outcome));
  }

  void start(std::string host, DnsCallback done) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No sorting: it would open a socket towards every answer to rank them.
    hints.ai_flags = ARES_AI_NOSORT;
    auto* query = new Query{this, std::move(done)};
    // The callback may run before this call returns, so `query` must not be used after it.
    ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, &Impl::on_answer, query);
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      std::deque<std::pair<std::string, DnsCallback>> fresh;
      {
        std::lock_guard lock(mutex);
        fresh.swap(incoming);
      }
      // Started outside the lock, since a callback that runs at once may call lookup(), which
      // takes the same mutex.
      for (auto& [host, done] : fresh) start(std::move(host), std::move(done));
      if (stopping) break;

      std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
      const int bits = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
      fds.clear();
      fds.push_back({wake_fd, POLLIN, 0});
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events != 0) fds.push_back({sockets[static_cast<std::size_t>(i)], events, 0});
      }
      // Caps the sleep at one second when no query has an earlier time-out.
      timeval longest{1, 0};
      timeval next{};
      const timeval* wait = ares_timeout(channel, &longest, &next);
      // Rounded up to whole milliseconds: 400 µs gives 1, where rounding down would give 0 and
      // make the loop spin until the time-out passed.
      const int ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
      ::poll(fds.data(), fds.size(), ms);
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t n = 0;
        // One read clears the counter however many wakes came in. None is lost, because lookup()
        // queues before it wakes and the queue is emptied again at the top of the loop.
        [[maybe_unused]] const auto r = ::read(wake_fd, &n, sizeof n);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // Errors and hang-ups count as readable, so that c-ares reads the socket and finds the
        // failure itself.
        const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (fds[i].revents & POLLOUT) != 0;
        ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the queries whose try timed out
    }
    ares_destroy(channel);  // every pending query answers ARES_EDESTRUCTION
    channel = nullptr;
    // A look-up queued after the last swap, just before the final copy went, never reached c-ares
    // and is answered here.
    std::deque<std::pair<std::string, DnsCallback>> left;
    {
      std::lock_guard lock(mutex);
      left.swap(incoming);
    }
    for (auto& entry : left) answer(std::move(entry.second), tl::make_unexpected(std::string("the resolver was shut down")));
  }
};

// What copies of the resolver share: dropping the last one stops its thread.
struct DnsResolver::Handle {
  // The thread holds its own reference, so Impl and its eventfd outlive this handle until run()
  // returns. Nothing waits for the thread: callbacks may still run after the last copy is gone,
  // and a callback may itself drop that copy.
  std::shared_ptr<Impl> impl;
  ~Handle() {
    // Set before the wake, so that the woken loop sees it.
    impl->stopping = true;
    impl->wake();
  }
};

tl::expected<DnsResolver, std::string> DnsResolver::build(DnsResolverConfig config) {
  library_init();
  if (config.tries < 1 || config.try_timeout.count() < 1) return tl::make_unexpected(std::string("tries and time-out must be positive"));
  auto impl = std::make_shared<Impl>();
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return tl::make_unexpected(fmt::format("eventfd failed: {}", std::strerror(errno)));

  ares_options options{};
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  options.timeout = static_cast<int>(config.try_timeout.count());
  options.tries = config.tries;
  // c-ares takes these as plain char pointers, so they are writable strings that live past the
  // init call.
  std::string no_settings = "/dev/null";
  std::string dns_only = "b";
  if (!config.servers.empty()) {
    // Only the given servers: no settings file, no hosts file, no search list.
    mask |= ARES_OPT_FLAGS | ARES_OPT_RESOLVCONF | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS | ARES_OPT_SERVERS;
    options.flags = ARES_FLAG_NOSEARCH;
    options.resolvconf_path = no_settings.data();
    options.lookups = dns_only.data();
    options.domains = nullptr;
    options.ndomains = 0;
    options.servers = nullptr;
    options.nservers = 0;
  }
  if (const int rc = ares_init_options(&impl->channel, &options, mask); rc != ARES_SUCCESS)
    return tl::make_unexpected(fmt::format("the resolver could not be set up: {}", ares_strerror(rc)));
  if (!config.servers.empty()) {
    const std::string list = joined(config.servers);
    if (const int rc = ares_set_servers_ports_csv(impl->channel, list.c_str()); rc != ARES_SUCCESS) {
      // Impl's destructor closes only the eventfd, and run(), which normally destroys the channel,
      // has not started.
      ares_destroy(impl->channel);
      impl->channel = nullptr;
      return tl::make_unexpected(fmt::format("bad server list '{}': {}", list, ares_strerror(rc)));
    }
  }
  std::thread([impl] { impl->run(); }).detach();
  auto handle = std::make_shared<Handle>();
  handle->impl = std::move(impl);
  return DnsResolver(std::move(handle));
}

const tl::expected<DnsResolver, std::string>& DnsResolver::system() {
  // Built once from the system's settings, and a failure is kept as well. Never deleted, so its
  // thread runs until the process ends.
  static const auto* resolver = new tl::expected<DnsResolver, std::string>(build(DnsResolverConfig{}));
  return *resolver;
}

void DnsResolver::lookup(std::string host, DnsCallback done) const {
  Impl* impl = handle_->impl.get();
  impl->count.fetch_add(1);
  // Refused on the caller's thread, before lookup() returns. c_str() would cut a name at an
  // embedded NUL, and a different host would be looked up.
  if (host.empty() || host.find('\0') != std::string::npos)
    return impl->answer(std::move(done), tl::make_unexpected(std::string("not a host name")));
  {
    std::lock_guard lock(impl->mutex);
    impl->incoming.emplace_back(std::move(host), std::move(done));
  }
  impl->wake();
}

std::size_t DnsResolver::in_flight() const { return handle_->impl->count.load(); }

}  // namespace corvane::platform
