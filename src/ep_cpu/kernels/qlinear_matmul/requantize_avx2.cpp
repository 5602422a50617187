// The requantization of QLinearMatMul eight values at a time, bit for bit
// the scalar requantize_value: the same f32 conversion, product and rounding
// to nearest even. Clamping the rounded value to +-2^30 before the integer
// conversion changes no result: with |zy| < 2^8 such a value saturates the
// 8-bit output exactly as the scalar's 64-bit one does, and the only NaN (a
// zero sum times an infinite multiplier) becomes 0 as there. Compiled with
// AVX2; entered only after the run-time feature test.
#include <immintrin.h>

#include "ep_cpu/kernels/qlinear_matmul/requantize_isa.h"

namespace tarnel_ep_cpu::kernels::qlinear_matmul::avx2 {

size_t requantize_row(const int32_t* acc, const float* m, float m0, int32_t zy, bool y_signed, size_t n,
                      uint8_t* dst) {
  const __m256 limit = _mm256_set1_ps(1073741824.0f), neg_limit = _mm256_set1_ps(-1073741824.0f);
  const __m256i zero_point = _mm256_set1_epi32(zy);
  const __m256i lo = _mm256_set1_epi32(y_signed ? -128 : 0), hi = _mm256_set1_epi32(y_signed ? 127 : 255);
  const __m256 mul0 = _mm256_set1_ps(m0);
  const size_t whole = n / 8 * 8;
  for (size_t j = 0; j < whole; j += 8) {
    const __m256 mul = m ? _mm256_loadu_ps(m + j) : mul0;
    const __m256 x = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + j)));
    __m256 v = _mm256_round_ps(_mm256_mul_ps(x, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    v = _mm256_min_ps(_mm256_max_ps(v, neg_limit), limit);
    __m256i q = _mm256_add_epi32(_mm256_cvtps_epi32(v), zero_point);
    q = _mm256_min_epi32(_mm256_max_epi32(q, lo), hi);
    // In range for both packs: the 16-bit one is exact, the byte one keeps
    // the low byte of each value (two's complement for Int8).
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    const __m128i b = y_signed ? _mm_packs_epi16(w, w) : _mm_packus_epi16(w, w);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j), b);
  }
  return whole;
}

}  // namespace tarnel_ep_cpu::kernels::qlinear_matmul::avx2
