#include "platform/digest.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

// Tested in tests/platform/digest/digest_test.cpp.
//
// EVP calls with the built-in SHA-1 and SHA-256 fail only when memory runs out or the
// provider is missing, neither of which a caller can act on, so they abort the process
// rather than hand back a wrong digest.

namespace corvane::platform {

namespace {

// The implementations are fetched from the provider once per process: the built-in
// EVP_sha1() and EVP_sha256() make every digest look its implementation up again (a lock
// on the provider store and a search a call). Should a fetch fail, those built-ins serve.
const EVP_MD* fetched(const char* name, const EVP_MD* built_in) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : built_in;
}

const EVP_MD* evp_of(DigestAlgorithm algorithm) {
  if (algorithm == DigestAlgorithm::sha1) {
    static const EVP_MD* const sha1 = fetched("SHA1", EVP_sha1());
    return sha1;
  }
  static const EVP_MD* const sha256 = fetched("SHA2-256", EVP_sha256());
  return sha256;
}

[[noreturn]] void digest_failure(const char* step) {
  std::fprintf(stderr, "[ERROR] digest: %s failed\n", step);
  std::abort();
}

struct OneShotContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  OneShotContext() = default;
  OneShotContext(const OneShotContext&) = delete;
  OneShotContext& operator=(const OneShotContext&) = delete;
  ~OneShotContext() { EVP_MD_CTX_free(ctx); }
};

// One context per thread, set up again for each digest: an initialisation with the same
// algorithm reuses the state the last one allocated.
template <std::size_t N>
std::array<std::uint8_t, N> one_shot(DigestAlgorithm algorithm, std::string_view bytes) {
  thread_local OneShotContext context;
  EVP_MD_CTX* ctx = context.ctx;
  if (ctx == nullptr) digest_failure("EVP_MD_CTX_new");
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx, evp_of(algorithm), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 ||
      len != N) {
    digest_failure("EVP_Digest");
  }
  return out;
}

}  // namespace

Sha1Digest sha1(std::string_view bytes) { return one_shot<20>(DigestAlgorithm::sha1, bytes); }
Sha256Digest sha256(std::string_view bytes) { return one_shot<32>(DigestAlgorithm::sha256, bytes); }
std::string sha1_hex(std::string_view bytes) { return to_hex(sha1(bytes)); }
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

void Hasher::CtxDeleter::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Hasher::Hasher(DigestAlgorithm algorithm) : algorithm_(algorithm), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) digest_failure("EVP_MD_CTX_new");
}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::start() {
  if (EVP_DigestInit_ex(ctx_.get(), evp_of(algorithm_), nullptr) != 1) {
    digest_failure("EVP_DigestInit_ex");
  }
  started_ = true;
}

void Hasher::update(std::string_view bytes) {
  if (!started_) start();
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    digest_failure("EVP_DigestUpdate");
  }
}

std::vector<std::uint8_t> Hasher::finish_raw() {
  if (!started_) start();
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1) digest_failure("EVP_DigestFinal_ex");
  out.resize(len);
  started_ = false;
  return out;
}

std::string Hasher::finish_hex() {
  const auto raw = finish_raw();
  return to_hex(raw.data(), raw.size());
}

}  // namespace corvane::platform
