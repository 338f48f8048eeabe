#pragma once
// Clean-up of a file that a guard still owns (crawl orchestration uses it for a
// downloaded model file that must not outlive a failed step).
#include <filesystem>

namespace corvane::seo_analyzer::analyzers {

struct FileGuard {
  std::filesystem::path path;
  bool pending_removal = false;  // set while the file at `path` is still to be removed
};

// Clears guard.pending_removal, then deletes the file at guard.path. True when the
// file was deleted or did not exist; false for any other failure (a directory, no
// permission), which is not reported further. Repeated calls are harmless.
bool remove_file_if_present(FileGuard& guard);

}  // namespace corvane::seo_analyzer::analyzers
