#pragma once
// A DNS server of the test's own on 127.0.0.1 (UDP, a free port), for resolvers whose
// server list is set to it: a name in its table is answered with its IPv4 addresses
// (A; AAAA gets an empty answer), a name for which `hangs` holds gets no answer at all,
// any other name NXDOMAIN. Counts the queries of each name.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

class DnsTestServer {
 public:
  DnsTestServer(std::map<std::string, std::vector<std::string>> table, std::function<bool(const std::string&)> hangs);
  ~DnsTestServer();
  DnsTestServer(const DnsTestServer&) = delete;
  DnsTestServer& operator=(const DnsTestServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries(const std::string& name) const;  // A and AAAA alike, names in lower case
  int all_queries() const;

 private:
  void serve();

  std::map<std::string, std::vector<std::string>> table_;
  std::function<bool(const std::string&)> hangs_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, int> seen_;
  std::thread thread_;
};

}  // namespace corvane::test
