#pragma once
// RFC 3339 timestamps in UTC, written "2026-12-16T08:30:00+00:00" with a fraction of
// 3, 6 or 9 digits only when the sub-second part is not zero.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace corvane::platform {

using SystemTime = std::chrono::system_clock::time_point;

std::string format_rfc3339(SystemTime t);
std::string now_rfc3339();

struct TimeError {
  std::string input;
  std::string display() const;  // "invalid RFC 3339 timestamp '...'"
};

// Reads "YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)"; 't', 'z' and a space for 'T'
// are accepted as RFC 3339 allows.
tl::expected<SystemTime, TimeError> parse_rfc3339(std::string_view text);

// Seconds since the Unix epoch.
std::int64_t unix_seconds(SystemTime t);
std::int64_t unix_seconds_now();

}  // namespace corvane::platform
