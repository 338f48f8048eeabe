#pragma once
// Room on a file system kept back for a last write: a file of a fixed size made when the
// reserve is taken, removed by release() (or when the reserve ends). Taking it is best
// effort: on a disk already too full for it the reserve is simply empty.
// Tested in tests/cli/crawl_outcomes_test.cpp (the full-disk crawl).
#include <cstdint>
#include <filesystem>

namespace corvane::platform {

class DiskReserve {
 public:
  DiskReserve() = default;
  DiskReserve(std::filesystem::path path, std::uint64_t bytes);
  DiskReserve(const DiskReserve&) = delete;
  DiskReserve& operator=(const DiskReserve&) = delete;
  DiskReserve(DiskReserve&& other) noexcept;
  DiskReserve& operator=(DiskReserve&& other) noexcept;
  ~DiskReserve() { release(); }

  // True while the file holds its room.
  bool held() const { return !path_.empty(); }
  // Gives the room back to the file system; harmless when nothing is held.
  void release() noexcept;

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::platform
