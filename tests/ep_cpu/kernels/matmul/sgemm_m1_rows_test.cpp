// The single-row f32 product read row after row (wide B): on both vector
// tiers it gives the bits of the register-tile kernel, whatever the task's
// first column and width, across column blocks and partial passes of rows.
#include <gtest/gtest.h>

#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_batched_isa.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"
#include "gemm_test_util.h"
#include "ir/text.h"

namespace {

namespace xs = tarnel_ep_cpu::kernels::matmul::x86_sgemm;
using gemm_test::random_floats;

using Columns = void (*)(const float*, const float*, float*, size_t, size_t, size_t, size_t);

TEST(SgemmM1Rows, GivesTheRegisterKernelsBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  const bool wide = tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx512F);
  struct Case {
    size_t K, N, first, width;
  };
  // K 1 to 9: every remainder of a pass of four rows; widths with an
  // 8-lane remainder, a scalar tail, and past one 4096-column block.
  const Case cases[] = {{1, 40, 0, 40},    {3, 64, 16, 40},   {4, 600, 32, 531}, {5, 600, 0, 600},
                        {9, 517, 128, 389}, {33, 4200, 0, 4200}, {7, 4200, 48, 4121}};
  for (const Case& t : cases) {
    auto a = random_floats(t.K, 51);
    auto b = random_floats(t.K * t.N, 52);
    // A zero in A over negative B: each chain starts from +0, so -0 products
    // sum to +0 here as in the registers.
    a[0] = 0.0f;
    for (int tier = 0; tier < (wide ? 2 : 1); ++tier) {
      const Columns rows = tier == 0 ? xs::avx2::m1_rows : xs::avx512::m1_rows;
      const Columns regs = tier == 0 ? xs::avx2::m1_columns : xs::avx512::m1_columns;
      std::vector<float> got(t.N, 7.0f), want(t.N, 7.0f);
      rows(a.data(), b.data(), got.data(), t.K, t.N, t.first, t.width);
      regs(a.data(), b.data(), want.data(), t.K, t.N, t.first, t.width);
      const std::string what = tarnel_ir::cat(t.K, "x", t.N, " from ", t.first, " width ", t.width, " tier ", tier);
      EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), t.N)) << what;
      // Columns outside the task are left as they were.
      for (size_t j = 0; j < t.N; ++j) {
        if (j < t.first || j >= t.first + t.width) {
          EXPECT_EQ(got[j], 7.0f) << what << " column " << j;
        }
      }
    }
  }
}

// A batch of wide single-row products shared over the pool: the batched
// driver's bits are each product's alone.
TEST(SgemmM1Rows, BatchedWideRowsEqualEachProductAlone) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  const size_t batches = 6, K = 130, N = 1000;
  const auto a = random_floats(batches * K, 53);
  const auto b = random_floats(2 * K * N, 54);
  std::vector<uint64_t> a_of(batches), b_of(batches);
  for (size_t t = 0; t < batches; ++t) {
    a_of[t] = t;
    b_of[t] = t % 2;
  }
  std::vector<float> got(batches * N, 7.0f);
  xs::sgemm_simd_batched(a, b, got, a_of, b_of, 1, K, N);
  for (size_t t = 0; t < batches; ++t) {
    std::vector<float> want(N);
    xs::avx2::m1_columns(a.data() + t * K, b.data() + b_of[t] * K * N, want.data(), K, N, 0, N);
    EXPECT_TRUE(gemm_test::same_bits(got.data() + t * N, want.data(), N)) << "batch " << t;
  }
}

}  // namespace
