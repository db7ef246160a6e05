/*
 * Makes throwaway certificates with OpenSSL for tests that need TLS servers. makeCertificate()
 * does the work for the authority's own certificate, for those it issues and for self-signed ones;
 * a null issuer means the certificate signs itself. Identities are kept and returned as PEM text,
 * so issue() parses the authority's certificate and key anew on each call. OpenSSL objects live in
 * owning pointers inside this code, and check() turns failures into exceptions.
 */
#include "Support/TestCertificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "Platform/UrlComponents.hpp"

namespace trov::test {

namespace {

// Wraps an OpenSSL free function as a type without state, so the unique_ptr needs no stored
// function pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has no closing NUL, so it is copied by length before the BIO
  // is freed.
  return std::string(data, static_cast<size_t>(size));
}

std::string pemOf(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return bioText(bio.get());
}

std::string pemOf(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, and readKey() can load it without
  // asking.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  return bioText(bio.get());
}

Cert readCert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read certificate");
  return cert;
}

Key readKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext() adds a copy, so this one is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a certificate for `subjectKey`, signed by `issuerKey` under the
// issuer certificate (itself when `issuer` is null).
Cert makeCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer,
                     EVP_PKEY* issuerKey, bool authority, const std::vector<std::string>& names,
                     Validity validity) {
  Cert cert(X509_new());
  check(cert != nullptr, "new");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // A clear top bit keeps the serial within 16 bytes when encoded as a positive integer: 0xC3
  // becomes 0x43.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);

  constexpr long day = 24 * 60 * 60;
  // Offsets in seconds from now. A current certificate began a day ago and has 30 days left, an
  // expired one ended a day ago, and one not yet valid begins in a day.
  long from = -day, to = 30 * day;
  if (validity == Validity::expired) from = -3 * day, to = -day;
  if (validity == Validity::notYetValid) from = day, to = 3 * day;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // The key must be set before the extensions, because "hash" computes the subject key identifier
  // from it.
  X509_set_pubkey(cert.get(), subjectKey);

  X509* signer = issuer ? issuer : cert.get();
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Copies the signer's subject key identifier. When self-signed, the signer is this same
  // certificate, so the line above has to run first.
  addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string alt;
    for (const auto& n : names)
      alt += (alt.empty() ? "" : ",") + std::string(isIPAddress(n) ? "IP:" : "DNS:") + n;
    if (!alt.empty()) addExtension(cert.get(), signer, NID_subject_alt_name, alt);
  }
  // Signing comes last, since the signature covers all the fields set above.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) {
  Key key = newKey();
  Cert cert =
      makeCertificate(commonName, key.get(), nullptr, key.get(), true, {}, Validity::current);
  identity_ = {pemOf(cert.get()), pemOf(key.get())};
}

const TestCertificateAuthority& TestCertificateAuthority::shared() {
  // Built on first use and then shared, so tests that use it in one process trust the same root.
  static const TestCertificateAuthority authority;
  return authority;
}

TestIdentity TestCertificateAuthority::issue(const std::vector<std::string>& names,
                                             Validity validity) const {
  Cert issuer = readCert(identity_.certificatePem);
  Key issuerKey = readKey(identity_.privateKeyPem);
  Key key = newKey();
  // The first name doubles as the common name, or "server" when there are none.
  Cert cert = makeCertificate(names.empty() ? "server" : names.front(), key.get(), issuer.get(),
                              issuerKey.get(), false, names, validity);
  return {pemOf(cert.get()), pemOf(key.get())};
}

// A server certificate, not an authority: its own key signs it, so it does not chain to any
// TestCertificateAuthority.
TestIdentity TestCertificateAuthority::selfSigned(const std::vector<std::string>& names) {
  Key key = newKey();
  Cert cert = makeCertificate(names.empty() ? "server" : names.front(), key.get(), nullptr,
                              key.get(), false, names, Validity::current);
  return {pemOf(cert.get()), pemOf(key.get())};
}

}  // namespace trov::test
