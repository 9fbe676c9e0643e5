#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "testing/http_fixture.h"
#include "testing/temp_dir.h"

namespace larkspindle::testing {

// SelfSignedCert is a certificate for 127.0.0.1 and localhost with a fresh
// P-256 key, made per test and valid from an hour ago to an hour ahead. It is
// its own CA: a client trusts it by taking the certificate as its CA file.
class SelfSignedCert {
 public:
  // Throws std::runtime_error when OpenSSL cannot make it.
  SelfSignedCert();
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;

  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }

  struct Files {
    std::string cert;  // also the CA file a client trusts
    std::string key;
  };
  // Writes "cert.pem" and "key.pem" (mode 0600) into dir; returns their paths.
  Files WriteTo(const TempDir& dir) const;

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
  std::unique_ptr<X509, void (*)(X509*)> cert_;
  std::string cert_pem_;
  std::string key_pem_;
};

namespace internal {
// Holds the certificate of an HttpsFixture; a base class so that it is made
// before the server starts and goes away only after the server has stopped.
struct CertHolder {
  SelfSignedCert cert_;
};
}  // namespace internal

// HttpsFixture is an HttpFixture that serves TLS with its own SelfSignedCert;
// base_url() is "https://127.0.0.1:<port>".
//
//   HttpsFixture https;
//   TempDir dir;
//   HttpClient client(HttpClientOptions{.extra_ca_file = https.cert().WriteTo(dir).cert});
class HttpsFixture : private internal::CertHolder, public HttpFixture {
 public:
  HttpsFixture();

  const SelfSignedCert& cert() const { return cert_; }
};

}  // namespace larkspindle::testing
