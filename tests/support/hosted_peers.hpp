#pragma once
// Peers of the hosted worker and sweep tests, all on 127.0.0.1: a small site reached
// under the name site.test (mapped to 127.0.0.1 by the crawl's own resolver, so nothing
// is looked up), whose /hold/ pages wait while the test holds them; an account service
// that knows accounts and counts each job's usage once; and the crawl-run hooks that admit the site
// under the network guard. Used by tests/cli/hosted/ and tests/tools/worker_harness.cpp.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_account_service.hpp"
#include "support/http_test_server.hpp"

namespace corvane::crawl_logic {
struct RunCrawlOptions;
}

namespace corvane::test {

inline constexpr const char* kSiteHost = "site.test";

// Crawl-run hooks under which a guarded crawl reaches site.test (= 127.0.0.1) and nothing
// else: every other name is unknown, every other address forbidden. With `dns_server`
// ("127.0.0.1:PORT", a DnsTestServer's), names are looked up there instead, by callback
// (c-ares with only that server), and its answers are judged the same way.
std::shared_ptr<const crawl_logic::RunCrawlOptions> site_test_crawl_options(const std::string& dns_server = "");

// "/" links to "/a" and "/b"; "/hold/N" answers once release() is called (or after 20 s)
// and links to "/hold/N+1", so a crawl started there runs until the test lets it go.
class TestSite {
 public:
  TestSite();
  ~TestSite();
  std::string url(const std::string& path) const;  // "http://site.test:PORT/path"
  void hold();
  void release();
  int requests(const std::string& path_prefix) const;  // GETs of paths starting with it
  // The Authorization header of the last GET of `path` ("" when it had none or none came).
  std::string authorization(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool closing_ = false;
  std::vector<std::string> seen_;
  std::map<std::string, std::string> authorizations_;
  HttpTestServer http_;  // last: stopped before the state its handlers use goes
};

// The account service as the worker and the sweep meet it, over FakeAccountService:
// /resolve answers from set_account (unknown ids 404 "unknown_account"), /usage counts
// each job's first report and answers {"recorded":false} for a repeat, /events accepts
// everything. set_status makes a path answer that status and body instead, and
// set_account_status does so for the /resolve of one id.
class AccountServiceModel {
 public:
  struct UsageCall {
    std::string job_id;
    std::int64_t account_id = 0;
    std::int64_t pages = 0;
    std::chrono::steady_clock::time_point at;
    std::string authorization;
  };

  AccountServiceModel();
  std::string base() const { return service_.base(); }
  void set_account(std::int64_t id, std::optional<std::int64_t> retention_days);
  void set_status(const std::string& path, int status, std::string body = "");  // 0: answer normally
  void set_account_status(std::int64_t id, int status, std::string body = "");
  std::vector<UsageCall> usage_calls();
  std::map<std::string, int> usage_counts();  // reports per job id
  int resolve_calls();
  int recorded_jobs() const;  // reports answered {"recorded":true}

 private:
  FakeAccountService::Answer answer(const FakeAccountService::Request& request);

  mutable std::mutex mu_;
  std::map<std::int64_t, std::optional<std::int64_t>> accounts_;
  std::map<std::string, std::pair<int, std::string>> status_;
  std::map<std::int64_t, std::pair<int, std::string>> account_status_;
  std::set<std::string> recorded_;
  FakeAccountService service_;  // last: stopped before the state its responder uses goes
};

}  // namespace corvane::test
