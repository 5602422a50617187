// The 256-bit rows of the separable linear Resize: one gather per tap, whole
// groups of 8; the portable loop does the rest.
#include <immintrin.h>

#include <cstddef>

#include "ep_cpu/kernels/resize/resize_linear_isa.h"

namespace tarnel_ep_cpu::kernels::resize::avx2 {

// The tables in t must hold n entries each. The return value is n rounded down to a multiple of 8:
// for n = 21 it is 16, and row_of finishes 16 to 20.
size_t linear_row(const float* row, const LinearRow& t, size_t n, float* out) {
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.lo + j));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.hi + j));
    // A single tap has hi equal to lo (see linear_axis), so the second gather reads a valid
    // element even where its weight is 0.
    const __m256 a = _mm256_i32gather_ps(row, lo, 4), b = _mm256_i32gather_ps(row, hi, 4);
    const __m256 wa = _mm256_loadu_ps(t.lo_w + j), wb = _mm256_loadu_ps(t.hi_w + j);
    const __m256 sum = _mm256_add_ps(_mm256_mul_ps(wa, a), _mm256_mul_ps(wb, b));
    const __m256 single = _mm256_cmp_ps(wb, _mm256_setzero_ps(), _CMP_EQ_OQ);
    _mm256_storeu_ps(out + j, _mm256_blendv_ps(sum, a, single));
  }
  return j;
}

// Has no zero-weight case: linear_planes handles rows with hi_w of 0 before it calls blend.
size_t linear_blend(const float* a, const float* b, float wa, float wb, size_t n, float* out) {
  const __m256 va = _mm256_set1_ps(wa), vb = _mm256_set1_ps(wb);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 x = _mm256_loadu_ps(a + j), y = _mm256_loadu_ps(b + j);
    _mm256_storeu_ps(out + j, _mm256_add_ps(_mm256_mul_ps(va, x), _mm256_mul_ps(vb, y)));
  }
  return j;
}

}  // namespace tarnel_ep_cpu::kernels::resize::avx2
