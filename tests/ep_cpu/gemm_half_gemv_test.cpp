// The half decode GEMV engines: both layouts against exact models of their
// summation order, vector and scalar paths bit for bit.
#include <gtest/gtest.h>

#include <cmath>

#include "ep_cpu/kernels/half_gemv.h"
#include "gemm_test_util.h"
#include "ir/fault.h"
#include "ir/half.h"
#include "ir/text.h"

namespace {

namespace hv = tarnel_ep_cpu::kernels::half_gemv;
using tarnel_ir::DataType;

// Both half types travel as raw uint16_t, so the type tag passed here must also go to the engine
// and to widen; the bits alone do not say which one they are.
std::vector<uint16_t> random_half(DataType t, size_t n, uint32_t seed) {
  const auto f = gemm_test::random_floats(n, seed);
  std::vector<uint16_t> h(n);
  for (size_t i = 0; i < n; ++i) {
    h[i] = t == DataType::BFloat16 ? tarnel_ir::f32_to_bf16_bits(f[i]) : tarnel_ir::f32_to_f16_bits(f[i]);
  }
  return h;
}

float widen(DataType t, uint16_t v) {
  return t == DataType::BFloat16 ? tarnel_ir::bf16_bits_to_f32(v) : tarnel_ir::f16_bits_to_f32(v);
}

// The blocked dot product, written as the header states it.
float dot_model(DataType t, const float* x, const uint16_t* w, size_t K) {
  // Four groups of eight running sums. K = 48 takes one 32-wide pass and two 8-wide steps, both
  // into group 0; K = 37 takes one wide pass and leaves five elements for the tail.
  float a[4][8] = {};
  size_t k = 0;
  for (; k + 32 <= K; k += 32)
    for (size_t g = 0; g < 4; ++g)
      for (size_t i = 0; i < 8; ++i) a[g][i] = std::fma(x[k + 8 * g + i], widen(t, w[k + 8 * g + i]), a[g][i]);
  for (; k + 8 <= K; k += 8)
    for (size_t i = 0; i < 8; ++i) a[0][i] = std::fma(x[k + i], widen(t, w[k + i]), a[0][i]);
  float s = 0.0f;
  // Float addition is not associative, so this pairing of the groups and the lane order from 0 to
  // 7 are part of the result. Changing either breaks the exact comparisons below.
  for (size_t i = 0; i < 8; ++i) s = s + ((a[0][i] + a[1][i]) + (a[2][i] + a[3][i]));
  // The tail is fused onto the reduced sum one element at a time, after the lanes are folded and
  // not before.
  for (; k < K; ++k) s = std::fma(x[k], widen(t, w[k]), s);
  return s;
}

// Depth 0 must give zeros, 7 and 8 sit on either side of one step, and 300 = 9 * 32 + 8 + 4 uses
// all three stages.
const size_t kDepths[] = {0, 1, 7, 8, 37, 48, 64, 300};
const size_t kWidths[] = {1, 7, 9, 64, 65, 513, 1100};

TEST(HalfGemv, RowMajorWeightIsAFusedChainPerColumn) {
  for (DataType t : {DataType::Float16, DataType::BFloat16})
    for (size_t K : kDepths)
      for (size_t N : kWidths) {
        const auto x = gemm_test::random_floats(K, 1);
        const auto w = random_half(t, K * N, 2);
        // The 5.0f fill shows that the result replaces y and is not added to it, which matters
        // most at K = 0.
        std::vector<float> y(N, 5.0f);
        hv::gemv_half_kn_all(t, x, w, y, K, N);
        std::vector<float> scalar(N, 5.0f);
        hv::gemv_half_kn(t, false, x, w, K, N, 0, scalar);
        for (size_t j = 0; j < N; ++j) {
          float acc = 0.0f;
          for (size_t k = 0; k < K; ++k) acc = std::fma(widen(t, w[k * N + j]), x[k], acc);
          ASSERT_EQ(y[j], acc) << K << "x" << N << " column " << j;
          ASSERT_EQ(scalar[j], acc) << K << "x" << N << " column " << j;
        }
      }
}

TEST(HalfGemv, TransposedWeightIsABlockedDotPerRow) {
  for (DataType t : {DataType::Float16, DataType::BFloat16})
    for (size_t K : kDepths)
      for (size_t N : kWidths) {
        const auto x = gemm_test::random_floats(K, 3);
        const auto w = random_half(t, N * K, 4);
        std::vector<float> y(N, 5.0f);
        hv::gemv_half_nk(t, x, w, y, K, N);
        for (size_t j = 0; j < N; ++j) {
          // Row j of the transposed layout is K contiguous weights starting at j * K.
          const float want = dot_model(t, x.data(), w.data() + j * K, K);
          ASSERT_EQ(y[j], want) << K << "x" << N << " row " << j;
          const std::span<const uint16_t> row(w.data() + j * K, K);
          ASSERT_EQ(hv::dot_row(t, false, x, row), want);
          // The vector path may be requested only where the CPU has it; the scalar path must match
          // the model everywhere.
          if (hv::simd_available(t)) {
            ASSERT_EQ(hv::dot_row(t, true, x, row), want);
          }
        }
      }
}

TEST(HalfGemv, NaNStaysInItsColumnAndShortOperandsFault) {
  const DataType t = DataType::BFloat16;
  const size_t K = 40, N = 20;
  const auto x = gemm_test::random_floats(K, 5);
  auto w = random_half(t, K * N, 6);
  // Row 3, column 7 of the K by N layout. Each column has its own chain, so only y[7] may become
  // NaN.
  w[3 * N + 7] = 0x7FC0;
  std::vector<float> y(N);
  hv::gemv_half_kn_all(t, x, w, y, K, N);
  for (size_t j = 0; j < N; ++j) EXPECT_EQ(std::isnan(y[j]), j == 7) << j;
  try {
    // One element short of K, which is the a=39 in the message; b=800 is the full 40 * 20 weight.
    hv::gemv_half_nk(t, std::span<const float>(x).first(K - 1), w, y, K, N);
    ADD_FAILURE() << "no fault";
  } catch (const tarnel_ir::Fault& f) {
    EXPECT_STREQ(f.what(), "half GEMV operands are too small for k=40 n=20: a=39 b=800");
  }
  // SIZE_MAX * 2 does not fit in size_t, so the size check must end in a fault here too.
  EXPECT_THROW(hv::gemv_half_kn_all(t, x, w, y, SIZE_MAX, 2), tarnel_ir::Fault);
}

}  // namespace
