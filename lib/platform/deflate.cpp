#include "platform/deflate.hpp"

#include <zlib.h>

#include <cstdlib>
#include <limits>

namespace corvane::platform {

std::string deflate_bytes(std::string_view bytes) {
  std::string out;
  z_stream z{};
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) std::abort();
  out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The bound holds the whole stream: one call finishes it.
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) std::abort();
  return out;
}

bool inflate_bytes(std::string_view compressed, std::size_t size, std::string& out) {
  if (compressed.size() > std::numeric_limits<uInt>::max() || size >= std::numeric_limits<uInt>::max()) return false;
  out.resize(size);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  // One byte of room more than asked, so that a longer stream shows.
  char spare = 0;
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(size);
  int rc = inflate(&z, Z_FINISH);
  if (rc == Z_BUF_ERROR && z.avail_out == 0) {
    z.next_out = reinterpret_cast<Bytef*>(&spare);
    z.avail_out = 1;
    rc = inflate(&z, Z_FINISH);
  }
  const bool whole = rc == Z_STREAM_END && z.total_out == size && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

}  // namespace corvane::platform
