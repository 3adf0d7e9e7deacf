#pragma once

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

// The few cryptographic pieces an ACME exchange needs, all on GnuTLS:
// base64url, SHA-256, ECDSA P-256 keys in SEC 1 form, ES256 signatures in
// the JOSE form, JWK thumbprints and certificate requests.
namespace acme {

std::string Base64Url(std::string_view bytes);
std::string Sha256(std::string_view bytes);

// The DER bytes of the first PEM block in `text`, whatever its type; an
// error when there is none.
base::Result<std::string> FirstPemBlock(std::string_view text);

// An ECDSA private key on NIST P-256.
class EcKey {
 public:
  // A fresh key from the system's cryptographic random source.
  static base::Result<std::shared_ptr<const EcKey>> Generate();
  // SEC 1 (RFC 5915) DER; other key forms and other curves are refused.
  static base::Result<std::shared_ptr<const EcKey>> FromSec1Der(std::string_view der);
  // A PEM text whose first block holds a SEC 1 key.
  static base::Result<std::shared_ptr<const EcKey>> FromPem(std::string_view pem);

  ~EcKey();
  EcKey(const EcKey&) = delete;
  EcKey& operator=(const EcKey&) = delete;

  // One "EC PRIVATE KEY" PEM block holding the SEC 1 DER form.
  base::Result<std::string> ToPem() const;

  // The public half as a JWK, members in the order RFC 7638 hashes them.
  std::string JwkJson() const { return jwk_; }
  // base64url(SHA-256(JWK)), the account's thumbprint in key authorizations.
  std::string Thumbprint() const;

  // ES256 over `data`: the raw 64-byte r||s form JWS wants, not DER.
  base::Result<std::string> SignEs256(std::string_view data) const;

  // A DER certificate request for one DNS name (subject CN and SAN),
  // signed with this key.
  base::Result<std::string> CertificateRequest(const std::string& dnsName) const;

 private:
  EcKey() = default;
  base::Status Init();

  gnutls_x509_privkey_t x509_ = nullptr;
  gnutls_privkey_t key_ = nullptr;
  std::string jwk_;
};

}  // namespace acme
