// The borrowed 4-bit block dot on 16-lane registers.
#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/borrowed_int4_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

namespace {

// Zero-masked forms of the conversions: the unmasked intrinsics pass an
// undefined vector that g++ 12 reports as uninitialised.
constexpr __mmask16 kAll = 0xFFFF;

__m512 codes_to_ps(__m128i bytes) { return _mm512_maskz_cvtepi32_ps(kAll, _mm512_maskz_cvtepu8_epi32(kAll, bytes)); }

}  // namespace

float borrowed_int4_block_dot(const float* x, size_t len, const uint8_t* codes) {
  __m512 acc = _mm512_setzero_ps();
  const __m128i mask = _mm_set1_epi8(0x0F);
  for (size_t s = 0; s < len / 32; ++s) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + 16 * s));
    const __m128i lo = _mm_and_si128(v, mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), mask);
    const __m512 c0 = codes_to_ps(_mm_unpacklo_epi8(lo, hi));
    const __m512 c1 = codes_to_ps(_mm_unpackhi_epi8(lo, hi));
    acc = _mm512_fmadd_ps(c0, _mm512_loadu_ps(x + 32 * s), acc);
    acc = _mm512_fmadd_ps(c1, _mm512_loadu_ps(x + 32 * s + 16), acc);
  }
  const __m256 a = _mm256_add_ps(_mm512_maskz_extractf32x8_ps(0xFF, acc, 0), _mm512_maskz_extractf32x8_ps(0xFF, acc, 1));
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
