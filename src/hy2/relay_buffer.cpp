#include "hy2/relay_buffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace hy2 {

namespace {

// Blocks come and go at the rate bytes flow, thousands a second on a busy
// stream. Blocks this large take malloc's slower paths, and a freed one at
// the top of the heap could make it hand those pages back to the kernel
// and fault them in again for the next block: a system call, a TLB flush
// on every core and a page fault per page. A few blocks kept back for reuse
// spare all of that. One store per thread, as each loop owns its relays.
class SpareBlocks {
 public:
  // Buffers cleared after this, by the thread's last destructors, use the
  // heap alone.
  ~SpareBlocks() { open_ = false; }

  std::unique_ptr<uint8_t[]> Take() {
    if (!open_ || spare_.empty())
      return std::make_unique_for_overwrite<uint8_t[]>(RelayBuffer::kBlockSize);
    auto block = std::move(spare_.back());
    spare_.pop_back();
    return block;
  }
  void Give(std::unique_ptr<uint8_t[]> block) {
    if (open_ && spare_.size() < RelayBuffer::kMaxSpareBlocks) spare_.push_back(std::move(block));
  }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
  bool open_ = true;
};

thread_local SpareBlocks spareBlocks;

}  // namespace

std::size_t RelayBuffer::footprint() const {
  if (size_ == 0) return 0;
  std::size_t first = head_ / kBlockSize;
  std::size_t last = (head_ + size_ - 1) / kBlockSize;
  return (last - first + 1) * kBlockSize;
}

void RelayBuffer::Append(const uint8_t* data, std::size_t len) {
  while (len > 0) {
    std::size_t room = 0;
    uint8_t* tail = Tail(room);
    std::size_t n = std::min(room, len);
    std::memcpy(tail, data, n);
    Commit(n);
    data += n;
    len -= n;
  }
}

uint8_t* RelayBuffer::Tail(std::size_t& room) {
  std::size_t end = head_ + size_;
  std::size_t index = end / kBlockSize;
  // A block taken for a receive that brought nothing is still there.
  if (index == blocks_.size()) blocks_.push_back(spareBlocks.Take());
  std::size_t within = end % kBlockSize;
  room = kBlockSize - within;
  return blocks_[index].get() + within;
}

uint8_t* RelayBuffer::Tail(std::size_t& room, uint8_t*& next, std::size_t& nextRoom) {
  uint8_t* tail = Tail(room);
  std::size_t index = (head_ + size_) / kBlockSize + 1;
  // Like the first, a block that received nothing stays for the next read.
  if (index == blocks_.size()) blocks_.push_back(spareBlocks.Take());
  next = blocks_[index].get();
  nextRoom = kBlockSize;
  return tail;
}

void RelayBuffer::Commit(std::size_t n) {
  size_ += n;
}

std::size_t RelayBuffer::Peek(std::size_t offset, ngtcp2_vec* vecs, std::size_t max) const {
  std::size_t count = 0;
  std::size_t pos = head_ + offset;
  const std::size_t end = head_ + size_;
  while (pos < end && count < max) {
    std::size_t within = pos % kBlockSize;
    std::size_t n = std::min(kBlockSize - within, end - pos);
    vecs[count++] = {blocks_[pos / kBlockSize].get() + within, n};
    pos += n;
  }
  return count;
}

const uint8_t* RelayBuffer::Front(std::size_t& len) const {
  len = std::min(kBlockSize - head_, size_);
  return size_ == 0 ? nullptr : blocks_.front().get() + head_;
}

void RelayBuffer::Consume(std::size_t n) {
  n = std::min(n, size_);
  head_ += n;
  size_ -= n;
  while (head_ >= kBlockSize) {
    spareBlocks.Give(std::move(blocks_.front()));
    blocks_.pop_front();
    head_ -= kBlockSize;
  }
}

void RelayBuffer::Clear() {
  for (auto& block : blocks_) spareBlocks.Give(std::move(block));
  blocks_.clear();
  head_ = 0;
  size_ = 0;
}

}  // namespace hy2
