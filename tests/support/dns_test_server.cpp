/*
 * Answers DNS address queries over UDP on loopback from a fixed table, on its own thread. The
 * constructor binds the socket before it starts the thread; serve then reads a query, counts its
 * name and replies, unless hangs_ picks the name to be left unanswered. The counts in seen_ are
 * shared with the calling threads under mu_, while table_ and hangs_ are set before the thread
 * starts and only read by it.
 */
#include "support/dns_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>

namespace corvane::test {

namespace {

constexpr std::uint16_t kTypeA = 1;

// High byte first, as DNS expects: 0x8183 goes out as 0x81, 0x83.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

DnsTestServer::DnsTestServer(std::map<std::string, std::vector<std::string>> table,
                             std::function<bool(const std::string&)> hangs)
    : table_(std::move(table)), hangs_(std::move(hangs)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Room for a burst of queries (hundreds of lookups started at once); the kernel caps it.
  const int buffer = 8 * 1024 * 1024;
  // The forced size may pass the system limit but needs privilege; without it the ordinary option
  // is used.
  if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The port was left at zero, so the system picked a free one, and it has to be asked which.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  thread_ = std::thread([this] { serve(); });
}

DnsTestServer::~DnsTestServer() {
  // The flag comes first, then the join, then the close, so serve does not use a closed
  // descriptor.
  stopping_ = true;
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

int DnsTestServer::queries(const std::string& name) const {
  std::lock_guard lock(mu_);
  // Names are stored in lower case with dots between labels and none at the end, so the lookup
  // must use that form.
  auto it = seen_.find(name);
  return it == seen_.end() ? 0 : it->second;
}

int DnsTestServer::all_queries() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [name, count] : seen_) n += count;
  return n;
}

void DnsTestServer::serve() {
  char buffer[1500];
  while (!stopping_ && fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms timeout lets the loop notice stopping_ when no queries arrive.
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const auto n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // A DNS header takes 12 bytes, so anything shorter holds no question.
    if (n < 12) continue;
    const std::string query(buffer, static_cast<std::size_t>(n));
    // The question: labels up to the zero byte, then type and class.
    std::size_t i = 12;
    std::string name;
    while (i < query.size() && query[i] != 0) {
      const auto len = static_cast<unsigned char>(query[i]);
      if (i + 1 + len > query.size()) break;
      if (!name.empty()) name += '.';
      for (std::size_t k = 0; k < len; ++k)
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[i + 1 + k])));
      i += 1 + len;
    }
    // Five bytes must remain: the closing zero, two for the type and two for the class. In the
    // example above the question ends at 33.
    if (i + 5 > query.size()) continue;
    const std::size_t question_end = i + 5;
    const auto type = static_cast<std::uint16_t>((static_cast<unsigned char>(query[i + 1]) << 8) |
                                                 static_cast<unsigned char>(query[i + 2]));
    {
      std::lock_guard lock(mu_);
      // Counted before the hang check, so queries left unanswered are included.
      ++seen_[name];
    }
    if (hangs_ && hangs_(name)) continue;
    const auto known = table_.find(name);
    std::vector<std::string> addresses;
    // A known name asked for another type, such as AAAA, gets a reply with no error and no
    // addresses, unlike an unknown name.
    if (known != table_.end() && type == kTypeA) addresses = known->second;
    std::string answer = query.substr(0, 2);  // the id
    put16(answer, known == table_.end() ? 0x8183 : 0x8180);  // response, recursion; NXDOMAIN or no error
    // The four counts of the header: one question, the answers, then no authority and no
    // additional records.
    put16(answer, 1);
    put16(answer, static_cast<std::uint16_t>(addresses.size()));
    put16(answer, 0);
    put16(answer, 0);
    answer += query.substr(12, question_end - 12);
    for (const auto& a : addresses) {
      in_addr ip{};
      ::inet_pton(AF_INET, a.c_str(), &ip);
      // The two top bits mark a compression pointer and the rest is an offset: 12, where the
      // question starts.
      put16(answer, 0xc00c);  // the question's name
      put16(answer, kTypeA);
      // Internet class, then a 32-bit lifetime of 60 seconds in two halves, then the address
      // length.
      put16(answer, 1);
      put16(answer, 0);
      put16(answer, 60);
      put16(answer, 4);
      // inet_pton already stores the address in network order, so its bytes are copied unchanged.
      answer.append(reinterpret_cast<const char*>(&ip), 4);
    }
    ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

}  // namespace corvane::test
