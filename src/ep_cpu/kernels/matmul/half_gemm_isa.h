// Raw-pointer micro-kernels of the half-precision GEMM (see half_gemm.h).
// No inline code: included by the ISA translation unit.
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::half_gemm::avx2 {

// out(r, 0..7) += sum over k < kc of ap[r*kc + k] * bp[k*ldb + 0..7], for
// r < mr (1..4); accumulators start at 0 and are added to out once.
// The _fma variant fuses each step; the other rounds product and sum apart.
void micro_kernel_avx2_fma(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo,
                           size_t mr);
void micro_kernel_avx2(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo, size_t mr);
// The same on two adjacent 8-column groups at once (16 columns); each column
// accumulates exactly as in the one-group kernels.
void micro_kernel_avx2_fma_x2(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo,
                              size_t mr);
void micro_kernel_avx2_x2(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo, size_t mr);

}  // namespace tarnel_ep_cpu::kernels::half_gemm::avx2
