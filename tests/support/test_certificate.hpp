#pragma once
// Certificates made by a test: a CA and a leaf for localhost / 127.0.0.1 signed by it.
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace corvane::test {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct TestCertificate {
  std::unique_ptr<X509, X509Free> cert;
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::string ca_pem;  // the issuing CA, to trust in a probe
};

// Issuer C=FI, O=Corvane Tests and OU=Probe in one RDN, CN=Corvane Test CA; the leaf is valid from
// `not_before_unix` to `not_after_unix` for localhost and 127.0.0.1.
TestCertificate make_test_certificate(std::int64_t not_before_unix, std::int64_t not_after_unix);

}  // namespace corvane::test
