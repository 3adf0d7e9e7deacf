// The TLS side of a connection's handshake: crypto data and the
// certificate chosen per handshake.

#include "hy2/connection.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "hy2/connection_util.h"

namespace hy2 {

int Connection::OnRecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                                 const uint8_t* data, std::size_t datalen, void* userData) {
  if (static_cast<Connection*>(userData)->tls_) {
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, datalen, userData);
  }
  // After the handshake a client has no TLS message left to send.
  ngtcp2_conn_set_tls_alert(conn, GNUTLS_A_UNEXPECTED_MESSAGE);
  return NGTCP2_ERR_CRYPTO;
}

ngtcp2_conn* Connection::GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

int Connection::RetrieveCertificate(gnutls_session_t session, const gnutls_datum_t*, int,
                                    const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** pcert,
                                    unsigned int* pcertLength, gnutls_privkey_t* privkey) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref) return -1;
  auto* c = static_cast<Connection*>(ref->user_data);
  char name[256];
  std::size_t len = sizeof name;
  unsigned int type = 0;
  std::string sni;
  if (gnutls_server_name_get(session, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
    sni.assign(name, strnlen(name, std::min(len, sizeof name)));
  }
  const ServerConfig& cfg = c->server_->config();
  std::shared_ptr<const base::TlsCertificate> cert;
  if (c->certificateAsked_) {
    // GnuTLS may ask again within one handshake (one try per key type);
    // the host's callback is asked once per handshake.
    cert = c->certificate_;
    if (!cert) return -1;
  } else if (cfg.getCertificate) {
    c->certificateAsked_ = true;
    auto r = cfg.getCertificate(sni);
    if (!r.ok() || !r.value()) return -1;
    cert = r.value();
  } else {
    c->certificateAsked_ = true;
    for (const auto& candidate : cfg.certificates) {
      if (!candidate) continue;
      if (!cert) cert = candidate;
      bool match = false;
      for (const auto& dns : candidate->dnsNames()) match = match || NameMatches(dns, sni);
      if (match) {
        cert = candidate;
        break;
      }
    }
    if (!cert) return -1;
  }
  // GnuTLS keeps using these pointers for the rest of the handshake.
  c->certificate_ = cert;
  *pcert = cert->chain();
  *pcertLength = cert->chainLength();
  *privkey = cert->key();
  return 0;
}

}  // namespace hy2
