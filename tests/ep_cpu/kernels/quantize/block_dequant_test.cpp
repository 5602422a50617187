// The FP4 E2M1 and FP8 E4M3FN block codecs: decoded values of edge codes and
// scales, the order of the checks and their texts, the rounding of the FP4
// encoder (ties, saturation, signed zeros) and encode -> decode round trips.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "ep_cpu/kernels/quantize/block_dequant.h"

namespace {

namespace bd = tarnel_ep_cpu::kernels::block_dequant;

std::string message_of(const tarnel_ep_api::Result<void>& r) { return r ? "ok" : r.error().message(); }
const std::string kPrefix = "kernel execution failed: block dequantization: ";

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

TEST(BlockCodecs, Fp4DecodesEdgeCodesAndScales) {
  struct Case {
    uint8_t scale;
    std::vector<uint8_t> head;  // the first packed bytes; the rest are 0
    std::vector<float> want;    // the first decoded values
  };
  const Case cases[] = {
      // Low nibble first; 0xf7: 6.0 then -6.0.
      {127, {0x10, 0xf7}, {0.0f, 0.5f, 6.0f, -6.0f, 0.0f}},
      // Code 8 is -0.0 times the scale.
      {127, {0x98}, {-0.0f, -0.5f}},
      // Scale byte 0 is 2^-127, a subnormal: code 1 gives 2^-128, not 0.
      {0, {0x21}, {0x1p-128f, 0x1p-127f}},
      {254, {0x13}, {1.5f * 0x1p127f, 0.5f * 0x1p127f}},
      {130, {0x7e}, {-32.0f, 48.0f}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> packed(16, 0);
    std::copy(c.head.begin(), c.head.end(), packed.begin());
    std::vector<float> out(32, 99.0f);
    ASSERT_EQ(message_of(bd::dequantize_fp4_e2m1_block(c.scale, packed, out)), "ok");
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(bits(out[i]), bits(c.want[i])) << "value " << i;
    for (size_t i = c.want.size(); i < 32; ++i) EXPECT_EQ(bits(out[i]), 0u) << "value " << i;
  }
}

TEST(BlockCodecs, Fp8DecodesEdgeCodes) {
  struct Case {
    uint8_t scale, code;
    float want;
  };
  const Case cases[] = {
      {127, 0x7e, 448.0f},   {127, 0xfe, -448.0f},         {127, 0x01, 0x1p-9f}, {127, 0x80, -0.0f},
      {127, 0x07, 7 * 0x1p-9f}, {127, 0x08, 0x1p-6f},      {127, 0x38, 1.0f},    {127, 0x3f, 1.875f},
      {0, 0x38, 0x1p-127f},  {246, 0x7e, 448.0f * 0x1p119f}, {128, 0xc1, -2.25f * 2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> packed(64, 0x00);
    packed[5] = c.code;
    std::vector<float> out(64, 99.0f);
    ASSERT_EQ(message_of(bd::dequantize_fp8_e4m3_block(c.scale, packed, out)), "ok");
    EXPECT_EQ(bits(out[5]), bits(c.want)) << "code " << int(c.code);
    EXPECT_EQ(bits(out[4]), 0u);
  }
}

// Lengths first (packed before output), then the scale byte, then elements in
// order with the first failure ending the call.
TEST(BlockCodecs, RejectionsInCheckOrder) {
  std::vector<uint8_t> p15(15), p16(16), p64(64), p65(65);
  std::vector<float> o31(31), o32(32), o63(63), o64(64);
  auto fp4 = [&](uint8_t s, std::vector<uint8_t>& p, std::vector<float>& o) {
    return message_of(bd::dequantize_fp4_e2m1_block(s, p, o));
  };
  auto fp8 = [&](uint8_t s, std::vector<uint8_t>& p, std::vector<float>& o) {
    return message_of(bd::dequantize_fp8_e4m3_block(s, p, o));
  };
  EXPECT_EQ(fp4(255, p15, o31), kPrefix + "FP4 E2M1 block must contain 16 packed bytes, got 15");
  EXPECT_EQ(fp4(255, p16, o31), kPrefix + "FP4 E2M1 block must produce 32 values, got 31");
  EXPECT_EQ(fp4(255, p16, o32), kPrefix + "FP4 E2M1 block uses reserved E8M0 scale exponent 0xff");
  EXPECT_EQ(fp8(127, p65, o63), kPrefix + "FP8 E4M3FN block must contain 64 packed bytes, got 65");
  EXPECT_EQ(fp8(127, p64, o63), kPrefix + "FP8 E4M3FN block must produce 64 values, got 63");
  EXPECT_EQ(fp8(255, p64, o64), kPrefix + "FP8 E4M3FN block uses reserved E8M0 scale exponent 0xff");

  // 2.0 x 2^127 overflows; the values before it were written.
  p16[0] = 0x43;  // 1.5, then 2.0
  o32.assign(32, 7.0f);
  EXPECT_EQ(fp4(254, p16, o32),
            kPrefix + "FP4 E2M1 value 2 overflows with block scale 170141180000000000000000000000000000000");
  EXPECT_EQ(o32[0], 1.5f * 0x1p127f);
  EXPECT_EQ(o32[1], 7.0f);

  // A NaN code fails before an overflow that follows it, and after one that
  // precedes it.
  p64.assign(64, 0);
  p64[3] = 0x7f;
  p64[9] = 0x7e;
  EXPECT_EQ(fp8(127, p64, o64), kPrefix + "FP8 E4M3FN block contains reserved NaN code 0x7f");
  p64[3] = 0xff;
  EXPECT_EQ(fp8(127, p64, o64), kPrefix + "FP8 E4M3FN block contains reserved NaN code 0xff");
  p64[3] = 0x00;
  EXPECT_EQ(fp8(247, p64, o64),
            kPrefix + "FP8 E4M3FN value 448 overflows with block scale 1329228000000000000000000000000000000");
  p64[1] = 0xff;
  EXPECT_EQ(fp8(247, p64, o64), kPrefix + "FP8 E4M3FN block contains reserved NaN code 0xff");
}

TEST(BlockCodecs, E2M1EncoderRoundsToNearestWithEvenTies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x;
    uint8_t code;
  };
  const Case cases[] = {
      {0.0f, 0},   {-0.0f, 0},  {0.25f, 0},  {-0.25f, 0}, {0.26f, 1},  {0.75f, 2},  {1.25f, 2},   {1.75f, 4},
      {2.5f, 4},   {3.5f, 6},   {5.0f, 6},   {5.01f, 7},  {7.0f, 7},   {3e7f, 7},  {-0.3f, 9},   {-0.75f, 10},
      {-2.5f, 12}, {-5.0f, 14}, {-7.0f, 15}, {nan, 0},    {6.0f, 7},   {-6.0f, 15}, {0x1p-140f, 0}, {1.4f, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(bd::encode_e2m1(c.x), c.code) << c.x;
}

// Every value in [-6, 6] on a fine grid: the encoded code decodes to a value
// no farther from x than any other code, and 0 is never negative.
TEST(BlockCodecs, EncodeDecodeRoundTrip) {
  std::vector<uint8_t> packed(16);
  std::vector<float> out(32);
  for (int step = -600; step <= 600; ++step) {
    const float x = static_cast<float>(step) / 100.0f;
    const uint8_t code = bd::encode_e2m1(x);
    ASSERT_NE(code, 8) << x;
    packed.assign(16, 0);
    packed[0] = code;
    ASSERT_EQ(message_of(bd::dequantize_fp4_e2m1_block(127, packed, out)), "ok");
    const float err = std::fabs(x - out[0]);
    for (uint8_t k = 0; k < 16; ++k) EXPECT_LE(err, std::fabs(x - bd::e2m1_value(k))) << x << " code " << int(k);
  }
  // Every FP4 code survives a decode -> encode trip (-0.0 becomes +0.0).
  for (uint8_t k = 0; k < 16; ++k) EXPECT_EQ(bd::encode_e2m1(bd::e2m1_value(k)), k == 8 ? 0 : k);
}

TEST(BlockCodecs, PlainDecimalText) {
  EXPECT_EQ(bd::plain_decimal(2.0f), "2");
  EXPECT_EQ(bd::plain_decimal(0.5f), "0.5");
  EXPECT_EQ(bd::plain_decimal(-1.875f), "-1.875");
  EXPECT_EQ(bd::plain_decimal(0.1f), "0.1");
  EXPECT_EQ(bd::plain_decimal(-0.0f), "-0");
  EXPECT_EQ(bd::plain_decimal(1e-3f), "0.001");
  EXPECT_EQ(bd::plain_decimal(0x1p127f), "170141180000000000000000000000000000000");
  EXPECT_EQ(bd::plain_decimal(123456.7f), "123456.7");
}

}  // namespace
