// The compressed cache records against records built by hand: FP8 block
// codes at the rounding edges, a hybrid FP8/BF16 record and an FP4 index
// record written and read back bit for bit, the stored widths and parser,
// the rotary tail, the Hadamard transform, and the reader's failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/compressed_sparse_attention/csa_test_util.h"
#include "ep_cpu/kernels/compressed_sparse_attention/index_select.h"
#include "ep_cpu/kernels/compressed_sparse_attention/record_format.h"
#include "ep_cpu/kernels/quantize/block_dequant.h"

namespace record_format_test {

using namespace tarnel_ep_cpu::kernels::compressed_sparse_attention;
using tarnel_test::exec_error;
using tarnel_test::HostTensor;

using tarnel_test::kCsa;
using tarnel_test::text;

TEST(CacheFormat, ParseAndStoredWidths) {
  EXPECT_EQ(*parse_cache_format("f32"), CacheFormat::F32);
  EXPECT_EQ(*parse_cache_format("fp8_e4m3_block64"), CacheFormat::Fp8E4m3Block64);
  EXPECT_EQ(*parse_cache_format("fp4_e2m1_block32"), CacheFormat::Fp4E2m1Block32);
  for (const char* bad : {"F32", "fp8"}) {
    EXPECT_EQ(text(parse_cache_format(bad).error()),
              exec_error(kCsa + "Unsupported: cache_format='" + bad +
                         "' is unsupported; expected f32, fp8_e4m3_block64, or fp4_e2m1_block32"));
  }
  struct Case {
    CacheFormat f;
    uint64_t D, RD;
    std::string want;  // the width, or the message
  };
  const Case cases[] = {
      {CacheFormat::Fp8E4m3Block64, 512, 64, "583"},
      {CacheFormat::Fp8E4m3Block64, 512, 0, "520"},
      {CacheFormat::Fp8E4m3Block64, 64, 64, "128"},
      {CacheFormat::Fp8E4m3Block64, 100, 64, "non-RoPE head dimension 36 must be divisible by FP8 block size 64"},
      {CacheFormat::Fp8E4m3Block64, 64, 65, "qk_rope_head_dim 65 exceeds head_dim 64"},
      {CacheFormat::Fp4E2m1Block32, 128, 17, "68"},
      {CacheFormat::Fp4E2m1Block32, 48, 0, "head_dim 48 must be divisible by FP4 block size 32"},
      {CacheFormat::F32, 512, 64, "512"},
  };
  for (const Case& c : cases) {
    auto w = stored_width(c.f, c.D, c.RD);
    EXPECT_EQ(w ? std::to_string(*w) : text(w.error()), w ? c.want : exec_error(kCsa + c.want)) << c.D << "/" << c.RD;
  }
}

// One block of 64 values with the largest magnitude `top` first and `x` second.
uint8_t code_of(float x, float top = 448.0f) {
  std::vector<float> block(64, 0.0f);
  block[0] = top;
  block[1] = x;
  uint8_t codes[64];
  auto scale = encode_fp8_block(block, codes);
  EXPECT_TRUE(scale);
  return codes[1];
}

TEST(Fp8Block, CodesAtTheRoundingEdges) {
  // amax 448 gives the scale 2^0: codes are the E4M3FN values themselves.
  struct Case {
    float x;
    uint8_t code;
  };
  const Case cases[] = {
      {448.0f, 0x7E}, {-448.0f, 0xFE}, {-0.0f, 0x80}, {0.0f, 0x00}, {1.0f, 0x38},
      {1.0625f, 0x38},   // halfway to 1.125: ties to the even mantissa
      {1.1875f, 0x3A},   // halfway between 1.125 and 1.25
      {0x1p-9f, 0x01},   // smallest subnormal
      {0x1p-10f, 0x00},  // half of it rounds to even (zero)
      {3 * 0x1p-10f, 0x02},
      {0x1.fp-7f, 0x08},  // rounds up into the smallest normal
      {-15.5f, 0xD8},     // halfway between 15 and 16: up to 16, the exponent carried
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(c.x), c.code) << c.x;

  std::vector<float> zeros(64, 0.0f);
  uint8_t codes[64];
  auto scale = encode_fp8_block(zeros, codes);
  ASSERT_TRUE(scale);
  // amax starts at 1e-4: 127 + ceil(log2(1e-4 / 448)) = 105.
  EXPECT_EQ(*scale, 105);
  EXPECT_EQ(std::vector<uint8_t>(codes, codes + 64), std::vector<uint8_t>(64, 0));

  zeros[7] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(text(encode_fp8_block(zeros, codes).error()),
            exec_error("block dequantization: FP8 E4M3FN input contains a non-finite value"));
}

// Alternating +1 and -1 normalise to themselves (to BF16) and round through
// FP8 with the block scale 2^-8 (byte 119) as the codes 0x78 and 0xF8.
std::vector<float> alternating(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i % 2 ? -1.0f : 1.0f;
  return v;
}

TEST(AttentionRecord, HybridRecordIsWrittenAndReadBitForBit) {
  const uint64_t D = 128, RD = 64;
  const std::vector<float> pooled = alternating(D), norm(D, 1.0f);
  auto rec = finalize_attention_record(pooled, norm, D, RD, 0, CacheFormat::Fp8E4m3Block64);
  ASSERT_TRUE(rec) << text(rec.error());
  std::vector<uint8_t> want = {119};
  for (size_t i = 0; i < 64; ++i) want.push_back(i % 2 ? 0xF8 : 0x78);
  // Position 0 leaves the tail as it was: BF16 1.0 (0x3F80) and -1.0 (0xBF80).
  for (size_t i = 0; i < RD; ++i) want.insert(want.end(), {0x80, static_cast<uint8_t>(i % 2 ? 0xBF : 0x3F)});
  ASSERT_TRUE(rec->packed);
  EXPECT_EQ(*rec->packed, want);
  EXPECT_EQ(rec->logical, pooled);

  auto read = dequantize_packed(want, 1, D, RD, CacheFormat::Fp8E4m3Block64);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, pooled);

  // The f32 format keeps the same logical record and stores nothing else.
  auto f32 = finalize_attention_record(pooled, norm, D, RD, 0, CacheFormat::F32);
  ASSERT_TRUE(f32);
  EXPECT_FALSE(f32->packed);
  EXPECT_EQ(f32->logical, rec->logical);
}

TEST(AttentionRecord, FpEightRoundingAppliesToEveryFormat) {
  // A value FP8 cannot hold (1.3 in a block of amax 448) comes back rounded,
  // whatever the stored format; the rotary tail only to BF16.
  std::vector<float> pooled(512, 0.5f), norm(512, 1.0f);
  pooled[3] = 1.3f;
  for (CacheFormat f : {CacheFormat::F32, CacheFormat::Fp8E4m3Block64}) {
    auto rec = finalize_attention_record(pooled, norm, 512, 64, 9, f);
    ASSERT_TRUE(rec);
    std::vector<float> block(rec->logical.begin(), rec->logical.begin() + 64);
    uint8_t codes[64];
    auto scale = encode_fp8_block(block, codes);
    ASSERT_TRUE(scale);
    std::vector<float> again(64);
    ASSERT_TRUE(tarnel_ep_cpu::kernels::block_dequant::dequantize_fp8_e4m3_block(*scale, codes, again));
    EXPECT_EQ(again, block) << "not a fixed point of the FP8 round trip";
  }
}

TEST(AttentionRecord, Failures) {
  const std::vector<float> ok(512, 1.0f), norm(512, 1.0f), short_norm(511, 1.0f);
  std::vector<float> huge(512, 1.0f);
  huge[5] = 1e20f;
  struct Case {
    const std::vector<float>* pooled;
    const std::vector<float>* norm;
    uint64_t RD;
    std::string message;
  };
  const Case cases[] = {
      {&ok, &short_norm, 64, "compressed record finalization width mismatch"},
      {&ok, &norm, 3, "qk_rope_head_dim must be even and <= head_dim, got 3 for 512"},
      {&ok, &norm, 2, "non-RoPE head dimension 510 must be divisible by 64"},
      {&huge, &norm, 64, "RMSNorm square sum is non-finite"},
  };
  for (const Case& c : cases) {
    auto r = finalize_attention_record(*c.pooled, *c.norm, 512, c.RD, 0, CacheFormat::F32);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(text(r.error()), exec_error(kCsa + c.message));
  }
}

TEST(IndexRecord, FpFourBlocksAreWrittenAndReadBitForBit) {
  // All zeros: the smallest amax gives the scale byte 1 and zero codes.
  std::vector<float> zeros(32, 0.0f);
  auto bytes = fp4_roundtrip(zeros);
  ASSERT_TRUE(bytes);
  std::vector<uint8_t> want(17, 0);
  want[0] = 1;
  EXPECT_EQ(*bytes, want);
  EXPECT_EQ(zeros, std::vector<float>(32, 0.0f));

  // E2M1 magnitudes with amax 6 keep their values under the scale 2^0 (byte
  // 127); 2.5 ties to 2 (the even code), -0.1 to code 0.
  std::vector<float> block = {6, -4, 3, 0.5f, 2.5f, -0.1f, -1.5f, 1};
  block.resize(32, 0.0f);
  auto packed = fp4_roundtrip(block);
  ASSERT_TRUE(packed);
  // Codes: 6 -> 7, -4 -> 14, 3 -> 5, 0.5 -> 1, 2.5 -> 4, -0.1 -> 0, -1.5 -> 11, 1 -> 2.
  std::vector<uint8_t> hand = {127, 0xE7, 0x15, 0x04, 0x2B};
  hand.resize(17, 0);
  EXPECT_EQ(*packed, hand);
  std::vector<float> read_back = {6, -4, 3, 0.5f, 2, 0, -1.5f, 1};
  read_back.resize(32, 0.0f);
  EXPECT_EQ(block, read_back);

  // A record of four such blocks reads back through the cache reader.
  std::vector<uint8_t> record;
  for (int k = 0; k < 4; ++k) record.insert(record.end(), hand.begin(), hand.end());
  auto values = dequantize_packed(record, 1, 128, 0, CacheFormat::Fp4E2m1Block32);
  ASSERT_TRUE(values);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(std::vector<float>(values->begin() + 32 * k, values->begin() + 32 * k + 32), read_back);
  }
  std::vector<float> odd(48, 0.0f);
  EXPECT_EQ(text(fp4_roundtrip(odd).error()), exec_error(kCsa + "FP4 index width 48 must be divisible by 32"));
}

TEST(IndexRecord, HadamardAndRotaryTail) {
  std::vector<float> v = {1, 0};
  ASSERT_TRUE(hadamard_bf16(v));
  EXPECT_EQ(v, (std::vector<float>{0.70703125f, 0.70703125f}));
  std::vector<float> four = {1, 2, 3, 4};
  ASSERT_TRUE(hadamard_bf16(four));
  EXPECT_EQ(four, (std::vector<float>{5, -1, -2, 0}));
  std::vector<float> bad(96, 1.0f);
  EXPECT_EQ(text(hadamard_bf16(bad).error()),
            exec_error(kCsa + "Unsupported: Hadamard index width must be a power of two, got 96"));

  // Pair 0 turns by the position itself (frequency 1); position 0 only
  // rounds to BF16.
  std::vector<float> tail = {1, 0, 1.001f, 0};
  ASSERT_TRUE(apply_compressed_rope(tail, 0));
  EXPECT_EQ(tail, (std::vector<float>{1, 0, 1.0f, 0}));
  tail = {1, 0};
  ASSERT_TRUE(apply_compressed_rope(tail, 1));
  EXPECT_EQ(tail[0], round_bf16(std::cos(1.0f)));
  EXPECT_EQ(tail[1], round_bf16(std::sin(1.0f)));
  std::vector<float> three(3, 0.0f);
  EXPECT_EQ(text(apply_compressed_rope(three, 4).error()), exec_error(kCsa + "compressed RoPE tail width must be even"));
}

TEST(CacheReader, TensorsAndTheirFailures) {
  // Two hand-built hybrid records of D = 128, RD = 64 read from a [1, 1, 2, 193] tensor.
  std::vector<uint8_t> record = {119};
  for (size_t i = 0; i < 64; ++i) record.push_back(i % 2 ? 0xF8 : 0x78);
  for (size_t i = 0; i < 64; ++i) record.insert(record.end(), {0x00, 0x40});  // BF16 2.0
  std::vector<uint8_t> two = record;
  two.insert(two.end(), record.begin(), record.end());
  HostTensor cache = HostTensor::of<uint8_t>({1, 1, 2, 193}, two);
  auto values = dequantize_cache(cache.in(), {1, 1, 2, 193}, 128, 64, CacheFormat::Fp8E4m3Block64);
  ASSERT_TRUE(values);
  std::vector<float> want = alternating(64);
  want.resize(128, 2.0f);
  want.insert(want.end(), want.begin(), want.end());
  EXPECT_EQ(*values, want);

  HostTensor empty = HostTensor::of<uint8_t>({2, 1, 0, 583}, {});
  auto none = dequantize_cache(empty.in(), {2, 1, 0, 583}, 512, 64, CacheFormat::Fp8E4m3Block64);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    std::vector<uint8_t> bytes;
    std::array<uint64_t, 4> dims;
    std::string message;
  };
  std::vector<uint8_t> reserved = record, nan_code = record;
  reserved[0] = 255;
  nan_code[3] = 0xFF;
  const Case cases[] = {
      {std::vector<uint8_t>(512), {1, 1, 1, 512},
       kCsa + "cache stored record width must be 583 for Fp8E4m3Block64, got 512"},
      {reserved, {1, 1, 1, 193}, "block dequantization: FP8 E4M3FN block uses reserved E8M0 scale exponent 0xff"},
      {nan_code, {1, 1, 1, 193}, "block dequantization: FP8 E4M3FN block contains reserved NaN code 0xff"},
  };
  for (const Case& c : cases) {
    const uint64_t D = c.dims[3] == 193 ? 128 : 512;
    HostTensor t = HostTensor::of<uint8_t>({c.dims.begin(), c.dims.end()}, c.bytes);
    auto r = dequantize_cache(t.in(), c.dims, D, 64, CacheFormat::Fp8E4m3Block64);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(text(r.error()), exec_error(c.message));
  }
  HostTensor floats = HostTensor::of<float>({1, 1, 1, 583}, std::vector<float>(583));
  EXPECT_EQ(text(dequantize_cache(floats.in(), {1, 1, 1, 583}, 512, 64, CacheFormat::Fp8E4m3Block64).error()),
            exec_error(kCsa + "cache must have dtype Uint8, got Float32"));
}

TEST(CombineRecords, PastThenEmittedPerBatch) {
  const std::vector<uint8_t> past = {1, 2, 3, 4}, emitted = {9, 8};
  auto batch_major = combine_packed_records(std::vector<uint8_t>{1, 2, 3, 4}, std::vector<uint8_t>{5, 6, 7, 8}, 2, 1, 1, 2);
  ASSERT_TRUE(batch_major);
  EXPECT_EQ(*batch_major, (std::vector<uint8_t>{1, 2, 5, 6, 3, 4, 7, 8}));
  auto only_new = combine_logical_records({}, std::vector<float>{1, 2}, 1, 0, 1, 2);
  ASSERT_TRUE(only_new);
  EXPECT_EQ(*only_new, (std::vector<float>{1, 2}));
  auto nothing = combine_logical_records({}, {}, 0, 3, 1, 2);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(text(combine_packed_records(past, {}, 2, 1, 1, 2).error()),
            exec_error(kCsa + "emitted packed source is out of bounds"));
}

}  // namespace record_format_test
