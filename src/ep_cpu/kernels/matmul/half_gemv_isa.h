// Raw-pointer kernels of the half decode GEMV (see half_gemv.h); no inline
// code. The f16 kernels need F16C, all need AVX2 and FMA.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::half_gemv::avx2 {

// out[c] for c < count: the fused chain over k of W(k, j0 + c) * x[k], W
// stored K x N.
void stripe_simd_f16(const float* x, const uint16_t* w, float* out, size_t count, size_t j0, size_t K, size_t N);
void stripe_simd_bf16(const float* x, const uint16_t* w, float* out, size_t count, size_t j0, size_t K, size_t N);

// The blocked dot product of x with one W row of K values.
float dot_row_simd_f16(const float* x, const uint16_t* w_row, size_t K);
float dot_row_simd_bf16(const float* x, const uint16_t* w_row, size_t K);

}  // namespace tarnel_ep_cpu::kernels::half_gemv::avx2
