// Copies of many short rows, as a split or concatenation along the last axis
// of a small tensor makes (rows of 128 bytes, hundreds of them a node). A
// call to memcpy per row costs more than moving the row's bytes; rows of a
// few common sizes take a copy of constant size, which the compiler writes
// as a handful of register moves in the loop.
#pragma once

#include <cstdint>
#include <cstring>

namespace tarnel_ep_cpu::kernels::layout {

namespace row_copy_detail {

template <uint64_t N>
void fixed_rows(uint8_t* dst, uint64_t dst_step, const uint8_t* src, uint64_t src_step, uint64_t rows) {
  for (uint64_t r = 0; r < rows; ++r, dst += dst_step, src += src_step) std::memcpy(dst, src, N);
}

}  // namespace row_copy_detail

// Row r (of `rows`, each `n` bytes) from src + r * src_step to dst + r *
// dst_step; no row may overlap another's destination.
inline void copy_rows(uint8_t* dst, uint64_t dst_step, const uint8_t* src, uint64_t src_step, uint64_t rows,
                      uint64_t n) {
  using row_copy_detail::fixed_rows;
  if (rows == 0 || n == 0) return;
  if (rows == 1 || (dst_step == n && src_step == n)) {
    std::memcpy(dst, src, rows * n);
    return;
  }
  switch (n) {
    case 4: return fixed_rows<4>(dst, dst_step, src, src_step, rows);
    case 8: return fixed_rows<8>(dst, dst_step, src, src_step, rows);
    case 16: return fixed_rows<16>(dst, dst_step, src, src_step, rows);
    case 32: return fixed_rows<32>(dst, dst_step, src, src_step, rows);
    case 64: return fixed_rows<64>(dst, dst_step, src, src_step, rows);
    case 128: return fixed_rows<128>(dst, dst_step, src, src_step, rows);
    default:
      for (uint64_t r = 0; r < rows; ++r, dst += dst_step, src += src_step) std::memcpy(dst, src, n);
  }
}

}  // namespace tarnel_ep_cpu::kernels::layout
