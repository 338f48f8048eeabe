/*
 * Converts between system clock time points and RFC 3339 text. Both directions work on whole
 * seconds and a nanosecond part kept apart: formatting splits the time point into them, and
 * parsing adds them up again after taking off the text's offset, so the result is in UTC. Parsing
 * reads fixed positions up to the seconds, then moves a cursor over the optional fraction and the
 * required offset. The functions share no state.
 */
#include "platform/time.hpp"

#include <cctype>
#include <ctime>

#include <fmt/format.h>

namespace corvane::platform {

namespace {
using namespace std::chrono;

// False when fewer than `n` characters remain or one is no digit; `out` counts only after true.
// Callers pass at most 4 digits, so the int cannot overflow.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

std::string format_rfc3339(SystemTime t) {
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // The cast to seconds rounds toward zero, so times before the epoch leave a negative rest. Half
  // a second before it gives secs 0 and nanos -500'000'000, which become -1 and 500'000'000:
  // 23:59:59.500.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const sys_days day = floor<days>(sys_seconds(secs));
  const year_month_day ymd(day);
  const hh_mm_ss hms(sys_seconds(secs) - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339(system_clock::now()); }

std::string TimeError::display() const {
  return fmt::format("invalid RFC 3339 timestamp '{}'", input);
}

tl::expected<SystemTime, TimeError> parse_rfc3339(std::string_view s) {
  auto fail = [&] { return tl::make_unexpected(TimeError{std::string(s)}); };
  int y, mo, d, h, mi, sec;
  // The order matters: the size test must come before the first direct index, s[4].
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return fail();
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Second 60 passes for leap seconds and rolls into the next minute in the sum below.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return fail();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // From the tenth digit on `scale` is 0, so further digits are accepted but add nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++n;
    }
    if (n == 0) return fail();
  }
  if (pos >= s.size()) return fail();
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return fail();
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != s.size()) return fail();
  // Local time minus its offset is UTC: 10:00+02:00 has offset 120 and gives 08:00.
  const auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - minutes(offset_minutes);
  return SystemTime(duration_cast<system_clock::duration>(t.time_since_epoch() + nanoseconds(nanos)));
}

std::int64_t unix_seconds(SystemTime t) {
  return duration_cast<seconds>(t.time_since_epoch()).count();
}

std::int64_t unix_seconds_now() { return unix_seconds(system_clock::now()); }

}  // namespace corvane::platform
