// The 8-bit panels against the row body they stand for: every row, one or
// several, has the bits of the u8 route's portable body on each tier this
// processor has, whatever the tile a row or an output falls in (tiles of
// one to six rows and one, two or four panels, a last panel cut by N, groups
// of 16 and blocks of one, two and four groups) and however a row is cut for
// quantizing (a K of 50 blocks of 32). Where the
// processor grants the tile unit, rows from 16 in groups from 32 take it at
// the top tier: one whole block of 16 rows, and 70 in two tasks ending in a
// part block.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"
#include "ep_cpu/kernels/matmul_nbits/u8_act_quant_isa.h"
#include "ep_cpu/kernels/matmul_nbits/u8_panels.h"
#include "ep_cpu/kernels/matmul_nbits/u8_route.h"
#include "ep_cpu/kernels/simd_quant/simd_quant.h"
#include "nbits_test_util.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

using nbits_test::Problem;
using nbits_test::Weights;
using nbits_test::same_bits;

Problem u8_problem(uint64_t m, uint64_t k, uint64_t n, uint64_t block, bool zp) {
  Problem p;
  p.m = m, p.k = k, p.n = n, p.bits = 8, p.block = block, p.zero_points = zp, p.accuracy_level = 4;
  p.seed = static_cast<uint32_t>(m * 31 + k * 7 + n + block + zp);
  return p;
}

struct Shape {
  uint64_t k, n, block;
  bool zp;
};

// Block 256 holds eight groups of 32: more than the tile unit takes in one
// stage, so a block's sums carry from stage to stage.
const Shape kShapes[] = {{320, 37, 32, true}, {256, 70, 16, false}, {256, 33, 64, true}, {512, 20, 128, false},
                         {1600, 20, 32, true}, {768, 24, 256, true}};

// Each shape at each row count, on the tier `cap`, against the row bodies.
void expect_row_bits(DotKernel cap, std::initializer_list<uint64_t> row_counts) {
  testing::CapTier guard(cap);
  for (const Shape& sh : kShapes) {
    for (uint64_t m : row_counts) {
      SCOPED_TRACE(::testing::Message() << "tier " << static_cast<int>(cap) << " m=" << m << " k=" << sh.k
                                        << " n=" << sh.n << " block=" << sh.block);
      const Problem p = u8_problem(m, sh.k, sh.n, sh.block, sh.zp);
      const Weights w(p);
      const auto views = w.views();
      const NBitsShape s{p.k, p.n, 8, p.block};
      const WeightViews wv{&views.views[1], &views.views[2], sh.zp ? &views.views[3] : nullptr, nullptr};
      const PackedU8Weight u8 = *prepack_u8_weight(s, wv);
      const U8Panels panels = *prepack_u8_panels(s, wv);
      std::vector<float> got(m * p.n), want(m * p.n);
      u8_panel_matmul(w.a.values, panels, got, m, p.k, p.n);
      for (uint64_t r = 0; r < m; ++r) {
        const std::span<const float> x(w.a.values.data() + r * p.k, p.k);
        const I16Activation i16 = quantize_activation_i16(x, p.block);
        const std::vector<float> sums = activation_block_sums(x, p.block);
        const U8RowContext c{u8, p.k, p.block, x, &i16, sums};
        const std::span<float> out(want.data() + r * p.n, p.n);
        gemv_nk_u8_rows_scalar(c, 0, out);
      }
      EXPECT_TRUE(same_bits(got, want));
    }
  }
}

TEST(MatMulNBitsU8Panels, RowsKeepTheBitsOfTheRowBodies) {
  if (!u8_panels_apply({64, 16, 8, 32}, 4)) GTEST_SKIP() << "no AVX2, or 16-bit activations off";
  for (const DotKernel cap : {DotKernel::Avx512Vnni, DotKernel::AvxVnni, DotKernel::Avx2}) {
    if (((host_dot_kernel_mask() >> static_cast<int>(cap)) & 1) == 0) continue;
    expect_row_bits(cap, {1u, 2u, 3u, 4u, 7u, 10u, 16u, 70u});
  }
}

// Every other one-row call on a weight goes over its panels backwards: the
// same bits as the forward call, with the row cut into pieces that end
// inside panels and runs of four panels that leave a remainder.
TEST(MatMulNBitsU8Panels, BackwardsOneRowCallsKeepTheBits) {
  if (!u8_panels_apply({64, 16, 8, 32}, 4)) GTEST_SKIP() << "no AVX2, or 16-bit activations off";
  const Problem p = u8_problem(1, 512, 1400, 32, true);
  const Weights w(p);
  const auto views = w.views();
  const NBitsShape s{p.k, p.n, 8, p.block};
  const WeightViews wv{&views.views[1], &views.views[2], &views.views[3], nullptr};
  for (const DotKernel cap : {DotKernel::Avx512Vnni, DotKernel::AvxVnni, DotKernel::Avx2}) {
    if (((host_dot_kernel_mask() >> static_cast<int>(cap)) & 1) == 0) continue;
    SCOPED_TRACE(::testing::Message() << "tier " << static_cast<int>(cap));
    testing::CapTier guard(cap);
    const U8Panels panels = *prepack_u8_panels(s, wv);
    std::vector<float> forward(p.n), backward(p.n, std::numeric_limits<float>::quiet_NaN());
    u8_panel_matmul(w.a.values, panels, forward, 1, p.k, p.n);
    u8_panel_matmul(w.a.values, panels, backward, 1, p.k, p.n);
    EXPECT_TRUE(same_bits(backward, forward));
  }
}

// Two whole 16-row blocks in one task on the tile unit; said apart from the
// table above (whose 16 and 70 rows take the unit where it is granted) so
// that a processor without it shows what was not run.
TEST(MatMulNBitsU8Panels, TileUnitRowsKeepTheBits) {
  if (!u8_panels_apply({64, 16, 8, 32}, 4) || !has_isa(IsaTier::Amx) ||
      ((host_dot_kernel_mask() >> static_cast<int>(DotKernel::Avx512Vnni)) & 1) == 0)
    GTEST_SKIP() << "no AMX tile unit granted: the 8-bit tile body is not exercised";
  expect_row_bits(DotKernel::Avx512Vnni, {32u});
}

// The 256-bit quantizer the panels use below AVX-512 gives the portable
// quantizer's codes and scale: halves rounded away from zero, NaNs skipped by
// the maximum and coded 0, infinities, a group of zeros, a scale whose
// inverse overflows, and lengths off the vector steps.
TEST(MatMulNBitsU8Panels, QuantizerMatchesThePortableForm) {
  if (!has_isa(IsaTier::Avx2)) GTEST_SKIP() << "no AVX2";
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float den = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* name;
    std::vector<float> values;
  };
  std::vector<Case> cases = {
      {"halves", {32767.0f, 0.5f, -0.5f, 1.5f, -2.5f, 2.4999998f, -32766.5f, 0.49999997f, 7.5f, -7.5f, 3.0f, -0.0f,
                  100.5f, -100.5f, 16383.5f, 1.0f}},
      {"NaNs", {nan, 1.0f, -3.0f, nan, 0.25f, 2.0f, nan, -0.75f, 5.0f, nan, 1.0f, 2.0f, 3.0f, 4.0f, nan, -6.0f, 0.1f}},
      {"all NaN", std::vector<float>(16, nan)},
      {"infinity", {1.0f, inf, -2.0f, 0.0f, -inf, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f, 13.0f}},
      {"zeros", std::vector<float>(32, -0.0f)},
      {"overflowing inverse", {den, -den, 0.0f, den, 0.0f, 0.0f, -den, den, 0.0f, den, den, 0.0f, -den, 0.0f, 0.0f, den}},
      {"seven", {0.3f, -0.7f, 1.1f, 2.5f, -2.5f, 0.0f, 9.0f}},
  };
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (size_t n : {21u, 32u, 256u}) {
    Case c{"random", std::vector<float>(n)};
    for (float& v : c.values) v = u(rng);
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " n=" << c.values.size());
    std::vector<int16_t> got(c.values.size(), 99), want(c.values.size(), 99);
    const float got_scale = avx2::quantize_i16_group(c.values.data(), c.values.size(), got.data());
    const float want_scale = simd_quant::quantize_block_i16_portable(c.values, want);
    EXPECT_EQ(std::bit_cast<uint32_t>(got_scale), std::bit_cast<uint32_t>(want_scale));
    EXPECT_EQ(got, want);
  }
}

// The AVX-512 row quantizer gives each group the codes and scale of the
// AVX-512 group quantizer, whatever group a batch of sixteen ends on: halves,
// a group of zeros, a scale whose inverse overflows, groups of 16 to 256 and
// rows of fewer and more than sixteen groups. A value that is not finite
// turns the row back to the group quantizer.
TEST(MatMulNBitsU8Panels, RowQuantizerMatchesTheGroupQuantizer) {
  if (!has_isa(IsaTier::Avx512)) GTEST_SKIP() << "no AVX-512";
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float den = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* name;
    size_t group, groups;
    std::vector<std::pair<size_t, float>> set;  // (index, value) over random values
    bool finite;
  };
  const Case cases[] = {
      {"random", 32, 128, {}, true},
      {"groups of 16, fewer than a batch", 16, 5, {}, true},
      {"groups of 64, a batch and a part", 64, 21, {}, true},
      {"groups of 256", 256, 3, {}, true},
      {"halves", 16, 1, {{0, 32767.0f}, {1, 0.5f}, {2, -0.5f}, {3, 1.5f}, {4, -2.5f}, {5, 16383.5f}}, true},
      {"NaN", 32, 20, {{17 * 32 + 3, nan}}, false},
      {"infinity", 32, 20, {{5, -inf}}, false},
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.group * c.groups;
    std::vector<float> x(n);
    for (float& v : x) v = u(rng);
    for (const auto& [i, v] : c.set) x[i] = v;
    if (c.groups > 2) {
      // A group of zeros and one of denormals, whose inverse overflows.
      std::fill_n(x.begin() + c.group, c.group, -0.0f);
      for (size_t i = 0; i < c.group; ++i) x[2 * c.group + i] = i % 3 == 0 ? 0.0f : i % 2 ? den : -den;
    }
    std::vector<int16_t> got(n, 99), want(n, 99);
    std::vector<float> got_scales(c.groups + 1, 7.0f);
    const bool done = avx512::quantize_i16_row(x.data(), n, c.group, got.data(), got_scales.data());
    EXPECT_EQ(done, c.finite);
    if (!done) continue;
    for (size_t g = 0; g < c.groups; ++g) {
      const std::span<const float> src = std::span<const float>(x).subspan(g * c.group, c.group);
      const std::span<int16_t> dst = std::span<int16_t>(want).subspan(g * c.group, c.group);
      const float want_scale = simd_quant::quantize_block_i16_avx512(src, dst);
      EXPECT_EQ(std::bit_cast<uint32_t>(got_scales[g]), std::bit_cast<uint32_t>(want_scale)) << g;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(got_scales[c.groups], 7.0f) << "wrote past the last group";
  }
}

// The operator takes the panels for one row and for several, with constant
// weights kept and fed ones rebuilt to the same bits; a K that is not a
// whole number of blocks stays on the u8 prepack route.
TEST(MatMulNBitsU8Panels, OperatorRoutes) {
  if (!u8_panels_apply({64, 16, 8, 32}, 4)) GTEST_SKIP() << "no AVX2, or 16-bit activations off";
  struct Case {
    Problem p;
    Route want;
  };
  const Case cases[] = {{u8_problem(1, 256, 40, 32, true), Route::U8Panels},
                        {u8_problem(9, 256, 40, 64, false), Route::U8Panels},
                        {u8_problem(1, 100, 40, 32, false), Route::U8Prepack}};
  for (const Case& c : cases) {
    const Weights w(c.p);
    std::vector<float> kept;
    for (bool constant : {true, false}) {
      auto k = nbits_test::kernel_for(c.p);
      if (constant) k->set_constant_inputs({false, true, true, true, true});
      const auto y = nbits_test::run(*k, w);
      ASSERT_TRUE(y) << y.error().message();
      EXPECT_EQ(k->last_route(), c.want) << c.p.m;
      // Outputs of tens carry the 16-bit quantization of the activation.
      EXPECT_LT(nbits_test::worst_error(*y, w.y), 5e-3) << c.p.m;
      if (constant) {
        kept = *y;
      } else {
        EXPECT_TRUE(same_bits(*y, kept)) << c.p.m;
      }
    }
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
