// The integer routes through the operator, each forced by its guards and by
// the tier ceiling: against the double reference and the f32 route, and bit
// for bit where the integer sums are exact (every tier of the int8 repack
// route, the AMX tiles, the f32 path of the u8 route).
#include <gtest/gtest.h>

#include <cstring>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul_nbits/amx.h"
#include "ep_cpu/kernels/matmul_nbits/int4_direct.h"
#include "ep_cpu/kernels/matmul_nbits/int8_repack.h"
#include "ep_cpu/kernels/matmul_nbits/nibble.h"
#include "ep_cpu/kernels/matmul_nbits/packed_nbits.h"
#include "ep_cpu/kernels/matmul_nbits/u8_route.h"
#include "ep_cpu/kernels/simd_quant/simd_quant.h"
#include "nbits_test_util.h"
#include "support/child_process.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

using nbits_test::Problem;
using nbits_test::Weights;
using nbits_test::same_bits;

struct Outcome {
  std::vector<float> y;
  std::optional<Route> route;
};

// Without `panels` the 4-bit products stay off the int4 panels, so that the
// routes they replaced are still exercised.
Outcome run_capped(const Problem& p, DotKernel cap, bool constant = true, bool panels = false) {
  testing::CapTier guard(cap);
  std::optional<testing::AvoidPanels> avoid;
  if (!panels) avoid.emplace();
  const Weights w(p);
  auto k = nbits_test::kernel_for(p);
  if (constant) k->set_constant_inputs({false, true, true, true, true});
  auto y = nbits_test::run(*k, w);
  EXPECT_TRUE(y) << y.error().message();
  return {y ? *y : std::vector<float>{}, k->last_route()};
}

// An f32 route of the same problem (accuracy level 1: the borrowed route for
// 4 bits, the dequantized one for the others).
std::vector<float> f32_route(Problem p) {
  p.accuracy_level = 1;
  if (p.bits != 4) p.g_idx = false;
  auto k = nbits_test::kernel_for(p);
  return *nbits_test::run(*k, Weights(p));
}

double worst_against(const std::vector<float>& got, const std::vector<float>& want) {
  std::vector<double> w(want.begin(), want.end());
  return nbits_test::worst_error(got, w);
}

// The double reference of the weights against the activation the route
// computes with: each row's groups of `group` values as q x scale of the
// symmetric quantizer with Q levels (0: the f32 activation itself). The u8
// route takes the zero point's share from the exact activation
// (`exact_zero_point`).
std::vector<double> quantized_reference(const Weights& w, int q, uint64_t group, bool exact_zero_point) {
  const Problem& p = w.p;
  std::vector<float> x = w.a.values;
  if (q != 0) {
    for (uint64_t m = 0; m < p.m; ++m) {
      for (uint64_t g = 0; g * group < p.k; ++g) {
        const uint64_t len = std::min(group, p.k - g * group);
        const std::span<const float> src(x.data() + m * p.k + g * group, len);
        std::vector<int16_t> codes(len);
        const float scale = q == 127 ? [&] {
          std::vector<int8_t> c8(len);
          const float s = simd_quant::quantize_block_i8_portable(src, c8);
          std::copy(c8.begin(), c8.end(), codes.begin());
          return s;
        }()
                                     : simd_quant::quantize_block_i16_portable(src, codes);
        for (uint64_t i = 0; i < len; ++i) x[m * p.k + g * group + i] = static_cast<float>(codes[i] * double{scale});
      }
    }
  }
  const uint64_t kb = w.shape.k_blocks(), per = 8 / p.bits;
  const uint32_t mask = (1u << p.bits) - 1;
  std::vector<double> y(p.m * p.n, 0.0);
  for (uint64_t n = 0; n < p.n; ++n) {
    for (uint64_t k = 0; k < p.k; ++k) {
      const uint64_t blk = k / p.block, e = k % p.block;
      const uint32_t code = (w.b[(n * kb + blk) * w.shape.blob_size() + e / per] >> (p.bits * (e % per))) & mask;
      uint32_t z = 1u << (p.bits - 1);
      if (p.zero_points) z = (w.zp[n * w.shape.zp_row_bytes() + blk / per] >> (p.bits * (blk % per))) & mask;
      const double sc = w.scales.values[n * kb + blk];
      for (uint64_t m = 0; m < p.m; ++m) {
        const double exact = w.a.values[m * p.k + k], quantized = x[m * p.k + k];
        y[m * p.n + n] += exact_zero_point ? code * sc * quantized - z * sc * exact : (code - static_cast<double>(z)) * sc * quantized;
      }
    }
  }
  for (uint64_t m = 0; m < p.m; ++m) {
    for (uint64_t n = 0; n < p.n && p.bias; ++n) y[m * p.n + n] += w.bias.values[n];
  }
  return y;
}

struct Case {
  const char* what;
  Problem p;
  DotKernel cap;
  Route route;
  int q;  // the activation quantizer's levels (0: f32)
  uint64_t group = 0;  // its group (0: the weight block)
};

Problem problem(uint64_t m, uint64_t k, uint64_t n, uint64_t bits, uint64_t block, bool zp, int64_t level) {
  Problem p;
  p.m = m, p.k = k, p.n = n, p.bits = bits, p.block = block, p.zero_points = zp, p.accuracy_level = level;
  p.bias = true;
  p.seed = static_cast<uint32_t>(m * 31 + k * 7 + n + bits + block + zp);
  return p;
}

TEST(MatMulNBitsIntegerRoutes, EveryRouteAndTier) {
  using D = DotKernel;
  const bool vnni512 = (host_dot_kernel_mask() & 8) != 0, vnni = (host_dot_kernel_mask() & 4) != 0;
  const bool avx2 = (host_dot_kernel_mask() & 2) != 0;
  std::vector<Case> cases;
  // Int4 direct: blocks of 32, block counts covering the pair and pass
  // structure, K not a multiple of 32.
  for (uint64_t k : {32u, 64u, 96u, 224u, 256u, 288u, 100u, 1000u}) {
    if (vnni512) cases.push_back({"int4 direct, AVX-512 VNNI", problem(1, k, 40, 4, 32, false, 4), D::Avx512Vnni, Route::Int4Direct, 127});
    if (vnni) cases.push_back({"int4 direct, AVX-VNNI", problem(1, k, 40, 4, 32, false, 4), D::AvxVnni, Route::Int4Direct, 127});
  }
  // Nibble: no VNNI tier, any block size, zero points allowed, up to 64 rows.
  if (avx2) {
    for (uint64_t block : {16u, 32u, 64u, 128u}) {
      for (uint64_t m : {1u, 5u, 64u}) {
        cases.push_back({"nibble", problem(m, 300, 37, 4, block, m != 5, 4), D::Avx2, Route::Nibble, 127});
      }
    }
    cases.push_back({"65 rows leave the nibble route", problem(65, 100, 20, 4, 32, false, 4), D::Avx2, Route::Int8Repack, 127});
  }
  // Int4 panels: every tier with AVX2, zero points, one row and several.
  for (uint64_t block : {16u, 32u, 128u}) {
    for (uint64_t m : {1u, 6u, 20u}) {
      for (D cap : {D::Avx512Vnni, D::AvxVnni, D::Avx2}) {
        if (((host_dot_kernel_mask() >> static_cast<int>(cap)) & 1) == 0) continue;
        cases.push_back({"int4 panels", problem(m, 300, 37, 4, block, m != 6, 4), cap, Route::Int4Panels, 127});
        cases.push_back({"2-bit on int4 panels", problem(m, 300, 37, 2, block, m != 6, 4), cap, Route::Int4Panels, 127});
      }
    }
  }
  // Int8 repack: zero points, several rows, the scalar tier.
  for (uint64_t block : {16u, 32u, 128u}) {
    for (uint64_t m : {1u, 7u, 20u}) {
      cases.push_back({"int8 repack", problem(m, 300, 37, 4, block, true, 4), D::Avx512Vnni, Route::Int8Repack, 127});
      cases.push_back({"int8 repack, scalar", problem(m, 300, 37, 4, block, false, 4), D::Scalar, Route::Int8Repack, 127});
    }
  }
  // u8 prepack: 16-bit activations from level 2, f32 below.
  for (uint64_t block : {16u, 32u, 64u}) {
    for (int64_t level : {0, 2, 4}) {
      for (D cap : {D::Avx512Vnni, D::Avx2, D::Scalar}) {
        cases.push_back({"u8 prepack", problem(1, 100, 33, 8, block, block != 32, level), cap, Route::U8Prepack,
                         level >= 2 ? 32767 : 0, std::min<uint64_t>(block, 32)});
      }
    }
  }
  // Packed 2-bit at any level, one row and several.
  for (uint64_t m : {1u, 7u}) {
    for (uint64_t block : {16u, 32u}) {
      cases.push_back({"packed 2-bit", problem(m, 90, 25, 2, block, block == 16, 4), D::Avx512Vnni, Route::PackedNBits, 0});
    }
  }
  // A case whose tier the CPU lacks would land on another route: it is left
  // out, and the test says so.
  size_t lacking = 0;
  for (const Case& c : cases) {
    if (c.cap != D::Scalar && ((host_dot_kernel_mask() >> static_cast<int>(c.cap)) & 1) == 0) {
      ++lacking;
      continue;
    }
    SCOPED_TRACE(::testing::Message() << c.what << " m=" << c.p.m << " k=" << c.p.k << " block=" << c.p.block
                                    << " zp=" << c.p.zero_points << " level=" << c.p.accuracy_level
                                    << " cap=" << static_cast<int>(c.cap));
    const bool panels = c.route == Route::Int4Panels;
    const Outcome o = run_capped(c.p, c.cap, true, panels);
    ASSERT_EQ(o.route, c.route);
    const Weights w(c.p);
    const bool u8 = c.route == Route::U8Prepack;
    // The u8 route's code and zero-point terms cancel: their f32 roundings
    // stay on the outputs.
    EXPECT_LT(nbits_test::worst_error(o.y, quantized_reference(w, c.q, c.group ? c.group : c.p.block, u8)),
              u8 ? 1e-4 : 2e-5);
    // Against the f32 route only the activation's quantization differs.
    EXPECT_LT(worst_against(o.y, f32_route(c.p)), c.q == 127 ? 0.1 : c.q ? 2e-3 : 1e-4);
    // Fed weights are rebuilt each time and give the same bits.
    EXPECT_TRUE(same_bits(run_capped(c.p, c.cap, false, panels).y, o.y));
  }
  if (lacking > 0) GTEST_SKIP() << lacking << " of " << cases.size() << " cases need a tier this CPU lacks";
}

// Exact integer sums make the tiers of the int8 repack route, and those of
// the u8 route's f32 path, agree to the bit.
TEST(MatMulNBitsIntegerRoutes, ExactRoutesAgreeToTheBitOnEveryTier) {
  using D = DotKernel;
  for (const Problem& p : {problem(1, 300, 37, 4, 32, true, 4), problem(9, 1000, 20, 4, 128, true, 4),
                           problem(1, 100, 33, 8, 32, true, 0), problem(1, 1000, 17, 8, 64, false, 1)}) {
    const Outcome top = run_capped(p, D::Avx512Vnni);
    for (D cap : {D::AvxVnni, D::Avx2, D::Scalar}) {
      const Outcome o = run_capped(p, cap);
      // AVX2 without VNNI sends 4-bit weights to the nibble route.
      if (o.route != top.route) continue;
      EXPECT_TRUE(same_bits(o.y, top.y)) << "bits " << p.bits << " cap " << static_cast<int>(cap);
    }
  }
}

// With ZENDRA_CPU_8BIT_ACT=fp32 an 8-bit row at accuracy level 4 takes the
// f32 activation path, the one level 0 takes.
TEST(MatMulNBitsIntegerRoutes, DISABLED_ChildEightBitActivationSwitch) {
  Problem p = problem(1, 300, 37, 8, 32, true, 4);
  const Outcome level4 = run_capped(p, DotKernel::Avx512Vnni);
  p.accuracy_level = 0;
  EXPECT_TRUE(same_bits(level4.y, run_capped(p, DotKernel::Avx512Vnni).y));
}

TEST(MatMulNBitsIntegerRoutes, EightBitActivationSwitch) {
  auto r = tarnel_test::run_test_in_child("MatMulNBitsIntegerRoutes.DISABLED_ChildEightBitActivationSwitch",
                                          {{"ZENDRA_CPU_8BIT_ACT", " FP32 "}});
  EXPECT_TRUE(r.passed()) << r.output;
}

// The u8 row bodies compute sixteen rows at once on AVX-512; each row keeps
// the bits it has when computed alone.
TEST(MatMulNBitsIntegerRoutes, U8RowsInSixteensKeepTheirBits) {
  // K = 320 takes the 32-element group steps, with a short last block of
  // 128.
  for (const auto& [k, block] : {std::pair{300u, 16u}, {300u, 32u}, {300u, 128u}, {320u, 32u}, {320u, 128u}}) {
    const Problem p = problem(1, k, 37, 8, block, true, 4);
    const Weights w(p);
    const auto views = w.views();
    const NBitsShape s{p.k, p.n, 8, p.block};
    const PackedU8Weight u8 = *prepack_u8_weight(s, {&views.views[1], &views.views[2], &views.views[3], nullptr});
    const I16Activation i16 = quantize_activation_i16(w.a.values, block);
    const std::vector<float> sums = activation_block_sums(w.a.values, block);
    for (const I16Activation* act : {static_cast<const I16Activation*>(nullptr), &i16}) {
      const U8RowContext c{u8, p.k, block, w.a.values, act, sums};
      auto rows = [&](size_t first, std::span<float> out) {
        if (act) {
          gemv_nk_u8_i16_rows(c, first, out);
        } else {
          gemv_nk_u8_rows(c, first, out);
        }
      };
      std::vector<float> all(p.n), single(p.n);
      rows(0, all);
      for (size_t r = 0; r < p.n; ++r) rows(r, std::span<float>(single).subspan(r, 1));
      EXPECT_TRUE(same_bits(all, single)) << "block " << block << (act ? " 16-bit" : " f32");
    }
  }
}

// Both vector units (sixteen and eight rows a vector), wherever the CPU has
// them.
TEST(MatMulNBitsIntegerRoutes, PackedRowsInSixteensKeepTheirBits) {
  for (const auto& [block, zp, cap] : {std::tuple{16u, true, DotKernel::Avx512Vnni}, {32u, false, DotKernel::Avx512Vnni},
                                       {64u, true, DotKernel::Avx512Vnni}, {16u, true, DotKernel::Avx2},
                                       {64u, false, DotKernel::Avx2}}) {
    const testing::CapTier guard(cap);
    Problem p = problem(1, 300, 37, 2, block, zp, 0);
    p.bias = false;
    const Weights w(p);
    const auto views = w.views();
    const NBitsShape s{p.k, p.n, 2, p.block};
    const PackedNBitsWeight pw =
        *prepack_nbits_weight(s, {&views.views[1], &views.views[2], zp ? &views.views[3] : nullptr, nullptr});
    std::vector<float> all(p.n), single(p.n);
    packed_nbits_rows(pw, w.a.values, p.k, 2, block, 0, all);
    for (size_t r = 0; r < p.n; ++r) packed_nbits_rows(pw, w.a.values, p.k, 2, block, r, std::span<float>(single).subspan(r, 1));
    EXPECT_TRUE(same_bits(all, single)) << "block " << block << " cap " << static_cast<int>(cap);
    EXPECT_LT(nbits_test::worst_error(all, w.y), 2e-5);
  }
}

// Several activation rows share each dequantized code in tiles of up to
// four rows by sixteen outputs; every output keeps the bits of its row
// computed one output at a time (N = 37 leaves five outputs past the last
// whole group, 70 rows make two row tiles).
TEST(MatMulNBitsIntegerRoutes, PackedRowTilesKeepTheirBits) {
  for (const auto& [m, block, zp, cap] :
       {std::tuple{2u, 16u, true, DotKernel::Avx512Vnni}, {7u, 32u, false, DotKernel::Avx512Vnni},
        {70u, 64u, true, DotKernel::Avx512Vnni}, {7u, 32u, true, DotKernel::Avx2}, {70u, 16u, false, DotKernel::Avx2}}) {
    const testing::CapTier guard(cap);
    Problem p = problem(m, 300, 37, 2, block, zp, 0);
    p.bias = false;
    const Weights w(p);
    const auto views = w.views();
    const NBitsShape s{p.k, p.n, 2, p.block};
    const PackedNBitsWeight pw =
        *prepack_nbits_weight(s, {&views.views[1], &views.views[2], zp ? &views.views[3] : nullptr, nullptr});
    std::vector<float> all(p.m * p.n), single(p.m * p.n);
    packed_nbits_gemm(w.a.values, pw, all, p.m, p.k, p.n, 2, block);
    for (size_t r = 0; r < p.m; ++r) {
      const std::span<const float> x(w.a.values.data() + r * p.k, p.k);
      for (size_t o = 0; o < p.n; ++o) {
        packed_nbits_rows(pw, x, p.k, 2, block, o, std::span<float>(single).subspan(r * p.n + o, 1));
      }
    }
    EXPECT_TRUE(same_bits(all, single)) << "m " << m << " block " << block << " cap " << static_cast<int>(cap);
  }
}

// The AMX driver on the scalar model of the tiles, and on the hardware where
// the permission is granted, gives int8_matmul's bits.
TEST(MatMulNBitsAmx, TilesGiveTheRowResults) {
  for (const auto& [m, n, block] : {std::tuple{20u, 20u, 32u}, {16u, 33u, 128u}, {17u, 16u, 16u}, {40u, 5u, 64u}}) {
    const Problem p = problem(m, 300, n, 4, block, true, 4);
    const Weights w(p);
    const auto views = w.views();
    const NBitsShape s{p.k, p.n, 4, p.block};
    const Int8Weight iw = *prepack_int8_weight(s, {&views.views[1], &views.views[2], &views.views[3], nullptr});
    std::vector<float> rows(m * n), model(m * n), hw(m * n);
    int8_matmul(w.a.values, iw, rows, m, p.k, n, block, host_dot_kernel());
    for (DotKernel cap : {DotKernel::Avx512Vnni, DotKernel::AvxVnni}) {
      testing::CapTier guard(cap);  // the scaling step with and without AVX-512
      amx::int8_matmul_tiles(amx::model_tiles(), w.a.values, iw, model, p.k, n, block);
      EXPECT_TRUE(same_bits(model, rows)) << m << " x " << n << " block " << block;
    }
    if (has_isa(IsaTier::Amx)) {
      amx::int8_matmul_amx(w.a.values, iw, hw, p.k, n, block);
      EXPECT_TRUE(same_bits(hw, rows)) << m << " x " << n << " block " << block;
    }
  }
  if (!has_isa(IsaTier::Amx)) std::printf("[  SKIPPED ] hardware tiles: AMX-INT8 not granted here\n");
}

TEST(MatMulNBitsAmx, RepackLayoutAndGuards) {
  Int8Weight w{PackedArray<int8_t>(20 * 64), PackedArray<float>(20 * 2, 1.0f), PackedArray<int32_t>(20 * 2, 0)};
  for (size_t i = 0; i < w.codes.size(); ++i) w.codes[i] = static_cast<int8_t>(i % 251 - 125);
  const std::vector<int8_t> b = amx::repack_b(w, 20, 64);
  ASSERT_EQ(b.size(), 2u * 64 * 16);
  for (uint64_t row : {0u, 5u, 16u, 19u}) {
    for (uint64_t k : {0u, 3u, 4u, 63u}) {
      EXPECT_EQ(b[row / 16 * 64 * 16 + k / 4 * 64 + row % 16 * 4 + k % 4], w.codes[row * 64 + k]);
    }
  }
  EXPECT_EQ(b[64 * 16 + 4 * 4], 0) << "columns past N stay zero";
  EXPECT_FALSE(amx::amx_path_applies(15, 32, true));
  EXPECT_TRUE(amx::amx_path_applies(16, 32, true));
  EXPECT_FALSE(amx::amx_path_applies(16, 96, true));
  EXPECT_TRUE(amx::amx_path_applies(16, 128, true));
  EXPECT_FALSE(amx::amx_path_applies(64, 32, false));
}

// The permission request is made only when CPUID shows both AMX bits, and a
// refused request leaves the tiles unused.
TEST(MatMulNBitsAmx, PermissionRequest) {
  static int asked = 0;
  auto refuse = [] { return ++asked, -1L; };
  auto grant = [] { return ++asked, 0L; };
  EXPECT_FALSE(tile_permission((1u << 24) | (1u << 25), refuse));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(tile_permission(1u << 24, grant));
  EXPECT_FALSE(tile_permission(1u << 25, grant));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(tile_permission((1u << 24) | (1u << 25), grant));
}

TEST(MatMulNBitsPackedRow, BlocksAndValues) {
  // 2 bits, block 16: byte 0x1B holds codes 3, 2, 1, 0; five blocks of zero
  // points take two bytes, block 4's in the low bits of the second.
  std::vector<uint8_t> codes(5 * 4, 0x1B);
  const std::vector<float> scales = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  const std::vector<uint8_t> zp = {0b00011011, 0b11111110};
  const PackedNBitsRow row{codes, scales, std::span<const uint8_t>(zp), 2, 16};
  EXPECT_EQ(row.block(0).zero_point, 3);
  EXPECT_EQ(row.block(3).zero_point, 0);
  EXPECT_EQ(row.block(4).zero_point, 2);
  EXPECT_EQ(row.dequantized_value(0), (std::pair<float, float>{0.0f, 3.0f}));
  EXPECT_EQ(row.dequantized_value(16 * 4 + 1), (std::pair<float, float>{0.0f, 2.0f}));
  const PackedNBitsRow plain{codes, scales, std::nullopt, 2, 16};
  EXPECT_EQ(plain.dequantized_value(0), (std::pair<float, float>{1.0f, 2.0f}));  // code 3, zero point 2
  EXPECT_EQ(plain.dequantized_value(1), (std::pair<float, float>{0.0f, 2.0f}));
}

// The block-at-a-time fill gives dequantized_value's values at every width,
// with and without zero points, up to a last partial block.
TEST(MatMulNBitsPackedRow, FillMatchesValueByValue) {
  for (uint64_t bits : {1u, 2u, 4u, 8u}) {
    for (bool with_zp : {false, true}) {
      const uint64_t block = 16, blocks = 3, per = 8 / bits;
      std::vector<uint8_t> codes(blocks * block / per), zp((blocks + per - 1) / per);
      for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 37 + 11);
      for (size_t i = 0; i < zp.size(); ++i) zp[i] = static_cast<uint8_t>(i * 91 + 5);
      const std::vector<float> scales = {0.5f, -1.25f, 3.0f};
      std::optional<std::span<const uint8_t>> z;
      if (with_zp) z = std::span<const uint8_t>(zp);
      const PackedNBitsRow row{codes, scales, z, bits, block};
      std::vector<float> out(blocks * block - 5, -7.0f);
      row.dequantize_into(out);
      for (size_t k = 0; k < out.size(); ++k) {
        ASSERT_EQ(out[k], row.dequantized_value(k).first) << bits << " bits, zero points " << with_zp << ", k " << k;
      }
    }
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

// The int4 direct row forms over block counts that exercise the pairs, the
// four-pair passes and the odd last block: the VNNI forms agree with the
// defining scalar form within the f32 rounding of their orders.
TEST(MatMulNBitsInt4Direct, VnniFormsMatchTheScalarForm) {
  for (uint64_t blocks : {1u, 2u, 3u, 7u, 8u, 9u, 17u}) {
    Problem p = problem(1, blocks * 32 - (blocks > 2 ? 5 : 0), 40, 4, 32, false, 4);
    const Weights w(p);
    const auto views = w.views();
    const PackedInt4Weight pw =
        *prepack_int4_weight({p.k, p.n, 4, 32}, {&views.views[1], &views.views[2], nullptr, nullptr});
    std::vector<float> x = w.a.values;
    std::fill(x.begin(), x.begin() + std::min<size_t>(32, x.size()), 0.0f);  // a zero block
    const Int4DirectActivation scalar_act = Int4DirectActivation::build(x, blocks, DotKernel::Scalar);
    EXPECT_EQ(scalar_act.scales[0], 0.0f);
    std::vector<float> want(p.n);
    int4_direct_rows(scalar_act, pw, blocks, DotKernel::Scalar, 0, want);
    for (DotKernel tier : {DotKernel::AvxVnni, DotKernel::Avx512Vnni}) {
      if (!((host_dot_kernel_mask() >> static_cast<unsigned>(tier)) & 1)) {
        std::printf("[  SKIPPED ] int4 direct tier %d: not on this CPU\n", static_cast<int>(tier));
        continue;
      }
      const Int4DirectActivation act = Int4DirectActivation::build(x, blocks, tier);
      EXPECT_EQ(act.codes, scalar_act.codes);
      std::vector<float> got(p.n);
      int4_direct_rows(act, pw, blocks, tier, 0, got);
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-5 * (1 + std::abs(want[i]))) << blocks << " blocks, tier "
                                                                        << static_cast<int>(tier);
      }
    }
  }
}

// The nibble route's AVX2 rows against its portable form: block sizes 16 to
// 128, fewer and more than four blocks, zero points or the default, a zero
// block.
TEST(MatMulNBitsNibble, Avx2RowsMatchThePortableForm) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  for (uint64_t block : {16u, 32u, 64u, 128u}) {
    for (uint64_t k : {block * 3 - 7, block * 9}) {
      for (bool zp : {false, true}) {
        const Problem p = problem(1, k, 23, 4, block, zp, 4);
        const Weights w(p);
        const auto views = w.views();
        const NBitsShape s{p.k, p.n, 4, block};
        const PackedNBitsWeight pw =
            *prepack_nbits_weight(s, {&views.views[1], &views.views[2], zp ? &views.views[3] : nullptr, nullptr});
        std::vector<float> x = w.a.values;
        std::fill(x.begin(), x.begin() + block, 0.0f);
        const uint64_t nb = s.k_blocks();
        const NibbleActivation act(x, nb * block, block);
        EXPECT_EQ(act.scales[0], 0.0f);
        const NibbleContext c{pw, act, nb, block};
        std::vector<float> vec(p.n), portable(p.n);
        int4_nibble_rows(c, 0, vec);
        int4_nibble_rows_portable(c, 0, portable);
        for (size_t i = 0; i < vec.size(); ++i) {
          EXPECT_NEAR(vec[i], portable[i], 1e-5 * (1 + std::abs(portable[i]))) << "block " << block << " k " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
