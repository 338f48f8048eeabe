#pragma once
// Random numbers and UUIDs from a per-thread generator seeded by the system.
#include <cstdint>
#include <string>

namespace corvane::platform {

// A random (version 4) UUID in lower-case hyphenated form, 36 characters.
std::string uuid_v4();

// A random (version 4) UUID as above, its bits read from the system's secure random
// source (getrandom), for values that guard access: tokens, session ids.
std::string secure_uuid_v4();

// A uniformly distributed integer in [lo, hi]; requires lo <= hi.
std::uint64_t random_between(std::uint64_t lo, std::uint64_t hi);

// A uniformly distributed double in [0, 1).
double random_unit();

}  // namespace corvane::platform
