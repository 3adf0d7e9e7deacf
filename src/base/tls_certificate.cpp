/*
 * Builds the immutable TlsCertificate from PEM texts with GnuTLS. FromPem imports the chain into
 * pcert entries and then the private key. KeyMatchesLeaf checks that the key's public half has the
 * same SHA-256 key identifier as the first certificate, and the validity times and DNS subject
 * alternative names are then read from that leaf. Each early return drops the half-built object,
 * and the destructor releases the chain entries and key it holds, so chain_ must hold only
 * imported entries.
 */
#include "base/tls_certificate.h"

#include <gnutls/x509.h>

#include <cstring>

#include "base/strings.h"

namespace base {
namespace {

// The text is not copied: the datum points into the caller's buffer and is only valid while that
// text lives.
gnutls_datum_t Datum(std::string_view text) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned>(text.size())};
}

Time FromTimeT(time_t t) {
  return std::chrono::system_clock::from_time_t(t);
}

// Walks SAN indices from 0 until GnuTLS reports no more data, keeping only DNS-name entries. A
// name longer than the 1024-byte buffer gives GNUTLS_E_SHORT_MEMORY_BUFFER and is skipped; any
// other error ends the walk.
std::vector<std::string> DnsNamesOf(gnutls_x509_crt_t crt) {
  std::vector<std::string> names;
  for (unsigned i = 0;; ++i) {
    char buf[1024];
    size_t size = sizeof buf;
    int type = gnutls_x509_crt_get_subject_alt_name(crt, i, buf, &size, nullptr);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (type == GNUTLS_SAN_DNSNAME) names.emplace_back(buf, size);
    if (type < 0 && type != GNUTLS_E_SHORT_MEMORY_BUFFER) break;
  }
  return names;
}

// Both public keys' identifiers must agree, or the pair cannot sign for
// the certificate it claims.
bool KeyMatchesLeaf(gnutls_privkey_t key, gnutls_pcert_st& leaf) {
  gnutls_pubkey_t pub;
  if (gnutls_pubkey_init(&pub) < 0) return false;
  bool match = false;
  if (gnutls_pubkey_import_privkey(pub, key, 0, 0) >= 0) {
    unsigned char a[64], b[64];
    size_t asize = sizeof a, bsize = sizeof b;
    if (gnutls_pubkey_get_key_id(pub, GNUTLS_KEYID_USE_SHA256, a, &asize) >= 0 &&
        gnutls_pubkey_get_key_id(leaf.pubkey, GNUTLS_KEYID_USE_SHA256, b, &bsize) >= 0) {
      match = asize == bsize && std::memcmp(a, b, asize) == 0;
    }
  }
  gnutls_pubkey_deinit(pub);
  return match;
}

}  // namespace

std::string GnutlsErrorText(int code) {
  std::string text = LowerFirst(gnutls_strerror(code));
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

Result<std::shared_ptr<const TlsCertificate>> TlsCertificate::FromPem(std::string_view chainPem,
                                                                      std::string_view keyPem) {
  std::shared_ptr<TlsCertificate> cert(new TlsCertificate());
  gnutls_datum_t chainDatum = Datum(chainPem);
  // Room for up to 16 certificates. On success GnuTLS rewrites count to the number imported, and
  // the vector is then shrunk to it.
  unsigned count = 16;
  cert->chain_.resize(count);
  int rc = gnutls_pcert_list_import_x509_raw(cert->chain_.data(), &count, &chainDatum,
                                             GNUTLS_X509_FMT_PEM, 0);
  if (rc < 0) {
    // Emptied so the destructor never deinits entries that were not imported.
    cert->chain_.clear();
    return Error("tls: failed to parse certificate PEM: " + GnutlsErrorText(rc));
  }
  cert->chain_.resize(count);
  if (count == 0) return Error("tls: failed to find any certificate in the PEM data");

  if ((rc = gnutls_privkey_init(&cert->key_)) < 0) return Error("tls: " + GnutlsErrorText(rc));
  gnutls_datum_t keyDatum = Datum(keyPem);
  rc = gnutls_privkey_import_x509_raw(cert->key_, &keyDatum, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) return Error("tls: failed to parse private key PEM: " + GnutlsErrorText(rc));
  if (!KeyMatchesLeaf(cert->key_, cert->chain_[0])) {
    return Error("tls: private key does not match public key");
  }

  gnutls_x509_crt_t leaf;
  if ((rc = gnutls_pcert_export_x509(&cert->chain_[0], &leaf)) < 0) {
    return Error("tls: " + GnutlsErrorText(rc));
  }
  cert->notBefore_ = FromTimeT(gnutls_x509_crt_get_activation_time(leaf));
  cert->notAfter_ = FromTimeT(gnutls_x509_crt_get_expiration_time(leaf));
  cert->dnsNames_ = DnsNamesOf(leaf);
  gnutls_x509_crt_deinit(leaf);
  return std::shared_ptr<const TlsCertificate>(std::move(cert));
}

TlsCertificate::~TlsCertificate() {
  for (auto& pcert : chain_) gnutls_pcert_deinit(&pcert);
  if (key_ != nullptr) gnutls_privkey_deinit(key_);
}

}  // namespace base
