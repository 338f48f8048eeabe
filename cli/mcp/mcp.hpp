#pragma once
// The `mcp` command: serves the local MCP server over standard input and output, or over
// streamable HTTP behind a bearer token (`--transport http`); with `--hosted --transport
// http` it starts the hosted connector instead (cli/hosted/connector.hpp). Every line the
// command prints goes to standard error; standard output carries protocol messages only.
//
// Exit codes: 0 the service ended (input closed, or the HTTP server drained after
// Ctrl+C); 1 the listener could not be opened, the hosted start-up failed after its
// settings were read, or the shutdown watcher ended a drain that took too long or was cut
// short by a second Ctrl+C; 2 a refused bind address or token, incomplete hosted
// settings, or --hosted without --transport http. Mechanism: docs/internals/mcp-sessions.md.
// Tested in tests/cli/mcp/command_test.cpp and tests/cli/mcp/sdk_client_test.cpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli/cli.hpp"
#include "platform/app_dirs.hpp"

namespace corvane::cli::mcp {

// A resolved listening address.
struct BindAddress {
  std::string ip;  // numeric, IPv6 without brackets
  std::uint16_t port = 0;
  bool ipv6 = false;
  bool is_loopback() const;  // 127.0.0.0/8 or exactly ::1
  std::string to_text() const;  // "127.0.0.1:7437", "[::1]:7437"
};

tl::expected<BindAddress, std::string> resolve_mcp_bind(std::string_view bind, bool allow_remote);
std::optional<std::string> warn_remote_bind(const BindAddress& address);

struct McpToken {
  enum class Kind : std::uint8_t { given, file, created };
  Kind kind = Kind::given;
  std::string token;
  std::filesystem::path path;  // file and created only
};

// The stripped token, or "{label} must be at least 16 characters (got n)" / "{label} may
// contain only printable ASCII characters, without spaces".
tl::expected<std::string, std::string> validate_mcp_token(std::string_view token, std::string_view label);
// The given token, else the token file's (made once: directory 0700, file created
// exclusively with mode 0600, 64 hex digits from the system's secure random source). The
// file is read whole; one larger than 64 KiB is refused with "{path}: the token file is
// larger than 65536 bytes; ...".
tl::expected<McpToken, std::string> resolve_mcp_token(
    const std::optional<std::string>& given,
    const platform::DirEnvironment& env = platform::DirEnvironment::from_process());

// "shutting down; {n running crawl job(s) | an unknown number of running crawl jobs} will
// stop and be reported as failed".
std::string count_running_jobs_text(const tl::expected<std::int64_t, std::string>& count);

// The Ctrl+C watcher's seams: how it waits for an interrupt (true: one came; false: the
// time-out passed first), prints a line and ends the process; tests shorten the grace.
struct ShutdownWatch {
  std::function<bool(std::optional<std::chrono::milliseconds>)> wait_interrupt;
  std::function<void(std::string_view)> print_line;
  std::function<void(int)> exit_process;
  std::chrono::milliseconds grace{10'000};
};
// After the first interrupt: counts the running jobs of `db_path`, prints the count line,
// then ends the process with code 1 at a second interrupt or when the grace has passed.
void mcp_shutdown(const std::string& db_path, const ShutdownWatch& watch);

// The process logger of the MCP and hosted commands: standard error, level info, no
// colour. Does nothing when a logger is installed already.
void init_stderr_logging();

// The body of the `mcp` sub-command.
tl::expected<int, std::string> run_mcp_command(const McpArgs& args);

}  // namespace corvane::cli::mcp
