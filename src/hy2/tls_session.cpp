/*
 * Sets up the GnuTLS server side of one QUIC connection's handshake and lets GnuTLS reach both
 * that connection and a certificate through it. Start creates the session and applies the
 * priority, ngtcp2's server configuration, the credentials and mandatory "h3" ALPN. It then stores
 * an ngtcp2_crypto_conn_ref as the session pointer and hands the session to ngtcp2.
 * RetrieveCertificate recovers the TlsSession from that pointer and picks a certificate through
 * Choose once per handshake. The certificate stays in certificate_ until Release frees the
 * session.
 */
#include "hy2/tls_session.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "hy2/connection_util.h"

namespace hy2 {

bool TlsSession::Start(ngtcp2_conn* conn, gnutls_priority_t priority,
                       gnutls_certificate_credentials_t credentials) {
  conn_ = conn;
  // When gnutls_init fails there is no session, so session_ is cleared to keep Release from
  // deinitialising it. Later failures leave session_ set, and Release, which the destructor also
  // runs, frees it.
  if (gnutls_init(&session_,
                  GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    session_ = nullptr;
    return false;
  }
  if (gnutls_priority_set(session_, priority) != 0) return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return false;
  if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials) != 0) return false;
  // With GNUTLS_ALPN_MANDATORY the handshake fails when the client does not negotiate h3.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  if (gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
  // ngtcp2's crypto helper reads the session pointer as an ngtcp2_crypto_conn_ref and calls
  // get_conn on it. ref_ lives inside this object, so the object must outlive the GnuTLS session.
  ref_.get_conn = GetConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(session_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return true;
}

void TlsSession::Release() {
  if (!session_) return;
  // The handle is detached before deinit so ngtcp2 keeps no pointer to the freed session.
  if (conn_) ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(session_);
  session_ = nullptr;
  certificate_.reset();
}

ngtcp2_conn* TlsSession::GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<TlsSession*>(ref->user_data)->conn_;
}

int TlsSession::RetrieveCertificate(gnutls_session_t session, const gnutls_datum_t*, int,
                                    const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** pcert,
                                    unsigned int* pcertLength, gnutls_privkey_t* privkey) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref) return -1;
  auto* tls = static_cast<TlsSession*>(ref->user_data);
  if (!tls->certificateAsked_) {
    // GnuTLS may ask again within one handshake (one try per key type);
    // the host's callback is asked once per handshake.
    tls->certificateAsked_ = true;
    char name[256];
    std::size_t len = sizeof name;
    unsigned int type = 0;
    std::string sni;
    if (gnutls_server_name_get(session, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
      // strnlen stops at the first NUL within the reported length, so a name with an embedded NUL
      // is cut there.
      sni.assign(name, strnlen(name, std::min(len, sizeof name)));
    }
    tls->certificate_ = tls->Choose(sni);
  }
  const auto& cert = tls->certificate_;
  if (!cert) return -1;
  *pcert = cert->chain();
  *pcertLength = cert->chainLength();
  *privkey = cert->key();
  return 0;
}

// A configured getCertificate callback decides alone, and an error becomes null. Otherwise the
// first certificate with a DNS name matching serverName wins, falling back to the first non-null
// entry. For example, with [A(a.test), B(b.test)], SNI b.test gives B and c.test gives A.
std::shared_ptr<const base::TlsCertificate> TlsSession::Choose(const std::string& serverName) {
  if (config_.getCertificate) {
    auto r = config_.getCertificate(serverName);
    return r.ok() ? r.value() : nullptr;
  }
  std::shared_ptr<const base::TlsCertificate> chosen;
  for (const auto& candidate : config_.certificates) {
    if (!candidate) continue;
    if (!chosen) chosen = candidate;
    for (const auto& dns : candidate->dnsNames()) {
      if (NameMatches(dns, serverName)) return candidate;
    }
  }
  return chosen;
}

}  // namespace hy2
