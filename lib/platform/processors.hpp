#pragma once
// How many processors this process may run on: the CPUs of its affinity mask
// (sched_getaffinity, so `taskset` and a container's cpuset count), lowered to a cgroup's
// CPU limit where one is set (cgroup v2 "cpu.max", v1 "cpu.cfs_quota_us" over
// "cpu.cfs_period_us", rounded up). std::thread::hardware_concurrency() counts every CPU
// of the machine instead: on 3 given cores of a 15-core host it says 15.
// Tested in tests/platform/processors/processors_test.cpp.
#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane::platform {

// At least 1. Read anew on every call (the mask may change while the process runs).
std::size_t usable_processors();

// The parts, for tests.
// CPUs in the calling thread's affinity mask; nullopt when the system does not say.
std::optional<std::size_t> affinity_processors();
// A cgroup v2 "cpu.max" text ("max 100000", "150000 100000"): the whole processors its
// quota allows, rounded up; nullopt when unlimited or unreadable.
std::optional<std::size_t> cgroup_v2_cpu_limit(std::string_view cpu_max);
// The cgroup v1 pair (cpu.cfs_quota_us, cpu.cfs_period_us): the same; a quota of -1 is unlimited.
std::optional<std::size_t> cgroup_v1_cpu_limit(std::string_view quota_us, std::string_view period_us);
// The lower of the two, at least 1; without an affinity count, `fallback`.
std::size_t combine_processors(std::optional<std::size_t> affinity, std::optional<std::size_t> cgroup_limit,
                               std::size_t fallback);

}  // namespace corvane::platform
