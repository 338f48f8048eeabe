#include "platform/disk_reserve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace corvane::platform {

DiskReserve::DiskReserve(std::filesystem::path path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // posix_fallocate gives the blocks for real (a sparse file would keep no room); a file
  // left by a killed run is taken over as it is.
  const bool ok = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  std::error_code ignored;
  if (!ok) {
    std::filesystem::remove(path, ignored);
    return;
  }
  path_ = std::move(path);
}

DiskReserve::DiskReserve(DiskReserve&& other) noexcept : path_(std::exchange(other.path_, {})) {}

DiskReserve& DiskReserve::operator=(DiskReserve&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void DiskReserve::release() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  path_.clear();
}

}  // namespace corvane::platform
