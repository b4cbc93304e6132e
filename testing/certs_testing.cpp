/*
 * Generates a key and a certificate in memory with OpenSSL, signs the one with the other, then
 * copies both out as PEM text and hashes the DER form for the pin. The OpenSSL objects last for
 * one call, and the caller gets plain strings.
 */
#include "testing/certs_testing.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"

namespace ovrin::test {

namespace {
// Takes over b and frees it. The copy comes first because data points into the BIO's own buffer.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, size_t(n));
  BIO_free(b);
  return s;
}
}  // namespace

Cert MakeCert(const std::string& commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("no key");
  X509* x = X509_new();
  X509_set_version(x, 2);
  // The low 31 bits of the name's hash plus one, so bits that are all zero still give serial 1.
  ASN1_INTEGER_set(X509_get_serialNumber(x), long(std::hash<std::string>{}(commonName)&0x7fffffff) + 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(x);
  if (!commonName.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
  else
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("printer"), -1, -1, 0);
  // Issuer equals subject, which makes it self-signed; the name must be complete by here because
  // it is copied.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());

  Cert c;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  c.certPEM = bioText(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  c.keyPEM = bioText(b);
  // With a null pointer i2d_X509 allocates the buffer itself, hence OPENSSL_free below.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  c.pin = base::Hex(base::Sha256(std::string_view(reinterpret_cast<char*>(der), size_t(len))));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

}  // namespace ovrin::test
