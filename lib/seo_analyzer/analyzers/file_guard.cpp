#include "seo_analyzer/analyzers/file_guard.hpp"

#include <cerrno>

#include <unistd.h>

namespace corvane::seo_analyzer::analyzers {

bool remove_file_if_present(FileGuard& guard, std::error_code* failure) {
  // The flag goes first: the guard has done its duty whatever the outcome.
  guard.pending_removal = false;
  // unlink, not std::filesystem::remove: the latter also removes an empty directory,
  // and a guard only ever owns a file.
  if (::unlink(guard.path.c_str()) == 0 || errno == ENOENT) return true;
  if (failure != nullptr) *failure = std::error_code(errno, std::generic_category());
  return false;
}

}  // namespace corvane::seo_analyzer::analyzers
