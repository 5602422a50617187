// Raw entry points of the packed 2-bit units; free of inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits {

// A packed 2-bit weight as the sixteen-row unit reads it; zero_points null
// means 2 for every block.
struct Packed2Rows {
  const uint8_t* codes;  // row_bytes per row, block_size / 4 per block
  size_t row_bytes;
  const float* scales;
  const uint8_t* zero_points;
  size_t zp_row_bytes, n_blocks, block_size, k;
};

namespace avx512 {
// Weight rows [first, first + 16 x groups) against `rows` activation rows
// (row r at x + r x x_stride): out[r x out_stride + i] for weight row
// first + i, each with the one-row summation order.
void packed2_rows16(const Packed2Rows& w, const float* x, size_t x_stride, size_t rows, size_t first, size_t groups,
                    float* out, size_t out_stride);
}  // namespace avx512
namespace avx2 {
void packed2_rows16(const Packed2Rows& w, const float* x, size_t x_stride, size_t rows, size_t first, size_t groups,
                    float* out, size_t out_stride);
}  // namespace avx2

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
