#include "platform/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::platform {

namespace {

// Deflate codes a match of 258 bytes in no less than two bits: no stream gives more than
// 1032 bytes per byte it holds.
constexpr std::size_t kMostInflatedPerByte = 1032;
// What the output buffer starts at before it has to grow.
constexpr std::size_t kFirstRoom = 16 * 1024;

// A compressor kept between calls and reset before each. deflateInit sets aside some
// 260 KB (window, hash chains, pending buffer) and a page's store would take and free all
// of it each time; a reset keeps that memory and starts the stream as a new one would, so
// the bytes are the same.
class Compressor {
 public:
  Compressor() {
    if (deflateInit(&z_, Z_BEST_SPEED) != Z_OK) std::abort();
  }
  ~Compressor() { deflateEnd(&z_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The bytes compressed as one stream, appended to `out`.
  void append(std::string& out, std::string_view bytes) {
    if (used_ && deflateReset(&z_) != Z_OK) std::abort();
    used_ = true;
    const std::size_t from = out.size();
    out.resize(from + deflateBound(&z_, static_cast<uLong>(bytes.size())));
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = static_cast<uInt>(bytes.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data() + from);
    z_.avail_out = static_cast<uInt>(out.size() - from);
    // The bound holds the whole stream: one call finishes it.
    const int rc = deflate(&z_, Z_FINISH);
    if (rc != Z_STREAM_END) std::abort();
    out.resize(from + z_.total_out);
  }

 private:
  z_stream z_{};
  bool used_ = false;
};

// The idle compressors, the last one given back first (its memory is the likeliest to be
// in a cache). They are shared, not one per thread, so that the memory kept follows how
// many threads compress at once (a few) rather than how many ever did (every page task's).
class CompressorPool {
 public:
  std::unique_ptr<Compressor> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return std::make_unique<Compressor>();
  }
  void give_back(std::unique_ptr<Compressor> c) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMostIdle) idle_.push_back(std::move(c));
  }

 private:
  // More at once than this are made for the call and freed after it, as before any was kept.
  static constexpr std::size_t kMostIdle = 8;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Compressor>> idle_;
};

CompressorPool& compressors() {
  static CompressorPool* const pool = new CompressorPool();  // never destroyed: threads may compress at exit
  return *pool;
}

}  // namespace

std::string deflate_bytes(std::string_view bytes) {
  std::string out;
  append_deflated(out, bytes);
  return out;
}

void append_deflated(std::string& out, std::string_view bytes) {
  auto compressor = compressors().take();
  compressor->append(out, bytes);
  compressors().give_back(std::move(compressor));
}

bool inflate_bytes(std::string_view compressed, std::size_t size, std::string& out) {
  if (compressed.size() > std::numeric_limits<uInt>::max() || size >= std::numeric_limits<uInt>::max()) return false;
  // A size the stream cannot reach is refused before anything is set aside for it.
  if (size / kMostInflatedPerByte > compressed.size()) return false;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  // The buffer grows with what the stream really gives, never past `size` and one byte
  // more, so that a longer stream shows.
  std::size_t room = std::min(size + 1, std::max(kFirstRoom, compressed.size() * 4));
  out.resize(room);
  int rc = Z_OK;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(room - z.total_out);
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK || z.avail_out != 0 || room > size) break;
    room = std::min(size + 1, room * 2);
    out.resize(room);
  }
  const bool whole = rc == Z_STREAM_END && z.total_out == size && z.avail_in == 0;
  inflateEnd(&z);
  if (whole) out.resize(size);
  return whole;
}

}  // namespace corvane::platform
