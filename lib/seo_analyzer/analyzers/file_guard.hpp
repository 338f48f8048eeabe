#pragma once
// Clean-up of a file that a guard still owns: the model store's partial downloads, and
// the stale partials and damaged weights files it deletes. Files only: a directory at
// the path is never removed.
#include <filesystem>
#include <system_error>

namespace corvane::seo_analyzer::analyzers {

struct FileGuard {
  std::filesystem::path path;
  bool pending_removal = false;  // set while the file at `path` is still to be removed
};

// Clears guard.pending_removal, then deletes the file at guard.path. True when the
// file was deleted or did not exist; false for any other failure (a directory, no
// permission), whose cause goes to `failure` when given and is not reported further.
// Repeated calls are harmless.
bool remove_file_if_present(FileGuard& guard, std::error_code* failure = nullptr);

}  // namespace corvane::seo_analyzer::analyzers
