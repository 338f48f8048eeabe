#pragma once
// JSON Web Tokens signed with ES256 (ECDSA over P-256 with SHA-256, RFC 7518 3.4) and
// the JSON Web Keys that verify them (RFC 7517), over OpenSSL 3. Only what a resource
// server needs: split a compact token, decode its header, build a key from a JWK and
// check the signature. Claims are the caller's business. A signing key is here for
// tests and benchmarks that mint their own tokens.
//
// Base64url text must be unpadded and use the URL alphabet only (RFC 7515 2). The
// signature is the raw 64-byte r||s form; it is converted to DER for OpenSSL.
// Comparisons of signatures happen inside OpenSSL; nothing here is secret-dependent
// except the signing key.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

struct evp_pkey_st;  // <openssl/evp.h> is included only in jwt.cpp

namespace corvane::platform::jwt {

std::string base64url_encode(std::string_view bytes);
// None for padding, characters outside the URL alphabet, an impossible length, or
// leftover bits that are not zero.
std::optional<std::string> base64url_decode(std::string_view text);

enum class JwtError : std::uint8_t {
  malformed,       // not three base64url parts, or a part that is not what it should be
  bad_signature,   // the signature does not verify (or has the wrong length)
  wrong_key_kind,  // the key is not a P-256 EC key
};
std::string_view display(JwtError e);

// The three parts of a compact token, as written.
struct TokenParts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  // "header.payload": the bytes the signature covers.
  std::string_view signing_input;
};
tl::expected<TokenParts, JwtError> split_token(std::string_view token);

struct JoseHeader {
  std::optional<std::string> alg;  // absent when missing or not a string
  std::optional<std::string> kid;  // absent when missing or not a string
  nlohmann::json members;          // the whole header object
};
// The header must be base64url of a JSON object.
tl::expected<JoseHeader, JwtError> decode_header(std::string_view token);

enum class KeyKind : std::uint8_t { ec_p256, ec_other_curve, rsa, oct, okp };

// A public key built from one JWK. Copies share the key.
class VerificationKey {
 public:
  // kty "EC" with crv "P-256" and x, y (32 bytes each, a point on the curve); kty "EC"
  // on another curve, "RSA" (n, e), "oct" (k) and "OKP" (crv, x) give keys of those
  // kinds, which verify no ES256 token. Fails with a reason for anything else.
  static tl::expected<VerificationKey, std::string> from_jwk(const nlohmann::json& jwk);
  KeyKind kind() const { return kind_; }
  evp_pkey_st* ec_key() const { return ec_.get(); }

 private:
  KeyKind kind_ = KeyKind::oct;
  std::shared_ptr<evp_pkey_st> ec_;
};

// Checks the ES256 signature of `token` with `key` (the header's alg is the caller's
// check) and returns the decoded payload bytes. Key kind first: a key that is not
// P-256 gives wrong_key_kind before any signature work.
tl::expected<std::string, JwtError> verify_es256(std::string_view token, const VerificationKey& key);

// A fresh P-256 key pair, for minting tokens in tests and benchmarks.
class Es256SigningKey {
 public:
  static Es256SigningKey generate();
  // {"kty":"EC","crv":"P-256","x":...,"y":...,"kid":kid,"alg":"ES256","use":"sig"}
  nlohmann::json public_jwk(std::string_view kid) const;
  // The raw r||s signature of `input`.
  std::string sign(std::string_view input) const;
  // base64url(header).base64url(payload).base64url(signature), from the JSON texts.
  std::string mint(const nlohmann::json& header, const nlohmann::json& payload) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace corvane::platform::jwt
