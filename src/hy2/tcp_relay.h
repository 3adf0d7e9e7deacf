#pragma once

// Internal to the hy2 library: TCP relaying on a connection's proxy
// streams. Each stream's bytes wait in relay buffers until the other side
// took them, so QUIC flow control is the backpressure between client and
// target.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hy2/declared_rate.h"
#include "hy2/hy2.h"
#include "hy2/protocol.h"
#include "hy2/relay_buffer.h"
#include "hy2/relay_owner.h"
#include "hy2/send_scheduler.h"

namespace hy2 {

struct TcpStream {
  enum class Phase { kRequest, kDialing, kRelay, kFailed };

  explicit TcpStream(int64_t streamId) : id(streamId) {}

  int64_t id;
  Phase phase = Phase::kRequest;
  protocol::TCPRequestParser parser{true};
  std::string target;
  bool requested = false;  // TCPRequest hook called
  std::shared_ptr<OutboundTcp> out;
  Outbound::CancelDial cancelDial;  // while the dial is under way

  // Client to target. Bytes stay here until the target took them; only then
  // does the client get flow-control credit back.
  RelayBuffer up;
  std::size_t upWriting = 0;  // bytes at the front of `up` being written
  bool upFin = false;
  bool upShut = false;
  uint64_t upHeld = 0;  // received and not yet credited

  // Target to client. Bytes stay put until the client acknowledged them;
  // ngtcp2 keeps pointers into them.
  RelayBuffer down;
  uint64_t downBase = 0;  // stream offset of the first byte in `down`
  uint64_t downSent = 0;
  std::size_t downAccounted = 0;  // down.footprint() as the relay counts it
  bool downEof = false;           // nothing more will be queued
  bool finSent = false;
  bool reading = false;
  bool waitingForConnection = false;

  bool inSendQueue = false;
  bool blocked = false;
  bool quicClosed = false;
  bool finished = false;

  uint64_t downEnd() const { return downBase + down.size(); }
  bool HasSomethingToSend() const { return downSent < downEnd() || (downEof && !finSent); }
  // Nothing more goes to the client.
  void StopSending() {
    downEof = true;
    finSent = true;
    downSent = downEnd();
  }
};

// Streams with bytes or a FIN for the client, served in turn.
class RelaySendQueue : public StreamSource {
 public:
  void Add(const std::shared_ptr<TcpStream>& s);
  void Clear() { queue_.clear(); }

  int Next(StreamData& out, ngtcp2_vec* vecs) override;
  int Written(const StreamData& data, std::size_t n) override;
  void Blocked(int64_t id) override;
  void WriteShut(int64_t id) override;

 private:
  // The stream Next offered last is at the front.
  LazyQueue<std::shared_ptr<TcpStream>> queue_;
};

class TcpRelay {
 public:
  TcpRelay(const ServerConfig& config, const DeclaredRate& declaredRate, RelayOwner& owner)
      : config_(config), declaredRate_(declaredRate), owner_(owner) {}
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // `self` shares the owner's lifetime: handlers of outbound I/O hold it
  // weakly and do nothing once the connection is gone.
  void Start(ngtcp2_conn* conn, std::weak_ptr<TcpRelay> self) {
    conn_ = conn;
    self_ = std::move(self);
  }

  // What the relay has for the client, for the send scheduler.
  StreamSource& source() { return queue_; }

  // A proxy request stream whose type varint has been taken; `data` follows it.
  void Open(int64_t streamId, const uint8_t* data, std::size_t len, bool fin);

  // ngtcp2 stream events. Each returns false when the stream is not ours.
  bool Feed(int64_t streamId, const uint8_t* data, std::size_t len, bool fin);
  bool Acked(int64_t streamId, uint64_t ackedEnd);
  bool Closed(int64_t streamId);
  bool Reset(int64_t streamId, uint64_t appErrorCode);
  bool StopSending(int64_t streamId);
  bool Unblock(int64_t streamId);

  // The connection has ended: every stream finishes with `error` and the
  // connection is not touched again.
  void CloseAll(const base::Error& error);
  // The server is destroyed without serving: release without hooks.
  void Abandon();

 private:
  std::shared_ptr<TcpStream> Find(int64_t streamId) const;
  void OnData(const std::shared_ptr<TcpStream>& s, const uint8_t* data, std::size_t len, bool fin);
  void Credit(int64_t streamId, std::size_t n);
  void StartDial(const std::shared_ptr<TcpStream>& s);
  void OnDialed(const std::shared_ptr<TcpStream>& s,
                base::Result<std::unique_ptr<OutboundTcp>> result);
  void QueueDown(TcpStream& s, const std::vector<uint8_t>& bytes);
  // Brings the count of bytes held for the client up to date.
  void AccountDown(TcpStream& s);
  void ResumeWaitingStreams();
  void PumpUp(const std::shared_ptr<TcpStream>& s);
  void PumpDown(const std::shared_ptr<TcpStream>& s);
  // Whether the bounds on bytes held for the client let the stream read
  // more; a stream held back by the connection's bound waits its turn.
  bool MayReadDown(const std::shared_ptr<TcpStream>& s);
  // A read from the target (or its error) for the client; false when the
  // stream reads no more for now.
  bool TakeDown(const std::shared_ptr<TcpStream>& s, const asio::error_code& ec, std::size_t n);
  void AbortStream(TcpStream& s, const base::Error& error);
  void FinishStream(TcpStream& s, std::optional<base::Error> error);
  void MaybeFinishStream(TcpStream& s);

  const ServerConfig& config_;
  const DeclaredRate& declaredRate_;
  RelayOwner& owner_;
  ngtcp2_conn* conn_ = nullptr;
  std::weak_ptr<TcpRelay> self_;
  bool closed_ = false;

  std::unordered_map<int64_t, std::shared_ptr<TcpStream>> streams_;
  RelaySendQueue queue_;
  // Bytes held for the client over all streams, and streams waiting for
  // that total to drop before they read from their targets again.
  std::size_t downBuffered_ = 0;
  LazyQueue<std::weak_ptr<TcpStream>> downWaiting_;
};

}  // namespace hy2
