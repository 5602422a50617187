// Raw-pointer entry points of the batched f32 drivers' ISA units. Included by
// the ISA files themselves, so it must stay free of inline code.
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm {

namespace avx2 {
// Columns [first, first + width) of the single-row product, B read row after
// row in long runs: the bits of m1_columns.
void m1_rows(const float* a, const float* b, float* c, size_t K, size_t N, size_t first, size_t width);
}  // namespace avx2

namespace avx512 {
// As avx2::m1_rows, 16 lanes at a time.
void m1_rows(const float* a, const float* b, float* c, size_t K, size_t N, size_t first, size_t width);
}  // namespace avx512

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm
