// Treats the input as a stream of datagrams (two-byte length, then bytes)
// from one client, parses each, and pushes the valid ones through a small
// reassembler whose bounds must hold whatever arrives. Every valid message
// must also encode back to something that parses the same, and every
// reassembled payload must survive fragmentation and reassembly again.
#include <cstdlib>

#include "hy2/protocol.h"

using namespace hy2::protocol;

static void CheckRoundTrip(const UDPMessage& m) {
  Bytes enc;
  AppendUDPMessage(enc, m);
  auto back = ParseUDPMessage(enc);
  if (!back.ok()) abort();
  if (back->sessionId != m.sessionId || back->packetId != m.packetId || back->fragId != m.fragId ||
      back->fragCount != m.fragCount || back->address != m.address ||
      !std::equal(back->payload.begin(), back->payload.end(), m.payload.begin(), m.payload.end())) {
    abort();
  }
}

static void CheckRefragment(const Reassembler::Packet& p, size_t maxDatagram) {
  std::vector<Bytes> frags;
  auto st = FragmentUDPMessage(p.sessionId, p.packetId, p.address, p.payload, maxDatagram, frags);
  if (st != FragmentStatus::kOk) {
    if (!frags.empty()) abort();
    return;
  }
  Reassembler r;
  Reassembler::Packet out;
  size_t done = 0;
  for (const Bytes& f : frags) {
    if (f.size() > maxDatagram) abort();
    auto m = ParseUDPMessage(f);
    if (!m.ok()) abort();
    done += r.Feed(*m, out);
  }
  if (done != 1 || out.payload != p.payload || out.address != p.address) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reassembler::Limits limits;
  limits.maxSessions = 8;
  limits.maxPendingBytes = 8192;
  limits.maxPacketBytes = 4096;
  Reassembler r(limits);
  Reassembler::Packet out;
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t len = (size_t{data[pos]} << 8 | data[pos + 1]) % 1500;
    pos += 2;
    len = std::min(len, size - pos);
    ByteView d(data + pos, len);
    pos += len;
    auto m = ParseUDPMessage(d);
    if (!m.ok()) continue;
    if (m->fragCount == 0 || m->fragId >= m->fragCount) abort();
    if (m->address.size() > kMaxAddressLength) abort();
    CheckRoundTrip(*m);
    if (r.Feed(*m, out)) {
      if (m->fragCount > 1 && out.payload.size() > limits.maxPacketBytes) abort();
      CheckRefragment(out, 64 + len % 1200);
    }
    if (r.pendingBytes() > limits.maxPendingBytes) abort();
    if (r.sessionCount() > limits.maxSessions) abort();
  }
  return 0;
}
