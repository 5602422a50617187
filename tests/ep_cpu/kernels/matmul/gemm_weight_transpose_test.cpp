// Transposes and the process-wide caches of transposed constant weights.
#include <gtest/gtest.h>

#include <thread>

#include "ep_cpu/kernels/matmul/weight_transpose.h"
#include "gemm_test_util.h"
#include "ir/fault.h"

namespace {

namespace wt = tarnel_ep_cpu::kernels::weight_transpose;

TEST(WeightTranspose, TransposesAnyShape) {
  struct Case {
    size_t rows, cols;
  };
  // Single-row, single-column, small, tall and wide shapes; element (i, r) of the source must land
  // at (r, i).
  for (Case t : {Case{1, 5}, Case{5, 1}, Case{3, 4}, Case{65, 130}, Case{200, 7}}) {
    const auto src = gemm_test::random_floats(t.rows * t.cols, 1);
    const auto out = wt::transpose_row_major(src, t.rows, t.cols);
    ASSERT_EQ(out.size(), src.size());
    for (size_t i = 0; i < t.rows; ++i)
      for (size_t r = 0; r < t.cols; ++r) ASSERT_EQ(out[r * t.rows + i], src[i * t.cols + r]);
    std::vector<uint16_t> h(src.size());
    // Every value is distinct: the largest shape has 65 * 130 = 8450 elements, and 8449 * 7 =
    // 59143 still fits 16 bits, so a misplaced element cannot match by chance.
    for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint16_t>(i * 7);
    const auto ht = wt::transpose_row_major(h, t.rows, t.cols);
    for (size_t i = 0; i < t.rows; ++i)
      for (size_t r = 0; r < t.cols; ++r) ASSERT_EQ(ht[r * t.rows + i], h[i * t.cols + r]);
  }
  // Zero rows agree with an empty source (0 * 3 = 0), so this is a valid call and not a length
  // fault.
  EXPECT_TRUE(wt::transpose_row_major(std::span<const float>(), 0, 3).empty());
  std::vector<float> six(6);
  // Caught by hand because the message is checked as well as the type.
  try {
    (void)wt::transpose_row_major(six, 2, 2);
    ADD_FAILURE() << "no fault";
  } catch (const tarnel_ir::Fault& f) {
    EXPECT_STREQ(f.what(), "transpose_row_major: source length 6 does not match [2, 2]");
  }
  // The uncached variant reports a mismatch (4 * 2 = 8, not 6) as an empty optional instead of a
  // fault, also when rows * cols overflows size_t.
  EXPECT_FALSE(wt::transpose_uncached(six, 4, 2).has_value());
  EXPECT_FALSE(wt::transpose_uncached(six, SIZE_MAX, 2).has_value());
  EXPECT_EQ((*wt::transpose_uncached(six, 3, 2))->size(), 6u);
}

TEST(WeightTranspose, CacheSharesOneBufferUntilItsInserterEvicts) {
  wt::TransposeCache<float> cache;
  const auto w = gemm_test::random_floats(12, 2);
  auto first = cache.get_or_insert_transpose_reporting(w, 3, 4);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->inserted);
  auto second = cache.get_or_insert_transpose_reporting(w, 3, 4);
  EXPECT_FALSE(second->inserted);
  EXPECT_EQ(first->buffer.get(), second->buffer.get());
  // Another shape over the same address, or another tag, is another entry.
  EXPECT_TRUE(cache.get_or_insert_transpose_reporting(w, 4, 3)->inserted);
  EXPECT_TRUE(cache.get_or_insert_transpose_reporting(w, 3, 4, 1)->inserted);
  // The calls above that pass no tag are stored under tag 0. The key holds the weight's address,
  // not its contents.
  const wt::WeightTransposeKey key{reinterpret_cast<uintptr_t>(w.data()), 3, 4, 0};
  cache.remove(key);
  EXPECT_FALSE(cache.contains(key));
  // Element 1 of the 4 x 3 transpose is row 0, column 1, which is source row 1, column 0: w[1 * 4
  // + 0].
  EXPECT_EQ((*second->buffer)[1], w[4]);  // the second holder's buffer stays valid
  auto third = cache.get_or_insert_transpose_reporting(w, 3, 4);
  EXPECT_TRUE(third->inserted);
  // The old buffer is still held here, so its address cannot have been reused and differing
  // pointers prove a new copy.
  EXPECT_NE(third->buffer.get(), second->buffer.get());
  EXPECT_FALSE(cache.get_or_insert_transpose_reporting(w, 5, 4).has_value());
  // An empty weight succeeds but reports no insertion, so its caller has no entry to evict.
  auto empty = cache.get_or_insert_transpose_reporting(std::span<const float>(), 0, 4);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->inserted);
  EXPECT_TRUE(empty->buffer->empty());
}

TEST(WeightTranspose, ConcurrentMissesInsertOnce) {
  wt::TransposeCache<float> cache;
  const auto w = gemm_test::random_floats(64 * 64, 3);
  // Sized up front so that each thread writes only its own element and needs no lock.
  std::vector<wt::Reported<float>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = *cache.get_or_insert_transpose_reporting(w, 64, 64); });
  }
  for (auto& t : threads) t.join();
  size_t inserted = 0;
  for (const auto& r : got) {
    inserted += r.inserted;
    EXPECT_EQ(r.buffer.get(), got[0].buffer.get());
  }
  // Exactly one caller may own the eviction, however the eight misses interleave.
  EXPECT_EQ(inserted, 1u);
}

TEST(WeightTranspose, HalfCacheHonoursTheSwitch) {
  std::vector<uint16_t> h(6, 0x3C00);
  auto a = wt::cached_transpose_half_reporting(h, 2, 3, 1);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->inserted);
  EXPECT_TRUE(wt::weight_transpose_f16().contains({reinterpret_cast<uintptr_t>(h.data()), 2, 3, 1}));
  wt::WEIGHT_TRANSPOSE_CACHE_ENABLED = false;
  // The swapped shape has no entry yet, so the result cannot come from the one inserted above.
  auto b = wt::cached_transpose_half_reporting(h, 3, 2, 1);
  // Restored before the assertions: a failing ASSERT returns at once and would leave the cache off
  // for later tests.
  wt::WEIGHT_TRANSPOSE_CACHE_ENABLED = true;
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->inserted);
  EXPECT_FALSE(wt::weight_transpose_f16().contains({reinterpret_cast<uintptr_t>(h.data()), 3, 2, 1}));
  // This cache outlives the test, and a later allocation at h's address would otherwise match the
  // stale entry.
  wt::weight_transpose_f16().remove({reinterpret_cast<uintptr_t>(h.data()), 2, 3, 1});
}

}  // namespace
