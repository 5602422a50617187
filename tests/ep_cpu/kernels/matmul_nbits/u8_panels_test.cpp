// The 8-bit panels against the row bodies they stand for: one row has the
// bits of the u8 route's one-row body on this processor, every row of
// several the bits of its portable body, whatever the tile a row or an
// output falls in (tiles of one to four rows and one, two or four panels, a
// last panel cut by N, groups of 16 and blocks of one, two and four groups)
// and however a row is cut for quantizing (a K of 50 blocks of 32).
#include <gtest/gtest.h>

#include "ep_cpu/kernels/matmul_nbits/u8_panels.h"
#include "ep_cpu/kernels/matmul_nbits/u8_route.h"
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

TEST(MatMulNBitsU8Panels, RowsKeepTheBitsOfTheRowBodies) {
  if (!u8_panels_apply({64, 16, 8, 32}, 4)) GTEST_SKIP() << "no AVX2, or 16-bit activations off";
  struct Shape {
    uint64_t k, n, block;
    bool zp;
  };
  const Shape shapes[] = {{320, 37, 32, true}, {256, 70, 16, false}, {256, 33, 64, true}, {512, 20, 128, false},
                          {1600, 20, 32, true}};
  for (const Shape& sh : shapes) {
    for (uint64_t m : {1u, 2u, 3u, 7u, 70u}) {
      SCOPED_TRACE(::testing::Message() << "m=" << m << " k=" << sh.k << " n=" << sh.n << " block=" << sh.block);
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
        if (m == 1) {
          gemv_nk_u8_i16_rows(c, 0, out);
        } else {
          gemv_nk_u8_rows_scalar(c, 0, out);
        }
      }
      EXPECT_TRUE(same_bits(got, want));
    }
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
