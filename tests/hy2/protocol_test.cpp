/*
 * Unit tests for the hy2 wire codec: varints, the TCP request parser fed whole and byte by byte,
 * TCP response encoding, UDP message parsing, fragmentation under a datagram size limit, and the
 * Reassembler's per-session tracking and memory limits. Small helpers build expected wire bytes
 * from hex text, concatenations and seeded random payloads, so every run sees the same data. Most
 * checks round-trip data: encode, parse back and compare, or fragment, shuffle and reassemble.
 */
#include "hy2/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

namespace hy2::protocol {
namespace {

// Reads pairs of hex digits, so "4025" gives {0x40, 0x25}. A trailing odd digit is ignored.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Str(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A fixed seed always yields the same bytes; each byte is the low 8 bits of one 32-bit mt19937
// output.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// ---- varints ----

TEST(Varint, EncodesAndDecodesKnownValues) {
  struct Case {
    uint64_t value;
    const char* hex;
  };
  // Values from the QUIC RFC's examples plus the edges of each length.
  const Case cases[] = {
      {0, "00"},
      {37, "25"},
      {63, "3f"},
      {64, "4040"},
      {15293, "7bbd"},
      {16383, "7fff"},
      {16384, "80004000"},
      {494878333, "9d7f3e7d"},
      {(1u << 30) - 1, "bfffffff"},
      {1u << 30, "c000000040000000"},
      {151288809941952652ull, "c2197c5eff14e88c"},
      {kMaxVarint, "ffffffffffffffff"},
  };
  // For each value the encoding must match exactly, VarintLength must agree with it, and decoding
  // must report the full length as consumed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes enc;
    ASSERT_TRUE(AppendVarint(enc, c.value));
    EXPECT_EQ(enc, Hex(c.hex));
    EXPECT_EQ(VarintLength(c.value), enc.size());
    uint64_t got = 0;
    // ReadVarint returns the number of bytes consumed, and 0 means more input is needed.
    EXPECT_EQ(ReadVarint(enc, got), enc.size());
    EXPECT_EQ(got, c.value);
    // Every proper prefix is "need more", never a wrong value.
    for (size_t n = 0; n < enc.size(); ++n) {
      EXPECT_EQ(ReadVarint(ByteView(enc.data(), n), got), 0u);
    }
  }
}

TEST(Varint, RejectsValuesBeyondRange) {
  Bytes out = {0xaa};
  // A refused append must leave the buffer untouched, which the leading 0xaa byte shows.
  EXPECT_FALSE(AppendVarint(out, kMaxVarint + 1));
  EXPECT_EQ(out, Bytes{0xaa});
  // VarintLength reports 0 for values no varint can hold.
  EXPECT_EQ(VarintLength(~uint64_t{0}), 0u);
}

TEST(Varint, AcceptsNonMinimalEncoding) {
  // Peers may pad a varint to a longer form; 37 in two bytes.
  uint64_t v = 0;
  EXPECT_EQ(ReadVarint(Hex("4025"), v), 2u);
  EXPECT_EQ(v, 37u);
}

// ---- TCP request ----

TEST(TCPRequestParser, ParsesRequestSplitAtEveryByte) {
  // A bracketed IPv6 target, whose extra colons must survive as part of the address.
  const std::string address = "[2001:db8::1]:443";
  const std::string padding(300, 'p');  // two-byte padding length
  Bytes request = EncodeTCPRequest(address, padding);
  Bytes payload = Str("GET / HTTP/1.1\r\n");
  Bytes wire = Concat({request, payload});

  // One chunk: the parser must stop exactly at the payload.
  {
    TCPRequestParser p;
    // Feed returns the new state and how many bytes it took, and it must stop exactly at the
    // request's end.
    auto r = p.Feed(wire);
    ASSERT_EQ(r.state, TCPRequestParser::State::kDone) << p.error();
    EXPECT_EQ(r.consumed, request.size());
    EXPECT_EQ(p.address(), address);
    EXPECT_EQ(p.paddingLength(), padding.size());
    EXPECT_EQ(p.bytesConsumed(), request.size());
    // Once done it takes nothing more.
    EXPECT_EQ(p.Feed(payload).consumed, 0u);
  }
  // One byte at a time: varints and the address straddle chunk borders.
  {
    TCPRequestParser p;
    size_t fed = 0;
    // Feeds single bytes until the state leaves kNeedMore; the ASSERT_LT guard stops the loop from
    // running past the input.
    while (p.state() == TCPRequestParser::State::kNeedMore) {
      ASSERT_LT(fed, wire.size());
      auto r = p.Feed(ByteView(&wire[fed], 1));
      EXPECT_EQ(r.consumed, 1u);
      ++fed;
    }
    ASSERT_EQ(p.state(), TCPRequestParser::State::kDone) << p.error();
    EXPECT_EQ(fed, request.size());
    EXPECT_EQ(p.address(), address);
  }
}

// With typeAlreadyRead the parser starts at the address length, so it is fed the request with the
// type varint cut off.
TEST(TCPRequestParser, CallerMayHaveReadTheFrameTypeAlready) {
  Bytes request = EncodeTCPRequest("example.com:80");
  uint64_t type = 0;
  // n is the length of the type varint, which is what the parser must not see.
  size_t n = ReadVarint(request, type);
  ASSERT_EQ(type, kTCPRequestType);
  TCPRequestParser p(/*typeAlreadyRead=*/true);
  auto r = p.Feed(ByteView(request).subspan(n));
  ASSERT_EQ(r.state, TCPRequestParser::State::kDone) << p.error();
  EXPECT_EQ(p.address(), "example.com:80");
  EXPECT_EQ(p.paddingLength(), 0u);
}

TEST(TCPRequestParser, EnforcesBoundsAndFrameType) {
  // Builds a frame with arbitrary lengths, skipping the encoder's bounds, so the limits can be
  // probed on both sides: 2048 and 4096 are accepted, 2049 and 4097 are refused.
  auto withLengths = [](uint64_t type, uint64_t addrLen, uint64_t padLen) {
    Bytes b;
    AppendVarint(b, type);
    AppendVarint(b, addrLen);
    b.insert(b.end(), addrLen, 'a');
    AppendVarint(b, padLen);
    b.insert(b.end(), padLen, 0);
    return b;
  };
  struct Case {
    const char* name;
    Bytes wire;
    TCPRequestParser::State want;
    const char* errorPart;
  };
  const Case cases[] = {
      {"largest address and padding", withLengths(0x401, 2048, 4096),
       TCPRequestParser::State::kDone, ""},
      {"address too long", withLengths(0x401, 2049, 0), TCPRequestParser::State::kError,
       "address length 2049"},
      {"padding too long", withLengths(0x401, 5, 4097), TCPRequestParser::State::kError,
       "padding length 4097"},
      {"huge address length", Concat({Hex("4401"), Hex("ffffffffffffffff")}),
       TCPRequestParser::State::kError, "address length"},
      {"HTTP/3 HEADERS frame", withLengths(0x01, 3, 0), TCPRequestParser::State::kError,
       "frame type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCPRequestParser p;
    auto r = p.Feed(c.wire);
    EXPECT_EQ(r.state, c.want);
    if (c.want == TCPRequestParser::State::kError) {
      EXPECT_NE(p.error().find(c.errorPart), std::string::npos) << p.error();
      // An error is final: nothing later revives the parser.
      EXPECT_EQ(p.Feed(Hex("00")).state, TCPRequestParser::State::kError);
    } else {
      EXPECT_EQ(r.consumed, c.wire.size());
      // Only the accepted case reaches here; its address is the full 2048 bytes.
      EXPECT_EQ(p.address().size(), 2048u);
    }
  }
}

TEST(TCPRequestParser, RejectsOversizedLengthBeforeItsBytesArrive) {
  // The bound must apply as soon as the length is known, not after the
  // parser has buffered what the peer claims.
  Bytes head = Concat({Hex("4401"), Hex("4801")});  // type, address length 2049
  TCPRequestParser p;
  EXPECT_EQ(p.Feed(head).state, TCPRequestParser::State::kError);
  // A small capacity shows the parser did not reserve space for the claimed 2049 bytes before
  // rejecting them.
  EXPECT_LT(p.address().capacity(), 2049u);
}

TEST(TCPResponse, EncodesStatusMessageAndPadding) {
  // The layout is a status byte, a varint message length, the message, a varint padding length and
  // the padding, so OK with nothing else takes three zero bytes.
  EXPECT_EQ(EncodeTCPResponse(kTCPStatusOK, ""), Hex("000000"));
  EXPECT_EQ(EncodeTCPResponse(kTCPStatusError, "connection refused", "xy"),
            Concat({Hex("0112"), Str("connection refused"), Hex("02"), Str("xy")}));
  // 100 exceeds 63, the largest one-byte varint, so the length takes two bytes: 1 + 2 + 100 + 1 in
  // total.
  std::string longMessage(100, 'm');  // length needs two bytes
  Bytes enc = EncodeTCPResponse(kTCPStatusError, longMessage);
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 3), Hex("014064"));
  EXPECT_EQ(enc.size(), 1 + 2 + 100 + 1u);
}

// ---- UDP message ----

TEST(UDPMessage, ParsesHandBuiltDatagram) {
  // Layout: 4-byte session id, 2-byte packet id, 1-byte fragment id, 1-byte fragment count, varint
  // address length, the 14-byte address, then the payload to the datagram's end.
  Bytes d = Concat({Hex("deadbeef"), Hex("0102"), Hex("01"), Hex("03"), Hex("0e"),
                    Str("127.0.0.1:5353"), Str("payload")});
  auto m = ParseUDPMessage(d);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->sessionId, 0xdeadbeefu);
  EXPECT_EQ(m->packetId, 0x0102);
  EXPECT_EQ(m->fragId, 1);
  EXPECT_EQ(m->fragCount, 3);
  EXPECT_EQ(m->address, "127.0.0.1:5353");
  EXPECT_EQ(Bytes(m->payload.begin(), m->payload.end()), Str("payload"));

  Bytes again;
  AppendUDPMessage(again, *m);
  EXPECT_EQ(again, d);
  // The header size counts everything except the 7 payload bytes.
  EXPECT_EQ(UDPHeaderSize(m->address), d.size() - 7);
}

TEST(UDPMessage, EmptyPayloadIsValid) {
  Bytes d = Concat({Hex("00000001000000010161")});
  auto m = ParseUDPMessage(d);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->address, "a");
  EXPECT_TRUE(m->payload.empty());
}

TEST(UDPMessage, RejectsMalformed) {
  Bytes longAddr;
  AppendVarint(longAddr, 2049);
  longAddr.insert(longAddr.end(), 2049, 'a');
  struct Case {
    const char* name;
    Bytes wire;
  };
  // Each case breaks one rule: truncation at each field, a fragment count of zero, a fragment id
  // not below the count, or an address length past the data or past the 2048 bound.
  const Case cases[] = {
      {"empty", {}},
      {"short fixed header", Hex("00000001000000")},
      {"no address length", Hex("0000000100000001")},
      {"truncated address length", Hex("000000010000000140")},
      {"fragment count 0", Hex("00000001000000000161")},
      {"fragment id equals count", Hex("00000001000002020161")},
      {"fragment id above count", Hex("00000001000005020161")},
      {"address longer than datagram", Hex("00000001000000010561")},
      {"address beyond bound", Concat({Hex("0000000100000001"), longAddr})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseUDPMessage(c.wire).ok());
  }
}

// ---- fragmentation ----

TEST(Fragment, SendsWholeWhenItFitsExactly) {
  const std::string addr = "127.0.0.1:9";
  Bytes payload = RandomBytes(100, 1);
  // The largest datagram that still holds the whole message unsplit.
  size_t exact = UDPHeaderSize(addr) + payload.size();
  std::vector<Bytes> out;
  ASSERT_EQ(FragmentUDPMessage(7, 9, addr, payload, exact, out), FragmentStatus::kOk);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), exact);
  auto m = ParseUDPMessage(out[0]);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->fragCount, 1);
  EXPECT_EQ(m->packetId, 9);

  // One byte less and it must split in two.
  out.clear();
  ASSERT_EQ(FragmentUDPMessage(7, 9, addr, payload, exact - 1, out), FragmentStatus::kOk);
  EXPECT_EQ(out.size(), 2u);
}

TEST(Fragment, SplitsWithinLimitAndReassemblesInAnyOrder) {
  const std::string addr = "[::1]:40000";
  struct Case {
    size_t payload;
    size_t maxDatagram;
  };
  // 4 KiB toward a quic-go peer, a payload that needs exactly 255 pieces,
  // and an odd size with a tiny limit.
  const Case cases[] = {{4096, 1217}, {255 * 10, UDPHeaderSize(addr) + 10}, {1001, 60}};
  uint32_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Bytes payload = RandomBytes(c.payload, ++seed);
    std::vector<Bytes> frags;
    ASSERT_EQ(FragmentUDPMessage(42, 1000, addr, payload, c.maxDatagram, frags),
              FragmentStatus::kOk);
    ASSERT_GT(frags.size(), 1u);
    // Fragments come out in order, numbered from 0, and none of them is empty.
    for (size_t i = 0; i < frags.size(); ++i) {
      EXPECT_LE(frags[i].size(), c.maxDatagram);
      auto m = ParseUDPMessage(frags[i]);
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(m->fragId, i);
      EXPECT_EQ(m->fragCount, frags.size());
      EXPECT_EQ(m->address, addr);
      EXPECT_EQ(m->packetId, 1000);
      EXPECT_FALSE(m->payload.empty());
    }
    std::mt19937 rng(seed);
    // The shuffle is seeded, so a failure reproduces with the same order.
    std::shuffle(frags.begin(), frags.end(), rng);
    Reassembler r;
    Reassembler::Packet pkt;
    for (size_t i = 0; i < frags.size(); ++i) {
      // Feed returns true only for the fragment that completes the packet, which here is whichever
      // arrives last.
      bool whole = r.Feed(*ParseUDPMessage(frags[i]), pkt);
      EXPECT_EQ(whole, i + 1 == frags.size());
    }
    EXPECT_EQ(pkt.payload, payload);
    EXPECT_EQ(pkt.address, addr);
    EXPECT_EQ(pkt.sessionId, 42u);
    // A completed packet leaves nothing pending.
    EXPECT_EQ(r.pendingBytes(), 0u);
  }
}

TEST(Fragment, ReportsMessagesThatMustBeDropped) {
  const std::string addr = "host.example:53";
  std::vector<Bytes> out;
  Bytes payload = RandomBytes(10, 3);
  // A limit equal to the header leaves no room for payload, and 5 bytes cannot even hold the
  // header.
  EXPECT_EQ(FragmentUDPMessage(1, 1, addr, payload, UDPHeaderSize(addr), out),
            FragmentStatus::kHeaderTooLarge);
  EXPECT_EQ(FragmentUDPMessage(1, 1, addr, payload, 5, out), FragmentStatus::kHeaderTooLarge);
  // 2560 bytes at 10 per fragment would need 256 fragments, one more than the 255 the previous
  // test reaches.
  Bytes big = RandomBytes(256 * 10, 4);
  EXPECT_EQ(FragmentUDPMessage(1, 1, addr, big, UDPHeaderSize(addr) + 10, out),
            FragmentStatus::kTooManyFragments);
  // A refused message produces no datagrams at all.
  EXPECT_TRUE(out.empty());
  // An empty payload still fits when the bare header does.
  EXPECT_EQ(FragmentUDPMessage(1, 1, addr, {}, UDPHeaderSize(addr), out), FragmentStatus::kOk);
  EXPECT_EQ(out.size(), 1u);
}

// ---- reassembly ----

// Keeps the fragments' bytes alive while their parsed views are fed.
class ReassemblerTest : public ::testing::Test {
 protected:
  // Fragments of a packet of `size` bytes in `count` pieces.
  std::vector<UDPMessage> Packet(uint32_t session, uint16_t id, size_t size, size_t maxDatagram) {
    // The seed mixes id and session so different packets get different bytes. store_ keeps the
    // payload alive after this call returns.
    store_.emplace_back(RandomBytes(size, id * 7919 + session));
    // Parsed messages view into these buffers. A deque's emplace_back leaves existing elements
    // where they are, so earlier views stay valid.
    std::vector<Bytes>& frags = frags_.emplace_back();
    EXPECT_EQ(FragmentUDPMessage(session, id, "10.0.0.1:7", store_.back(), maxDatagram, frags),
              FragmentStatus::kOk);
    std::vector<UDPMessage> msgs;
    for (const Bytes& f : frags) msgs.push_back(*ParseUDPMessage(f));
    return msgs;
  }
  // Payload of the packet built most recently, for comparing with what the reassembler delivers.
  const Bytes& LastPayload() const { return store_.back(); }

  std::deque<Bytes> store_;
  std::deque<std::vector<Bytes>> frags_;
  Reassembler::Packet out_;
};

TEST_F(ReassemblerTest, NewerPacketDiscardsUnfinishedOlderOne) {
  Reassembler r;
  // 3000 bytes under a 1200-byte limit gives three fragments.
  auto p1 = Packet(5, 1, 3000, 1200);
  auto p2 = Packet(5, 2, 3000, 1200);
  ASSERT_EQ(p1.size(), 3u);
  EXPECT_FALSE(r.Feed(p1[0], out_));
  EXPECT_FALSE(r.Feed(p1[1], out_));
  EXPECT_FALSE(r.Feed(p2[2], out_));  // packet 2 starts: packet 1 is gone
  EXPECT_FALSE(r.Feed(p1[2], out_));  // so its last fragment completes nothing
  EXPECT_FALSE(r.Feed(p2[0], out_));
  ASSERT_TRUE(r.Feed(p2[1], out_));
  EXPECT_EQ(out_.packetId, 2);
  EXPECT_EQ(out_.payload, LastPayload());
  // A late copy of a delivered fragment must not start a phantom packet.
  EXPECT_FALSE(r.Feed(p2[1], out_));
  EXPECT_EQ(r.pendingBytes(), 0u);
}

TEST_F(ReassemblerTest, PacketIdsWrapAround) {
  Reassembler r;
  // Packet 0 counts as newer than 0xffff, so it displaces the older packet.
  auto old = Packet(1, 0xffff, 2000, 1200);
  auto wrapped = Packet(1, 0x0000, 2000, 1200);
  EXPECT_FALSE(r.Feed(old[0], out_));
  EXPECT_FALSE(r.Feed(wrapped[0], out_));  // 0 follows 0xffff
  EXPECT_FALSE(r.Feed(old[1], out_));      // stale
  ASSERT_TRUE(r.Feed(wrapped[1], out_));
  EXPECT_EQ(out_.packetId, 0);
}

TEST_F(ReassemblerTest, SessionsAreIndependentAndWholeMessagesPassThrough) {
  Reassembler r;
  auto a = Packet(1, 10, 2000, 1200);
  auto b = Packet(2, 99, 2000, 1200);
  // 50 bytes fit in one datagram, so this message is not fragmented.
  auto single = Packet(1, 11, 50, 1200);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_FALSE(r.Feed(a[0], out_));
  EXPECT_FALSE(r.Feed(b[0], out_));
  // An unfragmented message is delivered at once and leaves packet 10 alone.
  ASSERT_TRUE(r.Feed(single[0], out_));
  EXPECT_EQ(out_.payload, LastPayload());
  EXPECT_TRUE(r.Feed(b[1], out_));
  EXPECT_EQ(out_.sessionId, 2u);
  EXPECT_TRUE(r.Feed(a[1], out_));
  EXPECT_EQ(out_.sessionId, 1u);
  EXPECT_EQ(out_.packetId, 10);
}

TEST_F(ReassemblerTest, DuplicatesAndInconsistentFragmentsCompleteNothing) {
  Reassembler r;
  auto p = Packet(3, 1, 2000, 1200);
  EXPECT_FALSE(r.Feed(p[0], out_));
  EXPECT_FALSE(r.Feed(p[0], out_));
  // The duplicate is not counted twice: pending holds one fragment's payload.
  EXPECT_EQ(r.pendingBytes(), p[0].payload.size());
  // Same packet id, different fragment count: the packet is abandoned, and
  // its remaining fragments are not collected again.
  UDPMessage odd = p[1];
  // A fragment that disagrees on the count makes the session drop the packet.
  odd.fragCount = 3;
  EXPECT_FALSE(r.Feed(odd, out_));
  EXPECT_FALSE(r.Feed(p[1], out_));
  EXPECT_FALSE(r.Feed(p[0], out_));
  EXPECT_EQ(r.pendingBytes(), 0u);
  // The next packet of the session is unaffected.
  auto next = Packet(3, 2, 2000, 1200);
  EXPECT_FALSE(r.Feed(next[1], out_));
  EXPECT_TRUE(r.Feed(next[0], out_));
  EXPECT_EQ(out_.payload, LastPayload());
  // Nonsense a caller failed to filter is refused, not indexed with.
  UDPMessage bad = p[0];
  bad.fragId = 9;
  EXPECT_FALSE(r.Feed(bad, out_));
}

// Each 2000-byte packet under 1100 bytes per datagram splits in two, so every session parks one
// fragment. Across ten sessions the limits force eviction.
TEST_F(ReassemblerTest, MemoryStaysWithinLimits) {
  Reassembler::Limits limits;
  limits.maxSessions = 4;
  limits.maxPendingBytes = 5000;
  limits.maxPacketBytes = 3000;
  Reassembler r(limits);
  // Ten sessions each leave half a packet behind.
  for (uint32_t s = 1; s <= 10; ++s) {
    auto p = Packet(s, 1, 2000, 1100);
    EXPECT_FALSE(r.Feed(p[0], out_));
    EXPECT_LE(r.sessionCount(), limits.maxSessions);
    EXPECT_LE(r.pendingBytes(), limits.maxPendingBytes);
  }
  // The most recent session survived eviction and can finish.
  auto last = Packet(10, 1, 2000, 1100);
  EXPECT_TRUE(r.Feed(last[1], out_));
  EXPECT_EQ(out_.payload, LastPayload());
  // A packet larger than any UDP payload allowed here is never kept whole.
  auto huge = Packet(11, 1, 3500, 1100);
  bool completed = false;
  for (const auto& m : huge) completed |= r.Feed(m, out_);
  EXPECT_FALSE(completed);
  EXPECT_LE(r.pendingBytes(), limits.maxPendingBytes);

  // Forgetting sessions that are unknown or already evicted has no effect, and afterwards no
  // sessions or pending bytes remain.
  r.Forget(11);
  r.Forget(10);
  for (uint32_t s = 1; s <= 10; ++s) r.Forget(s);
  EXPECT_EQ(r.sessionCount(), 0u);
  EXPECT_EQ(r.pendingBytes(), 0u);
}

}  // namespace
}  // namespace hy2::protocol
