/*
 * Builds a self-signed P-256 certificate with OpenSSL, throwing through Check at the first failing
 * call, and keeps PEM copies of the certificate and key for writing to files. HttpsFixture hands
 * them to an httplib::SSLServer; CertHolder is listed first among its bases, so the certificate
 * exists before the server is built.
 */
#include "testing/tls_fixture.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <utility>

namespace larkspindle::testing {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what);
}

// Runs one PEM writer into a memory BIO and copies the BIO's bytes out before the BIO is freed.
template <typename WriteFn>
std::string ToPem(WriteFn write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  Check(bio != nullptr, "BIO_new");
  Check(write(bio.get()) == 1, "PEM write");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

SelfSignedCert::SelfSignedCert() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free), cert_(X509_new(), X509_free) {
  Check(key_ && cert_, "key or certificate allocation");
  X509* c = cert_.get();
  // Version value 2 denotes X.509 v3, which the extensions added below need.
  Check(X509_set_version(c, 2) == 1, "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(c), 1) == 1, "serial");
  Check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(c), 3600) != nullptr, "notAfter");
  Check(X509_set_pubkey(c, key_.get()) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(c);
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0) == 1,
        "subject");
  // Issuer equals subject, which makes the certificate self-issued.
  Check(X509_set_issuer_name(c, name) == 1, "issuer");
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Passing the certificate as both issuer and subject lets the extension settings resolve against
  // itself.
  X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    Check(ext != nullptr, "extension");
    const int added = X509_add_ext(c, ext, -1);
    // The extension is freed whether or not adding it succeeded, because X509_add_ext stores its
    // own copy.
    X509_EXTENSION_free(ext);
    Check(added == 1, "extension");
  }
  // Signing comes after all fields and extensions, since any later change would invalidate the
  // signature.
  Check(X509_sign(c, key_.get(), EVP_sha256()) > 0, "sign");
  cert_pem_ = ToPem([c](BIO* b) { return PEM_write_bio_X509(b, c); });
  key_pem_ = ToPem([this](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

SelfSignedCert::Files SelfSignedCert::WriteTo(const TempDir& dir) const {
  return Files{dir.WriteFile("cert.pem", cert_pem_, 0600), dir.WriteFile("key.pem", key_pem_, 0600)};
}

HttpsFixture::HttpsFixture()
    : internal::CertHolder(), HttpFixture(std::make_unique<httplib::SSLServer>(cert_.cert(), cert_.key()), "https") {}

}  // namespace larkspindle::testing
