// The large-allocation cache: what it keeps, in which order it hands blocks
// back, how the budget bounds it, and many threads using it at once. Blocks
// that leak or are freed twice are caught by the sanitizer build.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "memory_governor/byte_units.h"
#include "memory_governor/large_alloc_cache.h"

namespace tarnel_memory_governor {
namespace {

// Checks a cache that keeps freed host blocks for reuse, keyed by size and alignment, within a
// byte budget. The first tests cover which requests it takes and which shard a key falls into; the
// others send blocks through allocate and deallocate and read the counters. Hits, misses, retained
// and rejected are running totals, while retained_bytes is what the cache holds at the moment, so
// reuse lowers only the latter. The last test puts eight threads on one cache and checks block
// contents, the budget and the balance of the totals.
TEST(LargeAllocCacheTest, WhatIsCacheable) {
  LargeAllocCache cache(2 * kGiB, 4096);
  LargeAllocCache off(0, 0);
  struct Case { size_t size, alignment; bool cacheable; };
  // The largest cacheable size is half the budget: with 2 GiB, exactly 1 GiB passes and one byte
  // more does not. The floor of 4096 is inclusive, and alignments 0 and 24 fail because they are
  // not powers of two.
  const Case cases[] = {
      {kGiB, 64, true},  {kGiB + 1, 64, false}, {4096, 64, true},     {4095, 64, false},
      {4096, 0, false},  {4096, 24, false},     {8192, 4096, true},   {SIZE_MAX, 64, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache.is_cacheable(c.size, c.alignment), c.cacheable) << c.size << " @ " << c.alignment;
    EXPECT_FALSE(off.is_cacheable(c.size, c.alignment));
  }
  // Half of a budget of 1 rounds down to 0, and size 0 does not exceed that. A budget of 0, as in
  // off, refuses every case above instead.
  EXPECT_TRUE(LargeAllocCache(1, 0).is_cacheable(0, 1));
}

TEST(LargeAllocCacheTest, ShardChoiceDependsOnlyOnBits47To49) {
  // The short multiplier and the 64-bit golden ratio agree on the bits that
  // pick the shard.
  for (uint64_t size : {0ull, 1ull, 4096ull, 65536ull, 1ull << 20, 3ull << 20, 123456789ull, 1ull << 30}) {
    for (uint64_t alignment : {1ull, 8ull, 64ull, 4096ull, 1ull << 21}) {
      // The product wraps modulo 2^64, and the mask keeps three bits, one of eight shards.
      // Alignments from 8 upwards have those low bits clear, so of the ones tried only alignment 1
      // changes the shard: size 0 gives shard 1 with it and shard 0 with the others.
      const size_t expected = static_cast<size_t>((((size * 0x379B97F4A7C15ull) >> 47) ^ alignment) & 7);
      EXPECT_EQ(LargeAllocCache::shard_index(size, alignment), expected) << size << " @ " << alignment;
    }
  }
}

TEST(LargeAllocCacheTest, ReturnsTheMostRecentlyFreedBlockFirst) {
  LargeAllocCache cache(2 * kGiB, 4096);
  void* a = *cache.allocate(65536, 64);
  void* b = *cache.allocate(65536, 64);
  EXPECT_EQ(cache.misses(), 2u);
  // a is freed before b, so b must come back first and a second.
  cache.deallocate(a, 65536, 64);
  cache.deallocate(b, 65536, 64);
  EXPECT_EQ(cache.retained(), 2u);
  EXPECT_EQ(cache.retained_bytes(), 131072u);

  void* other = *cache.allocate(65536, 128);  // another alignment is another key
  EXPECT_EQ(cache.misses(), 3u);
  EXPECT_EQ(*cache.allocate(65536, 64), b);
  EXPECT_EQ(*cache.allocate(65536, 64), a);
  EXPECT_EQ(cache.hits(), 2u);
  EXPECT_EQ(cache.retained_bytes(), 0u);
  // The blocks go back to the cache, whose destruction frees what it still holds.
  for (void* p : {a, b}) cache.deallocate(p, 65536, 64);
  cache.deallocate(other, 65536, 128);
}

TEST(LargeAllocCacheTest, BudgetRejectsAndCountsNothingWhenOff) {
  // The budget has room for exactly two blocks of 4096, and 4096 is just half of it, so the blocks
  // are still cacheable.
  LargeAllocCache cache(8192, 4096);
  std::vector<void*> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(*cache.allocate(4096, 4096));
  for (void* p : blocks) cache.deallocate(p, 4096, 4096);
  EXPECT_EQ(cache.retained(), 2u);
  EXPECT_EQ(cache.rejected(), 1u);  // the third would pass the budget: freed
  EXPECT_EQ(cache.retained_bytes(), 8192u);
  // Two requests are served from the cache and the third is a miss, which brings the misses from 3
  // to 4.
  for (int i = 0; i < 3; ++i) blocks[i] = *cache.allocate(4096, 4096);
  EXPECT_EQ(cache.hits(), 2u);
  EXPECT_EQ(cache.misses(), 4u);
  for (void* p : blocks) cache.deallocate(p, 4096, 4096);

  LargeAllocCache off(0, 0);
  void* p = *off.allocate(1 << 20, 64);
  off.deallocate(p, 1 << 20, 64);
  // The counters are unsigned, so adding them up checks in one step that a cache with no budget
  // counted nothing.
  EXPECT_EQ(off.hits() + off.misses() + off.retained() + off.rejected() + off.retained_bytes(), 0u);
}

TEST(LargeAllocCacheTest, UncacheableRequestsBypassTheCache) {
  LargeAllocCache cache(2 * kGiB, 1 << 20);
  void* small = *cache.allocate(4096, 64);  // below the floor
  cache.deallocate(small, 4096, 64);
  // A request outside the cache's limits is not even counted as a miss, so hits and misses
  // describe cacheable requests only.
  EXPECT_EQ(cache.hits() + cache.misses() + cache.retained() + cache.rejected(), 0u);
  auto bad = cache.allocate(1 << 20, 24);  // not a power of two: straight to the system allocator
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<tarnel_memory_api::MemoryError::ReservationRefused>());
  EXPECT_EQ(cache.misses(), 0u);
}

TEST(LargeAllocCacheTest, InterfaceAnswersAndDefaultRelease) {
  LargeAllocCache cache(kGiB, 4096);
  EXPECT_EQ(cache.device(), (tarnel_memory_api::AllocatorPlacement{0, tarnel_memory_api::Tier::Host}));
  EXPECT_FALSE(cache.commits_on_demand());
  EXPECT_EQ(cache.as_shared_mapping(), nullptr);
  EXPECT_EQ(cache.extension_query(), nullptr);
  void* p = *cache.allocate(4096, 64);
  // The outcome says Released although the memory stays with the process: for the caller the block
  // is gone, and the cache now owns it.
  const auto out = cache.release(p, 4096, 64);
  EXPECT_EQ(out.kind, tarnel_memory_api::AllocationReleaseOutcome::Released);
  EXPECT_EQ(out.bytes, 4096u);
  EXPECT_EQ(cache.retained(), 1u);  // released into the cache
  const std::string text = cache.describe();
  // rfind with position 0 tests for a prefix. The text between the two checked ends holds a block
  // address, which changes from run to run.
  EXPECT_EQ(text.rfind("LargeAllocCache { inner: HostAllocator, shards: [Shard { blocks: {", 0), 0u) << text;
  EXPECT_NE(text.find("(4096, 64): [0x"), std::string::npos) << text;
  EXPECT_NE(text.find("], budget_bytes: 1073741824, floor_bytes: 4096, retained_bytes: 4096, hits: 0, misses: 1, "
                      "retained: 1, rejected: 0 }"),
            std::string::npos)
      << text;
}

TEST(LargeAllocCacheTest, DestructionFreesEveryRetainedBlockOnce) {
  auto cache = std::make_shared<LargeAllocCache>(kGiB, 4096);
  std::vector<std::pair<void*, size_t>> blocks;
  // All blocks are allocated before one is freed; otherwise the second 4096 would reuse the first
  // block. Two blocks thus share a key and two have their own, so destruction must walk both keys
  // and lists.
  for (size_t size : {4096u, 4096u, 8192u, 1u << 20}) blocks.emplace_back(*cache->allocate(size, 64), size);
  for (auto [p, size] : blocks) cache->deallocate(p, size, 64);
  EXPECT_EQ(cache->retained_bytes(), 4096u + 4096 + 8192 + (1 << 20));
  cache.reset();  // leak checking and double-free detection run in the sanitizer build
}

TEST(LargeAllocCacheTest, ManyThreadsNeverShareABlockOrPassTheBudget) {
  // 256 KiB holds only four of the largest blocks, while eight threads may hold up to 24 at once,
  // so both reuse and rejection come into play. Half the budget is 128 KiB, so every size used is
  // cacheable and counted.
  constexpr uint64_t kBudget = 256 << 10;
  constexpr int kThreads = 8, kRounds = 3000;
  const size_t sizes[] = {4096, 8192, 16384, 65536};
  const size_t alignments[] = {64, 4096};
  auto cache = std::make_shared<LargeAllocCache>(kBudget, 4096);
  std::atomic<bool> stop{false}, over_budget{false}, corrupted{false};
  std::atomic<uint64_t> allocations{0}, frees{0};

  // Samples the held bytes while the workers run, as an excess in mid-run could be gone by the
  // final check.
  std::thread monitor([&] {
    while (!stop.load()) {
      if (cache->retained_bytes() > kBudget) over_budget = true;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      struct Held { unsigned char* p; size_t size, alignment; };
      std::vector<Held> held;
      // Marks run from 1 to 8, one for each thread, so a foreign write shows up as a different
      // value.
      const auto mark = static_cast<unsigned char>(t + 1);
      for (int r = 0; r < kRounds; ++r) {
        const size_t n = 1 + rng() % 3;
        for (size_t i = 0; i < n; ++i) {
          const size_t size = sizes[rng() % 4], alignment = alignments[rng() % 2];
          auto block = cache->allocate(size, alignment);
          if (!block) continue;
          allocations.fetch_add(1);
          auto* p = static_cast<unsigned char*>(*block);
          p[0] = p[size / 2] = p[size - 1] = mark;
          held.push_back({p, size, alignment});
        }
        // Yielding between writing and checking gives other threads a chance to write into a
        // wrongly shared block.
        std::this_thread::yield();
        for (const Held& h : held) {
          // The check must come before the deallocation, after which another thread may own the
          // block and mark it.
          if (h.p[0] != mark || h.p[h.size / 2] != mark || h.p[h.size - 1] != mark) corrupted = true;
          cache->deallocate(h.p, h.size, h.alignment);
          frees.fetch_add(1);
        }
        held.clear();
      }
    });
  }
  for (auto& w : workers) w.join();
  // The monitor is stopped only after all workers have ended, so it covers the whole run, and it
  // is joined before its flag is read.
  stop = true;
  monitor.join();

  EXPECT_FALSE(corrupted.load()) << "a block was handed to two threads at once";
  EXPECT_FALSE(over_budget.load());
  EXPECT_LE(cache->retained_bytes(), kBudget);
  EXPECT_EQ(cache->hits() + cache->misses(), allocations.load());
  EXPECT_EQ(cache->retained() + cache->rejected(), frees.load());
  EXPECT_GT(cache->hits(), 0u);
  // Each hit uses up a block that was retained earlier, so the hits cannot outnumber the retained
  // total.
  EXPECT_GE(cache->retained(), cache->hits());
}

}  // namespace
}  // namespace tarnel_memory_governor
