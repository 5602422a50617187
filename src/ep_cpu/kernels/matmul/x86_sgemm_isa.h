// Raw-pointer entry points of the x86 f32 GEMM translation units. Included by
// the ISA files themselves, so it must stay free of inline code.
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm {

namespace avx2 {
// See x86_sgemm.h; no argument checks.
void micro_6x16(const float* a_panel, const float* b_strip, float* c, size_t ldc, size_t kc, size_t rows,
                size_t cols, bool overwrite);
// Columns [first, first + width) of the single-row product.
void m1_columns(const float* a, const float* b, float* c, size_t K, size_t N, size_t first, size_t width);
// Strip rows r < kc, slots j < ncols = w[(first_row + j)*K + kb + r]; slots
// ncols..15 of those rows = 0.
void pack_nt_strip(const float* w, size_t K, size_t first_row, size_t kb, size_t kc, size_t ncols, float* strip);
}  // namespace avx2

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm
