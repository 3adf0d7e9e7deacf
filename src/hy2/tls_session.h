#pragma once

// Internal to the hy2 library: the TLS 1.3 side of one connection's
// handshake (GnuTLS, driven by ngtcp2's crypto helper), with the
// certificate chosen per handshake. It lives only for the handshake: an
// idle connection would otherwise carry its kilobytes for nothing.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>

#include "base/tls_certificate.h"
#include "hy2/hy2.h"

namespace hy2 {

class TlsSession {
 public:
  explicit TlsSession(const ServerConfig& config) : config_(config) {}
  ~TlsSession() { Release(); }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Attaches a server session to `conn`; false when GnuTLS refuses.
  bool Start(ngtcp2_conn* conn, gnutls_priority_t priority,
             gnutls_certificate_credentials_t credentials);
  // Detaches and frees the session. Only between packets once the
  // handshake is done: ngtcp2 then holds the keys and their updates, and
  // our CRYPTO frames wait for acknowledgement in its own buffers.
  void Release();
  bool active() const { return session_ != nullptr; }

  // For the server's credentials (gnutls_certificate_set_retrieve_function2).
  static int RetrieveCertificate(gnutls_session_t session, const gnutls_datum_t* reqCa, int nreqs,
                                 const gnutls_pk_algorithm_t* pkAlgos, int pkAlgosLength,
                                 gnutls_pcert_st** pcert, unsigned int* pcertLength,
                                 gnutls_privkey_t* privkey);

 private:
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref);
  std::shared_ptr<const base::TlsCertificate> Choose(const std::string& serverName);

  const ServerConfig& config_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  // GnuTLS keeps pointers into it for the rest of the handshake.
  std::shared_ptr<const base::TlsCertificate> certificate_;
  bool certificateAsked_ = false;
};

}  // namespace hy2
