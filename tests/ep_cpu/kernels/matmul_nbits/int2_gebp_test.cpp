// The 2-bit weight of the prefill GEBP: its vector strips give the bits of
// its column-by-column reading, and the GEBP on it gives the bits the 4-bit
// weight gives for the same codes held as 4-bit ones.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul_nbits/int2_gebp.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

namespace xs = matmul::x86_sgemm;

struct Weight2 {
  size_t k, n, block, blocks;
  std::vector<uint8_t> codes, zps;
  std::vector<float> scales;

  Weight2(size_t k_, size_t n_, size_t block_, bool zero_points, uint32_t seed)
      : k(k_), n(n_), block(block_), blocks((k_ + block_ - 1) / block_) {
    std::mt19937 rng(seed);
    codes.resize(n * blocks * block / 4);
    for (uint8_t& c : codes) c = static_cast<uint8_t>(rng());
    if (zero_points) {
      zps.resize(n * ((blocks + 3) / 4));
      for (uint8_t& z : zps) z = static_cast<uint8_t>(rng());
    }
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    scales.resize(n * blocks);
    for (float& s : scales) s = u(rng);
  }
  std::optional<std::span<const uint8_t>> zero_points() const {
    if (zps.empty()) return std::nullopt;
    return std::span<const uint8_t>(zps);
  }
  Int2Weight weight() const { return Int2Weight(codes, zero_points(), block, blocks); }
  BorrowedScales scale_of() const { return {BorrowedScales::Kind::F32, scales.data(), scales.size()}; }

  // The same codes and zero points as 4-bit ones; the 4-bit default zero
  // point is 8, so they are always given.
  struct As4 {
    std::vector<uint8_t> codes, zps;
  };
  As4 as4() const {
    As4 w;
    w.codes.assign(n * blocks * block / 2, 0);
    for (size_t e = 0; e < n * blocks * block; ++e) {
      const uint8_t q = (codes[e / 4] >> (2 * (e % 4))) & 3;
      w.codes[e / 2] |= static_cast<uint8_t>(q << (4 * (e % 2)));
    }
    {
      const size_t row2 = (blocks + 3) / 4, row4 = (blocks + 1) / 2;
      w.zps.assign(n * row4, 0);
      for (size_t c = 0; c < n; ++c)
        for (size_t b = 0; b < blocks; ++b) {
          const uint8_t z = zps.empty() ? 2 : (zps[c * row2 + b / 4] >> (2 * (b % 4))) & 3;
          w.zps[c * row4 + b / 2] |= static_cast<uint8_t>(z << (4 * (b % 2)));
        }
    }
    return w;
  }
};

// Strips of whole and part widths and heights, from the first K block and a
// later one, blocks of 16 to 128 with and without zero points; the strip's
// vector rows, its scalar row tail and its scalar columns all against
// dequant_column.
TEST(Int2Weight, StripsKeepTheColumnBits) {
  struct Case {
    size_t k, n, block;
    bool zp;
    size_t first, k0, count, ncols;
  };
  const Case cases[] = {
      {512, 48, 32, true, 16, 0, 256, 16},    // a whole strip from the second group of columns
      {512, 48, 32, false, 32, 256, 256, 16}, // a later K block, default zero point
      {600, 40, 16, true, 3, 512, 88, 16},    // the last K block: 80 vector rows, 8 scalar ones
      {1024, 37, 128, true, 8, 256, 256, 13}, // 13 columns: one group of 8 on AVX2, the rest scalar
      {300, 20, 64, true, 4, 0, 256, 16},     // zero points of fewer than a word of blocks per column
      {4096, 17, 64, true, 1, 3840, 256, 16}, // 64 blocks: the zero points cross words
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tarnel_ir::cat("k=", c.k, " block=", c.block, " zp=", c.zp, " k0=", c.k0, " cols=", c.ncols));
    const Weight2 w(c.k, c.n, c.block, c.zp, static_cast<uint32_t>(c.k + c.n));
    const Int2Weight weight = w.weight();
    std::vector<float> got(c.count * xs::kStripCols, -1.0f), want(c.count * xs::kStripCols, -1.0f);
    weight.dequant_strip(w.scale_of(), c.first, c.k0, c.count, c.ncols, got.data());
    for (size_t j = 0; j < c.ncols; ++j) {
      weight.dequant_column(w.scale_of(), c.first + j, c.k0, c.count, j, want.data());
    }
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
          << "row " << i / xs::kStripCols << " slot " << i % xs::kStripCols;
    }
  }
}

TEST(Int2Weight, GebpGivesTheFourBitWeightsBits) {
  if (!has_isa(IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  struct Case {
    size_t m, k, n, block;
    bool zp, bias;
  };
  const Case cases[] = {
      {2, 300, 20, 32, true, true},     // K ends inside a block and inside a K block
      {9, 256, 33, 16, false, false},   // default zero point 2, a part strip
      {64, 600, 96, 64, true, false},   // rows split over the pool
      {13, 130, 40, 128, true, true},   // one part block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tarnel_ir::cat("m=", c.m, " k=", c.k, " n=", c.n, " block=", c.block, " zp=", c.zp));
    const Weight2 w(c.k, c.n, c.block, c.zp, static_cast<uint32_t>(c.m * 7 + c.k));
    const Weight2::As4 w4 = w.as4();
    std::mt19937 rng(static_cast<uint32_t>(c.n));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> a(c.m * c.k), bias(c.n);
    for (float& v : a) v = u(rng);
    for (float& v : bias) v = u(rng);
    std::optional<std::span<const float>> b;
    if (c.bias) b = std::span<const float>(bias);
    const std::span<const uint8_t> zps4(w4.zps);
    std::vector<float> got(c.m * c.n, -1.0f), want(c.m * c.n, -2.0f);
    xs::quant_prefill_gebp(a, w.weight(), w.scale_of(), b, got, c.m, c.k, c.n);
    xs::quant_prefill_gebp(a, xs::Int4Weight(w4.codes, zps4, c.block, w.blocks), w.scale_of(), b, want, c.m, c.k,
                           c.n);
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "element " << i;
    }
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
