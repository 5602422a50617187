// The host allocator's small blocks, which a thread keeps between a free and
// the next allocation of the same size.
#include "ep_plugin/cached_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace tarnel_ep_plugin::device {
namespace {

TEST(CachedHostAllocator, AFreedSmallBlockComesBackForItsOwnSizeOnly) {
  // Floor above every size here: all of them are small blocks.
  auto cache = std::make_shared<tarnel_memory_governor::LargeAllocCache>(uint64_t{1} << 30, uint64_t{1} << 20);
  CachedHostAllocator a(cache, nullptr);
  void* p = cached_alloc(&a, 16384);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % CachedHostAllocator::kAlignment, 0u);
  std::memset(p, 0x5A, 16384);
  cached_free(&a, p);

  void* other = cached_alloc(&a, 16000);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, p);
  void* again = cached_alloc(&a, 16384);
  EXPECT_EQ(again, p);
  std::memset(again, 0, 16384);  // the whole block is the caller's again
  cached_free(&a, again);
  cached_free(&a, other);
}

}  // namespace
}  // namespace tarnel_ep_plugin::device
