// The relay's block buffer: what a trickle of tiny frames costs, that bytes
// stay where ngtcp2 was pointed to, and that offsets find the right bytes.

#include "hy2/relay_buffer.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using hy2::RelayBuffer;
constexpr std::size_t kBlock = RelayBuffer::kBlockSize;

std::string Text(const ngtcp2_vec* vecs, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out.append(reinterpret_cast<char*>(vecs[i].base), vecs[i].len);
  return out;
}

std::string FrontText(const RelayBuffer& buffer) {
  std::size_t len = 0;
  const uint8_t* front = buffer.Front(len);
  return std::string(reinterpret_cast<const char*>(front), len);
}

std::string Pattern(std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// One-byte frames toward a target that does not read: the memory held is
// the bytes, in whole blocks, not an allocation per frame.
TEST(RelayBuffer, ATrickleOfOneByteFramesCostsWhatItCarries) {
  constexpr std::size_t kBytes = 200000;
  std::size_t before = mallinfo2().uordblks;
  RelayBuffer buffer;
  const uint8_t byte = 'x';
  for (std::size_t i = 0; i < kBytes; ++i) buffer.Append(&byte, 1);
  std::size_t grown = mallinfo2().uordblks - before;
  std::size_t blocks = (kBytes + kBlock - 1) / kBlock;
  EXPECT_EQ(buffer.size(), kBytes);
  EXPECT_EQ(buffer.footprint(), blocks * kBlock);
  EXPECT_LE(grown, blocks * kBlock + 4096) << "heap grew by " << grown;
}

// Freed blocks are kept for reuse, but only a bounded number: many streams
// ending together must leave the heap, not the spare store, with their
// memory.
TEST(RelayBuffer, BlocksKeptForReuseAreBounded) {
  constexpr std::size_t kBuffers = 4 * RelayBuffer::kMaxSpareBlocks;
  std::size_t before = mallinfo2().uordblks;
  {
    std::vector<RelayBuffer> buffers(kBuffers);
    std::string bytes = Pattern(kBlock + 1);
    for (auto& b : buffers) b.Append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    for (auto& b : buffers) b.Clear();
  }
  std::size_t kept = mallinfo2().uordblks - std::min(before, mallinfo2().uordblks);
  EXPECT_LE(kept, (RelayBuffer::kMaxSpareBlocks + 1) * kBlock) << "heap holds " << kept;
}

TEST(RelayBuffer, BytesStayWhereTheyWereHandedOutWhileMoreArrive) {
  RelayBuffer buffer;
  std::string first = Pattern(kBlock - 10);
  buffer.Append(reinterpret_cast<const uint8_t*>(first.data()), first.size());
  ngtcp2_vec before[4];
  ASSERT_EQ(buffer.Peek(0, before, 4), 1u);
  std::string more = Pattern(3 * kBlock);
  buffer.Append(reinterpret_cast<const uint8_t*>(more.data()), more.size());
  ngtcp2_vec after[8];
  std::size_t n = buffer.Peek(0, after, 8);
  EXPECT_EQ(after[0].base, before[0].base);
  EXPECT_TRUE(Text(after, n) == first + more);
}

TEST(RelayBuffer, PeekFromAnOffsetAcrossBlocksAndWithinALimit) {
  RelayBuffer buffer;
  std::string all = Pattern(3 * kBlock + 100);
  buffer.Append(reinterpret_cast<const uint8_t*>(all.data()), all.size());
  buffer.Consume(50);  // the front no longer starts a block
  struct Case {
    std::size_t offset, max, pieces;
  };
  const Case cases[] = {
      {0, 16, 4},     {kBlock - 60, 16, 4},     {kBlock - 50, 16, 3},
      {kBlock, 2, 2}, {all.size() - 50, 16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    ngtcp2_vec vecs[16];
    std::size_t n = buffer.Peek(c.offset, vecs, c.max);
    EXPECT_EQ(n, c.pieces);
    std::string want = all.substr(50 + c.offset);
    if (c.max < c.pieces + 2) want = want.substr(0, Text(vecs, n).size());
    EXPECT_TRUE(Text(vecs, n) == want);
  }
}

TEST(RelayBuffer, ConsumingFreesUsedBlocksAndKeepsTheOneAReceiveMayFill) {
  RelayBuffer buffer;
  std::string all = Pattern(2 * kBlock + 10);
  buffer.Append(reinterpret_cast<const uint8_t*>(all.data()), all.size());
  EXPECT_EQ(buffer.footprint(), 3 * kBlock);
  buffer.Consume(kBlock + 5);
  EXPECT_EQ(buffer.footprint(), 2 * kBlock);
  EXPECT_TRUE(FrontText(buffer) == all.substr(kBlock + 5, kBlock - 5));

  // A receive is under way into the tail when everything is acknowledged.
  std::size_t room = 0;
  uint8_t* tail = buffer.Tail(room);
  EXPECT_EQ(room, kBlock - 10);
  buffer.Consume(buffer.size());
  EXPECT_EQ(buffer.footprint(), 0u);
  std::memcpy(tail, "late", 4);
  buffer.Commit(4);
  EXPECT_EQ(FrontText(buffer), "late");
}

TEST(RelayBuffer, AReceiveThatBroughtNothingLeavesTheNextBytesInPlace) {
  RelayBuffer buffer;
  std::string full = Pattern(kBlock);
  buffer.Append(reinterpret_cast<const uint8_t*>(full.data()), full.size());
  std::size_t room = 0;
  buffer.Tail(room);  // takes a fresh block
  buffer.Commit(0);
  buffer.Append(reinterpret_cast<const uint8_t*>("next"), 4);
  ngtcp2_vec vecs[4];
  std::size_t n = buffer.Peek(kBlock, vecs, 4);
  EXPECT_EQ(Text(vecs, n), "next");
}

// A read into the end of one block and the next: whatever it brought, the
// bytes read in, then bytes appended later, come out in order, and only the
// blocks they touch are counted.
TEST(RelayBuffer, AReadIntoTwoPiecesKeepsOrderWhateverItBrought) {
  const std::size_t start = kBlock - 100;
  const std::size_t cases[] = {0, 40, 100, 100 + 1, 100 + kBlock};
  for (std::size_t n : cases) {
    SCOPED_TRACE(n);
    RelayBuffer buffer;
    std::string head = Pattern(start);
    buffer.Append(reinterpret_cast<const uint8_t*>(head.data()), head.size());
    std::size_t room = 0, nextRoom = 0;
    uint8_t* next = nullptr;
    uint8_t* tail = buffer.Tail(room, next, nextRoom);
    ASSERT_EQ(room, 100u);
    ASSERT_EQ(nextRoom, kBlock);
    std::string read(n, 'r');
    for (std::size_t i = 0; i < n; ++i) read[i] = static_cast<char>('A' + i % 26);
    std::memcpy(tail, read.data(), std::min(n, room));
    if (n > room) std::memcpy(next, read.data() + room, n - room);
    buffer.Commit(n);
    buffer.Append(reinterpret_cast<const uint8_t*>("later"), 5);
    std::string all = head + read + "later";
    EXPECT_EQ(buffer.size(), all.size());
    EXPECT_EQ(buffer.footprint(), (all.size() + kBlock - 1) / kBlock * kBlock);
    ngtcp2_vec vecs[4];
    std::size_t pieces = buffer.Peek(0, vecs, 4);
    EXPECT_TRUE(Text(vecs, pieces) == all);
  }
}

}  // namespace
