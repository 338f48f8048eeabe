#include "platform/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace corvane::platform {

namespace {

// Deflate codes a match of 258 bytes in no less than two bits: no stream gives more than
// 1032 bytes per byte it holds.
constexpr std::size_t kMostInflatedPerByte = 1032;
// What the output buffer starts at before it has to grow.
constexpr std::size_t kFirstRoom = 16 * 1024;

// One compressor per thread, reset between calls. deflateInit sets aside some 260 KB
// (window, hash chains, pending buffer) and a page's store would take and free all of
// it each time; a reset keeps that memory and starts the stream as a new one would, so
// the bytes are the same.
class ThreadCompressor {
 public:
  ThreadCompressor() {
    if (deflateInit(&z_, Z_BEST_SPEED) != Z_OK) std::abort();
  }
  ~ThreadCompressor() { deflateEnd(&z_); }
  ThreadCompressor(const ThreadCompressor&) = delete;
  ThreadCompressor& operator=(const ThreadCompressor&) = delete;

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

}  // namespace

std::string deflate_bytes(std::string_view bytes) {
  std::string out;
  append_deflated(out, bytes);
  return out;
}

void append_deflated(std::string& out, std::string_view bytes) {
  thread_local ThreadCompressor compressor;
  compressor.append(out, bytes);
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
