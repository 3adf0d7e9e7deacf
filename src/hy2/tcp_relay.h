#pragma once

// Internal to the hy2 library: one proxied TCP connection on a
// bidirectional stream, and the queue of those with bytes for the client.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "hy2/hy2.h"
#include "hy2/protocol.h"
#include "hy2/relay_buffer.h"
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
  std::size_t downAccounted = 0;  // down.footprint() as the connection counts it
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

}  // namespace hy2
