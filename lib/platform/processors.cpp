/*
 * Works out how many processors this process may use, as the smaller of its scheduler affinity
 * mask and its cgroup CPU quota. The cgroup side finds the process's own paths in
 * /proc/self/cgroup, reads the control files under them and hands their text to the v1 or v2
 * parser, which share one rounding step. An empty optional means "no limit known" throughout,
 * whether a file is absent, unparsable or sets no limit, so a failed lookup never lowers the
 * result.
 */
#include "platform/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::platform {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Accepts a number only if it fills the whole trimmed text: "100000\n" parses, while "12x", "+5"
// and the empty string give nullopt. A minus sign is accepted, so "-1" comes back as -1 and the
// caller must deal with it.
std::optional<std::int64_t> whole_number(std::string_view s) {
  s = trimmed(s);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::size_t> quota_processors(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up, so a partial processor counts as one: 150000 over 100000 gives 249999 / 100000 = 2.
  return static_cast<std::size_t>((quota + period - 1) / period);
}

// A small control file of the process's cgroup (a few bytes; read capped).
std::optional<std::string> read_small(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer puts the stream in a failed state, yet gcount() still holds the
  // bytes read, so the text is cut to that instead of testing the stream.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The cgroup paths of this process from /proc/self/cgroup: the v2 one ("0::/path") and the
// v1 one of the "cpu" controller.
struct CgroupPaths {
  std::optional<std::string> v2;
  std::optional<std::string> v1_cpu;
};

CgroupPaths own_cgroups() {
  CgroupPaths out;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  for (int lines = 0; lines < 64 && std::getline(in, line); ++lines) {
    const auto first = line.find(':');
    // Only the first two colons separate fields, so a path that contains colons stays whole.
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      out.v2 = path;
      continue;
    }
    std::stringstream names(controllers);
    // Controllers can share a hierarchy: "4:cpu,cpuacct:/a" yields "/a" through its first name.
    // Whole names are compared, so "cpuset" does not match.
    for (std::string name; std::getline(names, name, ',');)
      if (name == "cpu") out.v1_cpu = path;
  }
  return out;
}

// The limit of the process's own cgroup, looked up where a container mounts it (its own
// cgroup at the root) and at the host's path.
std::optional<std::size_t> cgroup_limit() {
  const CgroupPaths paths = own_cgroups();
  std::optional<std::size_t> lowest;
  const auto take = [&](std::optional<std::size_t> limit) {
    if (limit && (!lowest || *limit < *lowest)) lowest = limit;
  };
  if (paths.v2) {
    for (const std::string& dir : {std::string("/sys/fs/cgroup"), "/sys/fs/cgroup" + *paths.v2}) {
      if (auto text = read_small(dir + "/cpu.max")) take(cgroup_v2_cpu_limit(*text));
    }
  }
  if (paths.v1_cpu) {
    for (const std::string& dir : {std::string("/sys/fs/cgroup/cpu"), "/sys/fs/cgroup/cpu" + *paths.v1_cpu}) {
      auto quota = read_small(dir + "/cpu.cfs_quota_us");
      auto period = read_small(dir + "/cpu.cfs_period_us");
      if (quota && period) take(cgroup_v1_cpu_limit(*quota, *period));
    }
  }
  return lowest;
}

}  // namespace

std::optional<std::size_t> affinity_processors() {
  // The mask may be wider than cpu_set_t's 1,024 CPUs: grow it until the call fits.
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    std::vector<unsigned char> storage(bytes);
    auto* set = reinterpret_cast<cpu_set_t*>(storage.data());
    if (::sched_getaffinity(0, bytes, set) == 0) {
      const int n = CPU_COUNT_S(bytes, set);
      if (n > 0) return static_cast<std::size_t>(n);
      return std::nullopt;
    }
    // EINVAL is how the kernel reports a mask too small for its CPUs; any other error would not go
    // away with a larger one.
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> cgroup_v2_cpu_limit(std::string_view cpu_max) {
  cpu_max = trimmed(cpu_max);
  const auto space = cpu_max.find(' ');
  const std::string_view quota = cpu_max.substr(0, space);
  // "max 100000" means no quota, whereas "250000 100000" goes on to give 3.
  if (quota == "max") return std::nullopt;
  const auto q = whole_number(quota);
  // Without a period the kernel's default of 100 ms holds.
  const auto p = space == std::string_view::npos ? std::optional<std::int64_t>(100'000)
                                                  : whole_number(cpu_max.substr(space + 1));
  if (!q || !p) return std::nullopt;
  return quota_processors(*q, *p);
}

std::optional<std::size_t> cgroup_v1_cpu_limit(std::string_view quota_us, std::string_view period_us) {
  const auto q = whole_number(quota_us);
  const auto p = whole_number(period_us);
  if (!q || !p) return std::nullopt;
  return quota_processors(*q, *p);
}

std::size_t combine_processors(std::optional<std::size_t> affinity, std::optional<std::size_t> cgroup_limit,
                               std::size_t fallback) {
  std::size_t n = affinity.value_or(fallback);
  if (cgroup_limit) n = std::min(n, *cgroup_limit);
  // hardware_concurrency() may return 0 when the count is unknown, so the result is held to at
  // least 1.
  return std::max<std::size_t>(n, 1);
}

std::size_t usable_processors() {
  return combine_processors(affinity_processors(), cgroup_limit(), std::thread::hardware_concurrency());
}

}  // namespace corvane::platform
