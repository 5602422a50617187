/*
 * Checks conversions between 32-bit floats and two 16-bit formats, f16 and bf16, mostly by
 * exhaustive loops over bit patterns. For each format one test widens a pattern and narrows it
 * again, another narrows values at and just beside the midpoints between neighbours, and a table
 * pins the edges. f16 widening is also compared with a value computed independently in double.
 * NaNs are handled apart, because narrowing sets their quiet bit and the pattern may change.
 */
#include "ir/half.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace tarnel_ir {
namespace {

// A NaN has all exponent bits set and a nonzero mantissa; the second test keeps infinity (0x7C00)
// out.
bool f16_is_nan(uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0; }
bool bf16_is_nan(uint16_t b) { return (b & 0x7F80) == 0x7F80 && (b & 0x7F) != 0; }
// Comparing bits tells -0 from +0 and lets NaNs be compared, neither of which float equality can
// do.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(HalfTest, F16RoundTripsEveryPattern) {
  // The counter is 32 bits wide because a uint16_t would wrap to 0 and never reach 65536.
  for (uint32_t h = 0; h < 65536; ++h) {
    float f = f16_bits_to_f32(static_cast<uint16_t>(h));
    uint16_t back = f32_to_f16_bits(f);
    if (f16_is_nan(static_cast<uint16_t>(h))) {
      // NaNs keep sign and payload and come back quiet.
      EXPECT_EQ(back, h | 0x0200) << h;
    } else {
      EXPECT_EQ(back, h) << h;
    }
  }
}

TEST(HalfTest, F16WideningMatchesExactValue) {
  for (uint32_t h = 0; h < 65536; ++h) {
    uint32_t e = (h >> 10) & 0x1F, m = h & 0x3FF;
    if (e == 0x1F) continue;
    // Exponent 0 means no implicit leading bit, so the value is m * 2^-24. Otherwise bit 10 is
    // added: 0x3C00 has e = 15 and m = 0, giving 1024 * 2^-10 = 1.
    double mag = e == 0 ? std::ldexp(double(m), -24) : std::ldexp(double(m | 0x400), int(e) - 25);
    double expect = (h & 0x8000) ? -mag : mag;
    EXPECT_EQ(double(f16_bits_to_f32(static_cast<uint16_t>(h))), expect) << h;
  }
}

// Every midpoint between two neighbouring f16 values rounds to the even one,
// and a hair either side rounds to the nearer one.
TEST(HalfTest, F16NarrowingRoundsToNearestEven) {
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    float lo = f16_bits_to_f32(static_cast<uint16_t>(h));
    // The pattern after the largest finite value, 65504, is infinity, which has no usable
    // midpoint. 65536 is the next step of the same spacing, so the midpoint is 65520, which must
    // round to 0x7C00.
    float hi = h + 1 == 0x7C00 ? 65536.0f : f16_bits_to_f32(static_cast<uint16_t>(h + 1));
    float mid = static_cast<float>((double(lo) + double(hi)) / 2);
    uint16_t even = (h & 1) ? static_cast<uint16_t>(h + 1) : static_cast<uint16_t>(h);
    EXPECT_EQ(f32_to_f16_bits(mid), even) << h;
    EXPECT_EQ(f32_to_f16_bits(std::nextafter(mid, 0.0f)), h) << h;
    EXPECT_EQ(f32_to_f16_bits(std::nextafter(mid, 1e30f)), h + 1) << h;
    EXPECT_EQ(f32_to_f16_bits(-mid), even | 0x8000) << h;
  }
}

TEST(HalfTest, F16EdgeValues) {
  EXPECT_EQ(f32_to_f16_bits(65504.0f), 0x7BFF);
  EXPECT_EQ(f32_to_f16_bits(65519.0f), 0x7BFF);
  EXPECT_EQ(f32_to_f16_bits(65520.0f), 0x7C00);
  EXPECT_EQ(f32_to_f16_bits(std::ldexp(1.0f, -25)), 0x0000);
  EXPECT_EQ(f32_to_f16_bits(std::nextafter(std::ldexp(1.0f, -25), 1.0f)), 0x0001);
  // A signalling NaN whose payload lies entirely in the dropped low bits must still come out as a
  // NaN, not as infinity.
  EXPECT_EQ(f32_to_f16_bits(std::bit_cast<float>(0x7F800001u)), 0x7E00);
  EXPECT_EQ(f32_to_f16_bits(-INFINITY), 0xFC00);
  EXPECT_EQ(bits(f16_bits_to_f32(0x7C01)), 0x7FC02000u);
  EXPECT_EQ(f16_bits_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(bits(f16_bits_to_f32(0x8000)), 0x80000000u);
}

TEST(HalfTest, Bf16RoundTripsEveryPattern) {
  for (uint32_t b = 0; b < 65536; ++b) {
    float f = bf16_bits_to_f32(static_cast<uint16_t>(b));
    uint16_t back = f32_to_bf16_bits(f);
    EXPECT_EQ(back, bf16_is_nan(static_cast<uint16_t>(b)) ? (b | 0x0040) : b) << b;
    if (!bf16_is_nan(static_cast<uint16_t>(b))) {
      EXPECT_EQ(bits(f), b << 16);
    }
  }
}

TEST(HalfTest, Bf16NarrowingRoundsToNearestEven) {
  for (uint32_t b = 0; b < 0x7F80; ++b) {
    // Widening only appends 16 zero bits, so half a step is bit 15, and adding or subtracting 1
    // gives the nearest float on either side.
    uint32_t mid = (b << 16) | 0x8000u;  // exact midpoint to the next pattern
    uint16_t even = (b & 1) ? static_cast<uint16_t>(b + 1) : static_cast<uint16_t>(b);
    EXPECT_EQ(f32_to_bf16_bits(std::bit_cast<float>(mid)), even) << b;
    EXPECT_EQ(f32_to_bf16_bits(std::bit_cast<float>(mid - 1)), b) << b;
    EXPECT_EQ(f32_to_bf16_bits(std::bit_cast<float>(mid + 1)), b + 1) << b;
  }
}

TEST(HalfTest, Bf16EdgeValues) {
  EXPECT_EQ(bits(bf16_bits_to_f32(0x7F81)), 0x7FC10000u);
  EXPECT_EQ(bits(bf16_bits_to_f32(0x7F80)), 0x7F800000u);
  EXPECT_EQ(f32_to_bf16_bits(std::bit_cast<float>(0x3F808000u)), 0x3F80);
  // 0x3F81 is odd, so its tie goes up to 0x3F82; the tie above, at even 0x3F80, stays down.
  EXPECT_EQ(f32_to_bf16_bits(std::bit_cast<float>(0x3F818000u)), 0x3F82);
  // The largest finite float lies above the last midpoint, so it rounds up to infinity.
  EXPECT_EQ(f32_to_bf16_bits(std::bit_cast<float>(0x7F7FFFFFu)), 0x7F80);
  EXPECT_EQ(f32_to_bf16_bits(std::bit_cast<float>(0x7F800001u)), 0x7FC0);
}

}  // namespace
}  // namespace tarnel_ir
