// Symmetric block quantizers of f32 activations: one f32 scale per block and
// one integer code per element. The largest magnitude of the block (NaN
// ignored) maps to +-Q and zero to code 0:
//   scale = amax / Q, inv = Q / amax (two f32 divisions),
//   code = clamp(round_half_away(x x inv), -Q, Q), NaN -> 0,
// an all-zero (or empty, or zeros-and-NaN) block giving zero codes and scale
// 0. An infinite element makes inv 0, so every code is the zero code and the
// scale is +infinity. The offset form stores q + 128 (128 stands for 0).
//
// The portable forms are the definition; the AVX-512 forms give the same
// codes and scale and may be called only when have_avx512_quant() holds.
#pragma once

#include <cstdint>
#include <span>

namespace tarnel_ep_cpu::kernels::simd_quant {

// AVX-512 F, BW and VL with the OS saving their state; probed once.
bool have_avx512_quant();

// dst.size() == src.size(); each returns the block scale.
float quantize_block_i8_avx512(std::span<const float> src, std::span<int8_t> dst);      // Q 127
float quantize_block_i16_avx512(std::span<const float> src, std::span<int16_t> dst);    // Q 32767
float quantize_block_u8_offset_avx512(std::span<const float> src, std::span<uint8_t> dst);  // Q 127, +128

float quantize_block_i8_portable(std::span<const float> src, std::span<int8_t> dst);
float quantize_block_i16_portable(std::span<const float> src, std::span<int16_t> dst);
float quantize_block_u8_offset_portable(std::span<const float> src, std::span<uint8_t> dst);

}  // namespace tarnel_ep_cpu::kernels::simd_quant
