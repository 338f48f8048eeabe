#include "support/hosted_peers.hpp"

#include "crawl_logic/run_crawl.hpp"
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

std::shared_ptr<const crawl_logic::RunCrawlOptions> site_test_crawl_options() {
  using seo_analyzer::SocketAddress;
  seo_analyzer::GuardedResolver resolver = seo_analyzer::new_guarded_resolver();
  resolver.lookup = std::make_shared<const seo_analyzer::LookupFn>(
      [](const std::string& host, std::uint16_t port) -> tl::expected<std::vector<SocketAddress>, std::string> {
        if (host == kSiteHost) return std::vector<SocketAddress>{{*platform::IpAddress::parse("127.0.0.1"), port}};
        return tl::unexpected(std::string("Name or service not known"));
      });
  resolver.forbidden = std::make_shared<const std::function<bool(const platform::IpAddress&)>>(
      [](const platform::IpAddress& ip) { return ip.to_string() != "127.0.0.1"; });
  auto options = std::make_shared<crawl_logic::RunCrawlOptions>();
  options->guarded_resolver = resolver;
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
      if (req.path.rfind("/hold/", 0) == 0)
        cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !held_ || closing_; });
    }
    if (req.path == "/") return res.set_content(page("home", {"/a", "/b"}), "text/html; charset=utf-8");
    if (req.path == "/a" || req.path == "/b") return res.set_content(page(req.path, {"/"}), "text/html; charset=utf-8");
    if (req.path.rfind("/hold/", 0) == 0) {
      const int n = std::atoi(req.path.c_str() + 6);
      return res.set_content(page(req.path, {"/hold/" + std::to_string(n + 1)}), "text/html; charset=utf-8");
    }
    res.status = 404;
    res.set_content("", "text/plain");
  });
  http_.start();
}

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

void TestSite::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

int TestSite::requests(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& p : seen_) n += p.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

FakeAccountService::FakeAccountService() {
  http_.server().Post(R"(/acct(/\w+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.matches[1];
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    std::lock_guard lock(mu_);
    if (auto it = status_.find(path); it != status_.end() && it->second.first != 0) {
      if (path == "/usage" && body.is_object())
        usage_.push_back({body.value("job_id", ""), body.value("account_id", std::int64_t{0}),
                          body.value("pages", std::int64_t{0}), std::chrono::steady_clock::now(),
                          req.get_header_value("Authorization")});
      if (path == "/resolve") ++resolves_;
      res.status = it->second.first;
      if (!it->second.second.empty()) res.set_content(it->second.second, "application/json");
      return;
    }
    if (!body.is_object()) {
      res.status = 400;
      return res.set_content(R"({"error":"bad_request"})", "application/json");
    }
    if (path == "/resolve") {
      ++resolves_;
      const std::int64_t id = body.value("account_id", std::int64_t{0});
      if (auto st = account_status_.find(id); st != account_status_.end()) {
        res.status = st->second.first;
        if (!st->second.second.empty()) res.set_content(st->second.second, "application/json");
        return;
      }
      const auto it = accounts_.find(id);
      if (it == accounts_.end()) {
        res.status = 404;
        return res.set_content(R"({"error":"unknown_account"})", "application/json");
      }
      nlohmann::json view = {{"account", {{"id", id}, {"email", "a@test.invalid"}}}};
      if (it->second) view["hosted"] = {{"retention_days", *it->second}};
      return res.set_content(view.dump(), "application/json");
    }
    if (path == "/usage") {
      const std::string job = body.value("job_id", "");
      usage_.push_back({job, body.value("account_id", std::int64_t{0}), body.value("pages", std::int64_t{0}),
                        std::chrono::steady_clock::now(), req.get_header_value("Authorization")});
      const bool fresh = recorded_.insert(job).second;
      return res.set_content(nlohmann::json{{"recorded", fresh}}.dump(), "application/json");
    }
    if (path == "/events") {
      const auto& events = body.contains("events") ? body["events"] : nlohmann::json::array();
      const std::int64_t last = events.empty() ? 0 : events.back().value("id", std::int64_t{0});
      return res.set_content(
          nlohmann::json{{"accepted", events.size()}, {"skipped", 0}, {"last_id", last}}.dump(), "application/json");
    }
    res.status = 404;
  });
  http_.start();
}

void FakeAccountService::set_account(std::int64_t id, std::optional<std::int64_t> retention_days) {
  std::lock_guard lock(mu_);
  accounts_[id] = retention_days;
}

void FakeAccountService::remove_account(std::int64_t id) {
  std::lock_guard lock(mu_);
  accounts_.erase(id);
}

void FakeAccountService::set_status(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  status_[path] = {status, std::move(body)};
}

void FakeAccountService::set_account_status(std::int64_t id, int status, std::string body) {
  std::lock_guard lock(mu_);
  account_status_[id] = {status, std::move(body)};
}

std::vector<FakeAccountService::UsageCall> FakeAccountService::usage_calls() const {
  std::lock_guard lock(mu_);
  return usage_;
}

std::map<std::string, int> FakeAccountService::usage_counts() const {
  std::lock_guard lock(mu_);
  std::map<std::string, int> out;
  for (const auto& u : usage_) ++out[u.job_id];
  return out;
}

int FakeAccountService::resolve_calls() const {
  std::lock_guard lock(mu_);
  return resolves_;
}

}  // namespace corvane::test

namespace corvane::test {

int FakeAccountService::recorded_jobs() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(recorded_.size());
}

}  // namespace corvane::test
