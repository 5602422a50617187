// One decoder per block format: block (at least B bytes) -> out (at least V
// values). Decoders cannot fail and write exactly out[0 .. V - 1]. Every
// product and difference is one f32 operation rounded to nearest, in the
// order the format fixes (never fused), so decoded values match bit for bit
// on every CPU; the AVX2 decoders give the scalar decoders' bits.
//
// mxfp4 scale byte 255 is reserved: both mxfp4 decoders give NaN for every
// non-zero code and +0.0 for codes 0 and 8; dequantize_weight_kn refuses such
// blocks with the FP4 codec's error before any decoded value is used.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "ep_cpu/kernels/block_quant/block_format.h"

namespace tarnel_ep_cpu::kernels::block_quantized_matmul {

using BlockDecoder = void (*)(std::span<const uint8_t> block, std::span<float> out);

void decode_mxfp4_block(std::span<const uint8_t> block, std::span<float> out);
void decode_iq4_nl_block(std::span<const uint8_t> block, std::span<float> out);
void decode_iq4_xs_block(std::span<const uint8_t> block, std::span<float> out);
void decode_iq3_s_block(std::span<const uint8_t> block, std::span<float> out);
void decode_iq3_xxs_block(std::span<const uint8_t> block, std::span<float> out);
void decode_iq2_s_block(std::span<const uint8_t> block, std::span<float> out);
void decode_iq2_xs_block(std::span<const uint8_t> block, std::span<float> out);
void decode_iq2_xxs_block(std::span<const uint8_t> block, std::span<float> out);
void decode_iq1_s_block(std::span<const uint8_t> block, std::span<float> out);
void decode_iq1_m_block(std::span<const uint8_t> block, std::span<float> out);
void decode_q2_k_block(std::span<const uint8_t> block, std::span<float> out);
void decode_q3_k_block(std::span<const uint8_t> block, std::span<float> out);
void decode_q5_k_block(std::span<const uint8_t> block, std::span<float> out);
void decode_q6_k_block(std::span<const uint8_t> block, std::span<float> out);
void decode_q8_0_block(std::span<const uint8_t> block, std::span<float> out);

// The AVX2 decoders' plain entries (block_decoders_avx2.cpp); call them only
// when has_isa(IsaTier::Avx2) holds.
void decode_mxfp4_block_avx2_dispatch(std::span<const uint8_t> block, std::span<float> out);
void decode_iq4_nl_block_avx2_dispatch(std::span<const uint8_t> block, std::span<float> out);
void decode_iq4_xs_block_avx2_dispatch(std::span<const uint8_t> block, std::span<float> out);

using DecoderTable = std::array<BlockDecoder, BlockFormat::kCount>;

// The scalar decoders, indexed by format code.
const DecoderTable& scalar_decoders();
// The scalar table with the AVX2 entries for mxfp4, iq4_nl and iq4_xs.
const DecoderTable& avx2_decoders();
// avx2_decoders() when the CPU has AVX2, else scalar_decoders().
const DecoderTable& best_decoders();

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul
