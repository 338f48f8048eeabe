#pragma once
// A small tmpfs mounted on a folder of a test's temp dir, when the machine lets the test
// mount one (root in a container that allows it); unmounted at the end. Header-only.
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvane::test {

class SmallFilesystem {
 public:
  SmallFilesystem(const std::filesystem::path& where, std::size_t bytes) : where_(where) {
    std::filesystem::create_directories(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool make_read_only() {
    return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // Writes a file until the filesystem is full, then gives `leave_bytes` back.
  void fill(std::uintmax_t leave_bytes = 0) const {
    const std::filesystem::path filler = where_ / "filler";
    if (std::FILE* f = std::fopen(filler.c_str(), "wb")) {
      const std::string block(4096, 'x');
      while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
      }
      std::fclose(f);
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(filler, ec);
    if (!ec) std::filesystem::resize_file(filler, size > leave_bytes ? size - leave_bytes : 0, ec);
  }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

}  // namespace corvane::test
