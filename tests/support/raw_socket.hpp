#pragma once
// Plain TCP clients for server tests that must control every byte and the pace of a
// connection (trickled headers, idle sockets, several loopback source addresses).
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <string>

namespace corvane::testing {

// A socket bound to `source` (a 127.0.0.0/8 address) and connected to 127.0.0.1:`port`;
// -1 when either step fails.
int connect_from(const char* source, std::uint16_t port);

// Sends all of `text`, ignoring failures (the server may already have closed).
void send_text(int fd, const std::string& text);

// Waits up to `within` for the server to end the stream; true when it did (EOF or reset).
// Bytes of an answer before the end are collected in `got`.
bool closed_by_server(int fd, std::chrono::milliseconds within, std::string* got = nullptr);

// Sends all of `text`; false when the connection failed first (a reset: a client then
// reports the reset, not an answer waiting in its buffer).
bool send_all(int fd, const std::string& text);

// One answer read from a raw socket: its status (0: none), how much of its body came
// (Content-Length bodies), whether the server then ended the connection, and the text.
struct SeenAnswer {
  int status = 0;
  std::size_t body_bytes = 0;
  std::size_t declared = 0;
  bool closed = false;
  std::string text;
};
// Reads one answer within 20 s, `pace` bytes every 20 ms when pace > 0 (then a reset
// counts as the end as soon as it arrives, behind the bytes still buffered on this side);
// then waits up to 500 ms for the end of the stream.
SeenAnswer read_answer(int fd, std::size_t pace = 0);

}  // namespace corvane::testing
