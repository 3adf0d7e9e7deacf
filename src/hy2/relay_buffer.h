#pragma once

// Internal to the hy2 library: the bytes a relay holds for one direction
// of a TCP stream, in fixed blocks. Appending fills the last block before
// taking another, so a trickle of one-byte frames costs what it carries,
// not an allocation each; bytes never move once written, so ngtcp2 may keep
// pointers into them until they are acknowledged; and finding the bytes at
// an offset is arithmetic, not a walk over everything held.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace hy2 {

class RelayBuffer {
 public:
  static constexpr std::size_t kBlockSize = 32 * 1024;
  // Freed blocks each thread keeps for reuse (1 MiB); beyond, they go back
  // to the heap.
  static constexpr std::size_t kMaxSpareBlocks = 32;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Memory the held bytes occupy: every block they touch, counted whole.
  std::size_t footprint() const;

  void Append(const uint8_t* data, std::size_t len);
  // Room at the end to receive into (a fresh block when the last is full);
  // Commit then says how much of it now holds bytes. Nothing else may be
  // appended in between.
  uint8_t* Tail(std::size_t& room);
  // The same room and, after it, the whole of the next block (taken now if
  // need be), for a read that may fill both; Commit counts across them.
  uint8_t* Tail(std::size_t& room, uint8_t*& next, std::size_t& nextRoom);
  void Commit(std::size_t n);

  // The held bytes from `offset` on, as up to `max` pieces; returns the
  // number of pieces.
  std::size_t Peek(std::size_t offset, ngtcp2_vec* vecs, std::size_t max) const;
  // The first bytes, up to the end of their block.
  const uint8_t* Front(std::size_t& len) const;
  // Drops `n` bytes from the front. A block is freed once all its room was
  // used and consumed; an emptied buffer keeps its last block for the bytes
  // still to come into it (a receive may be under way).
  void Consume(std::size_t n);
  // Frees everything. Not while a receive into Tail() is under way.
  void Clear();

 private:
  std::deque<std::unique_ptr<uint8_t[]>> blocks_;
  std::size_t head_ = 0;  // offset of the first held byte in blocks_.front()
  std::size_t size_ = 0;
};

}  // namespace hy2
