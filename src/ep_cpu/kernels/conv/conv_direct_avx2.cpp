// Sixteen output columns at a time in two registers, every tap applied while
// they stay there: one multiply and one add per tap (no fused multiply-add,
// so the scalar loop is the exact oracle). Compiled with AVX2; entered only
// after the run-time feature test.
#include <immintrin.h>

#include "ep_cpu/kernels/conv/conv_direct_isa.h"

namespace tarnel_ep_cpu::kernels::conv::avx2 {

namespace {

// Eight columns of a row read `stride` apart (1 or 2), from p.
inline __m256 load_columns(const float* p, size_t stride) {
  if (stride == 1) return _mm256_loadu_ps(p);
  // Stride 2: the even lanes of p[0..7] and the odd lanes of p[7..14] hold
  // columns 0..3 and 4..7 in the order 0 4 1 5 2 6 3 7.
  const __m256 mixed = _mm256_blend_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 7), 0xAA);
  return _mm256_permutevar8x32_ps(mixed, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

}  // namespace

void taps_sum(float* o, const float* const* src, const float* w, size_t taps, size_t stride, size_t n) {
  size_t j = 0;
  if (stride <= 2) {
    for (; j + 16 <= n; j += 16) {
      __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
      for (size_t t = 0; t < taps; ++t) {
        const __m256 wv = _mm256_set1_ps(w[t]);
        const float* p = src[t] + j * stride;
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(wv, load_columns(p, stride)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(wv, load_columns(p + 8 * stride, stride)));
      }
      _mm256_storeu_ps(o + j, a0);
      _mm256_storeu_ps(o + j + 8, a1);
    }
    for (; j + 8 <= n; j += 8) {
      __m256 a = _mm256_setzero_ps();
      for (size_t t = 0; t < taps; ++t) {
        a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(w[t]), load_columns(src[t] + j * stride, stride)));
      }
      _mm256_storeu_ps(o + j, a);
    }
  }
  for (; j < n; ++j) {
    float a = 0.0f;
    for (size_t t = 0; t < taps; ++t) a = a + w[t] * src[t][j * stride];
    o[j] = a;
  }
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx2
