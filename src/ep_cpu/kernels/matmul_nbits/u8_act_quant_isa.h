// Raw entry point of the 256-bit activation quantizer of the 8-bit panels;
// free of inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {
// One group of n values to 16-bit codes (-32767..32767) with the portable
// quantizer's codes and scale, returned; the scale is 0 for a group of zeros
// and NaNs.
float quantize_i16_group(const float* src, size_t n, int16_t* dst);
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2
