#pragma once

// Internal to the hy2 library: one QUIC connection with its HTTP/3 layer,
// TCP relay streams and UDP sessions. Its member functions are spread over
// one file per concern: connection.cpp (settings, packet input, timers,
// connection IDs, stream events), tls_session.cpp, send_scheduler.cpp,
// connection_close.cpp, http3_session.cpp, tcp_relay.cpp, udp_relay.cpp.

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hy2/endpoint.h"
#include "hy2/hy2.h"
#include "hy2/protocol.h"
#include "hy2/udp_socket.h"

namespace hy2 {

class Connection;

// A first-in, first-out queue that allocates nothing until first used:
// std::deque takes over half a kilobyte as soon as it exists, which every
// idle connection would carry for each queue it never needs.
template <typename T>
class LazyQueue {
 public:
  bool empty() const { return !q_ || q_->empty(); }
  std::size_t size() const { return q_ ? q_->size() : 0; }
  T& front() { return q_->front(); }
  void pop_front() { q_->pop_front(); }
  void push_back(T value) {
    if (!q_) q_ = std::make_unique<std::deque<T>>();
    q_->push_back(std::move(value));
  }
  void clear() { q_.reset(); }

 private:
  std::unique_ptr<std::deque<T>> q_;
};

// One proxied TCP connection on a bidirectional stream.
struct TcpStream {
  enum class Phase { kRequest, kDialing, kRelay, kFailed };

  explicit TcpStream(int64_t streamId) : id(streamId) {}

  int64_t id;
  Phase phase = Phase::kRequest;
  protocol::TCPRequestParser parser{true};
  std::string target;
  bool requested = false;  // TCPRequest hook called
  std::shared_ptr<OutboundTcp> out;

  // Client to target. Bytes stay here until the target took them; only then
  // does the client get flow-control credit back.
  std::deque<std::vector<uint8_t>> up;
  std::size_t upFrontOffset = 0;
  std::size_t upQueued = 0;
  std::vector<uint8_t> upWriteBuffer;
  bool upWriting = false;
  bool upFin = false;
  bool upShut = false;
  uint64_t upHeld = 0;  // received and not yet credited

  // Target to client. Chunks stay put until the client acknowledged them;
  // ngtcp2 keeps pointers into them.
  std::deque<std::vector<uint8_t>> down;
  uint64_t downBase = 0;  // stream offset of down.front()
  uint64_t downSent = 0;
  uint64_t downEnd = 0;
  std::size_t downCapacity = 0;  // allocated bytes held in `down`
  bool downEof = false;          // nothing more will be queued
  bool finSent = false;
  bool reading = false;
  bool waitingForConnection = false;

  bool inSendQueue = false;
  bool blocked = false;
  bool quicClosed = false;
  bool finished = false;
};

struct UdpSession {
  UdpSession(asio::io_context& io, uint32_t sessionId) : id(sessionId), idleTimer(io) {}

  uint32_t id;
  std::shared_ptr<OutboundUdp> socket;
  std::array<uint8_t, 4096> buffer{};
  uint16_t nextPacketId = 0;
  std::chrono::steady_clock::time_point lastActive;
  asio::steady_timer idleTimer;
  std::size_t sendsInFlight = 0;
  bool closed = false;
};

// An HTTP/3 request stream.
struct HttpStream {
  HttpRequest request;
  std::string auth;
  std::string ccRx;
  bool answered = false;
  std::string body;
  bool bodyGiven = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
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

  static int RetrieveCertificate(gnutls_session_t session, const gnutls_datum_t* reqCa, int nreqs,
                                 const gnutls_pk_algorithm_t* pkAlgos, int pkAlgosLength,
                                 gnutls_pcert_st** pcert, unsigned int* pcertLength,
                                 gnutls_privkey_t* privkey);

 private:
  enum class State { kActive, kClosing, kDraining, kGone };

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
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref);

  // nghttp3 callbacks.
  static int H3OnStreamClose(nghttp3_conn* conn, int64_t streamId, uint64_t appErrorCode,
                             void* connUserData, void* streamUserData);
  static int H3OnRecvData(nghttp3_conn* conn, int64_t streamId, const uint8_t* data,
                          std::size_t datalen, void* connUserData, void* streamUserData);
  static int H3OnDeferredConsume(nghttp3_conn* conn, int64_t streamId, std::size_t consumed,
                                 void* connUserData, void* streamUserData);
  static int H3OnBeginHeaders(nghttp3_conn* conn, int64_t streamId, void* connUserData,
                              void* streamUserData);
  static int H3OnRecvHeader(nghttp3_conn* conn, int64_t streamId, int32_t token,
                            nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t flags,
                            void* connUserData, void* streamUserData);
  static int H3OnEndHeaders(nghttp3_conn* conn, int64_t streamId, int fin, void* connUserData,
                            void* streamUserData);
  static int H3OnStopSending(nghttp3_conn* conn, int64_t streamId, uint64_t appErrorCode,
                             void* connUserData, void* streamUserData);
  static int H3OnResetStream(nghttp3_conn* conn, int64_t streamId, uint64_t appErrorCode,
                             void* connUserData, void* streamUserData);
  static nghttp3_ssize H3ReadData(nghttp3_conn* conn, int64_t streamId, nghttp3_vec* vec,
                                  std::size_t veccnt, uint32_t* pflags, void* connUserData,
                                  void* streamUserData);

  // Unidirectional streams and request streams belong to HTTP/3; proxy
  // streams, rejected ones and those not yet classified do not.
  bool IsHttp3Stream(int64_t id) const { return (id & 0x3) != 0 || httpStreamIds_.count(id) > 0; }
  bool SetupHttp3();
  int FeedHttp3(int64_t streamId, const uint8_t* data, std::size_t len, bool fin);
  void Consume(int64_t streamId, std::size_t n);
  void HandleRequest(int64_t streamId, HttpStream& hs);
  void Respond(int64_t streamId, HttpStream& hs, const HttpResponse& response);

  // Proxy streams.
  int OnProxyData(TcpStream& s, const uint8_t* data, std::size_t len, bool fin);
  void StartDial(const std::shared_ptr<TcpStream>& s);
  void QueueDown(TcpStream& s, std::vector<uint8_t> bytes, std::size_t capacity);
  void PumpUp(const std::shared_ptr<TcpStream>& s);
  void PumpDown(const std::shared_ptr<TcpStream>& s);
  void ResumeWaitingStreams();
  void AbortStream(TcpStream& s, const base::Error& error);
  void FinishStream(TcpStream& s, std::optional<base::Error> error);
  void MaybeFinishStream(TcpStream& s);
  void AddToSendQueue(TcpStream& s);

  // UDP.
  void OnUdpMessage(const uint8_t* data, std::size_t len);
  void StartUdpReceive(const std::shared_ptr<UdpSession>& session);
  void ArmUdpIdle(const std::shared_ptr<UdpSession>& session);
  void CloseUdpSession(const std::shared_ptr<UdpSession>& session,
                       std::optional<base::Error> error);
  std::size_t MaxDatagramPayload();

  bool LogTraffic(uint64_t up, uint64_t down);

  // Writing and closing.
  int WriteStreams(ngtcp2_path_storage& ps, uint8_t* buf, std::size_t bufLen, ngtcp2_tstamp ts,
                   int& packets);
  void SendPacket(const ngtcp2_path& path, const uint8_t* data, std::size_t len);
  // Packets of one flush are gathered and sent together.
  void EmitPacket(const ngtcp2_path& path, uint8_t* base, std::size_t len);
  void FlushBatch(const uint8_t* base);
  void ArmTimer();
  void OnTimer();
  void HandleError(int liberr);
  void CloseWithError(const ngtcp2_connection_close_error& ccerr, std::optional<base::Error> error);
  void StartDraining();
  void Drop(std::optional<base::Error> error);
  void Teardown(std::optional<base::Error> error);
  void Linger();
  void Remove();
  void ReleaseTls();
  void ApplicationClose(uint64_t code, const std::string& why);

  Server::Impl* server_;
  Endpoint remote_;
  Endpoint local_;
  std::string clientAddr_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  ngtcp2_crypto_conn_ref connRef_{};
  std::shared_ptr<const base::TlsCertificate> certificate_;
  bool certificateAsked_ = false;
  std::vector<std::string> cids_;

  std::size_t batchLen_ = 0;
  std::size_t batchSegment_ = 0;
  Endpoint batchTo_;
  Endpoint batchFrom_;
  asio::steady_timer timer_;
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

  // Bidirectional streams whose first varint has not arrived yet.
  std::unordered_map<int64_t, std::vector<uint8_t>> unclassified_;
  std::unordered_set<int64_t> httpStreamIds_;
  std::unordered_map<int64_t, HttpStream> httpStreams_;
  std::unordered_map<int64_t, std::shared_ptr<TcpStream>> tcpStreams_;
  // Streams rejected before authentication; their data is dropped.
  std::unordered_set<int64_t> rejected_;
  // Peer streams reported by ngtcp2's stream_open.
  std::unordered_set<int64_t> opened_;
  LazyQueue<int64_t> sendQueue_;

  std::map<uint32_t, std::shared_ptr<UdpSession>> udpSessions_;
  protocol::Reassembler reassembler_;
  LazyQueue<std::vector<uint8_t>> datagrams_;
  std::size_t datagramBytes_ = 0;
  std::size_t udpSendBytes_ = 0;
  // Bytes held for the client over all TCP streams, and streams waiting for
  // that total to drop before they read from their targets again.
  std::size_t downBuffered_ = 0;
  LazyQueue<std::weak_ptr<TcpStream>> downWaiting_;
  protocol::Reassembler::Packet packet_;
};

}  // namespace hy2
