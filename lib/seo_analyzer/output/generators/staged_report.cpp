// Reports put in place only once whole. Tested in tests/seo_analyzer/output/staged_report_test.cpp.
#include "seo_analyzer/output/generators/staged_report.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace corvane::seo_analyzer::output {

namespace {

namespace fs = std::filesystem;

std::string staging_path(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  const fs::path name = target.filename();
  const std::string staged =
      fmt::format(".{}.partial-{}-{}", name.empty() ? std::string("report") : name.string(), ::getpid(), counter++);
  return (target.parent_path() / staged).string();
}

// The writer's error with the temporary path replaced by the target's.
ReportError named_for(ReportError error, const std::string& staged, const std::string& target) {
  for (std::size_t at = error.message.find(staged); at != std::string::npos;
       at = error.message.find(staged, at + target.size())) {
    error.message.replace(at, staged.size(), target);
  }
  return error;
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

ReportResult write_staged(const std::string& given, const std::function<ReportResult(const std::string& path)>& write) {
  if (given.empty()) return write(given);  // the writer's own error for an empty path
  std::error_code ec;
  const fs::file_status there = fs::symlink_status(given, ec);
  std::string target = given;
  if (fs::is_symlink(there)) {
    // The file the link names is replaced, not the link.
    const fs::path real = fs::weakly_canonical(given, ec);
    if (ec) return write(given);
    target = real.string();
  } else if (fs::exists(there) && !fs::is_regular_file(there) && !fs::is_directory(there)) {
    return write(given);  // a device or a pipe is written as it is: nothing to replace
  }
  const std::string staged = staging_path(fs::path(target));
  if (auto written = write(staged); !written) {
    remove_quietly(staged);
    return tl::make_unexpected(named_for(std::move(written.error()), staged, given));
  }
  const bool folder = fs::is_directory(staged, ec);
  const bool target_there = fs::exists(fs::symlink_status(target, ec));
  errno = 0;
  if (folder && target_there) {
    // A folder cannot be renamed over one that holds files: the two are swapped in one
    // step, then the old one (now under the temporary name) goes.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      const int err = errno;
      remove_quietly(staged);
      return report_failure(fmt::format("could not put the report in place at {}: {}", given, std::strerror(err)));
    }
    remove_quietly(staged);
    return {};
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int err = errno;
    remove_quietly(staged);
    return report_failure(fmt::format("could not put the report in place at {}: {}", given, std::strerror(err)));
  }
  return {};
}

}  // namespace corvane::seo_analyzer::output
