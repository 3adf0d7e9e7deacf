// One QUIC connection: settings, packet input, timers, connection IDs and
// the stream events that ngtcp2 reports, handed on to HTTP/3 or the relays.

#include "hy2/connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>

#include "hy2/connection_util.h"
#include "hy2/library_memory.h"

namespace hy2 {

uint64_t NowNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

Connection::Connection(Server::Impl* server, const Endpoint& remote, const Endpoint& local)
    : server_(server),
      remote_(remote),
      local_(local),
      clientAddr_(AddressText(remote)),
      timer_(server->io()) {}

Connection::~Connection() {
  if (h3_) nghttp3_conn_del(h3_);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

void Connection::MoveTo(Admission::Stage stage) {
  server_->admission().Move(clientIp_, stage_, stage);
  stage_ = stage;
}

bool Connection::Init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* originalDcid) {
  clientIp_ = remote_.address();
  const ServerConfig& cfg = server_->config();

  ngtcp2_cid scid;
  scid.datalen = kScidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = OnRecvCryptoData;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAckedStreamDataOffset;
  cb.stream_close = OnStreamClose;
  cb.stream_open = OnStreamOpen;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnGetNewConnectionId;
  cb.remove_connection_id = OnRemoveConnectionId;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = OnStreamReset;
  cb.extend_max_remote_streams_bidi = OnExtendMaxRemoteStreamsBidi;
  cb.extend_max_stream_data = OnExtendMaxStreamData;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = OnRecvDatagram;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = OnStreamStopSending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  settings.max_window = cfg.connectionReceiveWindow;
  settings.max_stream_window = cfg.streamReceiveWindow;
  settings.handshake_timeout = Nanos(cfg.handshakeTimeout);
  settings.max_tx_udp_payload_size = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = cfg.streamReceiveWindow;
  params.initial_max_stream_data_bidi_remote = cfg.streamReceiveWindow;
  params.initial_max_stream_data_uni = cfg.streamReceiveWindow;
  params.initial_max_data = cfg.connectionReceiveWindow;
  params.initial_max_streams_bidi = cfg.maxIncomingStreams;
  params.initial_max_streams_uni = 16;
  params.max_idle_timeout = Nanos(cfg.idleTimeout);
  params.max_datagram_frame_size = cfg.maxDatagramFrameSize;
  // Receive slots are this large; no path needs more.
  params.max_udp_payload_size = 4096;
  params.original_dcid = hd.dcid;
  if (originalDcid) {
    // The client came back with our Retry token: its first ID is in the
    // token, and the one it uses now is the one our Retry gave it.
    params.original_dcid = *originalDcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }
  params.stateless_reset_token_present = 1;
  const auto& secret = server_->resetSecret();
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                   secret.size(), &scid) != 0) {
    return false;
  }

  ngtcp2_path path = MakePath(local_, remote_);
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                             QuicMemory(), this) != 0) {
    conn_ = nullptr;
    return false;
  }

  if (gnutls_init(&tls_,
                  GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    tls_ = nullptr;
    return false;
  }
  if (gnutls_priority_set(tls_, server_->priority()) != 0) return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return false;
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, server_->credentials()) != 0) {
    return false;
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  if (gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
  connRef_.get_conn = GetConn;
  connRef_.user_data = this;
  gnutls_session_set_ptr(tls_, &connRef_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  auto self = shared_from_this();
  for (const ngtcp2_cid* cid : {&hd.dcid, static_cast<const ngtcp2_cid*>(&scid)}) {
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    cids_.push_back(key);
    server_->AddRoute(key, self);
  }
  MoveTo(Admission::Stage::kHandshake);
  return true;
}

void Connection::OnPacket(const ReceivedDatagram& d) {
  if (state_ == State::kClosing) {
    // Repeat the close, less and less often, for peers that missed it.
    if (++packetsSinceClose_ >= (std::size_t{1} << std::min<std::size_t>(closeReplies_, 16))) {
      packetsSinceClose_ = 0;
      ++closeReplies_;
      if (!closePacket_.empty()) {
        server_->Send(closePacket_.data(), closePacket_.size(), d.remote, d.local);
      }
    }
    return;
  }
  if (state_ != State::kActive) return;
  auto self = shared_from_this();
  ngtcp2_path path = MakePath(d.local, d.remote);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data, d.len, Now());
  if (rv != 0) {
    HandleError(rv);
    return;
  }
  if (tls_ && ngtcp2_conn_get_handshake_completed(conn_)) ReleaseTls();
  server_->MarkDirty(this);
}

void Connection::ReleaseTls() {
  // The session is some kilobytes that an idle connection would carry for
  // nothing: once the handshake is done, ngtcp2 holds the keys and their
  // updates, and our CRYPTO frames wait for acknowledgement in ngtcp2's own
  // buffers. Only between packets: the crypto callback that completes the
  // handshake is still working with the session.
  ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(tls_);
  tls_ = nullptr;
  certificate_.reset();
}

void Connection::ArmTimer() {
  if (state_ != State::kActive) return;
  ngtcp2_tstamp expiry = std::min<ngtcp2_tstamp>(ngtcp2_conn_get_expiry(conn_), authDeadline_);
  if (expiry == timerExpiry_) return;
  timerExpiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  ngtcp2_tstamp now = Now();
  auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(wait);
  std::weak_ptr<Connection> weak = weak_from_this();
  timer_.async_wait([weak](const asio::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->OnTimer();
  });
}

void Connection::OnTimer() {
  timerExpiry_ = UINT64_MAX;
  if (state_ != State::kActive) return;
  auto self = shared_from_this();
  if (!authed_ && Now() >= authDeadline_) {
    authDeadline_ = UINT64_MAX;
    // Kept alive by PINGs alone, it would hold its slot for ever.
    ApplicationClose(kH3NoError, "not authenticated in time");
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv != 0) {
    HandleError(rv);
    return;
  }
  Flush();
}

int Connection::OnHandshakeCompleted(ngtcp2_conn*, void* userData) {
  auto* c = static_cast<Connection*>(userData);
  if (!c->h3_ && !c->SetupHttp3()) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!c->authed_) {
    c->MoveTo(Admission::Stage::kAwaitingAuth);
    c->authDeadline_ = Now() + Nanos(c->server_->config().authTimeout);
  }
  return 0;
}

void Connection::OnRand(uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, destlen);
}

int Connection::OnGetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token,
                                     std::size_t cidlen, void* userData) {
  auto* c = static_cast<Connection*>(userData);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  const auto& secret = c->server_->resetSecret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c->cids_.push_back(key);
  c->server_->AddRoute(key, c->shared_from_this());
  return 0;
}

int Connection::OnRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
  auto* c = static_cast<Connection*>(userData);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c->server_->RemoveRoute(key, c);
  c->cids_.erase(std::remove(c->cids_.begin(), c->cids_.end(), key), c->cids_.end());
  return 0;
}

int Connection::OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t streamId, uint64_t,
                                 const uint8_t* data, std::size_t datalen, void* userData, void*) {
  auto* c = static_cast<Connection*>(userData);
  bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  if (!IsClientBidi(streamId)) return c->FeedHttp3(streamId, data, datalen, fin);
  if (auto it = c->tcpStreams_.find(streamId); it != c->tcpStreams_.end()) {
    return c->OnProxyData(*it->second, data, datalen, fin);
  }
  if (c->httpStreamIds_.count(streamId)) return c->FeedHttp3(streamId, data, datalen, fin);
  if (c->rejected_.count(streamId)) {
    c->Consume(streamId, datalen);
    return 0;
  }
  // A new bidirectional stream: its first varint says whether it is an
  // HTTP/3 request or a proxy request.
  auto& pending = c->unclassified_[streamId];
  pending.insert(pending.end(), data, data + datalen);
  uint64_t type = 0;
  std::size_t n = protocol::ReadVarint(protocol::ByteView(pending.data(), pending.size()), type);
  if (n == 0 && !fin) return 0;
  std::vector<uint8_t> bytes = std::move(pending);
  c->unclassified_.erase(streamId);
  if (n != 0 && type == protocol::kTCPRequestType) {
    if (!c->authed_) {
      c->rejected_.insert(streamId);
      c->Consume(streamId, bytes.size());
      ngtcp2_conn_shutdown_stream(c->conn_, streamId, kH3RequestRejected);
      return 0;
    }
    auto s = std::make_shared<TcpStream>(streamId);
    c->tcpStreams_[streamId] = s;
    c->Consume(streamId, n);
    return c->OnProxyData(*s, bytes.data() + n, bytes.size() - n, fin);
  }
  c->httpStreamIds_.insert(streamId);
  return c->FeedHttp3(streamId, bytes.data(), bytes.size(), fin);
}

int Connection::OnAckedStreamDataOffset(ngtcp2_conn*, int64_t streamId, uint64_t offset,
                                        uint64_t datalen, void* userData, void*) {
  auto* c = static_cast<Connection*>(userData);
  if (auto it = c->tcpStreams_.find(streamId); it != c->tcpStreams_.end()) {
    TcpStream& s = *it->second;
    uint64_t acked = offset + datalen;
    while (!s.down.empty() && s.downBase + s.down.front().size() <= acked) {
      s.downBase += s.down.front().size();
      s.downCapacity -= s.down.front().capacity();
      c->downBuffered_ -= s.down.front().capacity();
      s.down.pop_front();
    }
    c->PumpDown(it->second);
    c->ResumeWaitingStreams();
    return 0;
  }
  if (c->h3_ && c->IsHttp3Stream(streamId)) {
    if (nghttp3_conn_add_ack_offset(c->h3_, streamId, datalen) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  return 0;
}

int Connection::OnStreamOpen(ngtcp2_conn*, int64_t streamId, void* userData) {
  static_cast<Connection*>(userData)->opened_.insert(streamId);
  return 0;
}

int Connection::OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t streamId, uint64_t appErrorCode,
                              void* userData, void*) {
  auto* c = static_cast<Connection*>(userData);
  // ngtcp2 hands the peer a new stream only for streams it never reported
  // as opened; the others are ours to give back.
  if (c->opened_.erase(streamId)) {
    if (IsClientBidi(streamId)) {
      ngtcp2_conn_extend_max_streams_bidi(c->conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(c->conn_, 1);
    }
  }
  c->unclassified_.erase(streamId);
  c->rejected_.erase(streamId);
  if (auto it = c->tcpStreams_.find(streamId); it != c->tcpStreams_.end()) {
    auto s = it->second;
    c->tcpStreams_.erase(it);
    // ngtcp2 is done with the stream's bytes.
    c->downBuffered_ -= s->downCapacity;
    s->downCapacity = 0;
    s->down.clear();
    c->ResumeWaitingStreams();
    s->quicClosed = true;
    s->inSendQueue = false;
    c->MaybeFinishStream(*s);
    return 0;
  }
  bool http3 = c->IsHttp3Stream(streamId);
  c->httpStreamIds_.erase(streamId);
  if (c->h3_ && http3) {
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) appErrorCode = kH3NoError;
    int rv = nghttp3_conn_close_stream(c->h3_, streamId, appErrorCode);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
      c->pendingClose_.emplace();
      ngtcp2_connection_close_error_set_application_error(
          &*c->pendingClose_, nghttp3_err_infer_quic_app_error_code(rv), nullptr, 0);
      c->pendingError_ = base::Error(std::string("http3: ") + nghttp3_strerror(rv));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  return 0;
}

int Connection::OnStreamReset(ngtcp2_conn*, int64_t streamId, uint64_t, uint64_t appErrorCode,
                              void* userData, void*) {
  auto* c = static_cast<Connection*>(userData);
  if (auto it = c->tcpStreams_.find(streamId); it != c->tcpStreams_.end()) {
    c->AbortStream(*it->second, base::Error("stream reset by client: code " + Hex(appErrorCode)));
    return 0;
  }
  if (c->unclassified_.erase(streamId)) {
    c->rejected_.insert(streamId);
    return 0;
  }
  if (c->h3_ && c->IsHttp3Stream(streamId) &&
      nghttp3_conn_shutdown_stream_read(c->h3_, streamId) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::OnStreamStopSending(ngtcp2_conn*, int64_t streamId, uint64_t, void* userData,
                                    void*) {
  auto* c = static_cast<Connection*>(userData);
  if (auto it = c->tcpStreams_.find(streamId); it != c->tcpStreams_.end()) {
    // The client wants nothing more from the target (clients send this
    // with their FIN when they close); what it still sends is delivered.
    TcpStream& s = *it->second;
    s.downEof = true;
    s.finSent = true;
    s.downSent = s.downEnd;
    return 0;
  }
  if (c->h3_ && c->IsHttp3Stream(streamId) &&
      nghttp3_conn_shutdown_stream_read(c->h3_, streamId) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::OnExtendMaxRemoteStreamsBidi(ngtcp2_conn*, uint64_t maxStreams, void* userData) {
  auto* c = static_cast<Connection*>(userData);
  if (c->h3_) nghttp3_conn_set_max_client_streams_bidi(c->h3_, maxStreams);
  return 0;
}

int Connection::OnExtendMaxStreamData(ngtcp2_conn*, int64_t streamId, uint64_t, void* userData,
                                      void*) {
  auto* c = static_cast<Connection*>(userData);
  if (auto it = c->tcpStreams_.find(streamId); it != c->tcpStreams_.end()) {
    it->second->blocked = false;
    c->AddToSendQueue(*it->second);
    return 0;
  }
  if (c->h3_ && c->IsHttp3Stream(streamId) && nghttp3_conn_unblock_stream(c->h3_, streamId) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::OnRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, std::size_t datalen,
                               void* userData) {
  static_cast<Connection*>(userData)->OnUdpMessage(data, datalen);
  return 0;
}

}  // namespace hy2
