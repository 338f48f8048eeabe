/*
 * Renders events and tool calls as JSON. Database rows become EventRecords in events_from_rows and
 * leave through to_json, while tool_call_record builds its line straight from its arguments. Both
 * get their time from split_time, but the first picks the fraction length by value and the second
 * cuts it to milliseconds.
 */
#include "cli/hosted/observe.hpp"

#include <fmt/format.h>

#include "platform/json.hpp"

namespace corvane::cli::hosted {

namespace {

struct Parts {
  std::string whole;  // "YYYY-MM-DDTHH:MM:SS"
  std::int64_t nanos;
};

Parts split_time(platform::SystemTime t) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps nanos from 0 to 999,999,999 before 1970 too: half a
  // second before the epoch gives second -1 and 500,000,000 nanos.
  const auto ns = floor<nanoseconds>(t);
  const auto secs = floor<seconds>(ns);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{secs - day};
  return {fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                      tod.minutes().count(), tod.seconds().count()),
          (ns - secs).count()};
}

// An empty optional becomes null, so the member stays present in the object.
nlohmann::json opt(const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

std::string rfc3339_utc_z(platform::SystemTime t) {
  const Parts p = split_time(t);
  if (p.nanos == 0) return p.whole + "Z";
  // 120,000,000 nanos give ".120", 120,500,000 give ".120500" and 1,500 give ".000001500".
  if (p.nanos % 1'000'000 == 0) return fmt::format("{}.{:03}Z", p.whole, p.nanos / 1'000'000);
  if (p.nanos % 1'000 == 0) return fmt::format("{}.{:06}Z", p.whole, p.nanos / 1'000);
  return fmt::format("{}.{:09}Z", p.whole, p.nanos);
}

nlohmann::json EventRecord::to_json() const {
  return {{"id", id},           {"at", rfc3339_utc_z(at)}, {"account_id", opt(account_id)},
          {"client_id", opt(client_id)}, {"kind", kind}, {"detail", detail}};
}

std::vector<EventRecord> events_from_rows(const platform::PgResult& rows) {
  std::vector<EventRecord> out;
  out.reserve(rows.rows());
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    const auto r = rows.row(i);
    // The column positions must match the SELECT in fetch_event_batch.
    out.push_back({r.int64(0), r.timestamp(1), r.opt_int64(2), r.opt_text(3), r.text(4), r.json(5)});
  }
  return out;
}

std::string tool_call_record(std::int64_t account_id, std::string_view client_id, std::string_view tool,
                             std::chrono::nanoseconds elapsed, std::optional<std::int64_t> pages,
                             std::optional<std::string> error_code, platform::SystemTime now) {
  const Parts p = split_time(now);
  // The milliseconds are cut, not rounded: 999,600,000 nanos print as ".999", so no carry into the
  // seconds is needed.
  const nlohmann::json record = {
      {"account_id", account_id},
      {"at", fmt::format("{}.{:03}Z", p.whole, p.nanos / 1'000'000)},
      {"client_id", client_id},
      {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
      {"error", opt(error_code)},
      {"kind", "tool_call"},
      {"pages", opt(pages)},
      {"tool", tool},
  };
  return platform::to_compact(record);
}

}  // namespace corvane::cli::hosted
