// The element codecs of two microscaling block formats whose blocks carry one
// E8M0 power-of-two scale byte: FP4 E2M1 (32 values in 16 packed bytes, value
// 2i in the low nibble of byte i, 2i + 1 in the high nibble) and FP8 E4M3FN
// (64 values, one byte each). The compressed-attention cache writes and reads
// its records with them; where the scale byte sits in a record is the
// caller's business.
//
// Every failure is an Execution error whose text starts "block dequantization:
// " (built by error(), which callers use for their own encoding failures too).
// Pure functions; any number of threads may call them on disjoint outputs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ep_api/error.h"

namespace tarnel_ep_cpu::kernels::block_dequant {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;

inline constexpr std::string_view kFp4Name = "FP4 E2M1";
inline constexpr std::string_view kFp8Name = "FP8 E4M3FN";
inline constexpr size_t kFp4PackedBytes = 16;
inline constexpr size_t kFp4Values = 32;
inline constexpr size_t kFp8PackedBytes = 64;
inline constexpr size_t kFp8Values = 64;

// "block dequantization: {message}".
EpError error(std::string_view message);

// The value of FP4 E2M1 code c (0..15; bit 3 the sign, so 8 is -0.0).
float e2m1_value(uint8_t code);
// The value of an FP8 E4M3FN byte other than the NaN codes 0x7f and 0xff.
float e4m3fn_value(uint8_t byte);

// The scale of E8M0 byte e: 2^-127 (a subnormal) for 0, 2^(e - 127) for
// 1..254; 255 is reserved and fails with "{format} block uses reserved E8M0
// scale exponent 0xff".
Result<float> require_finite_scale(std::string_view format, uint8_t e);

// The nearest FP4 E2M1 code to x; a tie goes to the code with mantissa bit 0.
// Zero of either sign, everything in [-0.25, 0.25] and NaN give code 0, so -0.0
// is never produced; magnitudes above 6 saturate. Callers pass finite values
// they have already scaled into [-6, 6].
uint8_t encode_e2m1(float x);

// Decode one block into out. Checks in order: 16 (64) packed bytes, 32 (64)
// output values, scale byte not 255, then per element in order (FP8: a NaN
// code, "FP8 E4M3FN block contains reserved NaN code 0x7f"), and a product
// that is not finite: "{format} value {v} overflows with block scale {s}".
// Elements before a failing one have been written.
Result<void> dequantize_fp4_e2m1_block(uint8_t scale, std::span<const uint8_t> packed, std::span<float> out);
Result<void> dequantize_fp8_e4m3_block(uint8_t scale, std::span<const uint8_t> packed, std::span<float> out);

// v in plain decimal notation with the fewest significant digits that read
// back as the same f32 (2^127 is "170141180000000000000000000000000000000").
std::string plain_decimal(float v);

}  // namespace tarnel_ep_cpu::kernels::block_dequant
