#pragma once
// Name lookups that hold no thread while they wait: one c-ares channel, driven by one
// thread of its own, runs every lookup of a resolver at once and calls each lookup's
// callback when it ends. A resolver that hangs so costs a pending query, never a thread.
// - The system resolver (`DnsResolver::system()`): the machine's settings (resolv.conf's
//   servers, search list and options, the hosts file), made on first use, never destroyed.
// - A resolver with its own servers (tests, a DNS server on 127.0.0.1): only those
//   servers, no hosts file, no search list, and no settings file is read.
// Tested in tests/platform/dns_resolver_test.cpp.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ip_address.hpp"

namespace corvane::platform {

struct DnsResolverConfig {
  // "127.0.0.1:5353", "[::1]:53", ...; empty: the system's settings.
  std::vector<std::string> servers;
  // The wait of the first try of a query (each later try waits longer), and the tries.
  std::chrono::milliseconds try_timeout{2000};
  int tries = 2;
};

// The addresses of a name (IPv4 and IPv6, in the answer's order), or why there are none.
using DnsAnswer = tl::expected<std::vector<IpAddress>, std::string>;
using DnsCallback = std::function<void(DnsAnswer)>;

class DnsResolver {
 public:
  static tl::expected<DnsResolver, std::string> build(DnsResolverConfig config);
  // The process's resolver over the system's settings, or why it could not be made.
  static const tl::expected<DnsResolver, std::string>& system();

  // Starts the lookup of `host` and returns at once. `done` runs exactly once, on the
  // resolver's thread (keep it quick), also when the lookup cannot be started or the
  // resolver is dropped first.
  void lookup(std::string host, DnsCallback done) const;
  // Lookups started and not yet answered.
  std::size_t in_flight() const;

  struct Impl;
  struct Handle;

 private:
  explicit DnsResolver(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

}  // namespace corvane::platform
