#pragma once
// Settings of the hosted deployment (the connector, `worker` and `sweep`), read once from
// the environment into one immutable record, and the protected-resource metadata URL
// derived from them. Nothing else in the hosted code reads the environment.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace corvane::cli::hosted {

// Used when PELTO_ACCOUNT_API_URL is unset; deployments normally set it.
inline constexpr std::string_view kDefaultAccountApiUrl = "https://corvane.marlhost.com/api/pelto/account";

// The connector's limits on connections and tool work (optional variables; defaults here).
struct HostedLimits {
  std::uint64_t header_timeout_ms = 5'000;        // PELTO_HOSTED_HEADER_TIMEOUT_MS: accept to the end of the head
  std::uint64_t body_timeout_ms = 30'000;         // PELTO_HOSTED_BODY_TIMEOUT_MS: head to the end of the body
  std::uint64_t keep_alive_ms = 5'000;            // PELTO_HOSTED_KEEP_ALIVE_MS: idle time between requests
  std::uint64_t max_connections = 20'000;         // PELTO_HOSTED_MAX_CONNECTIONS
  std::uint64_t max_connections_per_address = 64;  // PELTO_HOSTED_MAX_CONNECTIONS_PER_ADDRESS
  std::uint64_t tool_threads = 64;                // PELTO_HOSTED_TOOL_THREADS: the tool work pool
  std::uint64_t calls_per_account = 4;            // PELTO_HOSTED_CALLS_PER_ACCOUNT: tool calls in flight
  std::uint64_t body_budget_bytes = 256u << 20;   // PELTO_HOSTED_BODY_BUDGET_BYTES: page bodies in memory, all accounts
  std::uint64_t send_timeout_ms = 10'000;         // PELTO_HOSTED_SEND_TIMEOUT_MS: the rate check's period
  std::uint64_t min_send_bytes_per_second = 16'384;  // PELTO_HOSTED_MIN_SEND_BYTES_PER_SECOND: answers read slower are cut
  std::uint64_t read_threads = 16;                // PELTO_HOSTED_READ_THREADS: the reading tools' pool
  std::uint64_t tool_reserve_percent = 25;        // PELTO_HOSTED_TOOL_RESERVE_PERCENT: kept for idle accounts
  std::uint64_t tool_extra_threads = 256;         // PELTO_HOSTED_TOOL_EXTRA_THREADS: idle accounts, outside pool full
  std::uint64_t max_batch_entries = 32;           // PELTO_HOSTED_MAX_BATCH_ENTRIES: messages in one batch
  std::uint64_t max_answer_bytes = 4 << 20;       // PELTO_HOSTED_MAX_ANSWER_BYTES: one POST's answers
  std::uint64_t max_json_values = 100'000;        // PELTO_HOSTED_MAX_JSON_VALUES: JSON values of one POST
};

struct HostedConfig {
  std::string resource;         // PELTO_HOSTED_RESOURCE, an https URL, as given (trimmed)
  std::string issuer;           // PELTO_OAUTH_ISSUER, trailing '/' removed
  std::string jwks_url;         // PELTO_OAUTH_JWKS_URL, else issuer + "/.well-known/jwks.json"
  std::string account_api_url;  // PELTO_ACCOUNT_API_URL or the default, trailing '/' removed
  std::string account_api_key;  // PELTO_ACCOUNT_API_KEY: a secret, never logged or shown
  std::filesystem::path data_dir = "/data";              // PELTO_HOSTED_DATA_DIR
  std::string database_url;                              // DATABASE_URL, handed to libpq as is
  std::optional<std::vector<std::string>> allowed_origins;  // PELTO_HOSTED_ALLOWED_ORIGINS
  bool open_discovery = false;                           // PELTO_HOSTED_OPEN_DISCOVERY
  HostedLimits limits;                                   // read after the settings above

  // The settings from the process environment.
  static tl::expected<HostedConfig, std::string> from_env();
  // The settings from `vars`: every check, in a fixed order; the first failure's sentence
  // (no trailing newline) is the error. The caller prints it and exits with code 2.
  static tl::expected<HostedConfig, std::string> from_map(const std::map<std::string, std::string>& vars);
};

using SharedHostedConfig = std::shared_ptr<const HostedConfig>;

// origin + "/.well-known/oauth-protected-resource" + the resource's path without trailing
// '/'. `resource` must be one from_map accepted (anything else is a programming error).
std::string resource_metadata_url(std::string_view resource);

}  // namespace corvane::cli::hosted
