#pragma once
#include <string_view>

namespace corvane::cli {

// The program's version, as `--version` prints it.
std::string_view program_version();

}  // namespace corvane::cli
