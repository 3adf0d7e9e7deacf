#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base {

// A certificate chain (leaf first) with its private key, in the form GnuTLS
// hands to a TLS handshake. Immutable once built and shared by pointer, so a
// handshake in progress keeps the one it started with while a renewal swaps
// in the next.
class TlsCertificate {
 public:
  // Fails when either PEM text is unusable or the key does not belong to
  // the leaf certificate.
  static Result<std::shared_ptr<const TlsCertificate>> FromPem(std::string_view chainPem,
                                                               std::string_view keyPem);

  ~TlsCertificate();
  TlsCertificate(const TlsCertificate&) = delete;
  TlsCertificate& operator=(const TlsCertificate&) = delete;

  // For gnutls_certificate_set_retrieve_function2; GnuTLS does not take
  // ownership, which is why the object must outlive the handshake.
  gnutls_pcert_st* chain() const { return chain_.data(); }
  unsigned chainLength() const { return static_cast<unsigned>(chain_.size()); }
  gnutls_privkey_t key() const { return key_; }

  Time notBefore() const { return notBefore_; }
  Time notAfter() const { return notAfter_; }
  // DNS names of the leaf's subject alternative names.
  const std::vector<std::string>& dnsNames() const { return dnsNames_; }

 private:
  TlsCertificate() = default;

  mutable std::vector<gnutls_pcert_st> chain_;
  gnutls_privkey_t key_ = nullptr;
  Time notBefore_ = kZeroTime;
  Time notAfter_ = kZeroTime;
  std::vector<std::string> dnsNames_;
};

// GnuTLS's message for an error code, lower-case as our errors are.
std::string GnutlsErrorText(int code);

}  // namespace base
