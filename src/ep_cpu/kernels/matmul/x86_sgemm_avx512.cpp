// AVX-512 body of the f32 packed GEMM: two 16-column strips per call, one
// 16-lane accumulator per row and strip. Each lane runs the same fused chain
// in k order as the 8-lane kernel, so the product bits do not depend on which
// kernel ran; the wider registers double the work per instruction.
#include <immintrin.h>

#include <cstddef>

#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx512 {

namespace {

inline void write16(float* c, __m512 v, size_t cols, bool overwrite) {
  if (cols == 0) return;
  const __mmask16 m = cols >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << cols) - 1);
  if (overwrite) {
    _mm512_mask_storeu_ps(c, m, v);
  } else {
    _mm512_mask_storeu_ps(c, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, c), v));
  }
}

}  // namespace

void micro_6x32(const float* a, const float* b0, const float* b1, float* c, size_t ldc, size_t kc, size_t rows,
                size_t cols0, size_t cols1, bool overwrite) {
  __m512 c00 = _mm512_setzero_ps(), c01 = _mm512_setzero_ps();
  __m512 c10 = _mm512_setzero_ps(), c11 = _mm512_setzero_ps();
  __m512 c20 = _mm512_setzero_ps(), c21 = _mm512_setzero_ps();
  __m512 c30 = _mm512_setzero_ps(), c31 = _mm512_setzero_ps();
  __m512 c40 = _mm512_setzero_ps(), c41 = _mm512_setzero_ps();
  __m512 c50 = _mm512_setzero_ps(), c51 = _mm512_setzero_ps();
  for (size_t k = 0; k < kc; ++k) {
    const __m512 x0 = _mm512_loadu_ps(b0 + 16 * k);
    const __m512 x1 = _mm512_loadu_ps(b1 + 16 * k);
    __m512 av = _mm512_set1_ps(a[0]);
    c00 = _mm512_fmadd_ps(av, x0, c00);
    c01 = _mm512_fmadd_ps(av, x1, c01);
    av = _mm512_set1_ps(a[1]);
    c10 = _mm512_fmadd_ps(av, x0, c10);
    c11 = _mm512_fmadd_ps(av, x1, c11);
    av = _mm512_set1_ps(a[2]);
    c20 = _mm512_fmadd_ps(av, x0, c20);
    c21 = _mm512_fmadd_ps(av, x1, c21);
    av = _mm512_set1_ps(a[3]);
    c30 = _mm512_fmadd_ps(av, x0, c30);
    c31 = _mm512_fmadd_ps(av, x1, c31);
    av = _mm512_set1_ps(a[4]);
    c40 = _mm512_fmadd_ps(av, x0, c40);
    c41 = _mm512_fmadd_ps(av, x1, c41);
    av = _mm512_set1_ps(a[5]);
    c50 = _mm512_fmadd_ps(av, x0, c50);
    c51 = _mm512_fmadd_ps(av, x1, c51);
    a += 6;
  }
  const __m512 acc[6][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
  for (size_t r = 0; r < rows && r < 6; ++r) {
    write16(c + r * ldc, acc[r][0], cols0, overwrite);
    write16(c + r * ldc + 16, acc[r][1], cols1, overwrite);
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx512
