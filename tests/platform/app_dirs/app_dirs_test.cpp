/*
 * Checks how the per-user data directory follows from HOME and XDG_DATA_HOME, and which error
 * comes back when neither gives an absolute path. The table test passes both values in through
 * DirEnvironment, so the machine's own settings don't matter; the other test sets the real
 * variables and calls app_data_dir() without arguments.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/app_dirs.hpp"

namespace corvane::platform {
namespace {

using Kind = AppDirsError::Kind;

struct Case {
  const char* name;
  // std::nullopt stands for an unset variable and "" for one that is set but empty; the table has
  // rows for both.
  std::optional<std::string> home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> app_dir;  // absent: an error of `error`
  Kind error = Kind::no_home;
};

// An absolute XDG_DATA_HOME is enough even without HOME, while an empty or relative one is passed
// over. With HOME "home" and XDG_DATA_HOME "data", the result is therefore the error about HOME,
// relative_home.
const Case kCases[] = {
    {"std_home_default", "/home/ana", std::nullopt, "/home/ana/.local/share/com.marlhost.corvane"},
    {"std_xdg_wins", "/home/ana", "/srv/data", "/srv/data/com.marlhost.corvane"},
    {"std_xdg_empty_is_unset", "/home/ana", "", "/home/ana/.local/share/com.marlhost.corvane"},
    {"std_xdg_relative_is_ignored", "/home/ana", "data", "/home/ana/.local/share/com.marlhost.corvane"},
    {"std_xdg_without_home", std::nullopt, "/srv/data", "/srv/data/com.marlhost.corvane"},
    {"ours_trailing_slash", "/root/", std::nullopt, "/root/.local/share/com.marlhost.corvane"},
    {"ours_no_home", std::nullopt, std::nullopt, std::nullopt, Kind::no_home},
    {"ours_empty_home", "", std::nullopt, std::nullopt, Kind::no_home},
    {"ours_relative_home_and_xdg", "home", "data", std::nullopt, Kind::relative_home},
};

TEST(AppDirs, DataDirectoryFromEnvironment) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto dir = app_data_dir(DirEnvironment{c.home, c.xdg_data_home});
    if (c.app_dir) {
      ASSERT_TRUE(dir.has_value()) << dir.error().display();
      EXPECT_EQ(dir->lexically_normal(), std::filesystem::path(*c.app_dir));
      // The user directory is one level up: /srv/data for /srv/data/com.marlhost.corvane.
      EXPECT_EQ(user_data_dir(DirEnvironment{c.home, c.xdg_data_home})->lexically_normal(),
                std::filesystem::path(*c.app_dir).parent_path());
    } else {
      ASSERT_FALSE(dir.has_value()) << *dir;
      EXPECT_EQ(dir.error().kind, c.error);
    }
  }
  EXPECT_EQ(AppDirsError{Kind::no_home}.display(), "no per-user data directory: HOME is not set");
  EXPECT_EQ(AppDirsError{Kind::relative_home}.display(),
            "no per-user data directory: HOME is not an absolute path");
}

// Each test runs in its own process under ctest, so changing this process's environment
// touches no other test.
TEST(AppDirs, ReadsTheProcessEnvironment) {
  ASSERT_EQ(setenv("HOME", "/tmp/corvane-home", 1), 0);
  // A value inherited from the shell would win over HOME and hide the fallback checked next.
  ASSERT_EQ(unsetenv("XDG_DATA_HOME"), 0);
  EXPECT_EQ(*app_data_dir(), std::filesystem::path("/tmp/corvane-home/.local/share/com.marlhost.corvane"));
  // HOME is still set here, so this also shows which variable wins.
  ASSERT_EQ(setenv("XDG_DATA_HOME", "/tmp/corvane-xdg", 1), 0);
  EXPECT_EQ(*app_data_dir(), std::filesystem::path("/tmp/corvane-xdg/com.marlhost.corvane"));
  ASSERT_EQ(unsetenv("XDG_DATA_HOME"), 0);
  ASSERT_EQ(unsetenv("HOME"), 0);
  const auto none = app_data_dir();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, Kind::no_home);
}

}  // namespace
}  // namespace corvane::platform
