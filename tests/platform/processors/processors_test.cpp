#include "platform/processors.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

namespace corvane::platform {
namespace {

// The CPUs of the calling thread's mask, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  return out;
}

// Puts the calling thread on `cpus` and back on its old mask when it ends.
class PinnedThread {
 public:
  explicit PinnedThread(const std::vector<int>& cpus) {
    CPU_ZERO(&old_);
    ok_ = ::sched_getaffinity(0, sizeof(old_), &old_) == 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    ok_ = ok_ && ::sched_setaffinity(0, sizeof(set), &set) == 0;
  }
  ~PinnedThread() { ::sched_setaffinity(0, sizeof(old_), &old_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_;
  bool ok_ = false;
};

std::size_t default_worker_threads() {
  auto runtime = Runtime::create();
  return runtime ? (*runtime)->stats().worker_threads : 0;
}

TEST(Processors, FollowTheAffinityMaskOfTheCallingThread) {
  const std::vector<int> cpus = allowed_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs at least 2 usable CPUs, this machine gives " << cpus.size();
  const std::size_t all = usable_processors();
  ASSERT_GE(all, 1u);
  ASSERT_LE(all, cpus.size());
  EXPECT_EQ(affinity_processors(), cpus.size());
  for (const std::size_t given : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(given);
    PinnedThread pinned(std::vector<int>(cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(given)));
    ASSERT_TRUE(pinned.ok());
    EXPECT_EQ(affinity_processors(), given);
    // A cgroup limit below the mask still holds: all is already the lower of the two.
    EXPECT_EQ(usable_processors(), std::min(given, all));
    EXPECT_EQ(default_worker_threads(), std::min(given, all));
  }
  EXPECT_EQ(usable_processors(), all);
}

// Started by the case below under `taskset` with the count it should find.
TEST(Processors, FollowTheMaskTheProcessWasStartedWith) {
  const char* expected = std::getenv("CORVANE_TEST_EXPECT_PROCESSORS");
  if (!expected) GTEST_SKIP() << "run by Processors.CountTheCpusGivenByTaskset under taskset";
  const auto n = static_cast<std::size_t>(std::strtoul(expected, nullptr, 10));
  EXPECT_EQ(affinity_processors(), n);
  EXPECT_EQ(usable_processors(), n);
  EXPECT_EQ(default_worker_threads(), n);
}

TEST(Processors, CountTheCpusGivenByTaskset) {
  if (std::getenv("CORVANE_TEST_EXPECT_PROCESSORS")) GTEST_SKIP() << "already the child";
  if (std::system("command -v taskset >/dev/null 2>&1") != 0) GTEST_SKIP() << "taskset (util-linux) is not installed";
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  // A cgroup limit below the mask would lower the count: expect the lower one.
  const std::size_t all = usable_processors();
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  ASSERT_FALSE(error) << error.message();
  for (const std::size_t given : {std::size_t{1}, std::size_t{2}}) {
    if (given > cpus.size()) {
      std::printf("only %zu usable CPU(s): taskset with %zu CPUs skipped\n", cpus.size(), given);
      continue;
    }
    SCOPED_TRACE(given);
    std::string list;
    for (std::size_t i = 0; i < given; ++i) list += (i ? "," : "") + std::to_string(cpus[i]);
    const std::string expect = std::to_string(std::min(given, all));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("CORVANE_TEST_EXPECT_PROCESSORS", expect.c_str(), 1);
      ::execlp("taskset", "taskset", "-c", list.c_str(), self.c_str(),
               "--gtest_filter=Processors.FollowTheMaskTheProcessWasStartedWith", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the case under taskset -c " << list << " failed (its output is above)";
  }
}

TEST(Processors, ReadCgroupLimits) {
  struct Case {
    const char* name;
    const char* v2;  // cpu.max, or null for a v1 pair
    const char* quota;
    const char* period;
    std::optional<std::size_t> limit;
  };
  const Case cases[] = {
      {"v2 unlimited", "max 100000\n", nullptr, nullptr, std::nullopt},
      {"v2 two cpus", "200000 100000\n", nullptr, nullptr, 2},
      {"v2 a part of a cpu rounds up", "50000 100000", nullptr, nullptr, 1},
      {"v2 one and a half", "150000 100000", nullptr, nullptr, 2},
      {"v2 quota alone", "300000", nullptr, nullptr, 3},
      {"v2 unreadable", "lots 100000", nullptr, nullptr, std::nullopt},
      {"v2 empty", "", nullptr, nullptr, std::nullopt},
      {"v1 unlimited", nullptr, "-1\n", "100000\n", std::nullopt},
      {"v1 four cpus", nullptr, "400000\n", "100000\n", 4},
      {"v1 zero period", nullptr, "400000", "0", std::nullopt},
      {"v1 unreadable", nullptr, "x", "100000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = c.v2 ? cgroup_v2_cpu_limit(c.v2) : cgroup_v1_cpu_limit(c.quota, c.period);
    EXPECT_EQ(got, c.limit);
  }
}

TEST(Processors, TakeTheLowerOfMaskAndCgroup) {
  EXPECT_EQ(combine_processors(64, 2, 8), 2u);  // a 2-CPU container on a 64-core host
  EXPECT_EQ(combine_processors(3, std::nullopt, 15), 3u);
  EXPECT_EQ(combine_processors(3, 8, 15), 3u);
  EXPECT_EQ(combine_processors(std::nullopt, std::nullopt, 15), 15u);
  EXPECT_EQ(combine_processors(std::nullopt, 4, 15), 4u);
  EXPECT_EQ(combine_processors(std::nullopt, std::nullopt, 0), 1u);
}

}  // namespace
}  // namespace corvane::platform
