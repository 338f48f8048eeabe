#pragma once
// What the hosted connector benchmarks share: the real connector (router on the
// event-driven server, ES256 tokens, key set, account cache, MCP service, tool bodies) on
// a throw-away PostgreSQL cluster, with a fake account service and a key-set server, all
// on 127.0.0.1. The tools' crawls resolve site.test through the crawl's own table
// (127.0.0.1 and nothing else), never through the system resolver. Header-only; included
// by the hosted bench programs alone, which link the tests' support code.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "cli/hosted/connector.hpp"
#include "cli/hosted/db.hpp"
#include "crawl_logic/run_crawl.hpp"
#include "platform/jwt.hpp"
#include "support/fake_account_service.hpp"
#include "support/hosted_peers.hpp"
#include "support/pg_cluster.hpp"
#include "support/temp_dir.hpp"

namespace corvane::bench {

inline constexpr const char* kHostedResource = "https://mcp.test.invalid/mcp";
inline constexpr const char* kHostedIssuer = "https://auth.test.invalid";

// An httplib server on 127.0.0.1 (any free port) with a thread of its own; stopped when it
// goes. Register handlers on server() before start().
class LoopbackServer {
 public:
  // `threads` 0 keeps the library's own pool.
  explicit LoopbackServer(std::size_t threads = 0) {
    if (threads > 0) server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { stop(); }

  httplib::Server& server() { return server_; }
  int start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return port_;
  }
  int port() const { return port_; }
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// The process's resident set (VmRSS) in KiB, 0 when unknown.
inline long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The /resolve answer's body for `id`: the account alone.
inline nlohmann::json account_body(std::int64_t id) {
  return nlohmann::json{{"account", {{"id", id}, {"email", "a@test.invalid"}}}};
}

struct HostedBenchOptions {
  std::string schema{};  // the bench's own schema in the cluster
  // The account service's /resolve answer for an account id; unset: account_body, at once.
  std::function<test::FakeAccountService::Answer(std::int64_t id)> resolve{};
  // Settings added to the six every bench gives (resource, issuer, account service and
  // its key, data directory, database), or taking their place.
  std::map<std::string, std::string> settings{};
  // False leaves out the hosted politeness delay between a check's requests.
  bool crawl_delay = true;
  // Last changes to the tool state before the MCP service takes it.
  std::function<void(cli::hosted::HostedToolState&)> tools{};
};

// Start with start() (everything up to a bound listener), then serve() (the router and
// its serving thread). Expects a runtime entered on the calling thread; starts no thread
// before start(). Stops in the reverse order when it goes (or at stop()).
class HostedBenchPeers {
 public:
  HostedBenchPeers() = default;
  HostedBenchPeers(const HostedBenchPeers&) = delete;
  HostedBenchPeers& operator=(const HostedBenchPeers&) = delete;
  ~HostedBenchPeers() { stop(); }

  // The failing step's text otherwise.
  tl::expected<void, std::string> start(HostedBenchOptions options) {
    namespace hosted = cli::hosted;
    using nlohmann::json;
    auto cluster = test::PgCluster::start();
    if (!cluster) return tl::unexpected(cluster.error());
    cluster_ = std::move(*cluster);
    auto pool = hosted::connect_database(cluster_->url(), options.schema);
    if (!pool || !hosted::migrate_schema(*pool, hosted::kHostedSchema))
      return tl::unexpected(std::string("the hosted schema could not be set up"));
    pool_.emplace(std::move(*pool));

    accounts_.emplace();
    accounts_->respond("/resolve", [resolve = std::move(options.resolve)](const json& body) {
      const std::int64_t id = body.is_object() ? body.value("account_id", std::int64_t{0}) : 0;
      return resolve ? resolve(id) : test::FakeAccountService::Answer{200, account_body(id).dump(), {}};
    });
    key_set_ = json{{"keys", json::array({signer_.public_jwk("k1")})}}.dump();
    keys_.server().Get("/jwks.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(key_set_, "application/json");
    });
    const int keys_port = keys_.start();
    data_.emplace();

    std::map<std::string, std::string> settings{{"PELTO_HOSTED_RESOURCE", kHostedResource},
                                                {"PELTO_OAUTH_ISSUER", kHostedIssuer},
                                                {"PELTO_ACCOUNT_API_URL", accounts_->base()},
                                                {"PELTO_ACCOUNT_API_KEY", "bench-key"},
                                                {"PELTO_HOSTED_DATA_DIR", data_->path().string()},
                                                {"DATABASE_URL", cluster_->url()}};
    for (auto& [name, value] : options.settings) settings.insert_or_assign(name, std::move(value));
    auto config = hosted::HostedConfig::from_map(settings);
    if (!config) return tl::unexpected(config.error());
    config_.emplace(std::move(*config));

    auto client = hosted::new_account_client(config_->account_api_url, config_->account_api_key);
    auto cache = std::make_shared<const hosted::JwksCache>(
        "http://127.0.0.1:" + std::to_string(keys_port) + "/jwks.json", platform::HttpClient::default_client());
    auth_ = std::make_shared<const hosted::HostedAuthState>(hosted::HostedAuthState{
        hosted::new_token_verifier(config_->issuer, config_->resource, cache), client,
        hosted::resource_metadata_url(config_->resource), hosted::AuthRejectionLog(*pool_), false, {}});
    auto context = std::make_shared<const hosted::HostedContext>(hosted::HostedContext{*config_, client, *pool_});
    hosted::HostedToolState tool_state = hosted::build_hosted_state(context);
    auto crawl = test::site_test_crawl_options();
    tool_state.resolver = *crawl->guarded_resolver;
    if (options.crawl_delay) {
      tool_state.run_crawl = [crawl](const seo_analyzer::CrawlConfig& c, const std::optional<std::string>& job) {
        return crawl_logic::run_crawl(c, job, *crawl);
      };
    } else {
      tool_state.run_crawl = [crawl](const seo_analyzer::CrawlConfig& c, const std::optional<std::string>& job) {
        seo_analyzer::CrawlConfig quick = c;
        quick.rate_limit_ms = 0;
        return crawl_logic::run_crawl(quick, job, *crawl);
      };
    }
    tool_state.observe = [](std::string_view) {};
    if (options.tools) options.tools(tool_state);
    server_ = std::make_shared<const hosted::HostedMcpServer>(hosted::HostedMcpServer{std::move(tool_state)});

    auto listener = platform::EventHttpServer::bind("127.0.0.1", 0, hosted::hosted_http_settings(config_->limits));
    if (!listener) return tl::unexpected(listener.error());
    listener_.emplace(std::move(*listener));
    return {};
  }

  // The router and its serving thread; after a start() that succeeded.
  void serve() {
    router_ = std::make_unique<cli::hosted::HostedRouter>(*config_, auth_, server_, shutdown_);
    serving_ = std::thread([this] { (void)listener_->serve(router_->head_check(), router_->handler(), shutdown_); });
  }

  // The connector's port.
  int port() const { return listener_->port(); }
  const platform::jwt::Es256SigningKey& signer() const { return signer_; }
  test::FakeAccountService& accounts() { return *accounts_; }
  platform::EventHttpServer& listener() { return *listener_; }

  // Stops serving, lets the router finish its work, then stops the key set.
  void stop() {
    shutdown_.cancel();
    if (serving_.joinable()) serving_.join();
    router_.reset();
    keys_.stop();
  }

 private:
  std::unique_ptr<test::PgCluster> cluster_;
  std::optional<cli::hosted::PgPool> pool_;
  std::optional<test::FakeAccountService> accounts_;
  platform::jwt::Es256SigningKey signer_ = platform::jwt::Es256SigningKey::generate();
  std::string key_set_;
  LoopbackServer keys_;
  std::optional<test::TempDir> data_;
  std::optional<cli::hosted::HostedConfig> config_;
  std::shared_ptr<const cli::hosted::HostedAuthState> auth_;
  std::shared_ptr<const cli::hosted::HostedMcpServer> server_;
  std::optional<platform::EventHttpServer> listener_;
  platform::CancelToken shutdown_;
  std::unique_ptr<cli::hosted::HostedRouter> router_;
  std::thread serving_;
};

}  // namespace corvane::bench
