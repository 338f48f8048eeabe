#pragma once
// Read-only access to a safetensors file: an unsigned 64-bit little-endian header
// length, a JSON header naming every tensor's dtype, shape and byte range, then the
// data. The file is memory-mapped and never copied, except a float tensor whose bytes
// do not sit on a 4-byte boundary, which is copied once into memory of its own.
//
// Opening checks the whole header: it must be a JSON object of at most 100 MB whose
// entries (all but "__metadata__") have a string dtype, a shape of unsigned numbers and
// two data offsets with begin <= end inside the data, the range as long as the shape
// and dtype say. A tensor is then asked for by name, dtype F32 and expected shape.
// Tested in tests/platform/safetensors_test.cpp.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace corvane::platform {

struct SafetensorsError {
  enum class Kind : std::uint8_t {
    io,              // the file cannot be opened, read or mapped
    truncated,       // shorter than its header length says (or than 8 bytes)
    bad_header,      // the header is no JSON object of well-formed tensor entries
    out_of_bounds,   // a tensor's byte range lies past the end of the data or is mis-sized
    missing_tensor,  // no tensor of that name
    wrong_dtype,     // the tensor is not of the dtype asked for
    wrong_shape,     // the tensor's shape differs from the one expected
  };
  Kind kind = Kind::io;
  std::string detail;
  std::string display() const { return detail; }
};

// A float tensor inside an open file (or its aligned copy); valid while the file lives.
struct F32Tensor {
  std::span<const float> values;
  std::vector<std::uint64_t> shape;
};

class SafetensorsFile {
 public:
  static tl::expected<std::shared_ptr<const SafetensorsFile>, SafetensorsError> open(const std::filesystem::path& path);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  // The F32 tensor `name` of exactly `shape`.
  tl::expected<F32Tensor, SafetensorsError> f32(std::string_view name, std::span<const std::uint64_t> shape) const;
  bool contains(std::string_view name) const;
  std::size_t tensor_count() const;
  std::size_t file_bytes() const { return size_; }

  struct Entry;

 private:
  SafetensorsFile() = default;
  const unsigned char* map_ = nullptr;
  std::size_t size_ = 0;
  std::vector<Entry> entries_;
  // Aligned copies of misaligned tensors, made on demand and kept with the file.
  mutable std::vector<std::unique_ptr<float[]>> copies_;
  mutable std::unique_ptr<std::mutex> copies_mutex_;
};

}  // namespace corvane::platform
