// The AVX2 block decoders (block_decoders_avx2.cpp): 16 code bytes per
// sub-block expanded with byte shuffles against the value table, eight values
// converted per instruction. Same contract and bits as the scalar decoders;
// the mxfp4 one requires a scale byte other than 255 (its entry routes 255 to
// the scalar decoder). Call only when has_isa(IsaTier::Avx2) holds.
#pragma once

#include <cstdint>

namespace tarnel_ep_cpu::kernels::block_quantized_matmul::avx2 {

// `d` is the block's f16 scale, converted by the caller (the scalar
// conversion, NaN payloads included).
void decode_mxfp4_block_avx2(const uint8_t* block, float* out);
void decode_iq4_nl_block_avx2(const uint8_t* block, float d, float* out);
void decode_iq4_xs_block_avx2(const uint8_t* block, float d, float* out);

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul::avx2
