/*
 * Gives callers CORVANE_VERSION through a function, without exposing the name itself.
 */
#include "cli/version.hpp"

namespace corvane::cli {

std::string_view program_version() { return CORVANE_VERSION; }

}  // namespace corvane::cli
