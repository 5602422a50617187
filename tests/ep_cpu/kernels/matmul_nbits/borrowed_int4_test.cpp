// The borrowed 4-bit route's bodies against the definition, the two
// four-row kernels giving the same bits, the block dots, and the f32 route's
// GEMV forms giving the bits of their defining loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul_nbits/act_quant.h"
#include "ep_cpu/kernels/matmul_nbits/borrowed_int4.h"
#include "ep_cpu/kernels/matmul_nbits/borrowed_int4_isa.h"
#include "ep_cpu/kernels/matmul_nbits/gemv_nk.h"
#include "ep_cpu/kernels/matmul_nbits/gemv_nk_isa.h"
#include "nbits_test_util.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

using nbits_test::Problem;
using nbits_test::Weights;
using tarnel_ir::DataType;

struct BodyRun {
  std::vector<float> out;
  BorrowedInt4Operands op;
};

BodyRun operands(const Weights& w) {
  BodyRun r;
  r.out.assign(w.p.m * w.p.n, std::nanf(""));  // every element must be written
  BorrowedScales::Kind kind = w.p.scale_type == DataType::Float32   ? BorrowedScales::Kind::F32
                              : w.p.scale_type == DataType::Float16 ? BorrowedScales::Kind::F16
                                                                    : BorrowedScales::Kind::Bf16;
  r.op.out = r.out;  // the buffer moves with the record, the span stays valid
  r.op.a = w.a.values;
  r.op.b = w.b;
  r.op.scales = {kind, w.scales.bytes.data(), w.scales.values.size()};
  if (w.p.zero_points) r.op.zero_points = std::span<const uint8_t>(w.zp);
  if (w.p.bias) r.op.bias = std::span<const float>(w.bias.values);
  r.op.m = w.p.m;
  r.op.k = w.p.k;
  r.op.n = w.p.n;
  r.op.block_size = w.p.block;
  r.op.tier = selected_dot_kernel();
  return r;
}

TEST(BorrowedInt4, EveryBodyComputesTheDefinition) {
  const Problem cases[] = {
      {1, 256, 37, 4, 32, true, false, true},
      {5, 100, 33, 4, 32, false, false, true},  // K not a multiple of the block: a scalar last block
      {3, 200, 9, 4, 64, true, false, false, DataType::Float16},
      {6, 160, 20, 4, 128, true, false, true, DataType::BFloat16},
      {2, 72, 19, 4, 16, true, false, true},  // block 16: the decode body only
      {1, 2048, 700, 4, 32, true, false, true},  // enough rows to split over the threads
      // 13 blocks: the eight-row groups lay out eight blocks at a time and
      // then the rest; 19 rows end in a group of 3.
      {1, 400, 19, 4, 32, true, false, true, DataType::Float16},
  };
  for (const Problem& p : cases) {
    const Weights w(p);
    for (BorrowedBody body : {BorrowedBody::Decode, BorrowedBody::NBlock, BorrowedBody::Prefill}) {
      for (bool simd : {false, true}) {
        SCOPED_TRACE(tarnel_ir::cat("M=", p.m, " K=", p.k, " block=", p.block, " body=", static_cast<int>(body),
                                    " simd=", simd));
        BodyRun r = operands(w);
        borrowed_int4_run(r.op, body, simd);
        EXPECT_LT(nbits_test::worst_error(r.out, w.y), 2e-5);
      }
    }
  }
}

// The n-block kernel (four weight rows per activation row) and the prefill
// kernel (four activation rows per weight row) share every rounding step.
TEST(BorrowedInt4, NBlockAndPrefillGiveTheSameBits) {
  if (!has_isa(IsaTier::Avx2)) GTEST_SKIP() << "the four-row kernels need AVX2 and FMA";
  for (const Problem& p : {Problem{6, 300, 23, 4, 32, true, false, true}, Problem{3, 256, 9, 4, 64}}) {
    const Weights w(p);
    BodyRun nblock = operands(w), prefill = operands(w);
    borrowed_int4_run(nblock.op, BorrowedBody::NBlock, true);
    borrowed_int4_run(prefill.op, BorrowedBody::Prefill, true);
    for (size_t i = 0; i < nblock.out.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(nblock.out[i]), std::bit_cast<uint32_t>(prefill.out[i])) << i;
    }
  }
}

// The four-activation-row kernel against the four-weight-row one, kernel to
// kernel so that hosts with the eight-row kernels check it too: at the block
// sizes whose steps are constants and one that is not, with zero points and
// a short last block.
TEST(BorrowedInt4, RowBlockKernelGivesTheNBlockBits) {
  if (!has_isa(IsaTier::Avx2)) GTEST_SKIP() << "the four-row kernels need AVX2 and FMA";
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  for (const size_t block : {32u, 64u, 128u}) {
    const size_t k = 3 * block + 20, nb = 4;
    std::vector<uint8_t> codes(nb * block / 2), zp_row(2);
    for (uint8_t& c : codes) c = static_cast<uint8_t>(rng());
    for (uint8_t& z : zp_row) z = static_cast<uint8_t>(rng());
    std::vector<float> scales(nb), a(4 * k);
    for (float& v : scales) v = u(rng);
    for (float& v : a) v = u(rng);
    for (const bool with_zp : {false, true}) {
      Int4RowGroup g;
      g.count = 1;
      g.codes[0] = codes.data();
      g.scales[0] = scales.data();
      g.zero_points[0] = with_zp ? zp_row.data() : nullptr;
      g.bias[0] = 0.75f;
      std::vector<std::vector<float>> sums;
      const float* x[4];
      const float* s[4];
      float want[4];
      for (size_t i = 0; i < 4; ++i) {
        sums.push_back(activation_block_sums(std::span<const float>(a.data() + i * k, k), block));
        x[i] = a.data() + i * k;
        s[i] = sums[i].data();
        avx2::borrowed_int4_nblock4(g, x[i], s[i], k, block, want + i);
      }
      for (size_t r = 1; r <= 4; ++r) {
        SCOPED_TRACE(tarnel_ir::cat("block=", block, " zero points=", with_zp, " activation rows=", r));
        float got[4];
        avx2::borrowed_int4_rowblock(g, x, s, r, k, block, got);
        for (size_t i = 0; i < r; ++i) {
          EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "activation row " << i;
        }
      }
    }
  }
}

// The AVX-512 kernels, which read the eight-row group from its
// block-by-block table, take up to four activation rows at a time and pair
// weight rows in a register: every output keeps the bits of the
// four-weight-row kernel on the rows' own arrays, whichever pair and row it
// lands in, with zero points and a short last block. Fourteen blocks: that
// kernel stages the first eight whole ones and reads the five after them
// from the rows.
TEST(BorrowedInt4, EightRowKernelsGiveTheFourRowBits) {
  if (!has_isa(IsaTier::Avx512)) GTEST_SKIP() << "the eight-row kernels need AVX-512";
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1, 1);
  for (const size_t block : {32u, 64u}) {
    const size_t k = 13 * block + 20, nb = 14, rows = 8, acts = 4;
    std::vector<uint8_t> codes(rows * nb * block / 2), zr(rows * nb);
    for (uint8_t& c : codes) c = static_cast<uint8_t>(rng());
    for (uint8_t& z : zr) z = static_cast<uint8_t>(rng() % 16);
    std::vector<float> scales(rows * nb), scales8(8 * nb), zps8(8 * nb), a(acts * k);
    for (float& v : scales) v = u(rng);
    for (float& v : a) v = u(rng);
    const size_t zb = (nb + 1) / 2;
    std::vector<uint8_t> zp_rows(rows * zb);  // two blocks a byte, low nibble first
    for (size_t w = 0; w < rows; ++w) {
      for (size_t b = 0; b < nb; ++b) {
        scales8[8 * b + w] = scales[w * nb + b];
        zps8[8 * b + w] = static_cast<float>(zr[w * nb + b]);
        zp_rows[w * zb + b / 2] |= static_cast<uint8_t>(zr[w * nb + b] << (4 * (b % 2)));
      }
    }
    std::vector<std::vector<float>> sums;
    for (size_t r = 0; r < acts; ++r) sums.push_back(activation_block_sums(std::span<const float>(a.data() + r * k, k), block));
    for (size_t count = 1; count <= rows; ++count) {
      std::vector<float> want(acts * rows);
      for (size_t r = 0; r < acts; ++r) {
        for (size_t w0 = 0; w0 < count; w0 += 4) {
          Int4RowGroup g;
          g.count = std::min<size_t>(4, count - w0);
          for (size_t w = 0; w < g.count; ++w) {
            g.codes[w] = codes.data() + (w0 + w) * nb * block / 2;
            g.scales[w] = scales.data() + (w0 + w) * nb;
            g.zero_points[w] = zp_rows.data() + (w0 + w) * zb;
            g.bias[w] = 0.5f * static_cast<float>(w0 + w);
          }
          avx2::borrowed_int4_nblock4(g, a.data() + r * k, sums[r].data(), k, block, want.data() + r * rows + w0);
        }
      }
      Int4RowGroup8 g;
      g.count = count;
      for (size_t w = 0; w < count; ++w) {
        g.codes[w] = codes.data() + w * nb * block / 2;
        g.bias[w] = 0.5f * static_cast<float>(w);
      }
      g.scales = scales8.data();
      g.zero_points = zps8.data();
      for (size_t r = 1; r <= acts; ++r) {
        SCOPED_TRACE(tarnel_ir::cat("block=", block, " weight rows=", count, " activation rows=", r));
        const float* x[4];
        const float* s[4];
        for (size_t i = 0; i < r; ++i) {
          x[i] = a.data() + i * k;
          s[i] = sums[i].data();
        }
        std::vector<float> got(acts * rows, std::nanf(""));
        avx512::borrowed_int4_rows8(g, x, s, r, k, block, got.data(), rows);
        for (size_t i = 0; i < r; ++i) {
          for (size_t w = 0; w < count; ++w) {
            ASSERT_EQ(std::bit_cast<uint32_t>(got[i * rows + w]), std::bit_cast<uint32_t>(want[i * rows + w]))
                << "row " << i << " weight row " << w;
          }
        }
      }
    }
  }
}

// The block-by-block tables laid out sixteen blocks at a time hold what the
// eight-block layout holds: block counts that end on a whole sixteen, on
// eight more and on a scalar rest, and groups of fewer than eight rows.
TEST(BorrowedInt4, WideTablesMatchTheEightBlockTables) {
  if (!has_isa(IsaTier::Avx512)) GTEST_SKIP() << "the sixteen-block layout needs AVX-512";
  std::mt19937 rng(5);
  for (const size_t nb : {5u, 16u, 27u, 40u}) {
    const size_t zp_bytes = (nb + 1) / 2;
    std::vector<float> scales(8 * nb);
    std::vector<uint8_t> zps(8 * zp_bytes);
    for (float& v : scales) v = static_cast<float>(rng() % 1000);
    for (uint8_t& z : zps) z = static_cast<uint8_t>(rng());
    const uint8_t* zp_rows[8];
    for (size_t i = 0; i < 8; ++i) zp_rows[i] = zps.data() + i * zp_bytes;
    for (const size_t count : {1u, 3u, 8u}) {
      SCOPED_TRACE(tarnel_ir::cat("blocks=", nb, " rows=", count));
      std::vector<float> want(8 * nb), got(8 * nb);
      avx2::interleave_scales8(scales.data(), nb, count, nb, want.data());
      avx512::interleave_scales8(scales.data(), nb, count, nb, got.data());
      for (size_t b = 0; b < nb; ++b)
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(got[8 * b + i], want[8 * b + i]) << "scale " << b << ", " << i;
      avx2::interleave_zero_points8(zp_rows, count, nb, want.data());
      avx512::interleave_zero_points8(zp_rows, count, nb, got.data());
      for (size_t b = 0; b < nb; ++b)
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(got[8 * b + i], want[8 * b + i]) << "zero point " << b << ", " << i;
    }
  }
}

TEST(BorrowedInt4, BodyChoice) {
  if (!has_isa(IsaTier::Avx2)) GTEST_SKIP() << "the four-row bodies need AVX2 and FMA";
  EXPECT_EQ(borrowed_body(1, DotKernel::Avx2, 32), BorrowedBody::NBlock);
  EXPECT_EQ(borrowed_body(2, DotKernel::Avx2, 64), BorrowedBody::Prefill);
  EXPECT_EQ(borrowed_body(2, DotKernel::Avx2, 16), BorrowedBody::Decode);
  EXPECT_EQ(borrowed_body(5, DotKernel::Scalar, 32), BorrowedBody::Decode);
}

TEST(BorrowedInt4, BlockDotsAndBlockSums) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(128);
  for (float& v : x) v = u(rng);
  std::vector<uint8_t> codes(64);
  for (uint8_t& c : codes) c = static_cast<uint8_t>(rng());
  double want = 0;
  for (size_t j = 0; j < 64; ++j) want += (codes[j] & 15) * double(x[2 * j]) + (codes[j] >> 4) * double(x[2 * j + 1]);
  EXPECT_NEAR(borrowed_int4_scalar_dot(x.data(), 128, codes.data()), want, 1e-4);
  if (has_isa(IsaTier::Avx2)) {
    EXPECT_NEAR(avx2::borrowed_int4_block_dot(x.data(), 128, codes.data()), want, 1e-4);
  }
  if (supports(kAvx512F | kFma)) {
    EXPECT_NEAR(avx512::borrowed_int4_block_dot(x.data(), 128, codes.data()), want, 1e-4);
  }
  // Only the valid elements count: the high nibble of the last byte is not read.
  EXPECT_EQ(borrowed_int4_scalar_dot(x.data(), 1, codes.data()), static_cast<float>(codes[0] & 15) * x[0]);

  const std::vector<float> s = activation_block_sums(std::span<const float>(x.data(), 100), 32);
  ASSERT_EQ(s.size(), 4u);
  // Whole blocks (summed side by side on AVX-512) and the short last one keep
  // the left-to-right order from -0.0.
  for (size_t b = 0; b < 4; ++b) {
    float want_sum = -0.0f;
    for (size_t i = 32 * b; i < std::min<size_t>(100, 32 * b + 32); ++i) want_sum += x[i];
    EXPECT_EQ(std::bit_cast<uint32_t>(s[b]), std::bit_cast<uint32_t>(want_sum)) << "block " << b;
  }
}

// Every GEMV form gives the bits of the scalar loop, across the whole and
// partial 16-element chunks and the four-row unrolling.
TEST(GemvNk, VectorFormsGiveTheDefiningBits) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  for (size_t k : {1u, 15u, 16u, 17u, 40u, 100u, 1027u}) {
    const size_t rows = 7;
    std::vector<float> w(rows * k), x(k);
    for (float& v : w) v = u(rng);
    for (float& v : x) v = u(rng);
    std::vector<float> want(rows);
    for (size_t r = 0; r < rows; ++r) want[r] = gemv_nk_row_scalar(w.data() + r * k, x.data(), k);
    std::vector<float> got(rows);
    if (supports(kAvx2)) {
      avx2::gemv_nk_rows(w.data(), x.data(), k, rows, got.data());
      for (size_t r = 0; r < rows; ++r) EXPECT_EQ(std::bit_cast<uint32_t>(got[r]), std::bit_cast<uint32_t>(want[r])) << k;
    }
    if (supports(kAvx512F)) {
      avx512::gemv_nk_rows(w.data(), x.data(), k, rows, got.data());
      for (size_t r = 0; r < rows; ++r) EXPECT_EQ(std::bit_cast<uint32_t>(got[r]), std::bit_cast<uint32_t>(want[r])) << k;
    }
    gemv_nk_rows(w.data(), x.data(), k, 2, std::span<float>(got).first(3));
    EXPECT_EQ(got[0], want[2]);
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
