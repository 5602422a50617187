// The block decoders of the fifteen formats against hand-built blocks whose
// values follow from the format rules by hand (a table of formats x edge
// codes and scales), the lookup tables against the family's checksums, and
// the AVX2 decoders against the scalar ones bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/block_quant/block_decoders.h"
#include "ep_cpu/kernels/block_quant/block_grids.h"

namespace block_decoders_test {

using namespace tarnel_ep_cpu::kernels::block_quantized_matmul;

using tarnel_test::kInf, tarnel_test::kNaN;

// f16 bits.
constexpr uint16_t kOne = 0x3C00, kTwo = 0x4000, kHalf = 0x3800, kNegZero = 0x8000, kF16NaN = 0x7E00;

struct Write {
  size_t offset;
  std::vector<uint8_t> bytes;
};
Write u16(size_t offset, uint16_t v) { return {offset, {uint8_t(v), uint8_t(v >> 8)}}; }
Write u32(size_t offset, uint32_t v) { return {offset, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}}; }
Write at(size_t offset, std::vector<uint8_t> bytes) { return {offset, std::move(bytes)}; }

struct Expect {
  size_t index;
  float value;  // compared bit for bit; NaN matches any NaN
};

struct DecodeCase {
  const char* name;
  BlockFormat format;
  std::vector<Write> writes;  // over a zero block
  std::vector<Expect> expect;
};

std::vector<uint8_t> build(const DecodeCase& c) {
  std::vector<uint8_t> b(c.format.block_bytes(), 0);
  for (const Write& w : c.writes) std::copy(w.bytes.begin(), w.bytes.end(), b.begin() + w.offset);
  return b;
}

const std::vector<DecodeCase>& cases() {
  using F = BlockFormat;
  static const std::vector<DecodeCase> table = {
      // mxfp4: scale byte, then low nibble -> y[i], high nibble -> y[i + 16].
      {"mxfp4 codes", F::Mxfp4, {at(0, {127}), at(1, {0x10}), at(16, {0x8f})},
       {{0, 0.0f}, {16, 0.5f}, {15, -6.0f}, {31, 0.0f}, {1, 0.0f}}},
      {"mxfp4 subnormal scale", F::Mxfp4, {at(0, {0}), at(1, {0x92})}, {{0, 0x1p-127f}, {16, -0x1p-128f}}},
      {"mxfp4 largest scale", F::Mxfp4, {at(0, {254}), at(1, {0x43})}, {{0, 1.5f * 0x1p127f}, {16, kInf}}},
      {"mxfp4 reserved scale", F::Mxfp4, {at(0, {255}), at(1, {0x81})}, {{0, kNaN}, {16, 0.0f}, {1, 0.0f}}},
      {"iq4_nl", F::Iq4Nl, {u16(0, kOne), at(2, {0xf0})}, {{0, -127.0f}, {16, 113.0f}, {1, -127.0f}}},
      {"iq4_nl half scale", F::Iq4Nl, {u16(0, kHalf), at(3, {0x78})}, {{1, 0.5f}, {17, -5.0f}}},
      // Sub-block scales ls = low nibble | two high bits << 4, minus 32.
      {"iq4_xs", F::Iq4Xs, {u16(0, kOne), u16(2, 0xC002), at(4, {0x21, 0, 0, 0xf0}), at(8, {0x8f}), at(24, {0x07})},
       {{0, 113.0f}, {16, 1.0f}, {32, 300.0f}, {48, 3810.0f}, {64, 4064.0f}, {224, -3937.0f}, {240, -3937.0f}}},
      {"iq4_xs nan scale", F::Iq4Xs, {u16(0, kF16NaN)}, {{0, kNaN}, {255, kNaN}}},
      // iq3_s grid 511 = {1, 1, 15, 15}, grid 0 = {1, 1, 1, 1}.
      {"iq3_s", F::Iq3S, {u16(0, kOne), at(2, {255}), at(66, {0x01}), at(74, {0x05}), at(106, {0x31})},
       {{0, -3.0f}, {1, 3.0f}, {2, -45.0f}, {3, 45.0f}, {4, 3.0f}, {32, 7.0f}, {64, 1.0f}}},
      // iq3_xxs grid 255 = {4, 28, 52, 62}; sign pattern 1 -> bits 0 and 7.
      {"iq3_xxs", F::Iq3Xxs, {u16(0, kOne), at(2, {255}), u32(66, (3u << 28) | 1u)},
       {{0, -7.0f}, {1, 49.0f}, {2, 91.0f}, {3, 108.5f}, {4, 7.0f}, {7, -7.0f}, {32, 1.0f}}},
      // iq2_s grid 1023 is all 43, grid 1 = {43, 8, 8, ...}.
      {"iq2_s", F::Iq2S, {u16(0, kTwo), at(2, {255, 0, 1}), at(34, {0x80, 0, 0x02}), at(66, {0x03}), at(74, {0x21})},
       {{0, 32.25f}, {6, 32.25f}, {7, -32.25f}, {16, 53.75f}, {17, -10.0f}, {8, 6.0f}}},
      // iq2_xs: 9 grid bits, 7 sign-pattern bits (pattern 3 -> bits 0, 1).
      {"iq2_xs", F::Iq2Xs, {u16(0, kOne), u16(2, (3u << 9) | 511u), u16(6, 1), at(66, {0x10})},
       {{0, -5.375f}, {1, -5.375f}, {2, 5.375f}, {16, 16.125f}, {17, 3.0f}, {8, 1.0f}}},
      // iq2_xxs grid 255 = {8, 25, 8, 8, 25, 43, 43, 43}.
      {"iq2_xxs", F::Iq2Xxs, {u16(0, kOne), at(2, {255}), u32(6, (2u << 28) | (1u << 7))},
       {{0, 5.0f}, {1, 15.625f}, {5, 26.875f}, {8, -5.0f}, {9, 5.0f}, {15, -5.0f}, {32, 1.0f}}},
      // iq1_s grid 2047 is all +1, grid 0 all -1, grid 1 = {+1, -1, ...}.
      {"iq1_s", F::Iq1S, {u16(0, kOne), at(2, {255, 0, 0, 0, 1}), u16(34, 0xA007)},
       {{0, 4.375f}, {8, -5.625f}, {32, 1.125f}, {33, -0.875f}}},
      // iq1_m: d = 1.0 spread over the scale words' top nibbles (0xC, 0x3).
      {"iq1_m", F::Iq1M, {at(0, {255}), at(32, {0x0f}), u16(48, 0x0011), u16(52, 0xC000), u16(54, 0x3000)},
       {{0, 2.625f}, {8, -2.625f}, {16, -4.375f}, {32, -0.875f}}},
      {"iq1_m infinite scale", F::Iq1M, {u16(52, 0xC000), u16(54, 0x7000)}, {{0, -kInf}, {255, -kInf}}},
      // q2_k: y = q * (scale * d) - min * dmin.
      {"q2_k", F::Q2K, {at(0, {0x23, 0x40, 0x15, 0, 0, 0, 0x0f}), at(16, {0xe7}), u16(80, kOne), u16(82, kHalf)},
       {{0, 8.0f}, {32, 4.5f}, {64, 0.0f}, {96, 45.0f}, {16, -2.0f}, {128, 0.0f}}},
      // q3_k: scale[0] = 5; a clear mask bit lowers q by 4.
      {"q3_k", F::Q3K, {at(0, {0x01}), at(32, {0x03}), at(96, {0x05}), at(104, {0x02}), u16(108, kOne)},
       {{0, 15.0f}, {1, -20.0f}, {32, 128.0f}, {128, 128.0f}}},
      {"q5_k", F::Q5K, {u16(0, kOne), u16(2, kOne), at(4, {0x42, 3, 0, 0, 1, 0, 0, 0, 0x31}), at(16, {0x01}),
                        at(48, {0x4a})},
       {{0, 51.0f}, {32, 12.0f}, {128, -3.0f}}},
      {"q6_k", F::Q6K, {at(0, {0x5f}), at(32, {0x0a}), at(128, {0xe4}), at(192, {2, 0, 0xff, 0, 3, 0, 4}),
                        u16(208, kHalf)},
       {{0, -17.0f}, {32, 3.0f}, {64, 7.5f}, {96, 32.0f}}},
      {"q8_0", F::Q8_0, {u16(0, kHalf), at(2, {0x80}), at(33, {0x7f})}, {{0, -64.0f}, {31, 63.5f}, {1, 0.0f}}},
      // A negative zero scale keeps the product's sign rule.
      {"q8_0 negative zero", F::Q8_0, {u16(0, kNegZero), at(2, {0x05, 0xfb})}, {{0, -0.0f}, {1, 0.0f}, {2, -0.0f}}},
      {"q8_0 nan scale", F::Q8_0, {u16(0, kF16NaN)}, {{0, kNaN}, {31, kNaN}}},
  };
  return table;
}

void expect_values(const DecodeCase& c, const std::vector<float>& out) {
  for (const Expect& e : c.expect) {
    if (std::isnan(e.value)) {
      EXPECT_TRUE(std::isnan(out[e.index])) << c.name << " value " << e.index << " = " << out[e.index];
    } else {
      EXPECT_EQ(std::bit_cast<uint32_t>(out[e.index]), std::bit_cast<uint32_t>(e.value))
          << c.name << " value " << e.index << " = " << out[e.index] << ", want " << e.value;
    }
  }
}

TEST(BlockDecoders, HandBuiltBlocksOfEveryFormat) {
  std::vector<bool> covered(BlockFormat::kCount, false);
  for (const DecodeCase& c : cases()) {
    const std::vector<uint8_t> block = build(c);
    for (const DecoderTable* table : {&scalar_decoders(), &best_decoders()}) {
      std::vector<float> out(c.format.values_per_block(), 12345.0f);
      (*table)[c.format.code](block, out);
      expect_values(c, out);
      for (float v : out) ASSERT_NE(v, 12345.0f) << c.name << ": a value was not written";
    }
    covered[c.format.code] = true;
  }
  for (size_t f = 0; f < covered.size(); ++f) EXPECT_TRUE(covered[f]) << BlockFormat(BlockFormat::Code(f));
}

uint64_t fnv(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// The grids are the family's: any corrupted entry changes the checksum.
TEST(BlockDecoders, LookupTablesMatchTheFamilyTables) {
  EXPECT_EQ(fnv(kIq2XxsGrid.data(), sizeof kIq2XxsGrid), 0xbb4ee025b5ac6e8eull);
  EXPECT_EQ(fnv(kIq2XsGrid.data(), sizeof kIq2XsGrid), 0xc9b1ee61e79909bdull);
  EXPECT_EQ(fnv(kIq2SGrid.data(), sizeof kIq2SGrid), 0x123edd38a3b62b90ull);
  EXPECT_EQ(fnv(kIq3XxsGrid.data(), sizeof kIq3XxsGrid), 0xdfa5dc83d6a155d5ull);
  EXPECT_EQ(fnv(kIq3SGrid.data(), sizeof kIq3SGrid), 0xfa37020c25b44829ull);
  EXPECT_EQ(fnv(kIq1SGrid.data(), sizeof kIq1SGrid), 0x6703ed863501ae2eull);
  EXPECT_EQ(fnv(kSignPatterns.data(), sizeof kSignPatterns), 0xf19ba8f8c3292ba5ull);
  EXPECT_EQ(kIq2XxsGrid[300 % 256], 0x080819082b2b1908ull);
  EXPECT_EQ(kIq1SGrid[300], 0xff000000ff00ff00ull);
}

// Random blocks, with the scale fields forced through their edge values
// (subnormal, infinite and NaN f16; E8M0 0, 1, 254 and 255): the AVX2
// decoders give the scalar decoders' bits.
TEST(BlockDecoders, Avx2DecodersMatchScalarBits) {
  if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2)) GTEST_SKIP() << "the CPU has no AVX2";
  std::mt19937 rng(7);
  const uint16_t f16_edges[] = {kOne, 0x0001, 0x03ff, 0x7bff, 0x7c00, 0xfc00, kF16NaN, kNegZero, 0xb555};
  const uint8_t e8m0_edges[] = {0, 1, 126, 127, 128, 253, 254, 255};
  for (BlockFormat f : {BlockFormat::Mxfp4, BlockFormat::Iq4Nl, BlockFormat::Iq4Xs}) {
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<uint8_t> block(f.block_bytes());
      for (uint8_t& b : block) b = static_cast<uint8_t>(rng());
      if (f == BlockFormat::Mxfp4) {
        block[0] = e8m0_edges[trial % std::size(e8m0_edges)];
      } else if (trial % 2 == 0) {
        const uint16_t d = f16_edges[(trial / 2) % std::size(f16_edges)];
        block[0] = uint8_t(d);
        block[1] = uint8_t(d >> 8);
      }
      std::vector<float> want(f.values_per_block()), got(f.values_per_block());
      scalar_decoders()[f.code](block, want);
      avx2_decoders()[f.code](block, got);
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
            << f << " trial " << trial << " value " << i;
      }
    }
  }
}

}  // namespace block_decoders_test
