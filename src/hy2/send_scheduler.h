#pragma once

// Internal to the hy2 library: what goes into a connection's next packets.
// Datagrams first (they are worthless late), then the stream sources in
// their order (HTTP/3 before the TCP relay, so an authentication answer
// never waits behind bulk data). Packets are gathered into batches of
// equal-sized packets for one path, which the socket sends with one call.
//
// The scheduler knows nothing of ngtcp2's connection object: it writes
// through PacketWriter and hands batches to BatchSink, so its decisions can
// be checked without a peer.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "hy2/hy2.h"
#include "hy2/udp_socket.h"

namespace hy2 {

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

// Bytes of one stream offered for the next packet. `id` -1: no stream, the
// packet carries only what the connection itself must send.
struct StreamData {
  int64_t id = -1;
  const ngtcp2_vec* vecs = nullptr;
  std::size_t count = 0;
  bool fin = false;
};

// Where stream bytes come from: the HTTP/3 session and the TCP relay.
class StreamSource {
 public:
  static constexpr std::size_t kMaxVecs = 16;

  virtual ~StreamSource() = default;
  // The next stream with bytes or a FIN to send, its pieces in `vecs` (room
  // for kMaxVecs). 1: `out` is filled; 0: nothing to send; negative: an
  // ngtcp2 error that ends the connection.
  virtual int Next(StreamData& out, ngtcp2_vec* vecs) = 0;
  // `n` bytes of `data` went into a packet (with its FIN when all of it
  // did). 0 or a negative ngtcp2 error.
  virtual int Written(const StreamData& data, std::size_t n) = 0;
  // Flow control holds the stream until the peer gives more credit.
  virtual void Blocked(int64_t id) = 0;
  // The stream takes nothing more (reset, or closed meanwhile).
  virtual void WriteShut(int64_t id) = 0;
};

// Where a packet goes and leaves from.
struct PacketPath {
  Endpoint to;
  Endpoint from;
};

// Turns frames into packets (ngtcp2 in the server).
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Each writes at most one packet of at most `cap` bytes at `buf` and
  // returns its length, 0 when nothing may leave now (congestion, pacing),
  // or a negative ngtcp2 error; `path` is filled for a packet.
  virtual ngtcp2_ssize WriteDatagram(PacketPath& path, uint8_t* buf, std::size_t cap,
                                     const std::vector<uint8_t>& payload, bool& accepted) = 0;
  // `consumed`: stream bytes the packet took, -1 when none went in.
  virtual ngtcp2_ssize WriteStream(PacketPath& path, uint8_t* buf, std::size_t cap,
                                   const StreamData& data, ngtcp2_ssize& consumed) = 0;
  // The largest datagram payload a packet on the current path carries.
  virtual std::size_t MaxDatagramPayload() = 0;
};

// Takes `len` bytes of packets of `segment` bytes each (the last may be
// shorter), all for one path.
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  virtual void SendBatch(const uint8_t* data, std::size_t len, std::size_t segment,
                         const PacketPath& path) = 0;
};

class SendScheduler {
 public:
  // Largest batch handed to the kernel in one send (segmentation offload
  // takes at most 64 KiB).
  static constexpr std::size_t kMaxBatchBytes = 60000;
  // Datagrams waiting for room in packets; more are dropped like on the
  // network.
  static constexpr std::size_t kMaxDatagrams = 1024;

  // `counters` takes what became of the queued datagrams.
  explicit SendScheduler(DatagramCounters& counters) : counters_(counters) {}

  // Asked in this order for stream bytes; null entries are skipped.
  void SetSources(StreamSource* first, StreamSource* second) { sources_ = {first, second}; }

  // False (and nothing queued) when the queue is full.
  bool QueueDatagrams(std::vector<std::vector<uint8_t>>& fragments);
  std::size_t queuedDatagrams() const { return datagrams_.size(); }
  void ClearDatagrams() { datagrams_.clear(); }

  struct Outcome {
    // 0, or the ngtcp2 error that ends the connection.
    int error = 0;
    // The packet limit stopped the writing; more may be waiting.
    bool more = false;
  };
  // Writes packets of at most `packetSize` bytes, at most `maxPackets` of
  // them, into `buffer`, which has room for a batch and one more packet,
  // and hands every batch to `sink`.
  Outcome Write(PacketWriter& writer, BatchSink& sink, uint8_t* buffer, std::size_t packetSize,
                int maxPackets);

 private:
  // 1: a packet was written; 0: nothing may leave now; negative: error.
  int WriteDatagram(PacketWriter& writer, BatchSink& sink, uint8_t* buffer, std::size_t packetSize);
  int WriteStreams(PacketWriter& writer, BatchSink& sink, uint8_t* buffer, std::size_t packetSize);
  void Emit(BatchSink& sink, uint8_t* buffer, std::size_t len, const PacketPath& path);
  void FlushBatch(BatchSink& sink, const uint8_t* buffer);
  // `outcome`: the counter of what became of it (written or why dropped).
  void PopFrontDatagram(uint64_t& outcome);

  DatagramCounters& counters_;
  std::array<StreamSource*, 2> sources_{};
  LazyQueue<std::vector<uint8_t>> datagrams_;
  int datagramMisses_ = 0;

  std::size_t batchLen_ = 0;
  std::size_t batchSegment_ = 0;
  PacketPath batchPath_;
};

}  // namespace hy2
