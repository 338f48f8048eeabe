#include "cli/hosted/sweep.hpp"

#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "cli/hosted/db.hpp"
#include "cli/hosted/hosted.hpp"
#include "cli/hosted/tenant.hpp"
#include "cli/hosted/worker.hpp"
#include "platform/standard_output.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::cli::hosted {

namespace fs = std::filesystem;
namespace storage = seo_analyzer::storage;
using platform::PgParam;
using platform::SystemTime;
using seo_analyzer::LogLevel;

namespace {

void info(std::string_view text) { seo_analyzer::log_record(LogLevel::info, kSweepTarget, text); }
void warn(std::string_view text) { seo_analyzer::log_record(LogLevel::warn, kSweepTarget, text); }
void error(std::string_view text) { seo_analyzer::log_record(LogLevel::error, kSweepTarget, text); }

// "(SELECT COALESCE(...))": the forwarder's mark, 0 (nothing prunable) while it has none.
constexpr std::string_view kForwardedMark =
    "(SELECT COALESCE((SELECT last_id FROM forward_state WHERE key = 'events'), 0))";

// An account id from a directory name: an optional sign, then ASCII digits only.
std::optional<std::int64_t> account_id_of(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string_view digits = name;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a leading '-' but not '+'.
  std::string_view text = name.front() == '+' ? digits : name;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

class Sweep {
 public:
  Sweep(const fs::path& data_dir, const platform::PgPool& pool, const AccountClient& accounts, SystemTime now,
        bool dry_run, const SweepOptions& options)
      : data_dir_(data_dir), pool_(pool), accounts_(accounts), now_(now), dry_run_(dry_run), options_(options) {}

  SweepReport run() {
    prune_events();
    walk();
    return report_;
  }

 private:
  std::string redacted(std::string_view text, std::optional<std::int64_t> account) const {
    return redact_data_paths(text, data_dir_, account);
  }

  void prune_events() {
    const SystemTime cutoff = now_ - std::chrono::seconds(kEventRetentionSeconds);
    const std::string sql = std::string(dry_run_ ? "SELECT count(*) FROM events" : "DELETE FROM events") +
                            " WHERE at < $1 AND id <= " + std::string(kForwardedMark);
    auto conn = pool_.get();
    tl::expected<platform::PgResult, platform::PgError> r =
        conn ? conn->execute(sql, {PgParam::timestamptz(cutoff)}) : tl::unexpected(conn.error());
    if (!r) {
      error(fmt::format("old events not pruned: {}", r.error().message));
      ++report_.failed;
      return;
    }
    report_.event_rows_deleted =
        dry_run_ ? static_cast<std::uint64_t>(std::max<std::int64_t>(r->row(0).int64(0), 0)) : r->affected();
  }

  void walk() {
    std::error_code ec;
    fs::directory_iterator it(data_dir_, ec);
    if (ec) {
      error(fmt::format("the data directory could not be read: {}",
                        redacted(fmt::format("{}: {}", data_dir_.string(), ec.message()), std::nullopt)));
      ++report_.failed;
      return;
    }
    for (const fs::directory_iterator end; it != end;) {
      const fs::directory_entry entry = *it;
      visit(entry);
      it.increment(ec);
      if (ec) {
        // The listing itself broke off: nothing after this entry can be read.
        warn(fmt::format("a data directory entry could not be read: {}",
                         redacted(fmt::format("{}: {}", data_dir_.string(), ec.message()), std::nullopt)));
        ++report_.skipped;
        ++report_.failed;
        return;
      }
    }
  }

  void visit(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    // Only ASCII names can pass, so a name that is not UTF-8 is passed over here too.
    const auto id = account_id_of(name);
    if (!id) return;
    std::error_code ec;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) {
      warn(fmt::format("a data directory entry could not be read: {}",
                       redacted(fmt::format("{}: {}", entry.path().string(), ec.message()), std::nullopt)));
      ++report_.skipped;
      ++report_.failed;
      return;
    }
    if (!fs::is_directory(status)) return;
    ++report_.accounts_seen;

    auto view = resolve_account(accounts_, AccountKey::account(*id), {{"account_id", *id}}, false, options_.resolve);
    if (!view) {
      if (view.error().kind == AccountError::Kind::no_such_account) return remove_account(*id, entry.path());
      warn(fmt::format("account {} not swept: {}", *id, view.error().display()));
      ++report_.skipped;
      ++report_.failed;
      return;
    }
    if (view->retention_days < 1) {
      warn(fmt::format("account {} not swept: the service gave no retention", *id));
      ++report_.skipped;
      return;
    }
    sweep_account(*id, entry.path(), view->retention_days);
  }

  // Whether the account has no queued or running job. Otherwise the account is skipped:
  // `failed_line` (id, error) when the check failed, `active_line` (id) when it has one.
  bool without_active_job(std::int64_t id, fmt::format_string<std::int64_t&, std::string&> failed_line,
                          fmt::format_string<std::int64_t&> active_line) {
    auto active = find_active_job(pool_, id);
    if (active && !*active) return true;
    ++report_.skipped;
    if (!active) {
      warn(fmt::format(failed_line, id, active.error()));
      ++report_.failed;
    } else {
      info(fmt::format(active_line, id));
    }
    return false;
  }

  // An account the service no longer knows: its rows (in one transaction), then its
  // directory.
  void remove_account(std::int64_t id, const fs::path& dir) {
    if (!without_active_job(id, "account {} not removed: {}", "account {} is gone but a crawl is active; data kept"))
      return;
    info(fmt::format("account {} is gone; removing its data", id));
    auto rows = delete_account_rows(id);
    if (!rows) {
      error(fmt::format("account {}: database rows not deleted, directory kept: {}", id, rows.error()));
      ++report_.skipped;
      ++report_.failed;
      return;
    }
    if (!dry_run_) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec) {
        error(fmt::format("account {}: data not removed: {}", id,
                          redacted(fmt::format("{}: {}", dir.string(), ec.message()), id)));
        ++report_.skipped;
        ++report_.failed;
        return;
      }
    }
    info(fmt::format("account {}: {} {} job rows and {} read records", id, dry_run_ ? "would delete" : "deleted",
                     rows->first, rows->second));
    ++report_.directories_removed;
    report_.job_rows_deleted += rows->first;
    report_.read_rows_deleted += rows->second;
  }

  // (jobs, read rows) deleted, or counted on a dry run.
  tl::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> delete_account_rows(std::int64_t id) {
    auto conn = pool_.get();
    if (!conn) return tl::unexpected(conn.error().message);
    if (dry_run_) {
      std::uint64_t counts[2] = {0, 0};
      const char* queries[2] = {"SELECT count(*) FROM jobs WHERE account_id = $1",
                                "SELECT count(*) FROM session_reads WHERE account_id = $1"};
      for (int i = 0; i < 2; ++i) {
        auto r = conn->execute(queries[i], {PgParam::bigint(id)});
        if (!r) return tl::unexpected(r.error().message);
        counts[i] = static_cast<std::uint64_t>(std::max<std::int64_t>(r->row(0).int64(0), 0));
      }
      return std::pair{counts[0], counts[1]};
    }
    auto tx = platform::PgTransaction::begin(*conn);
    if (!tx) return tl::unexpected(tx.error().message);
    auto jobs = tx->connection().execute("DELETE FROM jobs WHERE account_id = $1", {PgParam::bigint(id)});
    if (!jobs) return tl::unexpected(jobs.error().message);
    auto reads = tx->connection().execute("DELETE FROM session_reads WHERE account_id = $1", {PgParam::bigint(id)});
    if (!reads) return tl::unexpected(reads.error().message);
    if (auto done = tx->commit(); !done) return tl::unexpected(done.error().message);
    return std::pair{jobs->affected(), reads->affected()};
  }

  tl::expected<std::map<std::string, SystemTime>, std::string> read_marks(std::int64_t id) {
    auto conn = pool_.get();
    if (!conn) return tl::unexpected(conn.error().message);
    auto r = conn->execute("SELECT session_id, last_read_at FROM session_reads WHERE account_id = $1",
                           {PgParam::bigint(id)});
    if (!r) return tl::unexpected(r.error().message);
    return collect_read_marks(*r);
  }

  tl::expected<std::optional<SystemTime>, std::string> reread_mark(std::int64_t id, const std::string& session) {
    auto conn = pool_.get();
    if (!conn) return tl::unexpected(conn.error().message);
    auto r = conn->execute("SELECT last_read_at FROM session_reads WHERE account_id = $1 AND session_id = $2",
                           {PgParam::bigint(id), PgParam::text(session)});
    if (!r) return tl::unexpected(r.error().message);
    if (r->empty()) return std::optional<SystemTime>();
    return std::optional<SystemTime>(r->row(0).timestamp(0));
  }

  // A live account: its sessions past the retention, each re-checked just before it goes.
  void sweep_account(std::int64_t id, const fs::path& dir, std::int64_t retention_days) {
    if (!without_active_job(id, "account {} not swept: {}", "account {} not swept: a crawl is active")) return;
    auto marks = read_marks(id);
    if (!marks) {
      warn(fmt::format("account {} not swept: {}", id, marks.error()));
      ++report_.skipped;
      ++report_.failed;
      return;
    }
    const fs::path db_path = dir / "crawl.db";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(db_path, ec))) return;
    auto db = storage::open_crawl_database(db_path);
    if (!db) {
      warn(fmt::format("account {}: database not opened: {}", id, redacted(db.error().display(), id)));
      ++report_.skipped;
      ++report_.failed;
      return;
    }
    auto sessions = storage::list_crawl_sessions(*db);
    if (!sessions) {
      warn(fmt::format("account {}: sessions not listed: {}", id, redacted(sessions.error().display(), id)));
      ++report_.skipped;
      ++report_.failed;
      return;
    }
    std::uint64_t deleted = 0;
    for (const auto& session : *sessions) {
      const std::string& sid = session.crawl_session_id;
      const auto mark = marks->find(sid);
      const std::optional<SystemTime> loaded =
          mark == marks->end() ? std::nullopt : std::optional<SystemTime>(mark->second);
      if (!session_expired(loaded, session.start_time, retention_days, now_)) continue;
      auto again = reread_mark(id, sid);
      if (!again) {
        warn(fmt::format("account {}: session {} kept, reads not rechecked: {}", id, sid, again.error()));
        ++report_.failed;
        continue;
      }
      if (!session_expired(*again, session.start_time, retention_days, now_)) continue;
      if (dry_run_) {
        ++deleted;
        continue;
      }
      if (auto gone = storage::delete_crawl_session(*db, sid); !gone) {
        warn(fmt::format("account {}: session {} not deleted: {}", id, sid, redacted(gone.error().display(), id)));
        ++report_.failed;
        continue;
      }
      ++deleted;
      auto conn = pool_.get();
      tl::expected<void, std::string> read_gone;
      if (!conn) {
        read_gone = tl::unexpected(conn.error().message);
      } else if (auto r = conn->execute("DELETE FROM session_reads WHERE account_id = $1 AND session_id = $2",
                                        {PgParam::bigint(id), PgParam::text(sid)});
                 !r) {
        read_gone = tl::unexpected(r.error().message);
      }
      if (!read_gone) {
        warn(fmt::format("account {}: read record of {} not deleted: {}", id, sid, read_gone.error()));
        ++report_.failed;
      }
    }
    if (deleted > 0 && !dry_run_) {
      if (auto vacuumed = storage::vacuum_database(*db); !vacuumed) {
        warn(fmt::format("account {}: vacuum failed: {}", id, redacted(vacuumed.error().display(), id)));
        ++report_.failed;
      }
    }
    report_.sessions_deleted += deleted;
  }

  const fs::path& data_dir_;
  const platform::PgPool& pool_;
  const AccountClient& accounts_;
  const SystemTime now_;
  const bool dry_run_;
  const SweepOptions& options_;
  SweepReport report_;
};

}  // namespace

nlohmann::json SweepReport::to_json() const {
  return {{"accounts_seen", accounts_seen},     {"sessions_deleted", sessions_deleted},
          {"directories_removed", directories_removed}, {"job_rows_deleted", job_rows_deleted},
          {"read_rows_deleted", read_rows_deleted}, {"event_rows_deleted", event_rows_deleted},
          {"skipped", skipped},                 {"failed", failed}};
}

bool session_expired(std::optional<SystemTime> last_read, std::string_view start_time, std::int64_t retention_days,
                     SystemTime now) {
  if (retention_days < 1) return false;
  SystemTime reference;
  if (last_read) {
    reference = *last_read;
  } else {
    auto started = platform::parse_rfc3339(start_time);
    if (!started) return false;
    reference = *started;
  }
  // A retention whose length in seconds does not fit the clock's range never expires.
  using Seconds = std::chrono::duration<std::int64_t>;
  constexpr std::int64_t kMaxDays =
      std::chrono::duration_cast<Seconds>(SystemTime::duration::max()).count() / kSecondsPerDay;
  if (retention_days > kMaxDays) return false;
  const auto limit = Seconds(retention_days * kSecondsPerDay);
  return now - reference > limit;
}

SweepReport run_sweep(const fs::path& data_dir, const platform::PgPool& pool, const AccountClient& accounts,
                      SystemTime now, bool dry_run, const SweepOptions& options) {
  return Sweep(data_dir, pool, accounts, now, dry_run, options).run();
}

std::string sweep_report_line(const SweepReport& report, bool dry_run, SystemTime at) {
  const nlohmann::json line = {
      {"kind", "sweep"}, {"at", platform::format_rfc3339(at)}, {"dry_run", dry_run}, {"report", report.to_json()}};
  return line.dump();
}

tl::expected<int, std::string> run_sweep_command(const SweepArgs& args, const SweepOptions& options) {
  init_stderr_logging();
  auto config = HostedConfig::from_env();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return 2;
  }
  auto pool = connect_database(config->database_url);
  if (!pool) return tl::unexpected(pool.error());
  if (auto migrated = migrate_schema(*pool, kHostedSchema); !migrated) return tl::unexpected(migrated.error());
  AccountClient accounts = new_account_client(config->account_api_url, config->account_api_key);
  const SystemTime now = std::chrono::system_clock::now();
  const SweepReport report = run_sweep(config->data_dir, *pool, accounts, now, args.dry_run, options);
  const std::string line = sweep_report_line(report, args.dry_run, std::chrono::system_clock::now());
  if (auto written = platform::write_standard_output(line + "\n"); !written) return tl::unexpected(written.error());
  return report.failed > 0 ? 1 : 0;
}

}  // namespace corvane::cli::hosted
