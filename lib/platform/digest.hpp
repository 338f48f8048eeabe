#pragma once
// SHA-1 and SHA-256 digests of bytes, raw or as lower-case hexadecimal text (two digits
// per byte, zero-padded: 40 digits for SHA-1, 64 for SHA-256). Thread-safe; a Hasher
// belongs to one thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;  // <openssl/evp.h> is included only in digest.cpp

namespace corvane::platform {

enum class DigestAlgorithm : std::uint8_t { sha1, sha256 };

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha1Digest sha1(std::string_view bytes);
Sha256Digest sha256(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal text of raw bytes.
std::string to_hex(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& digest) {
  return to_hex(digest.data(), N);
}

// A running digest for data that arrives in pieces (a download, a large file).
// finish_* ends it; a finished Hasher starts over with the next update.
class Hasher {
 public:
  explicit Hasher(DigestAlgorithm algorithm);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  DigestAlgorithm algorithm() const { return algorithm_; }
  void update(std::string_view bytes);
  std::vector<std::uint8_t> finish_raw();  // 20 or 32 bytes
  std::string finish_hex();

 private:
  struct CtxDeleter {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  void start();
  DigestAlgorithm algorithm_;
  std::unique_ptr<evp_md_ctx_st, CtxDeleter> ctx_;
  bool started_ = false;
};

}  // namespace corvane::platform
