#include "platform/app_dirs.hpp"

#include <cstdlib>

// Tested in tests/platform/app_dirs/app_dirs_test.cpp.
//
// XDG Base Directory Specification: $XDG_DATA_HOME defines the base for user data; when
// it is unset or empty, $HOME/.local/share is used; a relative path in it is invalid and
// is ignored. A relative or missing HOME gives an error rather than a folder below the
// current directory, and the password database is not consulted: a process started
// without HOME is told so and the caller reports "no data directory".

namespace corvane::platform {

namespace {
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool usable(const std::optional<std::string>& v) { return v.has_value() && !v->empty(); }
}  // namespace

std::string AppDirsError::display() const {
  switch (kind) {
    case Kind::no_home:
      return "no per-user data directory: HOME is not set";
    case Kind::relative_home:
      return "no per-user data directory: HOME is not an absolute path";
  }
  return "no per-user data directory";
}

DirEnvironment DirEnvironment::from_process() {
  return DirEnvironment{env_value("HOME"), env_value("XDG_DATA_HOME")};
}

tl::expected<std::filesystem::path, AppDirsError> user_data_dir(const DirEnvironment& env) {
  if (usable(env.xdg_data_home)) {
    std::filesystem::path xdg(*env.xdg_data_home);
    if (xdg.is_absolute()) return xdg;
  }
  if (!usable(env.home)) return tl::unexpected(AppDirsError{AppDirsError::Kind::no_home});
  std::filesystem::path home(*env.home);
  if (!home.is_absolute()) return tl::unexpected(AppDirsError{AppDirsError::Kind::relative_home});
  return home / ".local" / "share";
}

tl::expected<std::filesystem::path, AppDirsError> app_data_dir(const DirEnvironment& env) {
  return user_data_dir(env).map([](const std::filesystem::path& p) { return p / std::string(kAppIdentifier); });
}

}  // namespace corvane::platform
