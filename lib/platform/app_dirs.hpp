#pragma once
// The per-user application data directory of this program on Linux: the user's data
// directory ($XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share), then
// the folder named after the application identifier "com.marlhost.corvane". The MCP
// token file and the embedding model live below it. Nothing is created here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace corvane::platform {

inline constexpr std::string_view kAppIdentifier = "com.marlhost.corvane";

struct AppDirsError {
  enum class Kind : std::uint8_t {
    no_home,        // HOME unset or empty, and no usable XDG_DATA_HOME
    relative_home,  // HOME is not an absolute path, and no usable XDG_DATA_HOME
  };
  Kind kind;
  std::string display() const;
};

// The environment values the lookup reads; empty values count as unset.
struct DirEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> xdg_data_home;
  static DirEnvironment from_process();
};

// The user's data directory (the "roaming" application data directory).
tl::expected<std::filesystem::path, AppDirsError> user_data_dir(
    const DirEnvironment& env = DirEnvironment::from_process());

// user_data_dir() / "com.marlhost.corvane".
tl::expected<std::filesystem::path, AppDirsError> app_data_dir(
    const DirEnvironment& env = DirEnvironment::from_process());

}  // namespace corvane::platform
