// The forwarded event record and the tool-call observation line.
#include <chrono>

#include <gtest/gtest.h>

#include "cli/hosted/observe.hpp"

namespace corvane::cli::hosted {
namespace {

using namespace std::chrono;
using platform::SystemTime;

// The constant is 2026-01-01T00:00:00Z in nanoseconds since the Unix epoch. The cast fits the sum
// to the system clock's own tick and drops anything finer.
SystemTime at(long long ns_after_2026) {
  return SystemTime(duration_cast<SystemTime::duration>(nanoseconds(1'767'225'600'000'000'000LL + ns_after_2026)));
}

// The fraction is left out or written with three, six or nine digits, whichever is the shortest
// that loses nothing: 5,000,000 ns gives .005, 5,000 ns gives .000005, and 123,456,700 ns needs
// all nine.
TEST(EventRecord, JsonFormInNameOrder) {
  struct Case {
    long long ns;
    const char* text;
  };
  const Case times[] = {
      {0, "2026-01-01T00:00:00Z"},
      {5'000'000, "2026-01-01T00:00:00.005Z"},
      {5'000, "2026-01-01T00:00:00.000005Z"},
      {123'456'700, "2026-01-01T00:00:00.123456700Z"},
      {61'000'000'000, "2026-01-01T00:01:01Z"},
  };
  for (const auto& t : times) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(rfc3339_utc_z(at(t.ns)), t.text);
  }

  // Absent ids are written as null and not left out, so both records have the same members.
  const EventRecord anonymous{7, at(0), std::nullopt, std::nullopt, "auth_rejected", {{"reason", "expired"}}};
  EXPECT_EQ(anonymous.to_json().dump(),
            R"({"account_id":null,"at":"2026-01-01T00:00:00Z","client_id":null,"detail":{"reason":"expired"},)"
            R"("id":7,"kind":"auth_rejected"})");
  // The detail goes in as z, a and comes out as a, z: nested members are sorted too.
  const EventRecord call{8, at(5'000'000), 42, "client-1", "tool_call", {{"z", 1}, {"a", nullptr}}};
  EXPECT_EQ(call.to_json().dump(),
            R"({"account_id":42,"at":"2026-01-01T00:00:00.005Z","client_id":"client-1","detail":{"a":null,"z":1},)"
            R"("id":8,"kind":"tool_call"})");
}

// Durations and times are cut, not rounded: 1234 ms plus 999 µs is 1234, and 987,654,321 ns is
// .987. Unlike the event record, this line writes its three digits even when they are zero.
TEST(ToolCallRecord, OneCompactLine) {
  EXPECT_EQ(tool_call_record(42, "client-1", "check_page", milliseconds(1234) + microseconds(999), 1, std::nullopt,
                             at(0)),
            R"({"account_id":42,"at":"2026-01-01T00:00:00.000Z","client_id":"client-1","duration_ms":1234,)"
            R"("error":null,"kind":"tool_call","pages":1,"tool":"check_page"})");
  EXPECT_EQ(tool_call_record(7, "c", "start_crawl", nanoseconds(0), std::nullopt, "too_many_running_crawls",
                             at(987'654'321)),
            R"({"account_id":7,"at":"2026-01-01T00:00:00.987Z","client_id":"c","duration_ms":0,)"
            R"("error":"too_many_running_crawls","kind":"tool_call","pages":null,"tool":"start_crawl"})");
}

}  // namespace
}  // namespace corvane::cli::hosted
