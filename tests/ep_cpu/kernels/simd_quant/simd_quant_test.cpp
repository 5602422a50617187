// The block quantizers: the definition on hand-picked blocks, and the AVX-512
// forms giving the portable codes and scale over dense sweeps of lengths and
// values (halfway products, NaN, infinities, zeros).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/simd_quant/simd_quant.h"

namespace tarnel_ep_cpu::kernels::simd_quant {
namespace {

using tarnel_test::kInf, tarnel_test::kNaN;

template <class T>
struct Run {
  std::vector<T> codes;
  float scale;
};

// T occurs only in the result, so the caller has to name it, as in run<int8_t>. The codes are
// sized to the source before f runs, so both spans have the same length.
template <class T, class F>
Run<T> run(F f, const std::vector<float>& src) {
  Run<T> r{std::vector<T>(src.size()), 0.0f};
  r.scale = f(std::span<const float>(src), std::span<T>(r.codes));
  return r;
}

// Compares representations, so a NaN scale would match an identical NaN and +0 would differ from
// -0, the reverse of what == gives.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(SimdQuant, Definition) {
  const auto i8 = run<int8_t>(quantize_block_i8_portable, {127.0f, 0.5f, -0.5f, 1.5f, 2.5f});
  // The largest magnitude, 127, makes the scale 1, so the products are the inputs themselves.
  // Halves go away from zero: 2.5 gives 3 and 0.5 gives 1, where ties to even would give 2 and 0.
  EXPECT_EQ(i8.codes, (std::vector<int8_t>{127, 1, -1, 2, 3}));
  EXPECT_EQ(i8.scale, 1.0f);
  const auto i16 = run<int16_t>(quantize_block_i16_portable, {-2.0f, 1.0f});
  // 1.0 * 32767 / 2 is 16383.5, another half that rounds away from zero.
  EXPECT_EQ(i16.codes, (std::vector<int16_t>{-32767, 16384}));
  EXPECT_EQ(i16.scale, 2.0f / 32767.0f);
  const auto u8 = run<uint8_t>(quantize_block_u8_offset_portable, {-3.0f, 0.0f, 3.0f});
  // The signed codes -127, 0 and 127 are shifted by 128, so zero maps to 128.
  EXPECT_EQ(u8.codes, (std::vector<uint8_t>{1, 128, 255}));
  EXPECT_EQ(run<uint8_t>(quantize_block_u8_offset_portable, {0.0f, -0.0f}).codes, (std::vector<uint8_t>{128, 128}));
  EXPECT_EQ(run<int8_t>(quantize_block_i8_portable, {}).scale, 0.0f);
  // NaN is left out of the maximum and gets the zero code.
  const auto nan = run<int8_t>(quantize_block_i8_portable, {kNaN, 2.0f, -1.0f});
  // The maximum is 2, so -1 becomes -63.5 and rounds to -64.
  EXPECT_EQ(nan.codes, (std::vector<int8_t>{0, 127, -64}));
  EXPECT_EQ(nan.scale, 2.0f / 127.0f);
  EXPECT_EQ(run<int8_t>(quantize_block_i8_portable, {kNaN, kNaN}).scale, 0.0f);
  // An infinity zeroes every code and makes the scale infinite.
  const auto inf = run<uint8_t>(quantize_block_u8_offset_portable, {1.0f, -kInf, kNaN});
  EXPECT_EQ(inf.codes, (std::vector<uint8_t>{128, 128, 128}));
  EXPECT_EQ(inf.scale, kInf);
}

std::vector<float> block(std::mt19937& rng, size_t n, int kind) {
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  // Must come before the switch, where rng() % n would divide by zero.
  if (n == 0) return v;
  switch (kind) {
    case 1:  // halfway products: amax 127 makes inv 1
      // The draws run from -126.5 to 126.5, so the 127 put in v[0] stays the largest magnitude.
      for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(rng() % 254) - 127) + 0.5f;
      v[0] = 127.0f;
      break;
    case 2: v[rng() % n] = kNaN; break;
    case 3: v[rng() % n] = rng() % 2 ? kInf : -kInf; break;
    case 4: std::fill(v.begin(), v.end(), 0.0f); break;
    case 5: std::fill(v.begin(), v.end(), 0.0f); v[rng() % n] = kNaN; break;
    case 6: for (float& x : v) x *= 1e-30f; break;
    default: break;
  }
  return v;
}

TEST(SimdQuant, Avx512GivesThePortableCodes) {
  if (!have_avx512_quant()) GTEST_SKIP() << "no AVX-512 F/BW/VL";
  std::mt19937 rng(7);
  // Lengths 0 to 80 cover zero to five full 16-float vectors with each possible tail length.
  for (size_t n = 0; n <= 80; ++n) {
    for (int kind = 0; kind <= 6; ++kind) {
      for (int rep = 0; rep < 8; ++rep) {
        const std::vector<float> src = block(rng, n, kind);
        SCOPED_TRACE(::testing::Message() << "n=" << n << " kind=" << kind);
        const auto a8 = run<int8_t>(quantize_block_i8_avx512, src);
        const auto p8 = run<int8_t>(quantize_block_i8_portable, src);
        ASSERT_EQ(a8.codes, p8.codes);
        ASSERT_TRUE(same_bits(a8.scale, p8.scale));
        const auto a16 = run<int16_t>(quantize_block_i16_avx512, src);
        const auto p16 = run<int16_t>(quantize_block_i16_portable, src);
        ASSERT_EQ(a16.codes, p16.codes);
        ASSERT_TRUE(same_bits(a16.scale, p16.scale));
        const auto au = run<uint8_t>(quantize_block_u8_offset_avx512, src);
        const auto pu = run<uint8_t>(quantize_block_u8_offset_portable, src);
        ASSERT_EQ(au.codes, pu.codes);
        ASSERT_TRUE(same_bits(au.scale, pu.scale));
      }
    }
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::simd_quant
