/*
 * Maps a safetensors file read-only, checks its header once, and then answers lookups from the
 * checked entries. Opening reads the length, parses the JSON and turns each tensor's relative
 * offsets into file offsets, so that later calls need no bounds checks of their own. The entries
 * are left sorted by name, which both lookups depend on. After opening, only the list of aligned
 * copies changes, and a mutex guards it. The float views handed out point into the mapping or into
 * such a copy, so the file object must outlive them.
 */
#include "platform/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json.hpp"

namespace corvane::platform {

// One tensor as the header describes it, stored only after its byte range has been checked against
// the data and, for a known dtype, against its shape. `end` is one past the last byte.
struct SafetensorsFile::Entry {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t begin = 0;  // offsets into the file, header included
  std::uint64_t end = 0;
};

namespace {

// The reference reader refuses larger headers too; a real one is a few tens of KB.
constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

SafetensorsError fail(SafetensorsError::Kind kind, std::string detail) { return {kind, std::move(detail)}; }

// Bytes per element, or 0 for a dtype not listed here. The 0 tells open that it cannot check the
// tensor's size; it does not make the file invalid.
std::size_t dtype_bytes(std::string_view dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") return 1;
  return 0;
}

// Two dimensions give "[2, 3]"; a scalar, which has no dimensions, gives "[]".
std::string shape_text(std::span<const std::uint64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// `what` names the value in the error message.
tl::expected<std::uint64_t, SafetensorsError> unsigned_of(const nlohmann::json& v, const std::string& what) {
  // The JSON library keeps signed and unsigned integers apart, so a signed value counts too when
  // it is not negative. A float such as 4.0 is refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    return tl::unexpected(fail(SafetensorsError::Kind::bad_header, what + " is not an unsigned number"));
  return v.get<std::uint64_t>();
}

}  // namespace

tl::expected<std::shared_ptr<const SafetensorsFile>, SafetensorsError> SafetensorsFile::open(
    const std::filesystem::path& path) {
  using K = SafetensorsError::Kind;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(fail(K::io, fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))));
  struct stat st {};
  // Only a regular file has a size that can be relied on for the mapping below; a directory or a
  // pipe is refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return tl::unexpected(fail(K::io, fmt::format("{} is not a readable regular file", path.string())));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // The length field alone takes 8 bytes. This also keeps an empty file from mmap, which refuses a
  // length of 0, and `size - 8` below from wrapping.
  if (size < 8) {
    ::close(fd);
    return tl::unexpected(fail(K::truncated, fmt::format("{} is too short to hold a header ({} bytes)", path.string(), size)));
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved at once, because close may overwrite errno before the message is built.
  const int map_errno = errno;
  ::close(fd);  // the mapping stays valid without the descriptor
  if (map == MAP_FAILED) {
    return tl::unexpected(fail(K::io, fmt::format("cannot map {}: {}", path.string(), std::strerror(map_errno))));
  }
  // From here on the object owns the mapping, so every early return below unmaps it through the
  // destructor. The constructor is private, which rules out make_shared.
  std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
  file->map_ = static_cast<const unsigned char*>(map);
  file->size_ = size;
  file->copies_mutex_ = std::make_unique<std::mutex>();

  std::uint64_t header_len = 0;
  // Little-endian: the last byte is the most significant and is shifted in first. Bytes 10 01 00
  // 00 00 00 00 00 (hex) give 0x0110, a header of 272 bytes.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | file->map_[i];
  if (header_len > kMaxHeaderBytes) {
    return tl::unexpected(fail(K::bad_header, fmt::format("header length {} exceeds {} bytes", header_len, kMaxHeaderBytes)));
  }
  // Compared by subtraction, so that no sum can overflow.
  if (header_len > size - 8) {
    return tl::unexpected(
        fail(K::truncated, fmt::format("header length {} runs past the end of the file ({} bytes)", header_len, size)));
  }
  const std::string_view header(reinterpret_cast<const char*>(file->map_ + 8), header_len);
  nlohmann::json doc = json_or_discarded(header);
  if (doc.is_discarded()) return tl::unexpected(fail(K::bad_header, "the header is not valid JSON"));
  if (!doc.is_object()) return tl::unexpected(fail(K::bad_header, "the header is not a JSON object"));

  // Offsets in the header count from the first byte after it. In a file of 1000 bytes with a
  // header of 200, the data starts at 208 and is 792 bytes long.
  const std::uint64_t data_start = 8 + header_len;
  const std::uint64_t data_size = size - data_start;
  for (const auto& [name, value] : doc.items()) {
    if (name == "__metadata__") continue;
    if (!value.is_object()) return tl::unexpected(fail(K::bad_header, fmt::format("tensor {} is not an object", name)));
    const auto dtype = value.find("dtype");
    const auto shape = value.find("shape");
    const auto offsets = value.find("data_offsets");
    if (dtype == value.end() || !dtype->is_string() || shape == value.end() || !shape->is_array() ||
        offsets == value.end() || !offsets->is_array() || offsets->size() != 2) {
      return tl::unexpected(fail(K::bad_header, fmt::format("tensor {} lacks a dtype, shape or data_offsets", name)));
    }
    Entry e;
    e.name = name;
    e.dtype = dtype->get<std::string>();
    // Starts at 1, so a scalar with an empty shape counts as one element.
    std::uint64_t count = 1;
    bool overflow = false;
    for (const auto& d : *shape) {
      auto dim = unsigned_of(d, "a dimension of tensor " + name);
      if (!dim) return tl::unexpected(dim.error());
      e.shape.push_back(*dim);
      // Tested before the product can wrap, and remembered: dimensions 2^32 and 2^32 would wrap to
      // 0 and so seem to fit an empty range.
      if (*dim != 0 && count > std::numeric_limits<std::uint64_t>::max() / *dim) overflow = true;
      count *= *dim;
    }
    auto begin = unsigned_of((*offsets)[0], "an offset of tensor " + name);
    auto end = unsigned_of((*offsets)[1], "an offset of tensor " + name);
    if (!begin) return tl::unexpected(begin.error());
    if (!end) return tl::unexpected(end.error());
    // Equal offsets are allowed: a tensor with a zero dimension has no bytes.
    if (*begin > *end) return tl::unexpected(fail(K::bad_header, fmt::format("tensor {} ends before it begins", name)));
    if (*end > data_size) {
      return tl::unexpected(fail(K::out_of_bounds, fmt::format("tensor {} ends at byte {}, past the data ({} bytes)", name,
                                                               *end, data_size)));
    }
    const std::size_t width = dtype_bytes(e.dtype);
    // The range must be exactly as long as the shape needs: F32 with shape [2, 3] is 6 * 4 = 24
    // bytes. A tensor of an unlisted dtype passes unchecked; f32 refuses it later by its dtype.
    if (width != 0 && (overflow || count > std::numeric_limits<std::uint64_t>::max() / width ||
                       count * width != *end - *begin)) {
      return tl::unexpected(fail(K::out_of_bounds, fmt::format("tensor {} holds {} bytes, its shape {} needs {}", name,
                                                               *end - *begin, shape_text(e.shape), count * width)));
    }
    e.begin = data_start + *begin;
    e.end = data_start + *end;
    file->entries_.push_back(std::move(e));
  }
  // The lookups search with lower_bound, so this order must match the comparison they use.
  std::sort(file->entries_.begin(), file->entries_.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return std::shared_ptr<const SafetensorsFile>(std::move(file));
}

// Ends the life of every view into the mapping. The pointer is null only if no mapping was ever
// attached.
SafetensorsFile::~SafetensorsFile() {
  if (map_ != nullptr) ::munmap(const_cast<unsigned char*>(map_), size_);
}

bool SafetensorsFile::contains(std::string_view name) const {
  // Finds the first entry not less than `name`, which may be a different tensor; hence the
  // comparison that follows.
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                                   [](const Entry& e, std::string_view n) { return std::string_view(e.name) < n; });
  return it != entries_.end() && it->name == name;
}

std::size_t SafetensorsFile::tensor_count() const { return entries_.size(); }

// The checks run in a fixed order, name, dtype, shape, so the error names the first thing that
// does not fit.
tl::expected<F32Tensor, SafetensorsError> SafetensorsFile::f32(std::string_view name,
                                                              std::span<const std::uint64_t> shape) const {
  using K = SafetensorsError::Kind;
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                                   [](const Entry& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it == entries_.end() || it->name != name) {
    return tl::unexpected(fail(K::missing_tensor, fmt::format("tensor {} is missing", name)));
  }
  if (it->dtype != "F32") {
    return tl::unexpected(fail(K::wrong_dtype, fmt::format("tensor {} has dtype {}, expected F32", name, it->dtype)));
  }
  // Lengths are compared too: [6] does not match [2, 3], though both hold six values.
  if (!std::equal(it->shape.begin(), it->shape.end(), shape.begin(), shape.end())) {
    return tl::unexpected(fail(K::wrong_shape, fmt::format("tensor {} has shape {}, expected {}", name,
                                                           shape_text(it->shape), shape_text(shape))));
  }
  // Exact, since open made sure that an F32 range is four bytes per element.
  const std::size_t count = (it->end - it->begin) / sizeof(float);
  const unsigned char* bytes = map_ + it->begin;
  F32Tensor out;
  out.shape = it->shape;
  // safetensors data is little-endian, as is every machine this builds for.
  if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) {
    out.values = std::span<const float>(reinterpret_cast<const float*>(bytes), count);
    return out;
  }
  // Reading floats through a misaligned pointer is undefined behaviour, so the bytes are copied
  // into an aligned array.
  auto copy = std::make_unique<float[]>(count);
  std::memcpy(copy.get(), bytes, count * sizeof(float));
  out.values = std::span<const float>(copy.get(), count);
  // Several threads may share one open file, so the list is changed under the lock. The span stays
  // valid when the list grows, because only the owning pointers move, not the arrays.
  std::lock_guard lock(*copies_mutex_);
  copies_.push_back(std::move(copy));
  return out;
}

}  // namespace corvane::platform
