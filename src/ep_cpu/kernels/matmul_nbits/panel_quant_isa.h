// Raw entry points of the panel activation quantizers; free of inline code.
//
// Each quantizes blocks [b, n_blocks) of one activation row of k values
// (blocks of `block` values, the last one cut at k) into signed codes, the
// block scale and the exact sum of the block's codes, with the codes and
// scale of the portable symmetric quantizer (Q 127). It stops at the first
// block it cannot take (a value that is not finite, or a length that is not
// a whole number of vectors) and returns its index, n_blocks when none; the
// caller quantizes that block the portable way and goes on from the next.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace avx2 {
size_t quantize_panel_blocks(const float* x, size_t k, size_t block, size_t b, int8_t* codes, float* scales,
                             int32_t* sums);
}  // namespace avx2
namespace avx512 {
size_t quantize_panel_blocks(const float* x, size_t k, size_t block, size_t b, int8_t* codes, float* scales,
                             int32_t* sums);
}  // namespace avx512
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
