// Activation rows as integer codes for the integer routes of MatMulNBits.
//
// quantize_activation: 8-bit symmetric codes stored with an offset of 128
// (128 stands for 0, codes 1..255), one scale per group of G values; the
// int8 repack route takes the weight block as the group. Positions at or
// beyond K hold 128 and a group wholly beyond K has scale 0.
// quantize_activation_i16: 16-bit codes (-32767..32767) in groups of G16.
// activation_block_sums: the f32 sum of the unquantized activation per weight
// block, from -0.0, left to right.
//
// Groups go to the AVX-512 block quantizers when they may run, else to the
// portable definition; both give the same codes and scales.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnel_ep_cpu::kernels::matmul_nbits {

struct QuantizedActivation {
  std::vector<uint8_t> codes;  // L
  std::vector<float> scales;   // floor(L / G)
  uint64_t groups = 0;
};

// values has K <= L elements; G > 0.
QuantizedActivation quantize_activation(std::span<const float> values, uint64_t padded, uint64_t group);

// The largest group whose 32-bit u8 x i16 sums stay exact: 256 x 255 x 32767
// < 2^31.
inline constexpr uint64_t kMaxI16Group = 256;

struct I16Activation {
  std::vector<int16_t> codes;  // K
  std::vector<float> scales;   // ceil(K / group)
  uint64_t group = 0;          // G16
};

// G16 = min(block_size, activation_quant_group(), 256).
uint64_t i16_group(uint64_t block_size);
I16Activation quantize_activation_i16(std::span<const float> values, uint64_t block_size);

std::vector<float> activation_block_sums(std::span<const float> values, uint64_t block_size);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
