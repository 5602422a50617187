// Cutting one expert out of a packed BlockQuantizedMoE projection and the
// kernel's dense cache of constant projections.
#include "ep_cpu/kernels/moe/block_quantized_moe_expand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ep_cpu/test_views.h"

namespace tarnel_ep_cpu::kernels::block_quantized_moe {
namespace {

using tarnel_ir::DataType;
using tarnel_test::ViewSpec;

// q8_0 experts [E, N, K / 32, 34]: every block has scale 1 (f16 0x3C00) and
// value (e * 7 + n * 3 + k) mod 11 - 5, so element (e, n, k) is known exactly.
float q8_value(uint64_t e, uint64_t n, uint64_t k) { return static_cast<float>(int((e * 7 + n * 3 + k) % 11) - 5); }

// Blocks are laid out expert first, then output row, then block along K. Only k / 32 whole blocks
// are written, so k must be a multiple of 32. Three experts of 5 x 64 give 3 * 5 * 2 * 34 = 1020
// bytes.
std::vector<uint8_t> q8_experts(uint64_t experts, uint64_t n, uint64_t k) {
  std::vector<uint8_t> bytes;
  for (uint64_t e = 0; e < experts; ++e) {
    for (uint64_t r = 0; r < n; ++r) {
      for (uint64_t b = 0; b < k / 32; ++b) {
        // The f16 scale is stored low byte first, ahead of the 32 values.
        bytes.push_back(0x00);
        bytes.push_back(0x3C);
        // Values lie in -5..5 and are stored as two's complement bytes. For (2, 1, 0) the formula
        // gives (14 + 3 + 0) mod 11 - 5 = 1; a -5 is stored as 0xFB.
        for (uint64_t j = 0; j < 32; ++j) bytes.push_back(static_cast<uint8_t>(int8_t(q8_value(e, r, b * 32 + j))));
      }
    }
  }
  return bytes;
}

// The dense matrix is row-major N x K. Exact equality holds because the scale is 1 and the values
// are small integers. A failed ASSERT leaves only this helper, not the calling test.
void expect_expert(const DenseMatrix& m, uint64_t e, uint64_t n, uint64_t k) {
  ASSERT_EQ(m.size(), n * k);
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t c = 0; c < k; ++c) ASSERT_EQ(m.data()[r * k + c], q8_value(e, r, c)) << r << "," << c;
  }
}

// The three sizes differ, so swapped axes do not go unnoticed, and kK spans two blocks per row.
constexpr uint64_t kE = 3, kN = 5, kK = 64;

// Remembers both counters at construction and reports the growth since then, so earlier tests do
// not disturb the numbers. Construct it before the calls to be measured.
struct Counters {
  uint64_t expansions = BLOCK_QUANT_MOE_DENSE_EXPANSIONS.load();
  uint64_t hits = BLOCK_QUANT_MOE_CACHED_DENSE_TEST_HITS.read();
  uint64_t new_expansions() const { return BLOCK_QUANT_MOE_DENSE_EXPANSIONS.load() - expansions; }
  uint64_t new_hits() const { return BLOCK_QUANT_MOE_CACHED_DENSE_TEST_HITS.read() - hits; }
};

TEST(BlockQuantizedMoeExpand, NonConstantWeightsExpandOnEveryCall) {
  const std::vector<uint8_t> packed = q8_experts(kE, kN, kK);
  const ViewSpec v({kE, kN, kK / 32, 34}, packed.data(), DataType::Uint8);
  ExpertProjectionCache cache;
  const Counters before;
  // Expert 2 comes twice: its second use must expand again, giving 3 expansions rather than 2.
  for (uint64_t e : {2u, 0u, 2u}) {
    auto m = cache.dequantize_expert_cached(false, 1, v.in(), e, kN, kK, kE, BlockFormat::Q8_0);
    ASSERT_TRUE(m) << m.error().message();
    expect_expert(**m, e, kN, kK);
  }
  EXPECT_EQ(before.new_expansions(), 3u);
  EXPECT_EQ(cache.cache().entry_count(), 0u);
}

TEST(BlockQuantizedMoeExpand, ConstantWeightsExpandOncePerExpertAndProjection) {
  const std::vector<uint8_t> packed = q8_experts(kE, kN, kK);
  const ViewSpec v({kE, kN, kK / 32, 34}, packed.data(), DataType::Uint8);
  ExpertProjectionCache cache;
  const Counters before;
  // Six lookups in total: the first round expands projections 1 and 3, and the two later rounds
  // give 2 * 2 = 4 hits.
  for (int call = 0; call < 3; ++call) {
    for (uint8_t projection : {1, 3}) {
      auto m = cache.dequantize_expert_cached(true, projection, v.in(), 1, kN, kK, kE, BlockFormat::Q8_0);
      ASSERT_TRUE(m) << m.error().message();
      expect_expert(**m, 1, kN, kK);
    }
  }
  EXPECT_EQ(before.new_expansions(), 2u);
  EXPECT_EQ(before.new_hits(), 4u);
  EXPECT_EQ(cache.cache().entry_count(), 2u);

  // The same bytes at another address are a new generation: hashed and
  // expanded again.
  const std::vector<uint8_t> moved = packed;
  // packed is still alive, so moved is certain to have another address with equal contents.
  const ViewSpec w({kE, kN, kK / 32, 34}, moved.data(), DataType::Uint8);
  ASSERT_TRUE(cache.dequantize_expert_cached(true, 1, w.in(), 1, kN, kK, kE, BlockFormat::Q8_0));
  EXPECT_EQ(before.new_expansions(), 3u);
  // Generations are counted per projection: only projection 1 saw the new address, so projection 3
  // keeps its first one.
  EXPECT_EQ(cache.identity(1).generation(), 2u);
  EXPECT_EQ(cache.identity(3).generation(), 1u);
}

TEST(BlockQuantizedMoeExpand, BudgetEvictsLeastRecentlyUsedAndSkipsOversizedMatrices) {
  const std::vector<uint8_t> packed = q8_experts(kE, kN, kK);
  const ViewSpec v({kE, kN, kK / 32, 34}, packed.data(), DataType::Uint8);
  // 4 bytes per float: 4 * 5 * 64 = 1280, so the budget below holds exactly two matrices.
  const uint64_t matrix_bytes = 4 * kN * kK;
  ExpertProjectionCache cache(2 * matrix_bytes);
  auto use = [&](uint64_t e) {
    ASSERT_TRUE(cache.dequantize_expert_cached(true, 2, v.in(), e, kN, kK, kE, BlockFormat::Q8_0));
  };
  const Counters before;
  use(0), use(1), use(0), use(2);  // A, B, A, C: B goes
  EXPECT_EQ(before.new_expansions(), 3u);
  // Expert 0 survived because its second use made it more recent than expert 1, so the count stays
  // at 3.
  use(0);
  EXPECT_EQ(before.new_expansions(), 3u);
  // Expert 1 was evicted and has to be expanded again.
  use(1);
  EXPECT_EQ(before.new_expansions(), 4u);

  // With 1279 bytes a 1280-byte matrix can never fit. The call still returns the matrix but stores
  // nothing.
  ExpertProjectionCache small(matrix_bytes - 1);
  ASSERT_TRUE(small.dequantize_expert_cached(true, 2, v.in(), 0, kN, kK, kE, BlockFormat::Q8_0));
  EXPECT_EQ(small.cache().entry_count(), 0u);
}

TEST(BlockQuantizedMoeExpand, PermutedViewGivesTheSameMatrixAsItsContiguousCopy) {
  // Stored [N, E, K / 32, 34] and viewed as [E, N, K / 32, 34].
  const std::vector<uint8_t> packed = q8_experts(kE, kN, kK);
  // Bytes in one output row of one expert: 2 blocks * 34 = 68.
  const uint64_t row = kK / 32 * 34;
  std::vector<uint8_t> swapped(packed.size());
  // Row (e = 2, n = 1) moves from byte (2 * 5 + 1) * 68 = 748 to (1 * 3 + 2) * 68 = 340.
  for (uint64_t e = 0; e < kE; ++e) {
    for (uint64_t n = 0; n < kN; ++n) std::memcpy(&swapped[(n * kE + e) * row], &packed[(e * kN + n) * row], row);
  }
  // Strides are in bytes: the next expert is one row away (68), the next output row of the same
  // expert is kE rows away (204).
  const ViewSpec v({kE, kN, kK / 32, 34}, {row, kE * row, 34, 1}, swapped.data(), DataType::Uint8);
  ExpertProjectionCache cache;
  for (uint64_t e = 0; e < kE; ++e) {
    // Only expert 1 is marked constant, so both the cached and the uncached path read the permuted
    // view.
    auto m = cache.dequantize_expert_cached(e == 1, 1, v.in(), e, kN, kK, kE, BlockFormat::Q8_0);
    ASSERT_TRUE(m) << m.error().message();
    expect_expert(**m, e, kN, kK);
  }
}

TEST(BlockQuantizedMoeExpand, Failures) {
  const std::vector<uint8_t> packed = q8_experts(kE, kN, kK);
  const ViewSpec v({kE, kN, kK / 32, 34}, packed.data(), DataType::Uint8);
  const ViewSpec as_i8({kE, kN, kK / 32, 34}, packed.data(), DataType::Int8);
  const uint64_t row = kK / 32 * 34;
  // The same 1020 bytes with the two block axes merged into one of 68, so the rank is wrong while
  // the size is right.
  const ViewSpec strided3({kE, kN, row}, {kN * row, row, 1}, packed.data(), DataType::Uint8);
  struct Case {
    const char* what;
    tarnel_ep_api::TensorView view;
    uint64_t expert, n, experts;
    const char* message;
  };
  // Also gives the rank 3 view strides that are not contiguous; the rank must still be what the
  // error reports.
  tarnel_ep_api::TensorView odd = strided3.in();
  const std::vector<uint64_t> odd_strides{kN * row, 1, kE};
  odd.strides = odd_strides;
  // In "byte size" the caller asks for 6 output rows where the view holds 5: 3 * 6 * 2 * 34 = 1224
  // against 1020.
  const Case cases[] = {
      {"expert == E", v.in(), kE, kN, kE, "BlockQuantizedMoE: expert index 3 is out of range for 3 experts"},
      {"byte size", v.in(), 0, kN + 1, kE, "BlockQuantizedMoE: packed projection contains 1020 bytes, expected 1224"},
      {"dtype", as_i8.in(), 0, kN, kE, "BlockQuantizedMoE: packed expert dtype Int8 unsupported; expected Uint8"},
      {"rank", odd, 0, kN, kE, "BlockQuantizedMoE: packed expert tensor must have rank 4, got [3, 5, 68]"},
  };
  ExpertProjectionCache cache;
  for (const Case& c : cases) {
    // The constant flag must not change the error: both paths report the same text.
    for (bool constant : {false, true}) {
      auto m = cache.dequantize_expert_cached(constant, 1, c.view, c.expert, c.n, kK, c.experts, BlockFormat::Q8_0);
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error().message(), std::string("kernel execution failed: ") + c.message) << c.what;
    }
  }
  // A failed call with the constant flag set must not leave an entry behind.
  EXPECT_EQ(cache.cache().entry_count(), 0u);
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::block_quantized_moe
