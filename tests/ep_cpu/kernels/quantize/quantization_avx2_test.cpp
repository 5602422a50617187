// The AVX2 element loops of the quantization kernels against the scalar rule,
// bit for bit: ties, NaN, infinities, huge and subnormal values, zero points
// at the ends of the range, and lengths that leave tails.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/quantize/quantization_isa.h"

namespace {

namespace avx2 = tarnel_ep_cpu::kernels::quantization::avx2;

// round_ties_even(x / scale) + zp in double, clamped; NaN gives zp.
int32_t quantize_ref(float x, float scale, int32_t zp, double lo, double hi) {
  // The quotient is rounded to float before the tie rule sees it, and may overflow to infinity,
  // which the clamp turns into a range end.
  const float v = x / scale;
  // NaN must leave before the clamp, which would pass it through to an undefined integer
  // conversion.
  if (std::isnan(v)) return zp;
  return static_cast<int32_t>(std::clamp(static_cast<double>(std::nearbyint(v)) + zp, lo, hi));
}

std::vector<float> inputs(size_t n) {
  const float inf = std::numeric_limits<float>::infinity();
  // Order matters: a short n keeps just the front of this list. n = 3 tests ties alone, n = 19
  // takes all the listed values, and n = 77 adds 58 random ones.
  std::vector<float> v = {0.5f,  1.5f,  2.5f, -0.5f, -1.5f, 127.5f, -128.5f, 1e30f, -1e30f, inf, -inf,
                          NAN,   0.0f, -0.0f, 1e-40f, 254.5f, 3e7f,   -3e7f,  16777217.0f};
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-300.0f, 300.0f);
  while (v.size() < n) v.push_back(u(rng));
  v.resize(n);
  return v;
}

TEST(QuantizationAvx2, QuantizeLoopsMatchTheScalarRule) {
  if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2)) GTEST_SKIP() << "the CPU has no AVX2";
  // Against eight floats per AVX2 register: 3 is all tail, 8 has no tail, 19 leaves 3 and 77
  // leaves 5.
  for (size_t n : {3u, 8u, 19u, 77u}) {
    const std::vector<float> x = inputs(n);
    // Scale 1 keeps the listed ties as ties, while 1e-30 pushes ordinary inputs far past the int32
    // range, where a vector conversion needs care to saturate correctly.
    for (float scale : {1.0f, 0.5f, 0.37f, 1e-30f}) {
      for (int32_t zp : {0, 1, 128, 255}) {
        std::vector<uint8_t> u(n);
        avx2::quantize_u8(x.data(), n, scale, zp, u.data());
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(u[i], quantize_ref(x[i], scale, zp, 0, 255)) << x[i] << " / " << scale << " + " << zp;
        }
      }
      for (int32_t zp : {-128, -3, 0, 127}) {
        std::vector<int8_t> s(n);
        avx2::quantize_i8(x.data(), n, scale, zp, s.data());
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(s[i], quantize_ref(x[i], scale, zp, -128, 127)) << x[i] << " / " << scale << " + " << zp;
        }
      }
    }
  }
}

TEST(QuantizationAvx2, DequantizeLoopsMatchTheScalarRule) {
  if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2)) GTEST_SKIP() << "the CPU has no AVX2";
  std::mt19937 rng(6);
  const size_t n = 37;
  std::vector<int8_t> i8(n);
  std::vector<uint8_t> u8(n);
  std::vector<int32_t> i32(n);
  for (size_t i = 0; i < n; ++i) {
    i8[i] = static_cast<int8_t>(rng());
    u8[i] = static_cast<uint8_t>(rng());
    i32[i] = static_cast<int32_t>(rng());
  }
  i32[0] = std::numeric_limits<int32_t>::max();
  i32[1] = std::numeric_limits<int32_t>::min();
  // Comparing bits also tells 0.0 from -0.0. A failed ASSERT leaves just this lambda, so the later
  // comparisons still run.
  auto same = [](const std::vector<float>& got, auto want) {
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want(i))) << i;
  };
  // 3e38 overflows to infinity once the difference reaches 2, and both sides must agree on that.
  for (float scale : {0.5f, 0.013f, 3e38f}) {
    // Zero points outside the byte types' ranges are included; with 1 << 23 the difference stays
    // below 2^24 in magnitude, so its float conversion is exact.
    for (int32_t zp : {0, -128, 255, 1 << 23}) {
      std::vector<float> y(n);
      avx2::dequantize_i8(i8.data(), n, zp, scale, y.data());
      same(y, [&](size_t i) { return static_cast<float>(static_cast<int64_t>(i8[i]) - zp) * scale; });
      avx2::dequantize_u8(u8.data(), n, zp, scale, y.data());
      same(y, [&](size_t i) { return static_cast<float>(static_cast<int64_t>(u8[i]) - zp) * scale; });
    }
    std::vector<float> y(n);
    avx2::dequantize_i32(i32.data(), n, scale, y.data());
    same(y, [&](size_t i) { return static_cast<float>(static_cast<int64_t>(i32[i])) * scale; });
  }
}

}  // namespace
