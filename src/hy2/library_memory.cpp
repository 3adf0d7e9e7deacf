#include "hy2/library_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#define HY2_SPARSE_BLOCKS 1
#endif

namespace hy2 {

#if HY2_SPARSE_BLOCKS

namespace {

// ngtcp2 and nghttp3 allocate some per-connection objects of several
// kilobytes (ngtcp2's connection is 8 KiB) that a connection may touch only
// in part; with the libraries' object pools, which our builds leave out
// (scripts/build-deps.sh), whole blocks of up to 64 objects were such. On a
// fresh heap the untouched rest costs no memory, but a server that has been
// up a while places such a block where earlier connections' data lay, and
// then every page of it stays resident for the connection's life. Giving
// the block's whole pages back to the kernel when it is handed out, and
// again when it is freed, keeps only the pages a connection really touches.
// Smaller requests are left alone: they are frequent on the data path, and
// a system call each would cost more than it saves.
constexpr std::size_t kSparseFrom = 4 * 1024;

// Without their pools the libraries also take two small objects for every
// packet sent (ngtcp2's record of it and of the stream frame in it) and free
// them when it is acknowledged: hundreds of thousands a second in a bulk
// transfer, in bursts of a flush's worth, where glibc's per-thread cache
// keeps seven blocks of a size and sends the rest down its slower paths.
// Freed small blocks are kept here per size, a flush's worth of each, and
// handed out again first. One store per thread, like glibc's.
class SmallBlocks {
 public:
  // Requests up to this size come from the store; 8 bytes of a glibc block
  // are its header.
  static constexpr std::size_t kUpTo = 248;

  ~SmallBlocks() {
    // Frees after this, from the destructors of the thread's last objects,
    // go straight to the heap.
    open_ = false;
    for (std::size_t k = 0; k < kSizes; ++k) {
      while (counts_[k] > 0) std::free(blocks_[k][--counts_[k]]);
    }
  }

  void* Take(std::size_t size) {
    const std::size_t k = (size + 8 + 15) / 16;
    return counts_[k] > 0 ? blocks_[k][--counts_[k]] : nullptr;
  }

  // False when the block is not kept (too large, or that size is full).
  bool Keep(void* p, std::size_t usable) {
    if (!open_ || usable > kUpTo) return false;
    // A block kept under k serves every request that Take files under k.
    const std::size_t k = (usable + 8) / 16;
    if (counts_[k] == kPerSize) return false;
    blocks_[k][counts_[k]++] = p;
    return true;
  }

 private:
  static constexpr std::size_t kSizes = (kUpTo + 8 + 15) / 16 + 1;
  static constexpr std::size_t kPerSize = 64;
  void* blocks_[kSizes][kPerSize];
  std::size_t counts_[kSizes] = {};
  bool open_ = true;
};

thread_local SmallBlocks smallBlocks;

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Drops the whole pages inside [p, p + len); they read as zeros afterwards.
void DropPages(void* p, std::size_t len) {
  const std::uintptr_t page = PageSize();
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + len) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void* Malloc(std::size_t size) {
  if (size <= SmallBlocks::kUpTo) {
    if (void* kept = smallBlocks.Take(size)) return kept;
  }
  void* p = std::malloc(size);
  if (p && size >= kSparseFrom) DropPages(p, size);
  return p;
}

void* Calloc(std::size_t n, std::size_t size) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  const std::size_t total = n * size;
  if (total < kSparseFrom) return std::calloc(n, size);
  void* p = std::malloc(total);
  if (!p) return nullptr;
  // Dropped pages read as zeros; only the partial pages at both ends need
  // clearing by hand.
  const std::uintptr_t page = PageSize();
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + total) & ~(page - 1);
  if (end <= begin) {
    std::memset(p, 0, total);
    return p;
  }
  std::memset(p, 0, begin - start);
  std::memset(reinterpret_cast<void*>(end), 0, start + total - end);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  return p;
}

void Free(void* p) {
  if (!p) return;
  const std::size_t size = malloc_usable_size(p);
  if (smallBlocks.Keep(p, size)) return;
  if (size >= kSparseFrom) DropPages(p, size);
  std::free(p);
}

void* QuicMalloc(std::size_t size, void*) {
  return Malloc(size);
}
void* QuicCalloc(std::size_t n, std::size_t size, void*) {
  return Calloc(n, size);
}
void QuicFree(void* p, void*) {
  Free(p);
}
void* QuicRealloc(void* p, std::size_t size, void*) {
  return std::realloc(p, size);
}

const ngtcp2_mem kQuicMemory{nullptr, QuicMalloc, QuicFree, QuicCalloc, QuicRealloc};
const nghttp3_mem kHttp3Memory{nullptr, QuicMalloc, QuicFree, QuicCalloc, QuicRealloc};

}  // namespace

const ngtcp2_mem* QuicMemory() {
  return &kQuicMemory;
}
const nghttp3_mem* Http3Memory() {
  return &kHttp3Memory;
}

#else

const ngtcp2_mem* QuicMemory() {
  return nullptr;
}
const nghttp3_mem* Http3Memory() {
  return nullptr;
}

#endif

}  // namespace hy2
