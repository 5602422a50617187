// Format names and sizes, the packed layout of dequantize_weight_kn (column
// by column, block rows along K, a partial last block row), its length checks
// and the refusal of mxfp4's reserved scale byte, and the expansion with the
// AVX2 table against the scalar one over every format.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/block_quant/dequantize.h"
#include "ep_cpu/test_views.h"

namespace dequantize_test {

using namespace tarnel_ep_cpu::kernels::block_quantized_matmul;

using tarnel_test::text;
const std::string kPrefix = "kernel execution failed: pkg.vorq::BlockQuantizedMatMul: ";

TEST(BlockFormats, NamesSizesAndParsing) {
  struct Row {
    const char* name;
    const char* display;
    uint64_t values, bytes;
  };
  const Row rows[] = {
      {"mxfp4", "Mxfp4", 32, 17},   {"iq4_nl", "Iq4Nl", 32, 18},   {"iq4_xs", "Iq4Xs", 256, 136},
      {"iq3_s", "Iq3S", 256, 110},  {"iq3_xxs", "Iq3Xxs", 256, 98}, {"iq2_s", "Iq2S", 256, 82},
      {"iq2_xs", "Iq2Xs", 256, 74}, {"iq2_xxs", "Iq2Xxs", 256, 66}, {"iq1_s", "Iq1S", 256, 50},
      {"iq1_m", "Iq1M", 256, 56},   {"q2_k", "Q2K", 256, 84},       {"q3_k", "Q3K", 256, 110},
      {"q5_k", "Q5K", 256, 176},    {"q6_k", "Q6K", 256, 210},      {"q8_0", "Q8_0", 32, 34},
  };
  for (size_t code = 0; code < std::size(rows); ++code) {
    const auto f = BlockFormat::parse(rows[code].name);
    ASSERT_TRUE(f) << rows[code].name;
    EXPECT_EQ(f->code, code);
    EXPECT_EQ(f->display_name(), rows[code].display);
    EXPECT_EQ(f->values_per_block(), rows[code].values);
    EXPECT_EQ(f->block_bytes(), rows[code].bytes);
  }
  // Exact and case-sensitive: display names and upper case are refused.
  for (const char* bad : {"Q8_0", "MXFP4", "q4_0", "", "q8_0 "}) {
    const auto f = BlockFormat::parse(bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(text(f.error()), kPrefix + "unsupported format '" + bad +
                                   "'; supported formats are mxfp4, iq4_nl, iq4_xs, iq3_s, iq3_xxs, iq2_s, iq2_xs, "
                                   "iq2_xxs, iq1_s, iq1_m, q2_k, q3_k, q5_k, q6_k, and q8_0");
  }
}

// A q8_0 block with scale 1.0 whose values start at `first`.
void put_q8_block(uint8_t* b, int8_t first) {
  b[0] = 0x00;
  b[1] = 0x3C;
  for (int i = 0; i < 32; ++i) b[2 + i] = static_cast<uint8_t>(static_cast<int8_t>(first + i));
}

// K = 33 spans two block rows: row 32 is the first value of each column's
// second block, the rest of that block is dropped.
TEST(DequantizeWeight, ColumnsOfBlockRowsWithAPartialLastRow) {
  const uint64_t k = 33, n = 3, nb = 2, B = 34;
  std::vector<uint8_t> packed(n * nb * B);
  for (uint64_t c = 0; c < n; ++c) {
    put_q8_block(&packed[(c * nb + 0) * B], static_cast<int8_t>(10 * c));
    put_q8_block(&packed[(c * nb + 1) * B], static_cast<int8_t>(-50 - static_cast<int>(c)));
  }
  const auto w = dequantize_weight_kn(BlockFormat::Q8_0, k, n, packed);
  ASSERT_TRUE(w) << text(w.error());
  ASSERT_EQ(w->size(), k * n);
  const float* v = w->data();
  for (uint64_t c = 0; c < n; ++c) {
    for (uint64_t r = 0; r < 32; ++r) EXPECT_EQ(v[r * n + c], static_cast<float>(10 * c + r)) << r << "," << c;
    EXPECT_EQ(v[32 * n + c], -50.0f - static_cast<float>(c));
  }

  // One value.
  std::vector<uint8_t> one(34);
  put_q8_block(one.data(), -7);
  const auto single = dequantize_weight_kn(BlockFormat::Q8_0, 1, 1, one);
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ(single->data()[0], -7.0f);
}

// Wide weights: several column tasks per block row, widths off the tile.
TEST(DequantizeWeight, WideWeightsMatchBlockByBlockDecoding) {
  std::mt19937 rng(3);
  for (BlockFormat f : {BlockFormat::Q8_0, BlockFormat::Q6K}) {
    const uint64_t V = f.values_per_block(), B = f.block_bytes();
    for (uint64_t n : {1u, 17u, 1030u}) {
      const uint64_t k = V + 5, nb = 2;
      std::vector<uint8_t> packed(n * nb * B);
      for (uint8_t& b : packed) b = static_cast<uint8_t>(rng());
      for (uint64_t blk = 0; blk < n * nb; ++blk) {  // finite scales
        packed[blk * B + (f == BlockFormat::Q8_0 ? 1 : B - 1)] = 0x30;
      }
      const auto w = dequantize_weight_kn(f, k, n, packed);
      ASSERT_TRUE(w);
      std::vector<float> block(V);
      for (uint64_t c = 0; c < n; ++c) {
        for (uint64_t r = 0; r < nb; ++r) {
          scalar_decoders()[f.code]({&packed[(c * nb + r) * B], B}, block);
          for (uint64_t i = 0; i < V && r * V + i < k; ++i) {
            ASSERT_EQ(std::bit_cast<uint32_t>(w->data()[(r * V + i) * n + c]), std::bit_cast<uint32_t>(block[i]))
                << f << " n " << n << " column " << c << " row " << r * V + i;
          }
        }
      }
    }
  }
}

TEST(DequantizeWeight, RefusesWrongLengthsAndTheReservedScale) {
  std::vector<uint8_t> packed(2 * 17 * 2);  // mxfp4, k = 64, n = 2
  for (int extra : {-1, 1}) {
    std::vector<uint8_t> p(packed.size() + extra);
    const auto w = dequantize_weight_kn(BlockFormat::Mxfp4, 64, 2, p);
    ASSERT_FALSE(w);
    EXPECT_EQ(text(w.error()), kPrefix + "packed_B must contain exactly 68 bytes, got " + std::to_string(p.size()));
  }
  const auto huge = dequantize_weight_kn(BlockFormat::Q8_0, 32, uint64_t{1} << 60, {});
  ASSERT_FALSE(huge);
  EXPECT_EQ(text(huge.error()), kPrefix + "packed_B byte count overflow");

  // One block of the last column carries scale byte 255: the FP4 codec's
  // error, whatever the CPU.
  packed[(1 * 2 + 1) * 17] = 255;
  for (const DecoderTable* table : {&scalar_decoders(), &best_decoders()}) {
    const auto w = dequantize_weight_kn(BlockFormat::Mxfp4, 64, 2, packed, *table);
    ASSERT_FALSE(w);
    EXPECT_EQ(text(w.error()),
              "kernel execution failed: block dequantization: FP4 E2M1 block uses reserved E8M0 scale exponent 0xff");
  }
}

// Every format, random bytes with partial block rows: the AVX2 table gives
// the scalar table's bits (mxfp4 scale bytes kept off the reserved 255).
TEST(DequantizeWeight, Avx2TableMatchesScalarTableForEveryFormat) {
  if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2)) GTEST_SKIP() << "the CPU has no AVX2";
  std::mt19937 rng(11);
  for (size_t code = 0; code < BlockFormat::kCount; ++code) {
    const BlockFormat f(static_cast<BlockFormat::Code>(code));
    const uint64_t V = f.values_per_block(), B = f.block_bytes(), k = 2 * V - 3, n = 5;
    std::vector<uint8_t> packed(n * 2 * B);
    for (uint8_t& b : packed) b = static_cast<uint8_t>(rng());
    if (f == BlockFormat::Mxfp4) {
      for (size_t blk = 0; blk < n * 2; ++blk) packed[blk * B] %= 255;
    }
    const auto want = dequantize_weight_kn(f, k, n, packed, scalar_decoders());
    const auto got = dequantize_weight_kn(f, k, n, packed, avx2_decoders());
    ASSERT_TRUE(want && got) << f;
    for (size_t i = 0; i < want->size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(got->data()[i]), std::bit_cast<uint32_t>(want->data()[i]))
          << f << " value " << i;
    }
  }
}

TEST(PackedTensorBytes, BorrowsDenseViewsAndCopiesStridedOnes) {
  std::vector<uint8_t> bytes(24);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const tarnel_test::ViewSpec dense({2, 3, 4}, bytes.data(), tarnel_ir::DataType::Uint8);
  const auto lent = packed_tensor_bytes(dense.in());
  ASSERT_TRUE(lent);
  EXPECT_TRUE(lent->is_borrowed());
  EXPECT_EQ(lent->span().data(), bytes.data());
  // Every other byte of the first 12.
  const tarnel_test::ViewSpec strided({2, 3}, {6, 2}, bytes.data(), tarnel_ir::DataType::Uint8);
  const auto copied = packed_tensor_bytes(strided.in());
  ASSERT_TRUE(copied);
  EXPECT_FALSE(copied->is_borrowed());
  EXPECT_EQ(std::vector<uint8_t>(copied->span().begin(), copied->span().end()),
            (std::vector<uint8_t>{0, 2, 4, 6, 8, 10}));
  const tarnel_test::ViewSpec wrong({24}, bytes.data(), tarnel_ir::DataType::Int8);
  const auto refused = packed_tensor_bytes(wrong.in());
  ASSERT_FALSE(refused);
  EXPECT_EQ(text(refused.error()), kPrefix + "packed weight dtype Int8 unsupported; expected Uint8");
}

}  // namespace dequantize_test
