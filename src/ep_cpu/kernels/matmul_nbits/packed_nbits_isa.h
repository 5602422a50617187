// Raw entry points of the packed 2-bit unit; free of inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {
// Sixteen weight rows from `first` of 2-bit codes (row_bytes per row,
// block_size codes per block), each in its own lane with the one-row
// summation order; zero_points null means 2 for every block.
void packed2_rows16(const uint8_t* codes, size_t row_bytes, const float* scales, const uint8_t* zero_points,
                    size_t zp_row_bytes, size_t n_blocks, size_t block_size, size_t k, const float* x, size_t first,
                    float* out);
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
