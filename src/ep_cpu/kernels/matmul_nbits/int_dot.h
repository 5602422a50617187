// Integer dot kernels of the integer MatMulNBits routes.
//
// u8 x i8: the exact 32-bit sum (wrapping) of a[i] x b[i], a unsigned
// (activation codes), b signed (weight codes); every tier returns the same
// integer. b must hold the full-step part of a's length.
//
// u8 x i16 grouped: sum over groups j of scales[j] x (exact integer dot of
// group j), groups G long from index 0 (the last shorter). Each tier fixes
// its f32 order: the scalar form adds group by group; the vector forms keep
// one integer lane vector per group, add its f32 lanes (times the scale) to
// f32 lane sums, send the part of a group below one full step to a scalar
// tail sum, and finish with tail + ((lane0 + lane1) + ...). G must not
// exceed kMaxI16Group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ep_cpu/kernels/matmul_nbits/tuning.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

int32_t dot_u8_i8_scalar(std::span<const uint8_t> a, std::span<const int8_t> b);
// Callable only where the processor has the tier.
int32_t dot_u8_i8_avx2(std::span<const uint8_t> a, std::span<const int8_t> b);
int32_t dot_u8_i8_avxvnni(std::span<const uint8_t> a, std::span<const int8_t> b);
int32_t dot_u8_i8_avx512vnni(std::span<const uint8_t> a, std::span<const int8_t> b);
// n elements on `tier` (which the host must have).
int32_t dot_u8_i8(DotKernel tier, const uint8_t* a, const int8_t* b, size_t n);

float block_dot_u8_i16_scalar(std::span<const uint8_t> w, std::span<const int16_t> a, std::span<const float> scales,
                              size_t group);
float block_dot_u8_i16_avx2(std::span<const uint8_t> w, std::span<const int16_t> a, std::span<const float> scales,
                            size_t group);
float block_dot_u8_i16_avx512bw(std::span<const uint8_t> w, std::span<const int16_t> a,
                                std::span<const float> scales, size_t group);
// The tier by have_avx512bw(), then have_avx2(), else scalar.
float block_dot_u8_i16(const uint8_t* w, const int16_t* a, size_t n, const float* scales, size_t group);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
