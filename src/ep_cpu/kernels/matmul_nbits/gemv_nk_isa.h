// Raw entry points of the GEMV translation units; included by the ISA files,
// so it stays free of inline code.
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace avx2 {
// rows rows of w (row stride k) from `w` against x into out[0..rows).
void gemv_nk_rows(const float* w, const float* x, size_t k, size_t rows, float* out);
}  // namespace avx2
namespace avx512 {
void gemv_nk_rows(const float* w, const float* x, size_t k, size_t rows, float* out);
}  // namespace avx512
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
