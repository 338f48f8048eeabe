#pragma once
// What the hosted deployment writes about its work: the event record as forwarded to the
// account service, and the one-line observation of each hosted tool call.
// Tested in tests/cli/hosted/observe_test.cpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/postgres.hpp"
#include "platform/time.hpp"

namespace corvane::cli::hosted {

// One `events` row.
struct EventRecord {
  std::int64_t id = 0;
  platform::SystemTime at;
  std::optional<std::int64_t> account_id;
  std::optional<std::string> client_id;
  std::string kind;
  nlohmann::json detail;

  // Members in name order; `at` in RFC 3339 UTC with "Z" and a fraction of 3, 6 or 9
  // digits only when not whole seconds; absent ids as null.
  nlohmann::json to_json() const;
  bool operator==(const EventRecord&) const = default;
};

// Rows of (id, at, account_id, client_id, kind, detail) by position, in row order. Throws
// platform::PgTypeError on columns of other types (a bug of the query).
std::vector<EventRecord> events_from_rows(const platform::PgResult& rows);

// RFC 3339 in UTC with "Z": the shortest of 0, 3, 6 or 9 fraction digits that is exact.
std::string rfc3339_utc_z(platform::SystemTime t);

// The observation line of one hosted tool call: compact JSON, members in name order,
// "at" with exactly three fraction digits and "Z", absent pages and error as null.
std::string tool_call_record(std::int64_t account_id, std::string_view client_id, std::string_view tool,
                             std::chrono::nanoseconds elapsed, std::optional<std::int64_t> pages,
                             std::optional<std::string> error_code,
                             platform::SystemTime now = std::chrono::system_clock::now());

}  // namespace corvane::cli::hosted
