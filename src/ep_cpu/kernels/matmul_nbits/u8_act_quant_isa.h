// Raw entry points of the activation quantizers of the 8-bit panels; free of
// inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {
// One group of n values to 16-bit codes (-32767..32767) with the portable
// quantizer's codes and scale, returned; the scale is 0 for a group of zeros
// and NaNs.
float quantize_i16_group(const float* src, size_t n, int16_t* dst);
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {
// A row of n values (n a multiple of group, group a multiple of 16) to the
// codes and group scales the AVX-512 group quantizer gives, sixteen groups at
// a time. False when a value is not finite: the codes and scales written are
// then not those, and the caller quantizes the row group by group.
bool quantize_i16_row(const float* src, size_t n, size_t group, int16_t* dst, float* scales);
// Each of `blocks` blocks' f32 sum, from -0.0 left to right as
// activation_block_sums adds it.
void block_sums(const float* src, size_t blocks, size_t block_size, float* sums);
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
