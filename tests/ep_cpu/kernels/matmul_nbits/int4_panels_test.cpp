// The int4 panels: their layout, every vector tier against the scalar form,
// and the route against the int8 repack route it must equal to the bit (one
// row split any way, many rows, zero points, blocks 16 to 2048); 2-bit
// codes, kept at their own width, against the same codes held as 4-bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul_nbits/int4_panels.h"
#include "ep_cpu/kernels/matmul_nbits/int8_repack.h"
#include "nbits_test_util.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

using nbits_test::Problem;
using nbits_test::Weights;
using nbits_test::same_bits;

Problem problem(uint64_t m, uint64_t k, uint64_t n, uint64_t block, bool zp, uint64_t bits = 4) {
  Problem p;
  p.m = m, p.k = k, p.n = n, p.block = block, p.zero_points = zp, p.accuracy_level = 4, p.bits = bits;
  p.seed = static_cast<uint32_t>(m * 31 + k * 7 + n + block + zp + bits);
  return p;
}

struct Built {
  Weights w;
  Weights::Views v;
  Int4Panels panels;
  Int8Weight int8;
};

std::unique_ptr<Built> prepack(std::unique_ptr<Built> b) {
  b->v = b->w.views();
  const WeightViews wv{&b->v.views[1], &b->v.views[2], b->w.p.zero_points ? &b->v.views[3] : nullptr, nullptr};
  b->panels = *prepack_int4_panels(b->w.shape, wv);
  if (b->w.p.bits == 4) b->int8 = *prepack_int8_weight(b->w.shape, wv);
  return b;
}

std::unique_ptr<Built> build(const Problem& p) {
  return prepack(std::make_unique<Built>(Built{Weights(p), {}, {}, {}}));
}

TEST(MatMulNBitsInt4Panels, LayoutHoldsCodesScalesAndZeroPoints) {
  const auto b = build(problem(1, 40, 20, 16, true));
  const Int4Panels& p = b->panels;
  ASSERT_EQ(p.code_bits, 4u);
  ASSERT_EQ(p.panels, 2u);
  ASSERT_EQ(p.n_blocks, 3u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p.block(1, 2)) % 64, 0u);
  const NBitsShape& s = b->w.shape;
  for (uint64_t n = 0; n < 32; ++n) {
    for (uint64_t blk = 0; blk < 3; ++blk) {
      const uint8_t* at = p.block(n / 16, blk);
      const uint64_t c = n % 16;
      float scale;
      std::memcpy(&scale, at + 16 * 8 + c * 4, 4);
      EXPECT_EQ(scale, n < 20 ? b->w.scales.values[n * 3 + blk] : 0.0f);
      const uint8_t zp = p.zero_points->data()[(n / 16 * 3 + blk) * 16 + c];
      const uint32_t want_zp = n < 20 ? packed_code(b->w.zp.data() + n * s.zp_row_bytes(), blk, 4) : 8;
      EXPECT_EQ(zp, want_zp);
      for (uint64_t e = 0; e < 16; ++e) {
        const uint8_t byte = at[e / 8 * 64 + c * 4 + e % 4];
        const uint32_t code = e % 8 < 4 ? byte & 15 : byte >> 4;
        const bool real = n < 20 && blk * 16 + e < 40;
        const uint32_t want = real ? packed_code(b->w.b.data() + (n * 3 + blk) * 8, e, 4) : 0;
        EXPECT_EQ(code, want) << "n " << n << " block " << blk << " e " << e;
      }
    }
  }
}

// One kind of the activation's zero-point terms (see below).
void expect_tiers_match_scalar(const Problem& p, const Built& b, bool own) {
  struct Tier {
    const char* name;
    bool present;
    void (*run)(const PanelWeight&, const PanelActs&, const PanelJob&);
  };
  const Tier tiers[] = {
      {"AVX-512 VNNI", supports(kAvx2 | kAvx512F | kAvx512Bw | kAvx512Vl | kAvx512Vnni), avx512vnni::panel_rows},
      {"AVX-512BW", supports(kAvx2 | kAvx512F | kAvx512Bw | kAvx512Vl), avx512::panel_rows},
      {"AVX-VNNI", supports(kAvx2 | kAvxVnni), avxvnni::panel_rows},
      {"AVX2", supports(kAvx2), avx2::panel_rows},
  };
  const PanelActivation act = quantize_panel_activation(b.w.a.values, p.m, p.k, p.block, true, own);
  const PanelWeight w = panel_weight(b.panels);
  const size_t panels = b.panels.panels, cols = panels * 16;
  for (const auto& [b0, b1] : {std::pair<size_t, size_t>{0, act.n_blocks}, {1, act.n_blocks - 1}}) {
    std::vector<float> seed(p.m * cols);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = 0.25f * static_cast<float>(i % 7);
    std::vector<float> want = seed;
    panel_rows_scalar(w, act.view(), {0, p.m, 0, panels, b0, b1, want.data(), cols, b0 == 0});
    for (const Tier& t : tiers) {
      if (!t.present) {
        std::printf("[  SKIPPED ] %s: the processor lacks it\n", t.name);
        continue;
      }
      std::vector<float> got = seed;
      t.run(w, act.view(), {0, p.m, 0, panels, b0, b1, got.data(), cols, b0 == 0});
      EXPECT_TRUE(same_bits(got, want)) << t.name << " m=" << p.m << " block=" << p.block << " blocks " << b0
                                        << " own terms " << own;
    }
  }
}

// Each tier's job against the scalar form: remainders of rows and panels,
// a middle range of blocks added to what c holds; the activation's
// zero-point terms made for zero point 8 and for zero points of the weight's
// own, of which the AVX2 tile reads the kind that suits the weight and
// passes over the other.
void expect_tiers_match_scalar(const Problem& p, const Built& b) {
  for (const bool own : {false, true}) expect_tiers_match_scalar(p, b, own);
}

TEST(MatMulNBitsInt4Panels, EveryTierMatchesTheScalarForm) {
  for (const uint64_t bits : {4, 2}) {
    for (const Problem& p : {problem(13, 200, 120, 32, true, bits), problem(7, 256, 90, 64, false, bits),
                             problem(1, 100, 70, 16, true, bits), problem(2, 256, 40, 128, false, bits),
                             problem(1, 256, 40, 128, false, bits), problem(11, 96, 50, 32, false, bits),
                             problem(9, 160, 40, 16, true, bits), problem(1, 600, 90, 256, true, bits)}) {
      ASSERT_EQ(build(p)->panels.code_bits, bits);
      expect_tiers_match_scalar(p, *build(p));
    }
  }
}

// The largest sums the codes allow: every weight code 15 or 3 (zero point 0)
// or 0, every activation at the row's full scale, of one sign per row, so that
// each 32 k holds the largest products a block can; a form that kept more of
// them in 16 bits, or mistook a sign, gives other bits. One row takes a body
// of its own on some tiers.
TEST(MatMulNBitsInt4Panels, LargestSumsStayExact) {
  for (const uint64_t rows : {13, 1}) {
    for (const auto& [block, bits] : {std::pair<uint64_t, uint64_t>{32, 4}, {128, 4}, {32, 2}, {256, 2}}) {
      for (const bool zp : {false, true}) {
        const Problem p = problem(rows, 512, 80, block, zp, bits);
        auto b = std::make_unique<Built>(Built{Weights(p), {}, {}, {}});
        for (size_t i = 0; i < b->w.b.size(); ++i) b->w.b[i] = i % 5 == 4 ? 0x00 : 0xFF;
        std::fill(b->w.zp.begin(), b->w.zp.end(), uint8_t{0});
        for (size_t i = 0; i < b->w.a.values.size(); ++i) b->w.a.values[i] = i / p.k % 2 == 0 ? -3.0f : 3.0f;
        b = prepack(std::move(b));
        expect_tiers_match_scalar(p, *b);
      }
    }
  }
}

// The vector quantizers give the portable codes, scales and code sums: exact
// halves (amax 127 makes inv 1), an all-zero block, blocks holding a NaN or
// an infinity, and a last block cut short of a whole vector.
TEST(MatMulNBitsInt4Panels, ActivationQuantizersGiveThePortableCodes) {
  using D = DotKernel;
  for (const uint64_t block : {16, 32, 64}) {
    const uint64_t k = 6 * block + 5;
    std::vector<float> a(2 * k);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(static_cast<int>(i * 37 % 101) - 50) * 0.37f;
    for (size_t r = 0; r < 2; ++r) {
      float* row = a.data() + r * k;
      row[0] = 127.0f, row[1] = 2.5f, row[2] = -3.5f, row[3] = 0.5f, row[4] = -0.5f, row[5] = -126.5f;
      std::fill(row + block, row + 2 * block, 0.0f);
      row[2 * block + 3] = std::numeric_limits<float>::quiet_NaN();
      row[3 * block + 1] = -std::numeric_limits<float>::infinity();
    }
    PanelActivation want;
    {
      testing::CapTier scalar(D::Scalar);
      want = quantize_panel_activation(a, 2, k, block);
    }
    for (size_t r = 0; r < 2; ++r) {
      for (size_t b = 0; b < want.n_blocks; ++b) {
        int32_t sum = 0;
        for (size_t i = 0; i < block; ++i) sum += want.codes[r * want.padded + b * block + i];
        ASSERT_EQ(want.sums[r * want.n_blocks + b], sum) << "block " << b;
      }
    }
    EXPECT_EQ(want.codes[1], 3);
    EXPECT_EQ(want.codes[2], -4);
    EXPECT_EQ(want.codes[5], -127);
    const std::pair<D, bool> quantizers[] = {{D::Avx512Vnni, supports(kAvx2 | kAvx512F | kAvx512Bw | kAvx512Vl)},
                                             {D::Avx2, supports(kAvx2)}};
    for (const auto& [cap, present] : quantizers) {
      if (!present) {
        std::printf("[  SKIPPED ] tier %d: the processor lacks it\n", static_cast<int>(cap));
        continue;
      }
      testing::CapTier guard(cap);
      const PanelActivation got = quantize_panel_activation(a, 2, k, block);
      EXPECT_EQ(got.codes, want.codes) << "block " << block << " tier " << static_cast<int>(cap);
      EXPECT_TRUE(same_bits(got.scales, want.scales)) << "block " << block << " tier " << static_cast<int>(cap);
      EXPECT_EQ(got.sums, want.sums) << "block " << block << " tier " << static_cast<int>(cap);
    }
  }
}

// The route equals the int8 repack route to the bit on every tier the host
// has, for one row (split over the outputs or not) and for many.
TEST(MatMulNBitsInt4Panels, RouteGivesTheInt8RepackBits) {
  using D = DotKernel;
  const Problem cases[] = {
      problem(1, 100, 40, 32, true),    problem(1, 256, 600, 32, false),  // 600 outputs split unaligned
      problem(1, 4160, 24, 2048, true), problem(3, 300, 37, 16, false),
      problem(16, 512, 96, 128, true),  problem(130, 160, 50, 32, true),
      problem(20, 256, 70, 32, false),
  };
  for (const Problem& p : cases) {
    const auto b = build(p);
    std::vector<float> want(p.m * p.n);
    {
      testing::CapTier scalar(D::Scalar);
      int8_matmul(b->w.a.values, b->int8, want, p.m, p.k, p.n, p.block, D::Scalar);
    }
    for (D cap : {D::Avx512Vnni, D::AvxVnni, D::Avx2}) {
      if (((host_dot_kernel_mask() >> static_cast<int>(cap)) & 1) == 0) {
        std::printf("[  SKIPPED ] tier %d: the processor lacks it\n", static_cast<int>(cap));
        continue;
      }
      testing::CapTier guard(cap);
      std::vector<float> got(p.m * p.n, -1.0f);
      int4_panel_matmul(b->w.a.values, b->panels, got, p.m, p.k, p.n, cap);
      EXPECT_TRUE(same_bits(got, want)) << "m=" << p.m << " n=" << p.n << " block=" << p.block << " tier "
                                        << static_cast<int>(cap);
    }
  }
}

// The same weight with its 2-bit codes and zero points (2 where absent) held
// as 4-bit ones.
std::unique_ptr<Built> as_4bit(const Weights& narrow) {
  Problem p = narrow.p;
  p.bits = 4, p.zero_points = true;
  auto b = std::make_unique<Built>(Built{Weights(p), {}, {}, {}});
  Weights& w = b->w;
  w.scales = narrow.scales, w.a = narrow.a;
  std::fill(w.b.begin(), w.b.end(), uint8_t{0});
  std::fill(w.zp.begin(), w.zp.end(), uint8_t{0});
  const uint64_t kb = w.shape.k_blocks();
  for (uint64_t n = 0; n < p.n; ++n) {
    for (uint64_t blk = 0; blk < kb; ++blk) {
      for (uint64_t e = 0; e < p.block; ++e) {
        const uint32_t code = packed_code(narrow.b.data() + (n * kb + blk) * narrow.shape.blob_size(), e, 2);
        w.b[(n * kb + blk) * w.shape.blob_size() + e / 2] |= static_cast<uint8_t>(code << (e % 2 * 4));
      }
      const uint32_t z =
          narrow.p.zero_points ? packed_code(narrow.zp.data() + n * narrow.shape.zp_row_bytes(), blk, 2) : 2;
      w.zp[n * w.shape.zp_row_bytes() + blk / 2] |= static_cast<uint8_t>(z << (blk % 2 * 4));
    }
  }
  return prepack(std::move(b));
}

// Kept at their own width, 2-bit codes give on every tier the bits the int8
// repack route gives the same codes held as 4-bit: one row split unaligned,
// several rows (whose tiles read the codes widened), blocks 16 to 2048.
TEST(MatMulNBitsInt4Panels, TwoBitCodesGiveTheirFourBitBits) {
  using D = DotKernel;
  const Problem cases[] = {
      problem(1, 100, 40, 32, true, 2),    problem(1, 256, 600, 64, false, 2),
      problem(1, 4160, 24, 2048, true, 2), problem(3, 300, 37, 16, false, 2),
      problem(16, 512, 96, 128, true, 2),  problem(130, 160, 50, 32, false, 2),
  };
  for (const Problem& p : cases) {
    const auto narrow = build(p);
    ASSERT_EQ(narrow->panels.code_bits, 2u);
    const auto wide = as_4bit(narrow->w);
    std::vector<float> want(p.m * p.n);
    {
      testing::CapTier scalar(D::Scalar);
      int8_matmul(wide->w.a.values, wide->int8, want, p.m, p.k, p.n, p.block, D::Scalar);
    }
    for (D cap : {D::Avx512Vnni, D::AvxVnni, D::Avx2, D::Scalar}) {
      if (((host_dot_kernel_mask() >> static_cast<int>(cap)) & 1) == 0 && cap != D::Scalar) {
        std::printf("[  SKIPPED ] tier %d: the processor lacks it\n", static_cast<int>(cap));
        continue;
      }
      testing::CapTier guard(cap);
      std::vector<float> got(p.m * p.n, -1.0f);
      int4_panel_matmul(narrow->w.a.values, narrow->panels, got, p.m, p.k, p.n, cap);
      EXPECT_TRUE(same_bits(got, want)) << "m=" << p.m << " n=" << p.n << " block=" << p.block << " tier "
                                        << static_cast<int>(cap);
    }
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
