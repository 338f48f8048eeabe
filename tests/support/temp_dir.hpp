#pragma once
// A fresh directory under the system temp dir, removed with everything in it at the end
// of the test. Unique per instance, so tests may run in parallel.
#include <filesystem>
#include <string>

namespace corvane::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::test
