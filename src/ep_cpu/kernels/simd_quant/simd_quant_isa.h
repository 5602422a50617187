// Raw entry points of the AVX-512 quantizer unit; free of inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::simd_quant::avx512 {
float quantize_i8(const float* src, size_t n, int8_t* dst);
float quantize_i16(const float* src, size_t n, int16_t* dst);
float quantize_u8_offset(const float* src, size_t n, uint8_t* dst);
}  // namespace tarnel_ep_cpu::kernels::simd_quant::avx512
