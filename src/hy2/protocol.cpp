/*
 * Encodes and decodes the server's wire formats: QUIC-style variable-length integers, the request
 * that opens a TCP proxy stream and its response, and the UDP messages carried in QUIC datagrams.
 * TCPRequestParser takes stream bytes in whatever pieces arrive and keeps partial varints and
 * addresses between calls. Payloads too large for one datagram are split by FragmentUDPMessage. On
 * receipt, ParseUDPMessage yields views into the datagram, and Reassembler joins the fragments of
 * each session's newest packet within limits on packet size, total pending bytes and session
 * count.
 */
#include "hy2/protocol.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace hy2::protocol {

// The length follows the varint's four size classes: below 64 takes 1 byte, below 16384 takes 2,
// below 2^30 takes 4, and up to kMaxVarint takes 8. Anything larger has no encoding, and the 0
// returned for it is what AppendVarint refuses.
size_t VarintLength(uint64_t v) {
  if (v < (uint64_t{1} << 6)) return 1;
  if (v < (uint64_t{1} << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  if (v <= kMaxVarint) return 8;
  return 0;
}

// The top two bits of the first byte give the total length as 1, 2, 4 or 8 bytes, and the other 62
// bits at most are the value, read big-endian. A return of 0 means empty or truncated input, and
// `value` is then left untouched.
size_t ReadVarint(ByteView in, uint64_t& value) {
  if (in.empty()) return 0;
  size_t len = size_t{1} << (in[0] >> 6);
  if (in.size() < len) return 0;
  uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | in[i];
  value = v;
  return len;
}

// The value is written big-endian over the chosen width, and then the length prefix is ORed into
// the first byte. For example, 300 needs 2 bytes: 0x01 0x2c becomes 0x41 0x2c.
bool AppendVarint(Bytes& out, uint64_t v) {
  size_t len = VarintLength(v);
  if (len == 0) return false;
  uint8_t prefix = len == 1 ? 0x00 : len == 2 ? 0x40 : len == 4 ? 0x80 : 0xc0;
  size_t start = out.size();
  out.resize(start + len);
  for (size_t i = len; i-- > 0;) {
    out[start + i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  out[start] |= prefix;
  return true;
}

// ---- TCP request ----

TCPRequestParser::TCPRequestParser(bool typeAlreadyRead)
    : step_(typeAlreadyRead ? Step::kAddressLength : Step::kType) {}

// Gathers one varint byte by byte in varintBuf_, so a varint split across two Feed calls is still
// read whole. The needed length is known from the first byte alone. varintHave_ is reset only on
// completion, so a partial varint stays buffered for the next call.
bool TCPRequestParser::TakeVarint(ByteView in, size_t& pos, uint64_t& value) {
  while (pos < in.size()) {
    varintBuf_[varintHave_++] = in[pos++];
    size_t need = size_t{1} << (varintBuf_[0] >> 6);
    if (varintHave_ == need) {
      (void)ReadVarint(ByteView(varintBuf_, varintHave_), value);
      varintHave_ = 0;
      return true;
    }
  }
  return false;
}

// Failure is final: every later Feed returns kError and consumes nothing. The bytes read up to the
// bad field still count in total_.
TCPRequestParser::FeedResult TCPRequestParser::Fail(std::string message, size_t consumed) {
  state_ = State::kError;
  step_ = Step::kFinished;
  error_ = std::move(message);
  total_ += consumed;
  return {state_, consumed};
}

// Walks the steps in order: type, address length, address, padding length, padding. `continue`
// moves on to the next step with the same input, and each `break` waits for more bytes. The
// returned count lets the caller find where the request ends within `in`; bytes after it belong to
// the stream's payload. Once done or failed, the parser consumes nothing.
TCPRequestParser::FeedResult TCPRequestParser::Feed(ByteView in) {
  if (state_ != State::kNeedMore) return {state_, 0};
  size_t pos = 0;
  while (true) {
    switch (step_) {
      case Step::kType: {
        uint64_t type = 0;
        if (!TakeVarint(in, pos, type)) break;
        if (type != kTCPRequestType) {
          return Fail("tcp request: unexpected frame type " + std::to_string(type), pos);
        }
        step_ = Step::kAddressLength;
        continue;
      }
      case Step::kAddressLength: {
        if (!TakeVarint(in, pos, addressLen_)) break;
        // The bound is checked before the reserve below, so a claimed length can never size the
        // allocation beyond kMaxAddressLength.
        if (addressLen_ > kMaxAddressLength) {
          return Fail("tcp request: address length " + std::to_string(addressLen_) + " exceeds " +
                          std::to_string(kMaxAddressLength),
                      pos);
        }
        address_.clear();
        address_.reserve(addressLen_);
        step_ = Step::kAddress;
        continue;
      }
      case Step::kAddress: {
        // The address may arrive over several calls; each call takes only what is missing and what
        // this input holds.
        size_t want = addressLen_ - address_.size();
        size_t take = std::min(want, in.size() - pos);
        address_.append(reinterpret_cast<const char*>(in.data() + pos), take);
        pos += take;
        if (address_.size() < addressLen_) break;
        step_ = Step::kPaddingLength;
        continue;
      }
      case Step::kPaddingLength: {
        if (!TakeVarint(in, pos, paddingLen_)) break;
        if (paddingLen_ > kMaxPaddingLength) {
          return Fail("tcp request: padding length " + std::to_string(paddingLen_) + " exceeds " +
                          std::to_string(kMaxPaddingLength),
                      pos);
        }
        paddingLeft_ = paddingLen_;
        step_ = Step::kPadding;
        continue;
      }
      // Padding is counted down and skipped, never stored, so even the largest allowed padding
      // costs no memory.
      case Step::kPadding: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(paddingLeft_, in.size() - pos));
        paddingLeft_ -= take;
        pos += take;
        if (paddingLeft_ > 0) break;
        step_ = Step::kFinished;
        state_ = State::kDone;
        break;
      }
      case Step::kFinished:
        break;
    }
    break;
  }
  total_ += pos;
  return {state_, pos};
}

static void AppendString(Bytes& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

Bytes EncodeTCPResponse(uint8_t status, std::string_view message, std::string_view padding) {
  Bytes out;
  // The reserve allows 8 bytes for each varint, its largest width, so the appends below do not
  // reallocate.
  out.reserve(1 + 8 + message.size() + 8 + padding.size());
  out.push_back(status);
  AppendVarint(out, message.size());
  AppendString(out, message);
  AppendVarint(out, padding.size());
  AppendString(out, padding);
  return out;
}

Bytes EncodeTCPRequest(std::string_view address, std::string_view padding) {
  Bytes out;
  out.reserve(2 + 8 + address.size() + 8 + padding.size());
  AppendVarint(out, kTCPRequestType);
  AppendVarint(out, address.size());
  AppendString(out, address);
  AppendVarint(out, padding.size());
  AppendString(out, padding);
  return out;
}

// ---- UDP message ----

size_t UDPHeaderSize(std::string_view address) {
  // For an address of 11 bytes, this is the fixed header plus 1 varint byte plus 11.
  return kUDPFixedHeaderSize + VarintLength(address.size()) + address.size();
}

// Fields are big-endian: session id, packet id, fragment id, fragment count, then a varint address
// length, the address and the payload. The address and payload in the result are views into `d`,
// which must outlive them.
base::Result<UDPMessage> ParseUDPMessage(ByteView d) {
  if (d.size() < kUDPFixedHeaderSize) return base::Error("udp message: too short");
  UDPMessage m;
  m.sessionId = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  m.packetId = static_cast<uint16_t>((d[4] << 8) | d[5]);
  m.fragId = d[6];
  m.fragCount = d[7];
  if (m.fragCount == 0) return base::Error("udp message: fragment count 0");
  if (m.fragId >= m.fragCount) return base::Error("udp message: fragment id out of range");
  size_t pos = kUDPFixedHeaderSize;
  uint64_t addrLen = 0;
  size_t n = ReadVarint(d.subspan(pos), addrLen);
  if (n == 0) return base::Error("udp message: truncated address length");
  pos += n;
  if (addrLen > kMaxAddressLength) return base::Error("udp message: address too long");
  // The check is written as a subtraction because pos never exceeds d.size() at this point, so
  // `pos + addrLen` cannot overflow.
  if (addrLen > d.size() - pos) return base::Error("udp message: truncated address");
  m.address = std::string_view(reinterpret_cast<const char*>(d.data() + pos), addrLen);
  pos += addrLen;
  m.payload = d.subspan(pos);
  return m;
}

static void AppendHeader(Bytes& out, uint32_t sessionId, uint16_t packetId, uint8_t fragId,
                         uint8_t fragCount, std::string_view address) {
  uint8_t fixed[kUDPFixedHeaderSize] = {static_cast<uint8_t>(sessionId >> 24),
                                        static_cast<uint8_t>(sessionId >> 16),
                                        static_cast<uint8_t>(sessionId >> 8),
                                        static_cast<uint8_t>(sessionId),
                                        static_cast<uint8_t>(packetId >> 8),
                                        static_cast<uint8_t>(packetId),
                                        fragId,
                                        fragCount};
  out.insert(out.end(), fixed, fixed + sizeof fixed);
  AppendVarint(out, address.size());
  AppendString(out, address);
}

void AppendUDPMessage(Bytes& out, const UDPMessage& m) {
  out.reserve(out.size() + UDPHeaderSize(m.address) + m.payload.size());
  AppendHeader(out, m.sessionId, m.packetId, m.fragId, m.fragCount, m.address);
  out.insert(out.end(), m.payload.begin(), m.payload.end());
}

// Fragments are appended to `out`. On either error status, nothing is appended. A payload that
// fits goes out as one whole message (fragment 0 of 1), which the Reassembler passes straight
// through.
FragmentStatus FragmentUDPMessage(uint32_t sessionId, uint16_t packetId, std::string_view address,
                                  ByteView payload, size_t maxDatagramSize,
                                  std::vector<Bytes>& out) {
  size_t header = UDPHeaderSize(address);
  if (header + payload.size() <= maxDatagramSize) {
    Bytes d;
    AppendUDPMessage(d, UDPMessage{sessionId, packetId, 0, 1, address, payload});
    out.push_back(std::move(d));
    return FragmentStatus::kOk;
  }
  if (maxDatagramSize <= header) return FragmentStatus::kHeaderTooLarge;
  size_t room = maxDatagramSize - header;
  // Rounds up. With a 12-byte header and a limit of 1200, room is 1188, so 2500 bytes need 3
  // fragments. The count must fit the one-byte field, so at most 255 fragments.
  size_t count = (payload.size() + room - 1) / room;
  if (count > std::numeric_limits<uint8_t>::max()) return FragmentStatus::kTooManyFragments;
  // Spread the payload evenly rather than leaving a runt last fragment.
  size_t base = payload.size() / count, extra = payload.size() % count;
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    // The first `extra` fragments carry one byte more. In the example, base is 833 and extra is 1,
    // giving lengths 834, 833 and 833.
    size_t len = base + (i < extra ? 1 : 0);
    Bytes d;
    d.reserve(header + len);
    AppendUDPMessage(
        d, UDPMessage{sessionId, packetId, static_cast<uint8_t>(i), static_cast<uint8_t>(count),
                      address, payload.subspan(pos, len)});
    pos += len;
    out.push_back(std::move(d));
  }
  return FragmentStatus::kOk;
}

// ---- Reassembler ----

Reassembler::Reassembler() : Reassembler(Limits{}) {}
Reassembler::Reassembler(Limits limits) : limits_(limits) {}

// Keeps packetId and done, so the session still recognizes late fragments of the packet it
// dropped.
void Reassembler::DropPending(Session& s) {
  pendingBytes_ -= s.bytes;
  s.bytes = 0;
  s.pending = false;
  s.received = 0;
  s.fragCount = 0;
  s.frags.clear();
  s.have.clear();
  s.address.clear();
}

// The rest of an abandoned packet is ignored rather than collected again:
// it could never be completed.
void Reassembler::Abandon(Session& s) {
  DropPending(s);
  s.done = true;
}

void Reassembler::Forget(uint32_t sessionId) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  DropPending(it->second);
  sessions_.erase(it);
}

// Makes room for `extraBytes` more pending bytes and keeps the session table
// within bounds, sacrificing the least recently used sessions other than
// `keep`. The linear scan only runs when a limit is reached.
void Reassembler::EvictFor(uint32_t keep, size_t extraBytes) {
  // The table may be over its size limit, or the pending bytes over theirs. When only the bytes
  // are the problem, sessions holding no bytes are skipped, since removing them frees nothing. The
  // least recently used remaining session goes first. If only `keep` qualifies, this returns with
  // the limit still exceeded, and the caller checks again.
  while (sessions_.size() > limits_.maxSessions ||
         pendingBytes_ + extraBytes > limits_.maxPendingBytes) {
    auto victim = sessions_.end();
    bool needBytes = sessions_.size() <= limits_.maxSessions;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->first == keep) continue;
      if (needBytes && it->second.bytes == 0) continue;
      if (victim == sessions_.end() || it->second.lastUse < victim->second.lastUse) victim = it;
    }
    if (victim == sessions_.end()) return;
    DropPending(victim->second);
    sessions_.erase(victim);
  }
}

bool Reassembler::Feed(const UDPMessage& msg, Packet& out) {
  if (msg.fragCount == 0 || msg.fragId >= msg.fragCount) return false;
  if (msg.fragCount == 1) {
    // Whole messages do not take part in reassembly and leave any packet in
    // progress alone.
    out.sessionId = msg.sessionId;
    out.packetId = msg.packetId;
    out.address.assign(msg.address);
    out.payload.assign(msg.payload.begin(), msg.payload.end());
    return true;
  }

  auto [it, inserted] = sessions_.try_emplace(msg.sessionId);
  Session& s = it->second;
  // The tick orders sessions for EvictFor; lastUse is touched by every fragment, even one rejected
  // later on.
  s.lastUse = ++tick_;
  if (inserted) {
    s.packetId = msg.packetId;
    EvictFor(msg.sessionId, 0);
  } else if (msg.packetId == s.packetId) {
    if (s.done) return false;  // delivered or abandoned already
  } else {
    // Serial-number comparison so that the ids may wrap around.
    bool newer = static_cast<uint16_t>(msg.packetId - s.packetId) < 0x8000;
    if (!newer) return false;
    DropPending(s);
    s.packetId = msg.packetId;
    s.done = false;
  }

  if (s.pending && s.fragCount != msg.fragCount) {
    // Fragments of one packet disagree about its shape: nothing sane can
    // come of it.
    Abandon(s);
    return false;
  }
  if (!s.pending) {
    s.pending = true;
    s.fragCount = msg.fragCount;
    s.received = 0;
    s.frags.assign(msg.fragCount, Bytes());
    s.have.assign(msg.fragCount, false);
  }
  if (s.have[msg.fragId]) return false;  // duplicate

  size_t len = msg.payload.size();
  // A packet that exceeds its own limit, or a fragment larger than the whole pending budget, could
  // never be completed, so the packet is given up at once.
  if (s.bytes + len > limits_.maxPacketBytes || len > limits_.maxPendingBytes) {
    Abandon(s);
    return false;
  }
  if (pendingBytes_ + len > limits_.maxPendingBytes) {
    // Other sessions' pending bytes are evicted first. The packet itself is abandoned only if that
    // still leaves too little room.
    EvictFor(msg.sessionId, len);
    if (pendingBytes_ + len > limits_.maxPendingBytes) {
      Abandon(s);
      return false;
    }
  }
  // The address comes from fragment 0, or else from the first fragment to arrive until fragment 0
  // replaces it.
  if (msg.fragId == 0 || s.received == 0) s.address.assign(msg.address);
  s.frags[msg.fragId].assign(msg.payload.begin(), msg.payload.end());
  s.have[msg.fragId] = true;
  s.bytes += len;
  pendingBytes_ += len;
  if (++s.received < s.fragCount) return false;

  out.sessionId = msg.sessionId;
  out.packetId = s.packetId;
  out.address.swap(s.address);
  out.payload.clear();
  out.payload.reserve(s.bytes);
  // Fragments are joined in fragment-id order, whatever order they arrived in.
  for (const Bytes& f : s.frags) out.payload.insert(out.payload.end(), f.begin(), f.end());
  DropPending(s);
  // Marking the packet done makes any duplicate of its fragments, arriving after delivery, return
  // false at the packetId check above.
  s.done = true;
  return true;
}

}  // namespace hy2::protocol
