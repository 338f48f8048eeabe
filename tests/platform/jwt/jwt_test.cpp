// ES256 tokens and JWKs: the RFC 7515 example verified as published, base64url edge
// cases, tokens minted here with fresh OpenSSL keys, tampering, keys of other kinds.
#include "platform/jwt.hpp"

#include <gtest/gtest.h>

namespace corvane::platform::jwt {
namespace {

using nlohmann::json;

// RFC 7515 appendix A.3: the ES256 example, public key and compact serialization.
TEST(Jwt, std_Rfc7515AppendixA3Verifies) {
  const json jwk = {{"kty", "EC"},
                    {"crv", "P-256"},
                    {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
                    {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}};
  // Adjacent literals join into one token: 20 header characters, a dot, the payload, a dot and 86
  // signature characters. The positions edited below depend on this layout.
  const std::string token =
      "eyJhbGciOiJFUzI1NiJ9"
      ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
      ".DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
  const auto key = VerificationKey::from_jwk(jwk);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->kind(), KeyKind::ec_p256);
  const auto payload = verify_es256(token, *key);
  ASSERT_TRUE(payload) << display(payload.error());
  // The payload comes back as the exact decoded bytes, CR LF and spaces included. Comparing text
  // and not parsed JSON would catch a re-serialization.
  EXPECT_EQ(*payload, "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}");
  const auto header = decode_header(token);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->alg, "ES256");
  EXPECT_FALSE(header->kid);

  // One changed byte of the payload or signature breaks it.
  std::string tampered = token;
  // Index 25 is the fifth payload character, a 'c' that becomes 'A'. The text stays valid
  // base64url, so the failure must come from the signature check and not from decoding.
  tampered[25] = tampered[25] == 'A' ? 'B' : 'A';
  EXPECT_EQ(verify_es256(tampered, *key).error(), JwtError::bad_signature);
  std::string bad_sig = token;
  // This far from the end a character still carries six real bits, so the signature keeps its 64
  // bytes and only its value changes.
  bad_sig[bad_sig.size() - 10] = bad_sig[bad_sig.size() - 10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(verify_es256(bad_sig, *key).error(), JwtError::bad_signature);
  // Non-zero leftover bits in the last character: not a canonical encoding.
  std::string loose = token;
  // 64 bytes fill 512 of the 516 bits in 86 characters. 'Q' is 010000, its last four bits spare
  // zeros; 'R' is 010001, so a lax decoder would return the same signature and accept a second
  // spelling of the token.
  loose.back() = 'R';
  EXPECT_EQ(verify_es256(loose, *key).error(), JwtError::malformed);
}

TEST(Jwt, Base64url) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  // One, two and three bytes cover the possible group lengths, none padded. The last row splits
  // into 62, 63, 62, 63, the two values whose characters differ from plain base64.
  const Case kCases[] = {{"empty", "", ""},
                         {"one", "f", "Zg"},
                         {"two", "fo", "Zm8"},
                         {"three", "foo", "Zm9v"},
                         {"url_alphabet", "\xfb\xff\xbf", "-_-_"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes);
  }
  // Rejected in turn: padding, the two plain base64 characters, a lone character that holds less
  // than a byte, a space, a dot, and "Zh", whose spare bits are 0001 where "Zg" has 0000.
  for (const char* bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zm 9v", "Zm9v.", "Zh"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64url_decode(bad));
  }
}

TEST(Jwt, MintedTokensAndTheirFailures) {
  const auto signer = Es256SigningKey::generate();
  const auto other = Es256SigningKey::generate();
  // The public key goes through its JWK form and back, so export and import are exercised together
  // with the signature.
  const auto key = VerificationKey::from_jwk(signer.public_jwk("k1"));
  ASSERT_TRUE(key) << key.error();
  const json header = {{"alg", "ES256"}, {"kid", "k1"}, {"typ", "JWT"}};
  const json payload = {{"sub", "42"}, {"iss", "https://auth.test"}};
  const std::string token = signer.mint(header, payload);

  const auto ok = verify_es256(token, *key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::parse(*ok), payload);
  EXPECT_EQ(decode_header(token)->kid, "k1");

  // Header and kid equal those of the good token, but another key signed it: a matching kid counts
  // for nothing here.
  EXPECT_EQ(verify_es256(other.mint(header, payload), *key).error(), JwtError::bad_signature);
  // The same signature over another payload.
  const auto parts = *split_token(token);
  const std::string swapped = std::string(parts.header) + "." + base64url_encode(R"({"sub":"43"})") + "." +
                              std::string(parts.signature);
  EXPECT_EQ(verify_es256(swapped, *key).error(), JwtError::bad_signature);

  struct Malformed {
    const char* name;
    std::string token;
  };
  // The first three rows have the wrong number of parts. The other three keep a good payload and
  // signature, so only the header can cause the error.
  const Malformed kMalformed[] = {
      {"one_part", "abc"},
      {"two_parts", "abc.def"},
      {"four_parts", token + ".x"},
      {"header_not_base64url", "%%%." + std::string(parts.payload) + "." + std::string(parts.signature)},
      {"header_not_json", base64url_encode("nope") + "." + std::string(parts.payload) + "." + std::string(parts.signature)},
      {"header_not_object", base64url_encode("[1]") + "." + std::string(parts.payload) + "." + std::string(parts.signature)},
  };
  for (const auto& m : kMalformed) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(decode_header(m.token).error(), JwtError::malformed);
  }
  EXPECT_EQ(split_token("a.b.c.d").error(), JwtError::malformed);
  EXPECT_FALSE(verify_es256(std::string(parts.signing_input) + ".!!", *key));
}

TEST(Jwt, KeysFromJwks) {
  const auto signer = Es256SigningKey::generate();
  json good = signer.public_jwk("k");
  struct Case {
    const char* name;
    json jwk;
    std::optional<KeyKind> kind;  // none: no key can be built
  };
  json off_curve = good;
  std::string y = *base64url_decode(good["y"].get<std::string>());
  // For one x only y and p - y lie on the curve, so flipping the lowest bit moves the point off
  // it. The coordinate keeps its 32 bytes, which separates this case from short_x.
  y[31] = static_cast<char>(y[31] ^ 1);
  off_curve["y"] = base64url_encode(y);
  json short_x = good;
  short_x["x"] = base64url_encode("short");
  // Kinds other than P-256 are recognized without a check of the key material: three zero bytes
  // pass as P-384 coordinates. P-256 input must have the right length and lie on the curve.
  const Case kCases[] = {
      {"p256", good, KeyKind::ec_p256},
      {"p384", {{"kty", "EC"}, {"crv", "P-384"}, {"x", "AAAA"}, {"y", "AAAA"}}, KeyKind::ec_other_curve},
      {"rsa", {{"kty", "RSA"}, {"n", "sXch"}, {"e", "AQAB"}}, KeyKind::rsa},
      {"oct", {{"kty", "oct"}, {"k", "c2VjcmV0"}}, KeyKind::oct},
      {"okp", {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "11qY"}}, KeyKind::okp},
      {"point_off_the_curve", off_curve, std::nullopt},
      {"short_x", short_x, std::nullopt},
      {"no_kty", {{"crv", "P-256"}}, std::nullopt},
      {"unknown_kty", {{"kty", "XYZ"}}, std::nullopt},
      {"rsa_without_e", {{"kty", "RSA"}, {"n", "sXch"}}, std::nullopt},
      {"not_an_object", json::array(), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto key = VerificationKey::from_jwk(c.jwk);
    // ASSERT ends the test on a mismatch, so past this line key and c.kind are both set or both
    // empty.
    ASSERT_EQ(key.has_value(), c.kind.has_value());
    if (key) {
      EXPECT_EQ(key->kind(), *c.kind);
    }
  }
  // A key of another kind verifies nothing, before any signature work.
  const auto rsa = VerificationKey::from_jwk({{"kty", "RSA"}, {"n", "sXch"}, {"e", "AQAB"}});
  ASSERT_TRUE(rsa);
  // The token is properly signed with ES256, which leaves the kind of the key as the only reason
  // to refuse it.
  EXPECT_EQ(verify_es256(signer.mint({{"alg", "ES256"}}, {{"a", 1}}), *rsa).error(), JwtError::wrong_key_kind);
}

}  // namespace
}  // namespace corvane::platform::jwt
