// Access-token verification on one core with a warm key-set cache: header decoding, one
// ES256 signature check and the claim rules, as every hosted request pays them. The key
// set is served once from a local server; afterwards no request leaves the process.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <thread>

#include "cli/hosted/auth.hpp"

namespace {

using namespace corvane;
using nlohmann::json;

void BM_VerifyAccessTokenWarmCache(benchmark::State& state) {
  const auto signer = platform::jwt::Es256SigningKey::generate();
  httplib::Server server;
  const std::string keys = json{{"keys", json::array({signer.public_jwk("k1")})}}.dump();
  server.Get("/jwks.json", [&](const httplib::Request&, httplib::Response& res) { res.set_content(keys, "application/json"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  auto cache = std::make_shared<cli::hosted::JwksCache>("http://127.0.0.1:" + std::to_string(port) + "/jwks.json",
                                                       platform::HttpClient::default_client());
  const auto verifier = cli::hosted::new_token_verifier("https://auth.test", "https://mcp.test/mcp", cache);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string token = signer.mint({{"alg", "ES256"}, {"kid", "k1"}, {"typ", "JWT"}},
                                        {{"iss", "https://auth.test"}, {"aud", "https://mcp.test/mcp"}, {"sub", "42"},
                                         {"exp", now + 3600}, {"scope", "audit:read audit:write"}, {"client_id", "c"}});
  if (!cli::hosted::verify_access_token(verifier, token)) state.SkipWithError("the token does not verify");
  for (auto _ : state) {
    auto claims = cli::hosted::verify_access_token(verifier, token);
    benchmark::DoNotOptimize(claims);
  }
  state.SetItemsProcessed(state.iterations());
  server.stop();
  serving.join();
}
BENCHMARK(BM_VerifyAccessTokenWarmCache)->Unit(benchmark::kMicrosecond);

}  // namespace
