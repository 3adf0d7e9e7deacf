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
