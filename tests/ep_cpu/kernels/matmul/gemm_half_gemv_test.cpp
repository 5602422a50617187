// The half decode GEMV engines: both layouts against exact models of their
// summation order, vector and scalar paths bit for bit.
#include <gtest/gtest.h>

#include <cmath>

#include "ep_cpu/kernels/matmul/half_gemv.h"
#include "gemm_test_util.h"
#include "ir/fault.h"
#include "ir/half.h"
#include "ir/text.h"

namespace {

namespace hv = tarnel_ep_cpu::kernels::half_gemv;
using tarnel_ir::DataType;

using gemm_test::random_half;
using gemm_test::widen;

// The blocked dot product, written as the header states it.
float dot_model(DataType t, const float* x, const uint16_t* w, size_t K) {
  // Four groups of eight running sums. Rounding depends on which sum takes each product, so the
  // tests' exact comparison holds only if this grouping equals the engine's.
  float a[4][8] = {};
  size_t k = 0;
  for (; k + 32 <= K; k += 32)
    for (size_t g = 0; g < 4; ++g)
      for (size_t i = 0; i < 8; ++i) a[g][i] = std::fma(x[k + 8 * g + i], widen(t, w[k + 8 * g + i]), a[g][i]);
  // Whole groups of 8 left after the 32-wide steps all go to group 0. K = 48 takes one 32-wide
  // step, then two steps into a[0].
  for (; k + 8 <= K; k += 8)
    for (size_t i = 0; i < 8; ++i) a[0][i] = std::fma(x[k + i], widen(t, w[k + i]), a[0][i]);
  float s = 0.0f;
  // The groups are added pairwise within a lane, then the lanes from left to right. Another order
  // could change the last bit.
  for (size_t i = 0; i < 8; ++i) s = s + ((a[0][i] + a[1][i]) + (a[2][i] + a[3][i]));
  // The tail is fused onto the reduced sum, not into the lanes: K = 37 leaves five such steps, and
  // K = 7 uses nothing else.
  for (; k < K; ++k) s = std::fma(x[k], widen(t, w[k]), s);
  return s;
}

// Runs `check(t, K, N, x, w, y)` over both half types and depths and widths
// around the blocks, with seeded operands and an output prefilled with 5.
template <class Check>
void for_each_shape(uint32_t seed, Check check) {
  // The depths reach each stage of the dot model: 300 is nine 32-wide steps, one of 8 and a tail
  // of 4, while 0 must give an empty sum.
  const size_t depths[] = {0, 1, 7, 8, 37, 48, 64, 300};
  const size_t widths[] = {1, 7, 9, 64, 65, 513, 1100};
  for (DataType t : {DataType::Float16, DataType::BFloat16})
    for (size_t K : depths)
      for (size_t N : widths) {
        SCOPED_TRACE(tarnel_ir::cat(K, "x", N));
        const auto x = gemm_test::random_floats(K, seed);
        const auto w = random_half(t, K * N, seed + 1);
        std::vector<float> y(N, 5.0f);
        check(t, K, N, x, w, y);
        // A failed ASSERT inside the lambda returns only from the lambda, so the sweep has to stop
        // itself here.
        if (::testing::Test::HasFatalFailure()) return;
      }
}

TEST(HalfGemv, RowMajorWeightIsAFusedChainPerColumn) {
  for_each_shape(1, [](DataType t, size_t K, size_t N, const auto& x, const auto& w, auto& y) {
    hv::gemv_half_kn_all(t, x, w, y, K, N);
    std::vector<float> scalar(N, 5.0f);
    hv::gemv_half_kn(t, false, x, w, K, N, 0, scalar);
    for (size_t j = 0; j < N; ++j) {
      float acc = 0.0f;
      // Column j steps through the weight by N. At K = 0 the chain stays 0, so the prefilled 5 has
      // to be overwritten.
      for (size_t k = 0; k < K; ++k) acc = std::fma(widen(t, w[k * N + j]), x[k], acc);
      ASSERT_EQ(y[j], acc) << "column " << j;
      ASSERT_EQ(scalar[j], acc) << "column " << j;
    }
  });
}

TEST(HalfGemv, TransposedWeightIsABlockedDotPerRow) {
  for_each_shape(3, [](DataType t, size_t K, size_t N, const auto& x, const auto& w, auto& y) {
    hv::gemv_half_nk(t, x, w, y, K, N);
    for (size_t j = 0; j < N; ++j) {
      // Row j is the K adjacent weights that start at j * K.
      const float want = dot_model(t, x.data(), w.data() + j * K, K);
      ASSERT_EQ(y[j], want) << "row " << j;
      const std::span<const uint16_t> row(w.data() + j * K, K);
      ASSERT_EQ(hv::dot_row(t, false, x, row), want);
      // The vector path is called only where the CPU supports it for this type; the scalar path
      // above runs everywhere.
      if (hv::simd_available(t)) {
        ASSERT_EQ(hv::dot_row(t, true, x, row), want);
      }
    }
  });
}

TEST(HalfGemv, NaNStaysInItsColumnAndShortOperandsFault) {
  const DataType t = DataType::BFloat16;
  const size_t K = 40, N = 20;
  const auto x = gemm_test::random_floats(K, 5);
  auto w = random_half(t, K * N, 6);
  // A BF16 NaN at row 3, column 7 (index 67), which may reach y[7] only.
  w[3 * N + 7] = 0x7FC0;
  std::vector<float> y(N);
  hv::gemv_half_kn_all(t, x, w, y, K, N);
  for (size_t j = 0; j < N; ++j) EXPECT_EQ(std::isnan(y[j]), j == 7) << j;
  try {
    // Only x is short, by one value; the weight still holds 40 * 20 = 800, which gives the sizes
    // in the message.
    hv::gemv_half_nk(t, std::span<const float>(x).first(K - 1), w, y, K, N);
    ADD_FAILURE() << "no fault";
  } catch (const tarnel_ir::Fault& f) {
    EXPECT_STREQ(f.what(), "half GEMV operands are too small for k=40 n=20: a=39 b=800");
  }
  // K * N does not fit in size_t here, and the call must still end in a fault.
  EXPECT_THROW(hv::gemv_half_kn_all(t, x, w, y, SIZE_MAX, 2), tarnel_ir::Fault);
}

}  // namespace
