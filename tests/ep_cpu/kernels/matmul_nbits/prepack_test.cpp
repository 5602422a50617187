// The prepacked weight forms: the dequantized weight in both orientations
// (with g_idx and its range check), the integer forms' padding, default zero
// points and block sums, and how a kernel keeps a form.
#include <gtest/gtest.h>

#include "ep_cpu/kernels/matmul_nbits/prepack.h"
#include "nbits_test_util.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

using nbits_test::Problem;
using nbits_test::Weights;

// Picks the weight inputs out of a problem's view list by their fixed positions: 1 to 4, with
// position 0 left to the activation. An optional input the problem lacks becomes a null pointer,
// which tells the prepack functions to use their defaults. The result points into v, so v has to
// outlive it.
WeightViews weight_views(const Weights::Views& v, const Problem& p) {
  return {&v.views[1], &v.views[2], p.zero_points ? &v.views[3] : nullptr, p.g_idx ? &v.views[4] : nullptr};
}

// W[n, k] of the problem's reference, recomputed from one row of A = e_k.
double reference_weight(const Weights& w, uint64_t n, uint64_t k) {
  const Problem& p = w.p;
  // Codes are packed low bits first, `per` to a byte. With 4 bits and block 32, k = 37 gives block
  // 1 and e = 5, so byte 2 of that blob, shifted right by 4.
  const uint64_t kb = w.shape.k_blocks(), per = 8 / p.bits, blk = k / p.block, e = k % p.block;
  // g_idx changes only which scale and zero point a column uses; its code is still read from block
  // blk.
  const uint64_t g = p.g_idx ? static_cast<uint64_t>(w.g_idx[k]) : blk;
  const uint32_t mask = (1u << p.bits) - 1;
  const uint32_t code = (w.b[(n * kb + blk) * w.shape.blob_size() + e / per] >> (p.bits * (e % per))) & mask;
  // Without zero points the middle of the code range stands in: 2 for 2 bits, 8 for 4 bits, 128
  // for 8 bits.
  uint32_t z = 1u << (p.bits - 1);
  if (p.zero_points) z = (w.zp[n * w.shape.zp_row_bytes() + g / per] >> (p.bits * (g % per))) & mask;
  // The cast comes before the subtraction, so a code below z gives a negative double and not a
  // wrapped unsigned value.
  return (static_cast<double>(code) - z) * w.scales.values[n * kb + g];
}

TEST(MatMulNBitsPrepack, DequantizedWeightInBothOrientations) {
  // Every K here leaves its last block short, for example 100 = 3 x 32 + 4, so both orientations
  // have to stop at K and drop the padding codes.
  const Problem cases[] = {
      {1, 100, 21, 4, 32, true, true}, {1, 90, 25, 2, 16, true, false}, {1, 100, 33, 8, 32, false, true},
      {1, 200, 7, 4, 64, false, false, false, tarnel_ir::DataType::BFloat16},
  };
  for (const Problem& p : cases) {
    SCOPED_TRACE(tarnel_ir::cat("bits=", p.bits, " block=", p.block, " g_idx=", p.g_idx));
    const Weights w(p);
    const auto v = w.views();
    auto nk = dequantize_weight(w.shape, weight_views(v, p), Orientation::NK);
    auto kn = dequantize_weight(w.shape, weight_views(v, p), Orientation::KN);
    ASSERT_TRUE(nk && kn);
    ASSERT_EQ(nk->size(), p.n * p.k);
    for (uint64_t n = 0; n < p.n; ++n) {
      for (uint64_t k = 0; k < p.k; ++k) {
        // Exact equality is meant: the reference is rounded to float once, at the end, and the
        // form must give that same value.
        ASSERT_EQ((*nk)[n * p.k + k], static_cast<float>(reference_weight(w, n, k))) << n << " " << k;
        ASSERT_EQ((*kn)[k * p.n + n], (*nk)[n * p.k + k]);
      }
    }
  }
}

TEST(MatMulNBitsPrepack, GIdxOutOfRangeNamesTheFirstPosition) {
  const Problem p{1, 100, 4, 4, 32, false, true};  // 4 groups; g_idx of the padded length 128
  Weights w(p);
  // 128 is K = 100 rounded up to four whole blocks of 32; the added entries are 0, a valid group.
  w.g_idx.resize(128, 0);
  w.g_idx[120] = -1;  // beyond K, still checked
  auto v = w.views();
  // The view still carries the old length, so the spec's dims are changed and the view is made
  // again from it.
  v.specs[4].dims = {128};
  v.views[4] = v.specs[4].in();
  auto r = dequantize_weight(w.shape, weight_views(v, p), Orientation::NK);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kernel execution failed: MatMulNBits: g_idx[120]=-1 is outside 0..4");
  // The earlier position now wins over the bad entry at 120. The value 4 is the first one refused
  // with 4 groups, so the upper end in the message is exclusive.
  w.g_idx[50] = 4;
  r = dequantize_weight(w.shape, weight_views(v, p), Orientation::KN);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kernel execution failed: MatMulNBits: g_idx[50]=4 is outside 0..4");
}

TEST(MatMulNBitsPrepack, IntegerForms) {
  // 8 bits, K = 100, block 32: rows of 100 codes (the fourth blob's 28
  // padding bytes dropped), zero-point terms 128 x scale without zero points.
  const Problem p8{1, 100, 3, 8, 32};
  const Weights w8(p8);
  const auto v8 = w8.views();
  auto u8 = prepack_u8_weight(w8.shape, weight_views(v8, p8));
  ASSERT_TRUE(u8);
  ASSERT_EQ(u8->codes.size(), 300u);
  for (uint64_t n = 0; n < 3; ++n) {
    // The source stride is 128, four blobs of 32 bytes, while the packed stride is K = 100.
    for (uint64_t k = 0; k < 100; ++k) ASSERT_EQ(u8->codes[n * 100 + k], w8.b[n * 128 + k]);
    for (uint64_t g = 0; g < 4; ++g) EXPECT_EQ(u8->zero_point_terms[n * 4 + g], 128.0f * u8->scales[n * 4 + g]);
  }

  // 4 bits, K = 40, block 32: the second block has 8 real codes, 24 zeros,
  // and a sum over the 8.
  const Problem p4{1, 40, 2, 4, 32, true};
  const Weights w4(p4);
  const auto v4 = w4.views();
  auto i8 = prepack_int8_weight(w4.shape, weight_views(v4, p4));
  ASSERT_TRUE(i8);
  ASSERT_EQ(i8->codes.size(), 2u * 2 * 32);
  for (uint64_t n = 0; n < 2; ++n) {
    for (uint64_t g = 0; g < 2; ++g) {
      int32_t sum = 0;
      for (uint64_t j = 0; j < 32; ++j) {
        const int8_t c = i8->codes[(n * 2 + g) * 32 + j];
        // Position 32 + 8 is K itself, so from here on there is no weight to compare, only padding
        // that must be zero to add nothing to a dot product.
        if (g == 1 && j >= 8) {
          EXPECT_EQ(c, 0);
          continue;
        }
        const double wv = reference_weight(w4, n, g * 32 + j);
        // The packed code already has its zero point subtracted, so code times scale is the whole
        // weight.
        EXPECT_EQ(c * static_cast<double>(i8->scales[n * 2 + g]), wv);  // both exact
        sum += c;
      }
      EXPECT_EQ(i8->block_sums[n * 2 + g], sum);
    }
  }

  // Plain copies in B's layout.
  auto nbits = prepack_nbits_weight(w4.shape, weight_views(v4, p4));
  ASSERT_TRUE(nbits && nbits->zero_points);
  EXPECT_TRUE(std::equal(nbits->codes.begin(), nbits->codes.end(), w4.b.begin(), w4.b.end()));
  EXPECT_TRUE(std::equal(nbits->zero_points->begin(), nbits->zero_points->end(), w4.zp.begin(), w4.zp.end()));
  auto int4 = prepack_int4_weight(w4.shape, weight_views(v4, p4));
  ASSERT_TRUE(int4);
  EXPECT_TRUE(std::equal(int4->scales.begin(), int4->scales.end(), w4.scales.values.begin()));
  // Two rows of two blocks, each 32 codes of 4 bits in 16 bytes: 64 bytes.
  EXPECT_EQ(nbits_weight_bytes(w4.shape), 2u * 2 * 16);
}

TEST(MatMulNBitsPrepack, KeepFormBuildsOncePerConstantWeight) {
  OnceCell<PackedArray<float>> cell;
  int builds = 0;
  auto build = [&]() -> Result<PackedArray<float>> {
    ++builds;
    return PackedArray<float>(4, 1.0f);
  };
  auto first = keep_form(cell, true, 2, build, numa_place_nk);
  auto second = keep_form(cell, true, 2, build, numa_place_nk);
  ASSERT_TRUE(first && second);
  // The same address shows that the second call returned the cell's array and did not build an
  // equal one.
  EXPECT_EQ(&**first, &**second);
  EXPECT_EQ(builds, 1);
  // With the constant flag off the form is built anew even though the cell is filled, and the
  // cell's array is neither returned nor replaced.
  auto fed = keep_form(cell, false, 2, build, numa_place_nk);
  ASSERT_TRUE(fed);
  EXPECT_NE(&**fed, cell.get());
  EXPECT_EQ(builds, 2);

  OnceCell<PackedArray<float>> empty;
  auto failing = [&]() -> Result<PackedArray<float>> { return tarnel_ep_api::fail("no"); };
  // The build's error reaches the caller and nothing is stored in the cell.
  EXPECT_FALSE(keep_form(empty, true, 2, failing, numa_place_nk));
  EXPECT_EQ(empty.get(), nullptr);
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
