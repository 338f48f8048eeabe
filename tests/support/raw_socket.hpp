#pragma once
// Plain TCP clients for server tests that must control every byte and the pace of a
// connection (trickled headers, idle sockets, several loopback source addresses).
#include <chrono>
#include <cstdint>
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

}  // namespace corvane::testing
