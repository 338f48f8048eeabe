/*
 * Gives tests bare socket descriptors to drive by hand: connect from a chosen loopback address,
 * send text, then read an answer or wait for the stream to end. The functions share no state but
 * the descriptor, which the caller must close. Both reading loops poll in 50 ms slices against a
 * steady clock, so a silent server cannot hold them much past their deadline.
 */
#include "support/raw_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace corvane::testing {

int connect_from(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  // The source port stays 0, so the kernel picks a free one and only the address is fixed.
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Without MSG_NOSIGNAL, sending on a connection the peer has closed would raise SIGPIPE and end
// the test program.
void send_text(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

bool closed_by_server(int fd, std::chrono::milliseconds within, std::string* got) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly end and a negative result an error such as a reset; both count as closed.
    if (n <= 0) return true;
    if (got != nullptr) got->append(buffer, static_cast<std::size_t>(n));
  }
  return false;
}

bool send_all(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    // send may take only part of the text, so the next round starts at the first unsent byte.
    at += static_cast<std::size_t>(n);
  }
  return true;
}

SeenAnswer read_answer(int fd, std::size_t pace) {
  SeenAnswer seen;
  std::string got;
  std::size_t head_end = std::string::npos;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[65536];
    const auto n = ::recv(fd, buffer, pace > 0 ? std::min(pace, sizeof buffer) : sizeof buffer, 0);
    if (n <= 0) {
      seen.closed = true;
      break;
    }
    got.append(buffer, static_cast<std::size_t>(n));
    // The search runs over everything received so far, because the blank line may be split between
    // two reads.
    if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
      // Skips the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200; any other start
      // gives -1.
      seen.status = got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : -1;
      const auto cl = got.find("Content-Length: ");
      // A match behind the head belongs to the body and is ignored; the declared length is then 0
      // and reading stops once the head is complete.
      seen.declared = cl == std::string::npos || cl > head_end ? 0 : std::stoul(got.substr(cl + 16));
    }
    if (head_end != std::string::npos) {
      // The 4 is the blank line itself: with head_end 100 and 150 bytes received, 46 are body.
      seen.body_bytes = got.size() - head_end - 4;
      if (seen.body_bytes >= seen.declared) break;
    }
    if (pace > 0) {
      int error = 0;
      socklen_t length = sizeof error;
      // A paced reader may have many bytes still buffered, and recv would hand those out before
      // the end shows; asking the socket for its pending error finds a reset at once.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
        seen.closed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  seen.text = std::move(got);
  if (!seen.closed) seen.closed = closed_by_server(fd, std::chrono::milliseconds(500));
  return seen;
}

}  // namespace corvane::testing
