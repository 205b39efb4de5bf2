/*
 * Creates an EC P-256 certificate authority and server certificates at run time, all returned as
 * PEM. NewCert makes both kinds: with no issuer it signs itself as a CA, and otherwise it makes a
 * leaf with CA:FALSE and the given subject alternative names. TestCa keeps the authority's key,
 * certificate and a serial counter. Each Issue makes a fresh key for its leaf. MakeTestPki uses a
 * new authority per call, so two calls give authorities that do not vouch for each other's
 * certificates.
 */
#include "testing/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace testing_pki {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test PKI: %s\n", what);
  std::abort();
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Cert NewCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial,
             const std::string& alt_names) {
  Cert cert(X509_new(), &X509_free);
  // The version field is zero-based, so 2 marks an X.509 v3 certificate, which is needed for
  // extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour before now until seven days after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate names itself as its own issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) Die("cannot make a certificate extension");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (issuer) {
    add(NID_basic_constraints, "critical,CA:FALSE");
    // A leaf issued with no names and no IP gets no subject alternative name extension.
    if (!alt_names.empty()) add(NID_subject_alt_name, alt_names);
  } else {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // issuer_key is the issuer's private key, and for the CA it is the CA's own key. A failure to
  // sign aborts.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) Die("cannot sign a certificate");
  return cert;
}

std::string CertPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The data pointer refers into the BIO's buffer, so it is copied into the string before the BIO
  // is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

struct TestCa::Keys {
  Key ca_key{EVP_EC_gen("prime256v1"), &EVP_PKEY_free};
  Cert ca{nullptr, &X509_free};
  long serial = 1;
};

TestCa::TestCa() : keys_(std::make_unique<Keys>()) {
  if (!keys_->ca_key) Die("cannot make keys");
  // The CA takes serial 1, and leaves issued later take 2, 3 and so on.
  keys_->ca = NewCert("test CA", keys_->ca_key.get(), nullptr, keys_->ca_key.get(), keys_->serial++, "");
  pem_ = CertPem(keys_->ca.get());
}

TestCa::~TestCa() = default;

TestPki TestCa::Issue(const std::vector<std::string>& dns_names, bool loopback_ip) {
  Key key(EVP_EC_gen("prime256v1"), &EVP_PKEY_free);
  if (!key) Die("cannot make keys");
  std::string alt;
  for (const auto& n : dns_names) alt += (alt.empty() ? "DNS:" : ",DNS:") + n;
  if (loopback_ip) alt += alt.empty() ? "IP:127.0.0.1" : ",IP:127.0.0.1";
  // The subject CN is the first DNS name, or "server" when no names were given.
  Cert cert = NewCert(dns_names.empty() ? "server" : dns_names.front().c_str(), key.get(), keys_->ca.get(),
                      keys_->ca_key.get(), keys_->serial++, alt);
  return TestPki{pem_, CertPem(cert.get()), KeyPem(key.get())};
}

TestPki MakeTestPki(const std::vector<std::string>& dns_names, bool loopback_ip) {
  // The temporary authority is destroyed after issuing. Its certificate survives only as the PEM
  // copied into the result.
  return TestCa().Issue(dns_names, loopback_ip);
}

}  // namespace testing_pki
