// Raw entry points of the block-quantized GEBP's AVX2 dequantizers. Included
// by the ISA file itself, so it stays free of inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2 {

// Eight 8-bit columns n0..n0+7 of one block segment: for g < groups, the
// 32-bit little-endian word at data + (n0 + c)*bytes_per_column + byte0 + 4g
// holds rows 4g..4g+3 of column c (row i in bits 8i..8i+7); row 4g + i, slot
// c of dst (row stride 16) = (code - zps[c]) * scales[c].
void int8_segment8(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t byte0, size_t groups,
                   const float* scales, const float* zps, float* dst);

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2
