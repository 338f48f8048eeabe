/*
 * Splits compact tokens, turns JWKs into OpenSSL keys, and checks or makes ES256 signatures. A
 * check runs from split_token through base64url_decode and raw_to_der into EVP_DigestVerify, and
 * the payload is decoded only after the signature has verified. Signing goes the other way, from
 * OpenSSL's DER signature to the fixed 64-byte form. Key handles are shared pointers, so copies of
 * a key refer to one EVP_PKEY, while short-lived OpenSSL objects sit in unique_ptrs that free them
 * on early returns.
 */
#include "platform/jwt.hpp"

#include <array>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "platform/json.hpp"

namespace corvane::platform::jwt {

namespace {

// The character at index n stands for the six-bit value n. sextet is the inverse, so the two must
// change together.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for anything outside the alphabet, '=', '+', '/' and whitespace included, which is how
// base64url_decode comes to refuse padding and the standard alphabet.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// Takes over the caller's reference. A shared_ptr runs its deleter even on a null pointer, which
// EVP_PKEY_free ignores.
std::shared_ptr<EVP_PKEY> share(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, PkeyFree{}); }

// A missing member, one that is not a string and one that is not base64url all give nullopt, so
// callers report them with one message.
std::optional<std::string> member_bytes(const nlohmann::json& jwk, const char* name) {
  const auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return std::nullopt;
  return base64url_decode(it->get_ref<const std::string&>());
}

tl::expected<std::shared_ptr<EVP_PKEY>, std::string> p256_public_key(const std::string& x, const std::string& y) {
  if (x.size() != 32 || y.size() != 32) return tl::make_unexpected(std::string("x and y must be 32 bytes each"));
  // The uncompressed point encoding: the byte 0x04, then x, then y, 1 + 32 + 32 = 65 bytes. The
  // fixed widths mark where y starts, so leading zeros in a coordinate must be kept.
  std::string point = "\x04" + x + y;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return tl::make_unexpected(std::string("could not build the key parameters"));
  }
  // The builder keeps only pointers to the pushed data until this call copies it, so `point` must
  // stay alive and unchanged up to here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || raw == nullptr) {
    return tl::make_unexpected(std::string("x and y are not a point of P-256"));
  }
  // Owned before the check below, so a key that fails it is freed on return.
  auto key = share(raw);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return tl::make_unexpected(std::string("x and y are not a point of P-256"));
  }
  return key;
}

// Raw r||s (32 bytes each) to the DER form OpenSSL verifies.
std::optional<std::string> raw_to_der(std::string_view raw) {
  // Both numbers have a fixed width, so another length cannot be divided into r and s.
  if (raw.size() != 64) return std::nullopt;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 hands r and s to sig, which then frees them. Only on failure do they
  // still belong to this function, and BN_free accepts null if one was never made.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // With a null pointer i2d_ECDSA_SIG allocates the buffer itself, hence the OPENSSL_free after
  // the copy. The length varies, since DER drops leading zeros and puts a zero byte before a
  // number whose top bit is set.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // The exact unpadded length, 4n/3 rounded up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t keep a byte of 0x80 or above from being sign-extended over its
    // neighbours where char is signed.
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two characters, the second holding its last 2 bits and four zeros: 0xff
  // becomes "_w" (63, then 48). Two bytes left give three characters with two zero bits at the
  // end.
  if (rest == 1) {
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // One character beyond a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    // Old bits are never cleared from acc. At most 12 low bits are still wanted, so what the shift
    // pushes out at the top has already been written.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits left over in the last character must be zero (canonical encoding only).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // Each byte string thus has one accepted spelling: "_w" gives 0xff, but "_x" is refused because
  // its last four bits are 0001.
  return out;
}

std::string_view display(JwtError e) {
  switch (e) {
    case JwtError::malformed: return "the token is malformed";
    case JwtError::bad_signature: return "the signature does not verify";
    case JwtError::wrong_key_kind: return "the key is not a P-256 key";
  }
  // Reached only for a value that is none of the enumerators. Without a default case, compilers
  // can warn when a new one is left out.
  return "the token is malformed";
}

// The parts are views into `token`, so its buffer must outlive them. Only the dots are checked
// here: ".." gives three empty parts, and decoding is left to the callers.
tl::expected<TokenParts, JwtError> split_token(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return tl::make_unexpected(JwtError::malformed);
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return tl::make_unexpected(JwtError::malformed);
  }
  TokenParts parts;
  parts.header = token.substr(0, first);
  // For "a.b.c" the dots are at 1 and 3, so the payload is substr(2, 1) = "b" and the signing
  // input substr(0, 3) = "a.b", its dot included.
  parts.payload = token.substr(first + 1, second - first - 1);
  parts.signature = token.substr(second + 1);
  parts.signing_input = token.substr(0, second);
  return parts;
}

// Reads the header without checking the signature, so a caller can pick a key by kid first. The
// values are unproven until verify_es256 succeeds.
tl::expected<JoseHeader, JwtError> decode_header(std::string_view token) {
  const auto parts = split_token(token);
  if (!parts) return tl::make_unexpected(parts.error());
  const auto bytes = base64url_decode(parts->header);
  if (!bytes) return tl::make_unexpected(JwtError::malformed);
  nlohmann::json header = json_or_discarded(*bytes);
  if (header.is_discarded() || !header.is_object()) return tl::make_unexpected(JwtError::malformed);
  JoseHeader out;
  if (const auto it = header.find("alg"); it != header.end() && it->is_string()) out.alg = it->get<std::string>();
  if (const auto it = header.find("kid"); it != header.end() && it->is_string()) out.kid = it->get<std::string>();
  // Moved last, because the lookups above read from `header`.
  out.members = std::move(header);
  return out;
}

tl::expected<VerificationKey, std::string> VerificationKey::from_jwk(const nlohmann::json& jwk) {
  if (!jwk.is_object()) return tl::make_unexpected(std::string("a JWK must be an object"));
  const auto kty = jwk.find("kty");
  if (kty == jwk.end() || !kty->is_string()) return tl::make_unexpected(std::string("the JWK has no kty"));
  const auto& type = kty->get_ref<const std::string&>();
  VerificationKey key;
  if (type == "EC") {
    const auto crv = jwk.find("crv");
    if (crv == jwk.end() || !crv->is_string()) return tl::make_unexpected(std::string("the EC key has no crv"));
    const auto x = member_bytes(jwk, "x");
    const auto y = member_bytes(jwk, "y");
    if (!x || !y) return tl::make_unexpected(std::string("the EC key needs base64url x and y"));
    // Tested after x and y, so a key on another curve still needs both as base64url. Its
    // coordinates are not checked further and ec_ stays null.
    if (*crv != "P-256") {
      key.kind_ = KeyKind::ec_other_curve;
      return key;
    }
    auto ec = p256_public_key(*x, *y);
    if (!ec) return tl::make_unexpected(ec.error());
    key.kind_ = KeyKind::ec_p256;
    key.ec_ = std::move(*ec);
    return key;
  }
  if (type == "RSA") {
    // Decoded only to see that they are well formed. The bytes are dropped and the key records
    // just its kind.
    if (!member_bytes(jwk, "n") || !member_bytes(jwk, "e")) {
      return tl::make_unexpected(std::string("the RSA key needs base64url n and e"));
    }
    key.kind_ = KeyKind::rsa;
    return key;
  }
  if (type == "oct") {
    if (!member_bytes(jwk, "k")) return tl::make_unexpected(std::string("the symmetric key needs base64url k"));
    key.kind_ = KeyKind::oct;
    return key;
  }
  if (type == "OKP") {
    if (!member_bytes(jwk, "x")) return tl::make_unexpected(std::string("the OKP key needs base64url x"));
    key.kind_ = KeyKind::okp;
    return key;
  }
  return tl::make_unexpected("unknown key type '" + type + "'");
}

tl::expected<std::string, JwtError> verify_es256(std::string_view token, const VerificationKey& key) {
  const auto parts = split_token(token);
  if (!parts) return tl::make_unexpected(parts.error());
  // Keys of the other kinds carry no EVP_PKEY, so this also keeps a null key from reaching
  // OpenSSL.
  if (key.kind() != KeyKind::ec_p256 || key.ec_key() == nullptr) return tl::make_unexpected(JwtError::wrong_key_kind);
  const auto raw = base64url_decode(parts->signature);
  if (!raw) return tl::make_unexpected(JwtError::malformed);
  const auto der = raw_to_der(*raw);
  // Undecodable signature text is malformed, while decoded bytes of the wrong length count as a
  // signature that does not verify.
  if (!der) return tl::make_unexpected(JwtError::bad_signature);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.ec_key()) != 1) {
    return tl::make_unexpected(JwtError::malformed);
  }
  const int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                                  reinterpret_cast<const unsigned char*>(parts->signing_input.data()),
                                  parts->signing_input.size());
  // EVP_DigestVerify gives 1 only for a match. Zero and negative results, such as an internal
  // error, are both refusals, so test against 1 and not for nonzero.
  if (ok != 1) return tl::make_unexpected(JwtError::bad_signature);
  // The signature covers the encoded text, so a correctly signed token can still fail here if its
  // payload is not base64url.
  auto payload = base64url_decode(parts->payload);
  if (!payload) return tl::make_unexpected(JwtError::malformed);
  return *std::move(payload);
}

Es256SigningKey Es256SigningKey::generate() {
  Es256SigningKey k;
  k.key_ = share(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return k;
}

nlohmann::json Es256SigningKey::public_jwk(std::string_view kid) const {
  std::array<unsigned char, 65> point{};
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len);
  const std::string_view bytes(reinterpret_cast<const char*>(point.data()), len);
  return {{"kty", "EC"},
          {"crv", "P-256"},
          {"x", base64url_encode(len == 65 ? bytes.substr(1, 32) : std::string_view())},
          {"y", base64url_encode(len == 65 ? bytes.substr(33, 32) : std::string_view())},
          {"kid", std::string(kid)},
          {"alg", "ES256"},
          {"use", "sig"}};
}

std::string Es256SigningKey::sign(std::string_view input) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The EVP_DigestSign call with a null buffer signs nothing and only sets len to the largest size
  // a signature can have.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return {};
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return {};
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // The second call lowered len to the real size, so the DER is read by len and not by der.size().
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return {};
  std::string raw(64, '\0');
  // BN_bn2binpad fills with zeros on the left. A 31-byte r would otherwise leave its bytes one
  // place too early, and raw_to_der would read another number.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  return raw;
}

std::string Es256SigningKey::mint(const nlohmann::json& header, const nlohmann::json& payload) const {
  // These exact characters are both signed and sent, so the JSON is dumped once and not again for
  // the output.
  const std::string input = base64url_encode(header.dump()) + "." + base64url_encode(payload.dump());
  return input + "." + base64url_encode(sign(input));
}

}  // namespace corvane::platform::jwt
