#pragma once
// The retention sweep of a hosted deployment, one pass per run: old events the forwarder
// has already sent, the rows and data directory of accounts the account service no
// longer knows, and the crawl sessions nobody read within their account's retention.
//
// It takes no lock of its own beside the connector and the workers: an account with a
// queued or running job is left alone, a session's last read is read again just before
// the session is deleted, and only events up to the forwarder's mark are pruned. Every
// failure is logged (target corvane::hosted::sweep) and counted; the pass always ends
// with its report. Mechanism: docs/internals/hosted-sweep.md. Tested in
// tests/cli/hosted/sweep_test.cpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "cli/cli.hpp"
#include "cli/hosted/account.hpp"
#include "platform/postgres.hpp"
#include "platform/time.hpp"

namespace corvane::cli::hosted {

inline constexpr std::string_view kSweepTarget = "corvane::hosted::sweep";
inline constexpr std::int64_t kEventRetentionSeconds = 180 * 86400;
inline constexpr std::int64_t kSecondsPerDay = 86400;

struct SweepReport {
  std::uint64_t accounts_seen = 0;
  std::uint64_t sessions_deleted = 0;
  std::uint64_t directories_removed = 0;
  std::uint64_t job_rows_deleted = 0;
  std::uint64_t read_rows_deleted = 0;
  std::uint64_t event_rows_deleted = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  bool operator==(const SweepReport&) const = default;
  nlohmann::json to_json() const;  // the eight counters by name
};

struct SweepOptions {
  ResolveSchedule resolve;  // tests shorten the pauses between resolve attempts
};

// Whether a session goes: its last read (else its start time, RFC 3339, a space allowed
// for 'T') is more than `retention_days` days before `now`. Never below 1 day, never
// for a start time that does not parse, never for a retention too large to compute.
bool session_expired(std::optional<platform::SystemTime> last_read, std::string_view start_time,
                     std::int64_t retention_days, platform::SystemTime now);

// One pass. Never fails: every failure is a log line and a count in the report.
SweepReport run_sweep(const std::filesystem::path& data_dir, const platform::PgPool& pool,
                      const AccountClient& accounts, platform::SystemTime now, bool dry_run,
                      const SweepOptions& options = {});

// {"at":...,"dry_run":...,"kind":"sweep","report":{...}}: compact, members by name.
std::string sweep_report_line(const SweepReport& report, bool dry_run, platform::SystemTime at);

// The `sweep` command: settings (exit 2), pool and schema (errors), the pass, the report
// line on standard output; exit 1 when a step failed.
tl::expected<int, std::string> run_sweep_command(const SweepArgs& args, const SweepOptions& options = {});

}  // namespace corvane::cli::hosted
