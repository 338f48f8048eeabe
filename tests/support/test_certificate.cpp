/*
 * Builds a throwaway P-256 CA in memory and uses its key to sign a localhost leaf. The CA is
 * finished first, because the leaf copies its subject as issuer. The caller gets the leaf, its key
 * and the CA as PEM; the CA key is freed on return.
 */
#include "support/test_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace corvane::test {
namespace {

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // Position -1 appends; the certificate stores its own copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCertificate make_test_certificate(std::int64_t not_before_unix, std::int64_t not_after_unix) {
  std::unique_ptr<EVP_PKEY, PkeyFree> ca_key(new_key());
  std::unique_ptr<X509, X509Free> ca(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(ca.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(ca.get()), 1);
  // Offsets in seconds from now: one day back to 3650 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(ca.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(ca.get()), 86400L * 3650);
  X509_NAME* name = X509_get_subject_name(ca.get());
  // A set of 0 starts a new RDN, -1 joins the previous one.
  const auto add = [&](const char* field, const char* value, int set) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, set);
  };
  add("C", "FI", 0);
  add("O", "Corvane Tests", 0);
  add("OU", "Probe", -1);  // same RDN as O
  add("CN", "Corvane Test CA", 0);
  X509_set_issuer_name(ca.get(), name);
  X509_set_pubkey(ca.get(), ca_key.get());
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Signing comes last because the signature covers every field set above.
  X509_sign(ca.get(), ca_key.get(), EVP_sha256());

  TestCertificate out;
  out.key.reset(new_key());
  out.cert.reset(X509_new());
  X509* leaf = out.cert.get();
  X509_set_version(leaf, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(leaf), 2);
  // Absolute Unix times, so a test can ask for an expired leaf.
  ASN1_TIME_set(X509_getm_notBefore(leaf), static_cast<time_t>(not_before_unix));
  ASN1_TIME_set(X509_getm_notAfter(leaf), static_cast<time_t>(not_after_unix));
  X509_NAME* subject = X509_get_subject_name(leaf);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca.get()));
  X509_set_pubkey(leaf, out.key.get());
  add_ext(leaf, ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  add_ext(leaf, ca.get(), NID_ext_key_usage, "serverAuth");
  X509_sign(leaf, ca_key.get(), EVP_sha256());

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, ca.get());
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // Copy before BIO_free, since data points into the BIO's own buffer.
  out.ca_pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace corvane::test
