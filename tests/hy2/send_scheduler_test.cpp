// The send scheduler with a scripted packet writer and stream sources: what
// goes into packets in which order, what is dropped, and how packets are
// gathered into batches for the socket.

#include "hy2/send_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using hy2::PacketPath;
using hy2::StreamData;

constexpr std::size_t kOverhead = 20;

hy2::Endpoint Port(uint16_t port) {
  return {asio::ip::address_v4::loopback(), port};
}

// Writes packets of stream bytes plus a fixed overhead, records what each
// held, and can be told to run out of congestion window, refuse
// datagrams, block streams, or write given sizes and paths.
struct ScriptedWriter : hy2::PacketWriter {
  std::size_t window = SIZE_MAX;  // packets until congestion stops us
  std::size_t maxDatagram = 1000;
  ngtcp2_ssize datagramError = 0;
  bool datagramsFit = true;
  bool controlPending = false;  // acknowledgements and the like
  std::set<int64_t> blocked, shut;
  // Stream writes fail once this many packets were written.
  std::size_t failAfter = SIZE_MAX;
  std::deque<std::size_t> sizes;  // forced packet sizes, in order
  std::deque<uint16_t> ports;     // forced destination ports, in order
  std::vector<std::string> packets;

  ngtcp2_ssize Packet(PacketPath& path, uint8_t* buf, std::size_t len, std::string what) {
    if (!sizes.empty()) {
      len = sizes.front();
      sizes.pop_front();
    }
    path.to = Port(ports.empty() ? 1 : ports.front());
    if (!ports.empty()) ports.pop_front();
    std::fill(buf, buf + len, static_cast<uint8_t>(packets.size()));
    packets.push_back(std::move(what));
    return static_cast<ngtcp2_ssize>(len);
  }

  ngtcp2_ssize WriteDatagram(PacketPath& path, uint8_t* buf, std::size_t,
                             const std::vector<uint8_t>& payload, bool& accepted) override {
    if (datagramError) return datagramError;
    if (window == 0) {
      // Held back, ngtcp2 still sends a pending acknowledgement.
      if (!controlPending) return 0;
      controlPending = false;
      return Packet(path, buf, kOverhead, "ack");
    }
    --window;
    accepted = datagramsFit;
    if (!accepted) return Packet(path, buf, kOverhead, "ack");
    return Packet(path, buf, payload.size() + kOverhead, "d" + std::to_string(payload.size()));
  }

  ngtcp2_ssize WriteStream(PacketPath& path, uint8_t* buf, std::size_t cap, const StreamData& data,
                           ngtcp2_ssize& consumed) override {
    if (packets.size() >= failAfter) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (data.id >= 0 && blocked.count(data.id)) return NGTCP2_ERR_STREAM_DATA_BLOCKED;
    if (data.id >= 0 && shut.count(data.id)) return NGTCP2_ERR_STREAM_SHUT_WR;
    if (window == 0) return 0;
    if (data.id < 0) {
      if (!controlPending) return 0;
      controlPending = false;
      --window;
      return Packet(path, buf, kOverhead, "ack");
    }
    --window;
    std::size_t total = 0;
    for (std::size_t i = 0; i < data.count; ++i) total += data.vecs[i].len;
    std::size_t take = std::min(total, cap - kOverhead);
    consumed = static_cast<ngtcp2_ssize>(take);
    bool fin = data.fin && take == total;
    return Packet(path, buf, take + kOverhead,
                  "s" + std::to_string(data.id) + ":" + std::to_string(take) + (fin ? "F" : ""));
  }

  std::size_t MaxDatagramPayload() override { return maxDatagram; }
};

// Streams with bytes to send, each served until empty, in id order.
struct ScriptedSource : hy2::StreamSource {
  std::map<int64_t, std::string> bytes;
  std::set<int64_t> fins;
  std::vector<std::string> events;

  int Next(StreamData& out, ngtcp2_vec* vecs) override {
    for (auto& [id, b] : bytes) {
      if (b.empty() && !fins.count(id)) continue;
      vecs[0] = {reinterpret_cast<uint8_t*>(b.data()), b.size()};
      out = {id, vecs, 1, fins.count(id) > 0};
      return 1;
    }
    return 0;
  }
  int Written(const StreamData& data, std::size_t n) override {
    auto& b = bytes[data.id];
    b.erase(0, n);
    if (data.fin && b.empty()) {
      fins.erase(data.id);
      bytes.erase(data.id);
    }
    return 0;
  }
  void Blocked(int64_t id) override {
    events.push_back("blocked " + std::to_string(id));
    bytes.erase(id);
  }
  void WriteShut(int64_t id) override {
    events.push_back("shut " + std::to_string(id));
    bytes.erase(id);
    fins.erase(id);
  }
};

struct Batch {
  std::size_t len, segment;
  uint16_t port;
  bool operator==(const Batch& o) const {
    return len == o.len && segment == o.segment && port == o.port;
  }
};

std::ostream& operator<<(std::ostream& os, const Batch& b) {
  return os << "{" << b.len << "/" << b.segment << " to " << b.port << "}";
}

struct RecordingSink : hy2::BatchSink {
  std::vector<Batch> batches;
  std::string bytes;  // packet markers as they left, to check order
  void SendBatch(const uint8_t* data, std::size_t len, std::size_t segment,
                 const PacketPath& path) override {
    batches.push_back({len, segment, path.to.port()});
    for (std::size_t off = 0; off < len; off += segment) bytes.push_back(char('0' + data[off]));
  }
};

struct SendSchedulerTest : ::testing::Test {
  hy2::DatagramCounters counters;
  hy2::SendScheduler scheduler{counters};
  ScriptedWriter writer;
  ScriptedSource http3, relay;
  RecordingSink sink;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);

  SendSchedulerTest() { scheduler.SetSources(&http3, &relay); }

  hy2::SendScheduler::Outcome Write(std::size_t packetSize = 1220, int maxPackets = 64) {
    return scheduler.Write(writer, sink, buffer.data(), packetSize, maxPackets);
  }
  void QueueDatagram(std::size_t size) {
    std::vector<std::vector<uint8_t>> one{std::vector<uint8_t>(size)};
    ASSERT_TRUE(scheduler.QueueDatagrams(one));
  }
};

TEST_F(SendSchedulerTest, DatagramsGoFirstThenTheSourcesInTheirOrder) {
  relay.bytes[4] = std::string(100, 'r');
  relay.fins.insert(4);
  http3.bytes[3] = std::string(10, 'h');
  writer.controlPending = true;
  QueueDatagram(500);
  QueueDatagram(600);
  auto outcome = Write();
  EXPECT_EQ(outcome.error, 0);
  EXPECT_FALSE(outcome.more);
  EXPECT_EQ(writer.packets, (std::vector<std::string>{"d500", "d600", "s3:10", "s4:100F", "ack"}));
  EXPECT_EQ(scheduler.queuedDatagrams(), 0u);
}

// Datagrams that cannot leave are lost like on a network, each counted
// under its reason; only congestion keeps them for later.
TEST_F(SendSchedulerTest, DatagramsThatCannotLeaveAreDroppedButCongestionKeepsThem) {
  struct Case {
    const char* name;
    std::size_t size;
    ngtcp2_ssize error;
    bool fits;
    std::size_t window;
    std::vector<std::string> packets;
    std::size_t left;
    // written, tooLarge, crowdedOut, deferred
    std::array<uint64_t, 4> counted;
  };
  const Case cases[] = {
      {"larger than the path carries", 1001, 0, true, SIZE_MAX, {"d300"}, 0, {1, 1, 0, 0}},
      {"larger than the peer takes",
       900,
       NGTCP2_ERR_INVALID_ARGUMENT,
       true,
       SIZE_MAX,
       {},
       0,
       {0, 2, 0, 0}},
      {"no room beside what must go first",
       900,
       0,
       false,
       SIZE_MAX,
       {"ack", "ack"},
       0,
       {0, 0, 1, 1}},
      {"congestion", 900, 0, true, 0, {}, 2, {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hy2::DatagramCounters counted;
    hy2::SendScheduler fresh(counted);
    ScriptedWriter w;
    w.datagramError = c.error;
    w.datagramsFit = c.fits;
    w.window = c.window;
    std::vector<std::vector<uint8_t>> two{std::vector<uint8_t>(c.size), std::vector<uint8_t>(300)};
    ASSERT_TRUE(fresh.QueueDatagrams(two));
    if (!c.fits) {
      // Both refused twice would take four packets; the first is given up
      // after two, the second then gets its chance.
      w.window = 2;
    }
    auto outcome = fresh.Write(w, sink, buffer.data(), 1220, 64);
    EXPECT_EQ(outcome.error, 0);
    EXPECT_EQ(w.packets, c.packets);
    EXPECT_EQ(fresh.queuedDatagrams(), c.fits ? c.left : 1u);
    EXPECT_EQ(counted.queued, 2u);
    EXPECT_EQ((std::array<uint64_t, 4>{counted.written, counted.tooLarge, counted.crowdedOut,
                                       counted.deferred}),
              c.counted);
  }
}

// Under congestion every flush may carry an acknowledgement without the
// datagram; that is no reason to give up on it.
TEST_F(SendSchedulerTest, AcknowledgementsSentWhileHeldBackDoNotDropTheDatagram) {
  QueueDatagram(900);
  writer.window = 0;
  for (int flush = 0; flush < 3; ++flush) {
    writer.controlPending = true;
    EXPECT_EQ(Write().error, 0);
  }
  EXPECT_EQ(scheduler.queuedDatagrams(), 1u);
  writer.window = 1;
  EXPECT_EQ(Write().error, 0);
  EXPECT_EQ(writer.packets, (std::vector<std::string>{"ack", "ack", "ack", "d900"}));
  EXPECT_EQ(counters.crowdedOut, 0u);
  EXPECT_EQ(counters.written, 1u);
}

TEST_F(SendSchedulerTest, AFullQueueTakesNoPartOfAFragmentedDatagram) {
  std::vector<std::vector<uint8_t>> many(hy2::SendScheduler::kMaxDatagrams - 1);
  ASSERT_TRUE(scheduler.QueueDatagrams(many));
  std::vector<std::vector<uint8_t>> fragments(2, std::vector<uint8_t>(10));
  EXPECT_FALSE(scheduler.QueueDatagrams(fragments));
  EXPECT_EQ(scheduler.queuedDatagrams(), hy2::SendScheduler::kMaxDatagrams - 1);
}

TEST_F(SendSchedulerTest, PacketLimitStopsTheWriteAndSaysMoreIsWaiting) {
  relay.bytes[0] = std::string(10 * 1200, 'x');
  auto outcome = Write(1220, 3);
  EXPECT_TRUE(outcome.more);
  EXPECT_EQ(writer.packets.size(), 3u);
  EXPECT_EQ(relay.bytes[0].size(), 7u * 1200);
  outcome = Write(1220, 64);
  EXPECT_FALSE(outcome.more);
  EXPECT_TRUE(relay.bytes.empty() || relay.bytes[0].empty());
}

TEST_F(SendSchedulerTest, BlockedAndShutStreamsAreLeftToTheirSourceAndOthersGoOn) {
  relay.bytes[0] = "blocked";
  relay.bytes[4] = "shut";
  relay.bytes[8] = "fine";
  writer.blocked.insert(0);
  writer.shut.insert(4);
  EXPECT_EQ(Write().error, 0);
  EXPECT_EQ(relay.events, (std::vector<std::string>{"blocked 0", "shut 4"}));
  EXPECT_EQ(writer.packets, (std::vector<std::string>{"s8:4"}));
}

TEST_F(SendSchedulerTest, AnErrorEndsTheWriteAfterWhatWasWrittenLeft) {
  relay.bytes[0] = std::string(3600, 'x');
  writer.failAfter = 2;
  EXPECT_EQ(Write().error, NGTCP2_ERR_CALLBACK_FAILURE);
  EXPECT_EQ(sink.batches, (std::vector<Batch>{{2440, 1220, 1}}));
}

// Equal packets for one path share a batch; a shorter packet ends it, a
// larger one (a path MTU probe) or another path starts a new one, and no
// batch outgrows what the kernel splits in one call.
TEST_F(SendSchedulerTest, PacketsAreBatchedByPathAndSize) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<uint16_t> ports;
    std::vector<Batch> batches;
  };
  // One batch holds 50 such packets.
  std::vector<std::size_t> many(51, 1200);
  const Case cases[] = {
      {"equal, then a shorter last", {1200, 1200, 1200, 500}, {}, {{4100, 1200, 1}}},
      {"a shorter one in the middle", {1200, 500, 1200}, {}, {{1700, 1200, 1}, {1200, 1200, 1}}},
      {"a probe after ordinary ones",
       {1200, 1200, 1400, 1200},
       {},
       {{2400, 1200, 1}, {2600, 1400, 1}}},
      {"another path", {1200, 1200}, {1, 2}, {{1200, 1200, 1}, {1200, 1200, 2}}},
      {"more than one batch holds", many, {}, {{60000, 1200, 1}, {1200, 1200, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWriter w;
    w.sizes.assign(c.sizes.begin(), c.sizes.end());
    w.ports.assign(c.ports.begin(), c.ports.end());
    w.window = c.sizes.size();
    ScriptedSource source;
    source.bytes[0] = std::string(100000, 'x');
    hy2::SendScheduler s(counters);
    s.SetSources(nullptr, &source);
    RecordingSink out;
    EXPECT_EQ(s.Write(w, out, buffer.data(), 1500, 64).error, 0);
    EXPECT_EQ(out.batches, c.batches);
    // Every packet left once, in the order written.
    std::string order;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) order.push_back(char('0' + i));
    EXPECT_EQ(out.bytes, order);
  }
}

}  // namespace
