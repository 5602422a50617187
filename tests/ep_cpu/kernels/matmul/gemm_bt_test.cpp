// The transposed-right GEMM: every route against the double reference, and
// the exact summation schemes of the AVX2 kernels against scalar models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul/gemm_bt.h"
#include "ep_cpu/kernels/matmul/gemm_bt_avx2.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "gemm_test_util.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace {

namespace mm = tarnel_ep_cpu::kernels::matmul;
namespace bt = tarnel_ep_cpu::kernels::matmul::gemm_bt_avx2;
using gemm_test::random_floats;

// Tests the GEMM whose right operand is stored transposed, so each output is a dot product of a
// row of A and a row of B. Routes over many shapes are compared with a double reference through
// check, which allows rounding error. The AVX2 tests instead demand equal floats, so they rebuild
// the kernels' order of operations in scalar code: lanes are filled with fused steps, folded by
// reduce8, and the leftover elements added by finish. The tests also cover empty dimensions and
// the panel packing layout.
void check(size_t M, size_t K, size_t N, const std::vector<float>& a, const std::vector<float>& b,
           const std::vector<float>& c, const std::string& what) {
  std::vector<double> want, mag;
  gemm_test::reference(
      M, K, N, [&](size_t i, size_t k) { return a[i * K + k]; }, [&](size_t k, size_t j) { return b[j * K + k]; },
      want, mag);
  gemm_test::expect_close(c.data(), want, mag, K, tarnel_ir::cat(what, " ", M, "x", K, "x", N));
}

// Folds the upper four lanes onto the lower four, then adds even and odd pairs. Float addition is
// not associative, so another order could change the last bits and break the exact comparisons.
float reduce8(const float* l) {
  const float p0 = l[0] + l[4], p1 = l[1] + l[5], p2 = l[2] + l[6], p3 = l[3] + l[7];
  return (p0 + p2) + (p1 + p3);
}

float finish(float s, const float* a, const float* b, size_t k, size_t K) {
  for (; k < K; ++k) {
    // The volatile store rounds the product to float before the add, which keeps the compiler from
    // contracting the two into a fused multiply-add.
    volatile float p = a[k] * b[k];
    s = s + p;
  }
  return s;
}

// The one-accumulator dot of the header, in scalar code.
float one_acc_model(const float* a, const float* b, size_t K) {
  float lanes[8] = {};
  size_t k = 0;
  for (; k + 8 <= K; k += 8)
    for (size_t i = 0; i < 8; ++i) lanes[i] = std::fma(a[k + i], b[k + i], lanes[i]);
  return finish(reduce8(lanes), a, b, k, K);
}

// The dot scheme: four accumulators from K = 32 on.
float dot_model(const float* a, const float* b, size_t K) {
  if (K < 32) return one_acc_model(a, b, K);
  float q[4][8] = {};
  size_t k = 0;
  // K = 71 takes two steps of 32 here, no step of 8 (64 + 8 > 71), and leaves 7 elements to
  // finish. K = 40 takes one step of 32 and one of 8, which goes into q[0] alone.
  for (; k + 32 <= K; k += 32)
    for (size_t g = 0; g < 4; ++g)
      for (size_t i = 0; i < 8; ++i) q[g][i] = std::fma(a[k + 8 * g + i], b[k + 8 * g + i], q[g][i]);
  for (; k + 8 <= K; k += 8)
    for (size_t i = 0; i < 8; ++i) q[0][i] = std::fma(a[k + i], b[k + i], q[0][i]);
  float lanes[8];
  // The accumulators are merged lane by lane in this fixed pairing before the lanes are folded; it
  // is part of the order being modelled.
  for (size_t i = 0; i < 8; ++i) lanes[i] = (q[2][i] + q[3][i]) + (q[1][i] + q[0][i]);
  return finish(reduce8(lanes), a, b, k, K);
}

TEST(GemmBt, EveryRouteMatchesReference) {
  struct Case {
    size_t M, K, N;
  };
  // Column-parallel (M below the worker count), packed panels (M >= 72,
  // K >= 2048, M/6 >= T), row blocks, and odd edges around 4, 6 and 16.
  const Case cases[] = {{1, 100, 37}, {3, 5, 2},     {1, 7, 1},      {100, 2048, 40}, {77, 2050, 33},
                        {9, 33, 1},   {130, 40, 70}, {72, 8, 16},    {5, 17, 6},      {64, 64, 65},
                        {13, 0, 9},   {80, 2048, 17}, {200, 31, 19}};
  for (const Case& t : cases) {
    const auto a = random_floats(t.M * t.K, 3);
    const auto b = random_floats(t.N * t.K, 4);
    // The 9.0f fill makes an output that is skipped, or added to instead of overwritten, show up
    // as a mismatch.
    std::vector<float> c(t.M * t.N, 9.0f);
    ASSERT_TRUE(mm::gemm_bt(a, b, c, t.M, t.K, t.N).has_value());
    check(t.M, t.K, t.N, a, b, c, "gemm_bt");
    std::vector<float> c1(t.M * t.N, 9.0f);
    mm::gemm_bt_block(a, b, c1, t.M, t.K, t.N);
    check(t.M, t.K, t.N, a, b, c1, "gemm_bt_block");
  }
}

TEST(GemmBt, EmptyDimensionsLeaveOutputAlone) {
  // With M or N zero the product has no elements, so an empty c is the right size even though a
  // and b hold values.
  std::vector<float> a(4, 1.0f), b(4, 1.0f), c;
  EXPECT_TRUE(mm::gemm_bt(a, b, c, 0, 2, 2).has_value());
  EXPECT_TRUE(mm::gemm_bt(a, b, c, 2, 2, 0).has_value());
  std::vector<float> wrong(3);
  // A 2 x 2 result needs four floats and only three are given; this is reported by a throw, not
  // through the returned value.
  EXPECT_THROW((void)mm::gemm_bt(a, b, wrong, 2, 2, 2), tarnel_ir::Fault);
}

TEST(GemmBtAvx2, BlockUsesItsSummationSchemes) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  // These depths sit on both sides of the 8-lane step and of the switch to four accumulators at
  // 32. At K = 0 the models return 0, so the kernel must still overwrite the 9.0f fill.
  for (size_t K : {0, 1, 7, 8, 9, 31, 32, 33, 40, 71}) {
    const size_t M = 9, N = 7;  // quads of 4 rows, pairs of columns, odd last column and row
    const auto a = random_floats(M * K, 5);
    const auto b = random_floats(N * K, 6);
    std::vector<float> c(M * N, 9.0f);
    bt::block(a.data(), b.data(), c.data(), M, K, N);
    for (size_t i = 0; i < M; ++i)
      for (size_t j = 0; j < N; ++j) {
        // The 4 x 2 tiles (rows below 8, columns below 6) are one-accumulator
        // dots even when K >= 32; the odd column and row use the dot scheme.
        const float* ar = a.data() + i * K;
        const float* br = b.data() + j * K;
        // Below K = 32 both models are the same function, so only 32, 33, 40 and 71 can tell the
        // tiles from the edges.
        const float want = i < 8 && j < 6 ? one_acc_model(ar, br, K) : dot_model(ar, br, K);
        EXPECT_EQ(c[i * N + j], want) << K << " " << i << "," << j;
      }
  }
}

TEST(GemmBtAvx2, PackedBlockIsFusedChainsInsideDotSchemeOutside) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  // 73 rows and 33 columns are one more than the 72 x 32 packed area, leaving one row and one
  // column to the dot scheme. K = 40 is deep enough for that scheme to use four accumulators.
  const size_t M = 6 * 12 + 1, N = 16 * 2 + 1, K = 40;
  const auto a = random_floats(M * K, 7);
  const auto b = random_floats(N * K, 8);
  std::vector<float> c(M * N, 9.0f);
  mm::gemm_bt_block(a, b, c, M, K, N);
  for (size_t i = 0; i < M; ++i)
    for (size_t j = 0; j < N; ++j) {
      float want;
      if (i < 72 && j < 32) {
        want = 0.0f;
        // Inside the packed area each output is a single chain over all of K, with no lanes to
        // fold at the end.
        for (size_t k = 0; k < K; ++k) want = std::fma(a[i * K + k], b[j * K + k], want);
      } else {
        want = dot_model(a.data() + i * K, b.data() + j * K, K);
      }
      ASSERT_EQ(c[i * N + j], want) << i << "," << j;
    }
}

TEST(GemmBtAvx2, PackPanelSkipsPartialStrip) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  const size_t K = 3;
  const auto b = random_floats(40 * K, 9);
  std::vector<float> panel(32 * K, -1.0f);
  bt::pack_panel(b.data(), panel.data(), K, 0, 15);
  EXPECT_TRUE(std::all_of(panel.begin(), panel.end(), [](float v) { return v == -1.0f; }));
  // Starting at column 2 shows that strips count from the given column, not from multiples of 16.
  // For s = 1, k = 2, j = 3, panel[83] must hold b[65], which is column 21 at depth 2.
  bt::pack_panel(b.data(), panel.data(), K, 2, 34);
  for (size_t s = 0; s < 2; ++s)
    for (size_t k = 0; k < K; ++k)
      for (size_t j = 0; j < 16; ++j) EXPECT_EQ(panel[(s * K + k) * 16 + j], b[(2 + 16 * s + j) * K + k]);
}

}  // namespace
