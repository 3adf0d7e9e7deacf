#include "hy2/send_scheduler.h"

#include <cstring>

namespace hy2 {

bool SendScheduler::QueueDatagrams(std::vector<std::vector<uint8_t>>& fragments) {
  if (datagrams_.size() + fragments.size() > kMaxDatagrams) return false;
  for (auto& f : fragments) datagrams_.push_back(std::move(f));
  counters_.queued += fragments.size();
  return true;
}

SendScheduler::Outcome SendScheduler::Write(PacketWriter& writer, BatchSink& sink, uint8_t* buffer,
                                            std::size_t packetSize, int maxPackets) {
  Outcome outcome;
  batchLen_ = 0;
  for (int packets = 0;; ++packets) {
    if (packets >= maxPackets) {
      // More may be waiting; other connections and the socket get a turn.
      outcome.more = true;
      break;
    }
    int rv = datagrams_.empty() ? WriteStreams(writer, sink, buffer, packetSize)
                                : WriteDatagram(writer, sink, buffer, packetSize);
    if (rv <= 0) {
      outcome.error = rv;
      break;
    }
  }
  FlushBatch(sink, buffer);
  return outcome;
}

void SendScheduler::PopFrontDatagram(uint64_t& outcome) {
  ++outcome;
  datagrams_.pop_front();
  datagramMisses_ = 0;
}

int SendScheduler::WriteDatagram(PacketWriter& writer, BatchSink& sink, uint8_t* buffer,
                                 std::size_t packetSize) {
  while (!datagrams_.empty()) {
    auto& d = datagrams_.front();
    if (d.size() > writer.MaxDatagramPayload()) {
      // No packet on this path can carry it (the path shrank since it was
      // fragmented): lost, as on the network. A 0 below then only means
      // congestion or pacing.
      PopFrontDatagram(counters_.tooLarge);
      continue;
    }
    PacketPath path;
    bool accepted = false;
    ngtcp2_ssize n = writer.WriteDatagram(path, buffer + batchLen_, packetSize, d, accepted);
    if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
      // Larger than the peer takes: lost too.
      PopFrontDatagram(counters_.tooLarge);
      continue;
    }
    if (n == 0) {
      // Congestion or pacing: kept for later. A packet just written without
      // it was then only what ngtcp2 sends even when held back (an
      // acknowledgement), not a sign that it does not fit.
      ++counters_.deferred;
      datagramMisses_ = 0;
    }
    if (n <= 0) return static_cast<int>(n);
    if (accepted) {
      PopFrontDatagram(counters_.written);
    } else if (++datagramMisses_ >= 2) {
      // It does not fit beside what must go first; give up on it.
      PopFrontDatagram(counters_.crowdedOut);
    }
    Emit(sink, buffer, static_cast<std::size_t>(n), path);
    return 1;
  }
  return WriteStreams(writer, sink, buffer, packetSize);
}

int SendScheduler::WriteStreams(PacketWriter& writer, BatchSink& sink, uint8_t* buffer,
                                std::size_t packetSize) {
  for (;;) {
    std::array<ngtcp2_vec, StreamSource::kMaxVecs> vecs;
    StreamData data;
    StreamSource* source = nullptr;
    for (StreamSource* candidate : sources_) {
      if (!candidate) continue;
      int rv = candidate->Next(data, vecs.data());
      if (rv < 0) return rv;
      if (rv > 0) {
        source = candidate;
        break;
      }
    }
    if (!source) data = StreamData{};

    PacketPath path;
    ngtcp2_ssize consumed = -1;
    ngtcp2_ssize n = writer.WriteStream(path, buffer + batchLen_, packetSize, data, consumed);
    if (source && consumed >= 0) {
      if (int rv = source->Written(data, static_cast<std::size_t>(consumed)); rv != 0) return rv;
    }
    switch (n) {
      case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        if (source) source->Blocked(data.id);
        continue;
      case NGTCP2_ERR_STREAM_SHUT_WR:
      case NGTCP2_ERR_STREAM_NOT_FOUND:
        if (source) source->WriteShut(data.id);
        continue;
      case NGTCP2_ERR_WRITE_MORE:
        // The packet has room for another stream's bytes.
        continue;
      default:
        break;
    }
    if (n <= 0) return static_cast<int>(n);
    Emit(sink, buffer, static_cast<std::size_t>(n), path);
    return 1;
  }
}

void SendScheduler::Emit(BatchSink& sink, uint8_t* buffer, std::size_t len,
                         const PacketPath& path) {
  if (batchLen_ > 0 &&
      (path.to != batchPath_.to || path.from != batchPath_.from || len > batchSegment_)) {
    // Another path, or a larger packet (a discovery probe): what came
    // before leaves first, as its own batch.
    sink.SendBatch(buffer, batchLen_, batchSegment_, batchPath_);
    std::memmove(buffer, buffer + batchLen_, len);
    batchLen_ = 0;
  }
  // The first packet of a batch sets its segment size.
  if (batchLen_ == 0) {
    batchSegment_ = len;
    batchPath_ = path;
  }
  batchLen_ += len;
  // Packets of one batch share one size; a shorter one ends the batch.
  if (len < batchSegment_ || batchLen_ + batchSegment_ > kMaxBatchBytes) FlushBatch(sink, buffer);
}

void SendScheduler::FlushBatch(BatchSink& sink, const uint8_t* buffer) {
  if (batchLen_ == 0) return;
  sink.SendBatch(buffer, batchLen_, batchSegment_, batchPath_);
  batchLen_ = 0;
}

}  // namespace hy2
