#pragma once

// Internal to the hy2 library: one QUIC connection. It owns ngtcp2's
// connection and the pieces that serve it: the TLS session (handshake
// only), the HTTP/3 session (authentication, masquerade), the send
// scheduler, the TCP relay and the UDP relay. Its own files: connection.cpp
// (settings, packet input, timers, connection IDs, stream events handed on,
// writing) and connection_close.cpp.

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hy2/declared_rate.h"
#include "hy2/endpoint.h"
#include "hy2/http3_session.h"
#include "hy2/hy2.h"
#include "hy2/protocol.h"
#include "hy2/send_scheduler.h"
#include "hy2/tcp_relay.h"
#include "hy2/tls_session.h"
#include "hy2/udp_relay.h"
#include "hy2/udp_socket.h"

namespace hy2 {

class Connection : public std::enable_shared_from_this<Connection>,
                   private Http3Session::Owner,
                   private RelayOwner {
 public:
  // `local` is the address the client dialled.
  Connection(Server::Impl* server, const Endpoint& remote, const Endpoint& local);
  ~Connection();

  // `originalDcid`: set when the client came back after a Retry.
  bool Init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* originalDcid);
  // Admission bookkeeping of the endpoint.
  void MoveTo(Admission::Stage stage);
  void OnPacket(const ReceivedDatagram& d);
  void Flush();
  // Server shutdown: tell the peer, end the session, release everything.
  void CloseByServer();
  // Server destroyed without serving: release without calling hooks.
  void Abandon();
  Server::SenderState SenderState() const;

 private:
  enum class State { kActive, kClosing, kDraining, kGone };
  class Writer;

  // ngtcp2 callbacks.
  static int OnHandshakeCompleted(ngtcp2_conn* conn, void* userData);
  static int OnRecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                              const uint8_t* data, std::size_t datalen, void* userData);
  static int OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t streamId, uint64_t offset,
                              const uint8_t* data, std::size_t datalen, void* userData,
                              void* streamUserData);
  static int OnAckedStreamDataOffset(ngtcp2_conn* conn, int64_t streamId, uint64_t offset,
                                     uint64_t datalen, void* userData, void* streamUserData);
  static int OnStreamOpen(ngtcp2_conn* conn, int64_t streamId, void* userData);
  static int OnStreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t streamId,
                           uint64_t appErrorCode, void* userData, void* streamUserData);
  static int OnStreamReset(ngtcp2_conn* conn, int64_t streamId, uint64_t finalSize,
                           uint64_t appErrorCode, void* userData, void* streamUserData);
  static int OnStreamStopSending(ngtcp2_conn* conn, int64_t streamId, uint64_t appErrorCode,
                                 void* userData, void* streamUserData);
  static int OnExtendMaxRemoteStreamsBidi(ngtcp2_conn* conn, uint64_t maxStreams, void* userData);
  static int OnExtendMaxStreamData(ngtcp2_conn* conn, int64_t streamId, uint64_t maxData,
                                   void* userData, void* streamUserData);
  static int OnRecvDatagram(ngtcp2_conn* conn, uint32_t flags, const uint8_t* data,
                            std::size_t datalen, void* userData);
  static void OnRand(uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx* randCtx);
  static int OnGetNewConnectionId(ngtcp2_conn* conn, ngtcp2_cid* cid, uint8_t* token,
                                  std::size_t cidlen, void* userData);
  static int OnRemoveConnectionId(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* userData);

  // Http3Session::Owner.
  void Consume(int64_t streamId, std::size_t n) override;
  int FailHttp3(int liberr) override;
  bool Authenticate(const std::string& auth, uint64_t rxRate, bool& fresh) override;
  void Authenticated(uint64_t rxRate) override;

  // RelayOwner.
  const std::string& ClientAddress() const override { return clientAddr_; }
  const std::string& ClientId() const override { return id_; }
  bool LogTraffic(uint64_t up, uint64_t down) override;
  void ScheduleFlush() override;
  std::size_t MaxDatagramPayload() override;
  bool QueueDatagrams(std::vector<protocol::Bytes>& fragments) override;
  DatagramCounters& datagramCounters() override;

  bool OwnedByHttp3(int64_t streamId) const { return h3_.started() && h3_.Owns(streamId); }
  int FeedHttp3(int64_t streamId, const uint8_t* data, std::size_t len, bool fin);
  int ClassifyStream(int64_t streamId, const uint8_t* data, std::size_t len, bool fin);

  // Writing and closing.
  PacketPath PathOf(const ngtcp2_path& path);
  // Bytes one flush may send back to back before pacing spaces them.
  std::size_t BurstBytes() const;
  // Writes and sends a CONNECTION_CLOSE; its length, or 0 when none.
  std::size_t SendClose(const ngtcp2_connection_close_error& ccerr);
  // When the timer must next fire: ngtcp2's next deadline or the
  // authentication deadline.
  ngtcp2_tstamp Expiry() const;
  void ArmTimer();
  void OnTimer();
  void HandleError(int liberr);
  void CloseWithError(const ngtcp2_connection_close_error& ccerr, std::optional<base::Error> error);
  void StartDraining();
  void Drop(std::optional<base::Error> error);
  void Teardown(std::optional<base::Error> error);
  void Linger();
  void Remove();
  void ApplicationClose(uint64_t code, const std::string& why);

  Server::Impl* server_;
  Endpoint remote_;
  Endpoint local_;
  std::string clientAddr_;

  ngtcp2_conn* conn_ = nullptr;
  TlsSession tls_;
  Http3Session h3_;
  SendScheduler scheduler_;
  std::vector<std::string> cids_;

  asio::steady_timer timer_;
  // When the armed timer fires; UINT64_MAX when none is armed.
  ngtcp2_tstamp timerExpiry_ = UINT64_MAX;
  State state_ = State::kActive;
  std::vector<uint8_t> closePacket_;
  std::size_t closeReplies_ = 0;
  std::size_t packetsSinceClose_ = 0;
  // Set by a callback before it fails, so the peer learns why.
  std::optional<ngtcp2_connection_close_error> pendingClose_;
  std::optional<base::Error> pendingError_;

  bool authed_ = false;
  Admission::Stage stage_ = Admission::Stage::kNone;
  asio::ip::address clientIp_;
  // Unauthenticated connections end here (ngtcp2 time); driven by timer_.
  uint64_t authDeadline_ = UINT64_MAX;
  std::string id_;
  bool disconnected_ = false;
  DeclaredRate declaredRate_;
  TcpRelay tcpRelay_;
  UdpRelay udpRelay_;

  // Bidirectional streams whose first varint has not arrived yet.
  std::unordered_map<int64_t, std::vector<uint8_t>> unclassified_;
  // Streams rejected before authentication; their data is dropped.
  std::unordered_set<int64_t> rejected_;
  // Peer streams reported by ngtcp2's stream_open.
  std::unordered_set<int64_t> opened_;
};

}  // namespace hy2
