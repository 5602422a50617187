// Raw entry points of the nibble route's AVX2 unit; free of inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {
struct NibbleRows {
  const uint8_t* codes;   // row_bytes per row
  const float* scales;    // n_blocks per row
  const uint8_t* zero_points;  // zp_row_bytes per row, or null (8)
  const int16_t* values;
  const int32_t* block_sums;
  const float* ascales;
  size_t n_blocks, block_size;
};
int32_t nibble_block_dot(const uint8_t* codes, size_t bytes, const int16_t* values, size_t group);
void nibble_outputs(const NibbleRows& r, size_t first, size_t rows, float* out);
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2
