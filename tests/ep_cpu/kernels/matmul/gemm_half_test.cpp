// Half-precision GEMM engines: the strided general engine, the AVX-512 BF16
// dot-product engine and the half prefill GEBP, against the double reference
// of the widened operands and against exact models of their summation order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul/half_gemm.h"
#include "ep_cpu/kernels/matmul/x86_bf16.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "gemm_test_util.h"
#include "ir/fault.h"
#include "ir/half.h"
#include "ir/text.h"

namespace {

namespace hg = tarnel_ep_cpu::kernels::half_gemm;
namespace xs = tarnel_ep_cpu::kernels::matmul::x86_sgemm;
namespace xb = tarnel_ep_cpu::kernels::matmul::x86_bf16;
using tarnel_ir::DataType;

using gemm_test::random_half;
using gemm_test::widen;

std::vector<float> widen_all(DataType t, const std::vector<uint16_t>& h) {
  std::vector<float> f(h.size());
  for (size_t i = 0; i < h.size(); ++i) f[i] = widen(t, h[i]);
  return f;
}

const char* type_name(DataType t) { return t == DataType::BFloat16 ? "bf16" : "f16"; }

// A stored [M, K] row-major or [K, M] (transposed); B stored [K, N], [N, K]
// (column by column, as a transposed weight) or with both strides above 1.
enum class Layout { RowMajor, Transposed, Padded };

// Element (r, c) lies at data[r * row_stride + c * col_stride], whatever the layout.
struct Strided {
  std::vector<uint16_t> data;
  size_t row_stride, col_stride;
};

// Padded puts random values between the elements, so a wrong stride reads wrong numbers. For 5 x 7
// the strides are 42 and 3, and the last element is at 4 * 42 + 6 * 3 = 186 of 210.
Strided store(DataType t, size_t rows, size_t cols, Layout layout, uint32_t seed) {
  switch (layout) {
    case Layout::RowMajor: return {random_half(t, rows * cols, seed), cols, 1};
    case Layout::Transposed: return {random_half(t, rows * cols, seed), 1, rows};
    case Layout::Padded: return {random_half(t, rows * cols * 6, seed), cols * 6, 3};
  }
  // Reached only for a value outside the enum; gives no data and zero strides.
  return {};
}

TEST(HalfGemm, MatchesReferenceForEveryLayout) {
  struct Case {
    size_t M, K, N;
  };
  // Sizes sit on and beside multiples of 8, 16 and 64, and depths 130, 257 and 300 run past one or
  // two 128-deep blocks.
  const Case shapes[] = {{1, 1, 1},    {5, 7, 6},    {6, 15, 16},   {7, 17, 63},  {15, 130, 64},
                         {17, 64, 65}, {65, 5, 70},  {4, 257, 8},   {130, 300, 17}};
  for (DataType t : {DataType::Float16, DataType::BFloat16})
    for (Layout la : {Layout::RowMajor, Layout::Transposed, Layout::Padded})
      for (Layout lb : {Layout::RowMajor, Layout::Transposed, Layout::Padded})
        for (const Case& s : shapes) {
          const Strided a = store(t, s.M, s.K, la, 1);
          const Strided b = store(t, s.K, s.N, lb, 2);
          // The prefill shows up in the result if the engine adds to the output instead of
          // overwriting it.
          std::vector<float> out(s.M * s.N, 5.0f);
          hg::gemm(t, a.data, a.row_stride, a.col_stride, b.data, b.row_stride, b.col_stride, out, s.M, s.K, s.N);
          std::vector<double> want, mag;
          // The reference reads operands through the same strides but widened, so one reference
          // serves all nine layout pairs.
          gemm_test::reference(
              s.M, s.K, s.N,
              [&](size_t i, size_t k) { return widen(t, a.data[i * a.row_stride + k * a.col_stride]); },
              [&](size_t k, size_t j) { return widen(t, b.data[k * b.row_stride + j * b.col_stride]); }, want, mag);
          gemm_test::expect_close(out.data(), want, mag, s.K,
                                  tarnel_ir::cat(type_name(t), " ", int(la), int(lb), " ", s.M, "x", s.K, "x", s.N));
        }
}

// Per 128-deep K block, fused chains on whole 8-column groups of each
// 64-column block (with AVX2 and FMA), separate multiply and add elsewhere.
TEST(HalfGemm, SummationOrderOfTheFmaTier) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  // 13 rows cross every register tile height (4, 6 and 12).
  const size_t M = 13, K = 300, N = 70;
  const DataType t = DataType::Float16;
  const auto a = random_half(t, M * K, 3), b = random_half(t, K * N, 4);
  std::vector<float> out(M * N);
  hg::gemm(t, a, K, 1, b, N, 1, out, M, K, N);
  const auto af = widen_all(t, a), bf = widen_all(t, b);
  for (size_t i = 0; i < M; ++i)
    for (size_t j = 0; j < N; ++j) {
      // Width of the 64-column block that holds column j: with N = 70 it is 64 for columns 0 to 63
      // and 6 for the rest.
      const size_t nc = std::min<size_t>(64, N - j / 64 * 64);
      // True when the group of eight holding j fits whole in its block. Columns 64 to 69 fail, as
      // 0 + 8 > 6, so they take the separate multiply and add.
      const bool fused = (j % 64) / 8 * 8 + 8 <= nc;
      float total = 0.0f;
      // Each depth block starts a new chain from zero and is then added to the total. K = 300
      // gives blocks of 128, 128 and 44; a single chain through all 300 would round differently.
      for (size_t k0 = 0; k0 < K; k0 += 128) {
        float acc = 0.0f;
        for (size_t k = k0; k < std::min(K, k0 + 128); ++k) {
          if (fused) {
            acc = std::fma(af[i * K + k], bf[k * N + j], acc);
          } else {
            // The volatile store forces the product to be rounded to float. Without it the
            // compiler could contract the two operations into one fused step and the model would
            // no longer match.
            volatile float p = af[i * K + k] * bf[k * N + j];
            acc = acc + p;
          }
        }
        total = total + acc;
      }
      ASSERT_EQ(out[i * N + j], total) << i << "," << j;
    }
}

TEST(HalfGemm, EdgesNaNAndShortOperands) {
  const DataType t = DataType::Float16;
  std::vector<uint16_t> a(6, 0x3C00), b(6, 0x3C00);  // ones
  std::vector<float> out(4, 7.0f);
  // With no rows or no columns there is nothing to write, so the output keeps its 7s.
  hg::gemm(t, a, 3, 1, b, 2, 1, out, 0, 3, 2);
  hg::gemm(t, a, 3, 1, b, 2, 1, out, 2, 3, 0);
  EXPECT_EQ(out, std::vector<float>(4, 7.0f));
  // With K = 0 each output element is an empty sum, so the output must be set to zero, not left
  // alone.
  hg::gemm(t, a, 3, 1, b, 2, 1, out, 2, 0, 2);
  EXPECT_EQ(out, std::vector<float>(4, 0.0f));
  a[1] = 0x7E00;  // NaN in row 0 of A
  b[0] = 0x7C00;  // +inf at B(0, 0); A(1, 0) is zero below
  a[3] = 0;
  hg::gemm(t, a, 3, 1, b, 2, 1, out, 2, 3, 2);
  // Both columns of row 0 meet the NaN at A(0, 1).
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
  // A zero in A must not be skipped as a shortcut, since 0 times infinity is NaN.
  EXPECT_TRUE(std::isnan(out[2]));  // inf x 0
  // Column 1 of B has no infinity: 0 * 1 + 1 * 1 + 1 * 1 = 2.
  EXPECT_EQ(out[3], 2.0f);
  // B needs 3 * 2 = 6 values and gets 5.
  EXPECT_THROW(hg::gemm(t, a, 3, 1, std::vector<uint16_t>(5), 2, 1, out, 2, 3, 2), tarnel_ir::Fault);
  // Each expected height leaves at least as many blocks as the second argument: 100 rows at 16
  // make 7 blocks for 4, and 1000 at 64 make 16. Six rows at height 4 would make only 2 blocks for
  // 4, hence 1.
  EXPECT_EQ(hg::parallel_block_height(100, 4), 16u);
  EXPECT_EQ(hg::parallel_block_height(1000, 4), 64u);
  EXPECT_EQ(hg::parallel_block_height(5, 2), 4u);
  EXPECT_EQ(hg::parallel_block_height(6, 4), 1u);
}

TEST(HalfGemm, WidenContiguousIsExact) {
  std::vector<uint16_t> bits;
  // Every seventh pattern reaches both signs, subnormals, infinities and NaNs. The counter is 32
  // bits wide because a 16-bit one would wrap and never reach the bound. The 9363 values leave 3
  // over after groups of eight, so a tail is covered too.
  for (uint32_t v = 0; v < 65536; v += 7) bits.push_back(static_cast<uint16_t>(v));
  for (DataType t : {DataType::Float16, DataType::BFloat16}) {
    // Three extra slots hold -1, so that a write reaching the last of them is noticed.
    std::vector<float> out(bits.size() + 3, -1.0f);
    hg::widen_contiguous(t, bits, out);
    for (size_t i = 0; i < bits.size(); ++i) {
      const float want = widen(t, bits[i]);
      // NaNs are checked only for being NaN, as their payload bits may differ. All other values
      // are compared by bits, which also tells -0 from +0.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(out[i]));
      } else {
        EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(want)) << type_name(t) << " " << bits[i];
      }
    }
    EXPECT_EQ(out.back(), -1.0f);
  }
}

TEST(HalfPrefillGebp, EqualsTheF32EngineOnWidenedOperands) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  struct Case {
    size_t M, K, N;
  };
  for (DataType t : {DataType::Float16, DataType::BFloat16})
    for (Case s : {Case{2, 1, 1}, Case{7, 300, 20}, Case{13, 64, 65}, Case{64, 513, 300}, Case{3, 17, 16}}) {
      const auto a = random_half(t, s.M * s.K, 5), b = random_half(t, s.K * s.N, 6);
      std::vector<float> out(s.M * s.N, 3.0f), want(s.M * s.N);
      xs::half_prefill_gebp(t, a, b, out, s.M, s.K, s.N);
      // The expected result widens both operands first and runs the float engine. Equal bits mean
      // that the half engine keeps the same summation order and changes only where the widening
      // happens.
      xs::sgemm_simd_packed(widen_all(t, a), widen_all(t, b), want, s.M, s.K, s.N);
      EXPECT_TRUE(gemm_test::same_bits(out.data(), want.data(), out.size()))
          << type_name(t) << " " << s.M << "x" << s.K << "x" << s.N;
    }
  std::vector<float> out(6, 3.0f);
  // Empty operands are valid at K = 0, and the 2 x 3 output must still be cleared.
  xs::half_prefill_gebp(DataType::Float16, {}, {}, out, 2, 0, 3);
  EXPECT_EQ(out, std::vector<float>(6, 0.0f));
}

TEST(Bf16DotGemm, MatchesReference) {
  if (!xb::available()) GTEST_SKIP() << "CPU lacks AVX-512 BF16";
  const DataType t = DataType::BFloat16;
  struct Case {
    size_t M, K, N;
  };
  // Depths 1 and 33 are odd. The BF16 dot instruction takes values in pairs, so these leave one
  // without a partner.
  for (Case s : {Case{1, 1, 1}, Case{5, 40, 7}, Case{4, 32, 4}, Case{65, 33, 9}, Case{130, 300, 70},
                 Case{1, 1000, 300}, Case{64, 4, 129}}) {
    const auto a = random_half(t, s.M * s.K, 7), b = random_half(t, s.K * s.N, 8);
    std::vector<float> out(s.M * s.N, 3.0f);
    // No strides are passed: A is M x K and B is K x N, both contiguous and row-major.
    xb::gemm(a, b, out, s.M, s.K, s.N);
    const auto af = widen_all(t, a), bf = widen_all(t, b);
    std::vector<double> want, mag;
    gemm_test::reference(
        s.M, s.K, s.N, [&](size_t i, size_t k) { return af[i * s.K + k]; },
        [&](size_t k, size_t j) { return bf[k * s.N + j]; }, want, mag);
    // Checked for closeness to the double result, not for equal bits, so this test does not pin
    // the engine's summation order.
    gemm_test::expect_close(out.data(), want, mag, s.K, tarnel_ir::cat("bf16 dot ", s.M, "x", s.K, "x", s.N));
  }
  std::vector<float> out(6, 3.0f);
  xb::gemm({}, {}, out, 2, 0, 3);
  EXPECT_EQ(out, std::vector<float>(6, 0.0f));
}

}  // namespace
