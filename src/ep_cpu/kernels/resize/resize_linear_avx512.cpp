// The 512-bit rows of the separable linear Resize: one gather per tap, the
// last partial group under a mask, so nothing is left to the portable loop.
#include <immintrin.h>

#include <cstddef>

#include "ep_cpu/kernels/resize/resize_linear_isa.h"

namespace tarnel_ep_cpu::kernels::resize::avx512 {

namespace {
// Handles the lanes of t and out from j whose bit in m is set. Lanes with a clear bit are neither
// loaded, gathered nor stored, so a partial group touches nothing past element n.
inline void row16(const float* row, const LinearRow& t, size_t j, __mmask16 m, float* out) {
  const __m512i lo = _mm512_maskz_loadu_epi32(m, t.lo + j), hi = _mm512_maskz_loadu_epi32(m, t.hi + j);
  const __m512 a = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), m, lo, row, 4);
  const __m512 b = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), m, hi, row, 4);
  const __m512 wa = _mm512_maskz_loadu_ps(m, t.lo_w + j), wb = _mm512_maskz_loadu_ps(m, t.hi_w + j);
  const __m512 sum = _mm512_add_ps(_mm512_mul_ps(wa, a), _mm512_mul_ps(wb, b));
  // Masked-off lanes have a zeroed wb and so count as single too, which has no effect because the
  // store below skips them.
  const __mmask16 single = _mm512_cmp_ps_mask(wb, _mm512_setzero_ps(), _CMP_EQ_OQ);
  _mm512_mask_storeu_ps(out + j, m, _mm512_mask_blend_ps(single, sum, a));
}

inline void blend16(const float* a, const float* b, __m512 wa, __m512 wb, size_t j, __mmask16 m, float* out) {
  const __m512 x = _mm512_maskz_loadu_ps(m, a + j), y = _mm512_maskz_loadu_ps(m, b + j);
  _mm512_mask_storeu_ps(out + j, m, _mm512_add_ps(_mm512_mul_ps(wa, x), _mm512_mul_ps(wb, y)));
}
}  // namespace

size_t linear_row(const float* row, const LinearRow& t, size_t n, float* out) {
  size_t j = 0;
  for (; j + 16 <= n; j += 16) row16(row, t, j, 0xffff, out);
  // Here n - j is 1 to 15, so the shift fits the mask. For n = 21, j is 16 and the mask is 0x1f,
  // covering elements 16 to 20.
  if (j < n) row16(row, t, j, static_cast<__mmask16>((1u << (n - j)) - 1), out);
  return n;
}

size_t linear_blend(const float* a, const float* b, float wa, float wb, size_t n, float* out) {
  const __m512 va = _mm512_set1_ps(wa), vb = _mm512_set1_ps(wb);
  size_t j = 0;
  // Unrolling changes no result, since each output depends only on its own index. For n = 100 this
  // loop does 64 elements, the next one 32, and the masked call the last 4.
  for (; j + 64 <= n; j += 64) {
    blend16(a, b, va, vb, j, 0xffff, out);
    blend16(a, b, va, vb, j + 16, 0xffff, out);
    blend16(a, b, va, vb, j + 32, 0xffff, out);
    blend16(a, b, va, vb, j + 48, 0xffff, out);
  }
  for (; j + 16 <= n; j += 16) blend16(a, b, va, vb, j, 0xffff, out);
  if (j < n) blend16(a, b, va, vb, j, static_cast<__mmask16>((1u << (n - j)) - 1), out);
  return n;
}

}  // namespace tarnel_ep_cpu::kernels::resize::avx512
