#include "support/hosted_peers.hpp"

#include "crawl_logic/run_crawl.hpp"
#include "platform/dns_resolver.hpp"
#include "platform/http_client.hpp"
#include "seo_analyzer/net_guard.hpp"

namespace corvane::test {

namespace {

std::string page(const std::string& title, const std::vector<std::string>& links) {
  std::string out = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
                    "</title><meta name=\"description\" content=\"About " + title + "\"></head><body><h1>" + title +
                    "</h1><p>Words about " + title + ".</p>";
  for (const auto& l : links) out += "<a href=\"" + l + "\">" + l + "</a>";
  return out + "</body></html>";
}

}  // namespace

std::shared_ptr<const crawl_logic::RunCrawlOptions> site_test_crawl_options(const std::string& dns_server) {
  using seo_analyzer::SocketAddress;
  seo_analyzer::GuardedResolver resolver = seo_analyzer::new_guarded_resolver();
  // Never the system's lookup: the test's table, or the test's own DNS server.
  resolver.lookup_async = nullptr;
  resolver.lookup = std::make_shared<const seo_analyzer::LookupFn>(
      [](const std::string& host, std::uint16_t port) -> tl::expected<std::vector<SocketAddress>, std::string> {
        // The port is passed through unchanged, since the site listens on whatever free port it
        // was given and the URL carries it.
        if (host == kSiteHost) return std::vector<SocketAddress>{{*platform::IpAddress::parse("127.0.0.1"), port}};
        return tl::unexpected(std::string("Name or service not known"));
      });
  if (!dns_server.empty()) {
    platform::DnsResolverConfig dns;
    dns.servers = {dns_server};
    // Exactly one of the two lookups ends up set. When the DNS resolver cannot be built, the
    // replacement lookup fails every name with the build error, so the reason shows up in the
    // crawl and the table above is not used by mistake.
    auto built = platform::DnsResolver::build(dns);
    if (built) {
      resolver.lookup = nullptr;
      resolver.lookup_async = std::make_shared<const seo_analyzer::AsyncLookupFn>(seo_analyzer::dns_lookup(*built));
    } else {
      resolver.lookup = std::make_shared<const seo_analyzer::LookupFn>(
          [why = built.error()](const std::string&, std::uint16_t) -> tl::expected<std::vector<SocketAddress>, std::string> {
            return tl::unexpected(why);
          });
    }
  }
  resolver.forbidden = std::make_shared<const std::function<bool(const platform::IpAddress&)>>(
      [](const platform::IpAddress& ip) { return ip.to_string() != "127.0.0.1"; });
  auto options = std::make_shared<crawl_logic::RunCrawlOptions>();
  options->guarded_resolver = resolver;
  // The resolver is captured by value because the hook outlives this function. A client that
  // cannot be built becomes nullopt.
  options->robots_client = [resolver](const std::string& ua, bool) -> std::optional<platform::HttpClient> {
    platform::HttpClientConfig cfg;
    cfg.user_agent = ua;
    cfg.redirect = seo_analyzer::guarded_redirect_policy();
    auto client = platform::HttpClient::build(seo_analyzer::apply_guarded_resolver(cfg, true, resolver));
    return client ? std::optional<platform::HttpClient>(std::move(*client)) : std::nullopt;
  };
  return options;
}

TestSite::TestSite() {
  http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock lock(mu_);
      seen_.push_back(req.path);
      authorizations_[req.path] = req.get_header_value("Authorization");
      // The path is recorded before the wait, so requests("/hold/") already counts a page that is
      // still held. Waiting releases mu_, which keeps the other pages and the test's own calls
      // going.
      if (req.path.rfind("/hold/", 0) == 0)
        cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !held_ || closing_; });
    }
    if (req.path == "/") return res.set_content(page("home", {"/a", "/b"}), "text/html; charset=utf-8");
    if (req.path == "/a" || req.path == "/b") return res.set_content(page(req.path, {"/"}), "text/html; charset=utf-8");
    if (req.path.rfind("/hold/", 0) == 0) {
      // Skips the 6 characters of "/hold/": "/hold/7" gives 7 and links to "/hold/8". A suffix
      // that is no number gives 0, hence a link to "/hold/1".
      const int n = std::atoi(req.path.c_str() + 6);
      return res.set_content(page(req.path, {"/hold/" + std::to_string(n + 1)}), "text/html; charset=utf-8");
    }
    res.status = 404;
    res.set_content("", "text/plain");
  });
  http_.start();
}

// Wakes held handlers before http_ is destroyed and joins their threads; otherwise teardown could
// wait out the 20 seconds.
TestSite::~TestSite() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
}

std::string TestSite::url(const std::string& path) const { return http_.url_with_host(kSiteHost, path); }

void TestSite::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

// The flag changes under the lock, so a handler between checking it and going to sleep cannot miss
// the wake-up.
void TestSite::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

std::string TestSite::authorization(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = authorizations_.find(path);
  return it == authorizations_.end() ? std::string() : it->second;
}

int TestSite::requests(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  // Searching backwards from position 0 can match only at the start. The test is on characters,
  // not path segments: "/a" would also count "/abc", and an empty prefix counts every GET.
  for (const auto& p : seen_) n += p.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The fake service calls this responder with its own lock held, and answer() then takes mu_. The
// lock order is therefore service first, model second: a method that called service_ while holding
// mu_ could deadlock, which is why usage_calls and resolve_calls do not take mu_.
AccountServiceModel::AccountServiceModel() {
  service_.respond_with([this](const FakeAccountService::Request& r) { return answer(r); });
}

FakeAccountService::Answer AccountServiceModel::answer(const FakeAccountService::Request& request) {
  const nlohmann::json& body = request.body;
  std::lock_guard lock(mu_);
  // Comes before the body check and the path dispatch, so an override also answers malformed
  // bodies and paths the model does not know. A status of 0 falls through to the normal answer.
  if (auto it = status_.find(request.path); it != status_.end() && it->second.first != 0)
    return {it->second.first, it->second.second, {}};
  if (!body.is_object()) return {400, R"({"error":"bad_request"})", {}};
  if (request.path == "/resolve") {
    const std::int64_t id = body.value("account_id", std::int64_t{0});
    // Checked before the account table, so an id can be given a status without ever being added
    // with set_account.
    if (auto st = account_status_.find(id); st != account_status_.end()) return {st->second.first, st->second.second, {}};
    const auto it = accounts_.find(id);
    if (it == accounts_.end()) return {404, R"({"error":"unknown_account"})", {}};
    nlohmann::json view = {{"account", {{"id", id}, {"email", "a@test.invalid"}}}};
    // An account without retention days is known but gets no "hosted" key; one with 30 gets
    // {"hosted":{"retention_days":30}}.
    if (it->second) view["hosted"] = {{"retention_days", *it->second}};
    return {200, view.dump(), {}};
  }
  if (request.path == "/usage") {
    // The insertion succeeds only for an id not yet in the set: two reports of job "j1" answer
    // true, then false. Reports answered by a set_status override never get here and so do not
    // count as recorded.
    const bool fresh = recorded_.insert(body.value("job_id", "")).second;
    return {200, nlohmann::json{{"recorded", fresh}}.dump(), {}};
  }
  if (request.path == "/events") {
    const auto events = body.value("events", nlohmann::json::array());
    // Takes the id of the last event in the array, not the highest: ids 3, 7 give accepted 2 and
    // last_id 7. An empty batch gives 0.
    const std::int64_t last = events.empty() ? 0 : events.back().value("id", std::int64_t{0});
    return {200, nlohmann::json{{"accepted", events.size()}, {"skipped", 0}, {"last_id", last}}.dump(), {}};
  }
  return {404, "", {}};
}

void AccountServiceModel::set_account(std::int64_t id, std::optional<std::int64_t> retention_days) {
  std::lock_guard lock(mu_);
  accounts_[id] = retention_days;
}

void AccountServiceModel::set_status(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  status_[path] = {status, std::move(body)};
}

void AccountServiceModel::set_account_status(std::int64_t id, int status, std::string body) {
  std::lock_guard lock(mu_);
  account_status_[id] = {status, std::move(body)};
}

// Reads the service's request log rather than recorded_, so it includes repeats and reports that
// were answered with an overridden status. Comparing it with recorded_jobs shows how many reports
// were not counted.
std::vector<AccountServiceModel::UsageCall> AccountServiceModel::usage_calls() {
  std::vector<UsageCall> out;
  for (const auto& r : service_.requests()) {
    if (r.path != "/usage" || !r.body.is_object()) continue;
    out.push_back({r.body.value("job_id", ""), r.body.value("account_id", std::int64_t{0}),
                   r.body.value("pages", std::int64_t{0}), r.at, r.authorization});
  }
  return out;
}

std::map<std::string, int> AccountServiceModel::usage_counts() {
  std::map<std::string, int> out;
  for (const auto& u : usage_calls()) ++out[u.job_id];
  return out;
}

int AccountServiceModel::resolve_calls() { return static_cast<int>(service_.count("/resolve")); }

int AccountServiceModel::recorded_jobs() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(recorded_.size());
}

}  // namespace corvane::test
