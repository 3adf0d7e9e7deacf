#include "hy2/library_memory.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_FROM_SANITIZER 1
// From the sanitizer runtime; GCC installs no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace hy2 {
namespace {

// Around the point where blocks start to give pages back, across page
// boundaries, nghttp3's stream pool, and a size glibc maps on its own.
const std::vector<std::size_t> kSizes = {
    64, 4095, 8 * 1024 - 1, 8 * 1024, 8 * 1024 + 28, 3 * 4096 - 1, 12180, 44060, 200 * 1024};

bool All(const void* p, std::size_t n, uint8_t value) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != value) return false;
  }
  return true;
}

class LibraryMemory : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    if (!QuicMemory() || !Http3Memory()) GTEST_SKIP() << "libraries use their own allocator here";
  }
  const ngtcp2_mem& quic() const { return *QuicMemory(); }
  const nghttp3_mem& http3() const { return *Http3Memory(); }
};

// The libraries rely on calloc for zeroed state; memory that an earlier
// block dirtied must come back as zeros, including the partial pages at
// both ends that are cleared by hand.
TEST_P(LibraryMemory, CallocIsZeroedEvenOverDirtyMemory) {
  const std::size_t n = GetParam();
  for (int round = 0; round < 8; ++round) {
    void* dirty = quic().malloc(n, quic().user_data);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xA5, n);
    quic().free(dirty, quic().user_data);

    void* zeroed = round % 2 ? quic().calloc(1, n, quic().user_data)
                             : http3().calloc((n + 3) / 4, 4, http3().user_data);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_TRUE(All(zeroed, n, 0)) << "size " << n << ", round " << round;
    quic().free(zeroed, quic().user_data);
  }
}

// Pages are given back only from inside a block: neighbours keep their
// bytes when a block is handed out, written, and freed.
TEST_P(LibraryMemory, BlocksKeepTheirBytesAndSpareTheirNeighbours) {
  const std::size_t n = GetParam();
  void* before = http3().malloc(n, http3().user_data);
  void* middle = http3().calloc(1, n, http3().user_data);
  void* after = http3().malloc(n, http3().user_data);
  ASSERT_TRUE(before && middle && after);
  std::memset(before, 0x11, n);
  std::memset(middle, 0x22, n);
  std::memset(after, 0x33, n);
  EXPECT_TRUE(All(middle, n, 0x22));

  http3().free(middle, http3().user_data);
  void* again = http3().malloc(n, http3().user_data);
  ASSERT_NE(again, nullptr);
  std::memset(again, 0x44, n);

  EXPECT_TRUE(All(before, n, 0x11));
  EXPECT_TRUE(All(after, n, 0x33));
  EXPECT_TRUE(All(again, n, 0x44));
  for (void* p : {before, again, after}) http3().free(p, http3().user_data);
}

TEST_P(LibraryMemory, ReallocKeepsTheContentsAcrossSizes) {
  const std::size_t n = GetParam();
  auto* p = static_cast<uint8_t*>(quic().malloc(n, quic().user_data));
  ASSERT_NE(p, nullptr);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7);
  auto* q = static_cast<uint8_t*>(quic().realloc(p, 2 * n + 4096, quic().user_data));
  ASSERT_NE(q, nullptr);
  bool same = true;
  for (std::size_t i = 0; i < n && same; ++i) same = q[i] == static_cast<uint8_t>(i * 7);
  EXPECT_TRUE(same);
  quic().free(q, quic().user_data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LibraryMemory, ::testing::ValuesIn(kSizes));

TEST(LibraryMemoryLimits, CallocRefusesAnOverflowingRequest) {
  if (!QuicMemory()) GTEST_SKIP() << "libraries use their own allocator here";
  EXPECT_EQ(QuicMemory()->calloc(SIZE_MAX / 2, 4, nullptr), nullptr);
  QuicMemory()->free(nullptr, nullptr);  // a no-op, as free(NULL) is
}

#if defined(__GLIBC__)
// Bytes the heap has handed out and not had back.
std::size_t HeapInUse() {
#if defined(HEAP_FROM_SANITIZER)
  // The sanitizer's own allocator serves every request; glibc's figures stay still.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Small blocks freed by the libraries are kept for reuse: whatever size a
// block was kept under, a request it is handed out for must fit in it, and
// only a bounded number are kept once a burst is freed.
TEST(LibraryMemoryLimits, KeptSmallBlocksFitTheirRequestsAndAreBounded) {
  if (!QuicMemory()) GTEST_SKIP() << "libraries use their own allocator here";
  const ngtcp2_mem& mem = *QuicMemory();
  std::vector<void*> blocks;
  for (std::size_t size = 1; size <= 300; ++size) blocks.push_back(mem.malloc(size, nullptr));
  for (void* p : blocks) mem.free(p, nullptr);
  for (std::size_t size = 300; size >= 1; --size) {
    void* p = mem.malloc(size, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(malloc_usable_size(p), size);
    std::memset(p, 0x5A, size);
    mem.free(p, nullptr);
  }

  constexpr std::size_t kBurst = 5000, kSize = 104;
  blocks.clear();
  for (std::size_t i = 0; i < kBurst; ++i) blocks.push_back(mem.malloc(kSize, nullptr));
  const std::size_t held = HeapInUse();
  for (void* p : blocks) mem.free(p, nullptr);
  const std::size_t released = held - HeapInUse();
  EXPECT_GE(released, (kBurst - 200) * kSize) << "only " << released << " bytes went back";
}
#endif

}  // namespace
}  // namespace hy2
