#pragma once

// Wire formats of the Hysteria 2 proxy protocol that ride on top of QUIC:
// the TCP request/response on a bidirectional stream and the UDP message in a
// QUIC datagram, plus fragmentation and reassembly of UDP messages.
// Everything here is pure: no sockets, no clocks, no randomness, so that the
// parsers can be fed hostile bytes by unit tests and fuzzers alike.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace hy2::protocol {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Frame type that opens a proxied TCP stream. It is not an HTTP/3 frame type,
// which is how such streams are told apart from HTTP/3 request streams.
constexpr uint64_t kTCPRequestType = 0x401;
// Bounds a peer may not exceed; they keep a single request's memory small.
constexpr size_t kMaxAddressLength = 2048;
constexpr size_t kMaxPaddingLength = 4096;

constexpr uint8_t kTCPStatusOK = 0x00;
constexpr uint8_t kTCPStatusError = 0x01;

// Largest value a QUIC variable-length integer can carry (2^62 - 1).
constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// ---- QUIC variable-length integers ----

// Bytes needed to encode `v` (1, 2, 4 or 8), or 0 when it exceeds kMaxVarint.
size_t VarintLength(uint64_t v);

// Decodes one varint from the front of `in`. Returns the bytes it took, or 0
// when `in` ends before the varint does.
size_t ReadVarint(ByteView in, uint64_t& value);

// Appends the shortest encoding of `v`. Returns false (and appends nothing)
// when `v` exceeds kMaxVarint.
bool AppendVarint(Bytes& out, uint64_t v);

// ---- TCP request (client -> server, start of a bidirectional stream) ----

// Incremental parser: the request may arrive split at any byte boundary.
// Feed bytes as they come; the parser takes only the bytes that belong to
// the request, so whatever follows it in the same chunk is already payload
// for the target.
class TCPRequestParser {
 public:
  enum class State { kNeedMore, kDone, kError };

  struct FeedResult {
    State state;
    size_t consumed;  // bytes of this chunk that belonged to the request
  };

  // `typeAlreadyRead`: the caller has read and checked the leading frame
  // type itself (to route the stream) and feeds what follows it.
  explicit TCPRequestParser(bool typeAlreadyRead = false);

  FeedResult Feed(ByteView in);

  State state() const { return state_; }
  // Valid once the state is kDone.
  const std::string& address() const { return address_; }
  // Bytes fed so far that belonged to the request.
  size_t bytesConsumed() const { return total_; }
  uint64_t paddingLength() const { return paddingLen_; }
  // Valid once the state is kError.
  const std::string& error() const { return error_; }

 private:
  enum class Step { kType, kAddressLength, kAddress, kPaddingLength, kPadding, kFinished };

  // Collects one varint across chunk boundaries. True when complete.
  bool TakeVarint(ByteView in, size_t& pos, uint64_t& value);
  FeedResult Fail(std::string message, size_t consumed);

  Step step_;
  State state_ = State::kNeedMore;
  uint8_t varintBuf_[8];
  size_t varintHave_ = 0;
  uint64_t addressLen_ = 0;
  uint64_t paddingLen_ = 0;
  uint64_t paddingLeft_ = 0;
  size_t total_ = 0;
  std::string address_;
  std::string error_;
};

// Encodes the server's answer to a TCP request. `padding` is opaque filler
// chosen by the caller (random text in practice).
Bytes EncodeTCPResponse(uint8_t status, std::string_view message, std::string_view padding = {});

// Encodes a TCP request, as a client writes it.
Bytes EncodeTCPRequest(std::string_view address, std::string_view padding = {});

// ---- UDP message (one per QUIC datagram, both directions) ----

// A parsed or to-be-encoded message. Views point into the datagram it was
// parsed from, so it must not outlive that buffer.
struct UDPMessage {
  uint32_t sessionId = 0;
  uint16_t packetId = 0;
  uint8_t fragId = 0;
  uint8_t fragCount = 1;
  std::string_view address;
  ByteView payload;
};

// Fixed part of the header: session id, packet id, fragment id and count.
constexpr size_t kUDPFixedHeaderSize = 4 + 2 + 1 + 1;

// Size of the header (everything before the payload) for `address`.
size_t UDPHeaderSize(std::string_view address);

// Rejects truncated messages, a fragment count of 0, a fragment id not below
// the count and an address longer than kMaxAddressLength.
base::Result<UDPMessage> ParseUDPMessage(ByteView datagram);

// Appends the encoded message to `out`.
void AppendUDPMessage(Bytes& out, const UDPMessage& msg);

enum class FragmentStatus {
  kOk,
  kHeaderTooLarge,    // not even one payload byte fits beside the header
  kTooManyFragments,  // the message would need more than 255 fragments
};

// Splits a message so that each datagram is at most `maxDatagramSize` bytes.
// A message that fits is sent whole (fragment count 1). Otherwise every
// fragment repeats the header with the address. On anything but kOk nothing
// is appended and the message must be dropped.
FragmentStatus FragmentUDPMessage(uint32_t sessionId, uint16_t packetId, std::string_view address,
                                  ByteView payload, size_t maxDatagramSize,
                                  std::vector<Bytes>& out);

// Rebuilds fragmented UDP messages. Each session has at most one packet in
// progress: fragments of a newer packet id discard the unfinished older
// packet, and fragments of an older packet id are ignored, since a newer
// packet has already superseded them. Memory is bounded by the number of
// sessions tracked and by the bytes held in unfinished packets; when either
// limit is hit, the least recently used sessions are forgotten first.
class Reassembler {
 public:
  struct Limits {
    size_t maxSessions = 1024;
    size_t maxPendingBytes = 1 << 20;
    // A reassembled UDP payload can never exceed what one IP datagram holds.
    size_t maxPacketBytes = 65535;
  };

  struct Packet {
    uint32_t sessionId = 0;
    uint16_t packetId = 0;
    std::string address;
    Bytes payload;
  };

  Reassembler();
  explicit Reassembler(Limits limits);

  // Returns true when `msg` completes a packet, which is then in `out`
  // (its buffers are reused). An unfragmented message completes at once.
  bool Feed(const UDPMessage& msg, Packet& out);

  // Drops all state of a session, for example when it idles out.
  void Forget(uint32_t sessionId);

  size_t pendingBytes() const { return pendingBytes_; }
  size_t sessionCount() const { return sessions_.size(); }

 private:
  struct Session {
    uint64_t lastUse = 0;
    uint16_t packetId = 0;  // the newest packet id seen with fragments
    bool pending = false;
    bool done = false;  // packetId has been delivered or abandoned
    uint8_t fragCount = 0;
    uint16_t received = 0;
    size_t bytes = 0;
    std::string address;
    std::vector<Bytes> frags;
    std::vector<bool> have;
  };

  void DropPending(Session& s);
  void Abandon(Session& s);
  void EvictFor(uint32_t keep, size_t extraBytes);

  Limits limits_;
  uint64_t tick_ = 0;
  size_t pendingBytes_ = 0;
  std::unordered_map<uint32_t, Session> sessions_;
};

}  // namespace hy2::protocol
