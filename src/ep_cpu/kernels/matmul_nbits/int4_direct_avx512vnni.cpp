// The int4 direct row on AVX-512 VNNI: two blocks per byte dot, the nibbles
// unsigned (0..15) and the zero point 8 taken off by the activation's
// corrections; four pairs per pass into four accumulators.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/int4_direct_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512vnni {

namespace {

// Blocks b and b + 1: 64 lanes low b, high b, low b + 1, high b + 1.
inline __m512 pair(const int8_t* lanes, const uint8_t* codes, const int32_t* corr, float s0, float s1) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
  const __m256i mask = _mm256_set1_epi8(15);
  const __m256i lo = _mm256_and_si256(bytes, mask);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), mask);
  const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);  // lo b, lo b+1, hi b, hi b+1
  const __m512i w = _mm512_shuffle_i64x2(both, both, _MM_SHUFFLE(3, 1, 2, 0));
  __m512i d = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w, _mm512_loadu_si512(lanes));
  d = _mm512_sub_epi32(d, _mm512_loadu_si512(corr));
  const __m512 scale = _mm512_insertf32x8(_mm512_set1_ps(s0), _mm256_set1_ps(s1), 1);
  return _mm512_mul_ps(_mm512_cvtepi32_ps(d), scale);
}

}  // namespace

float int4_dot_row(const int8_t* lanes, const uint8_t* codes, const float* wscales, size_t n_blocks,
                   const float* ascales, const int32_t* corrections) {
  const size_t pairs = n_blocks / 2;
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  auto at = [&](size_t p) {
    const size_t b = 2 * p;
    return pair(lanes + b * 32, codes + b * 16, corrections + b * 8, wscales[b] * ascales[b],
                wscales[b + 1] * ascales[b + 1]);
  };
  size_t p = 0;
  if (n_blocks >= 8) {
    for (; p + 4 <= pairs; p += 4) {
      _mm_prefetch(reinterpret_cast<const char*>(codes + (2 * p + 8) * 16), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(codes + (2 * p + 8) * 16 + 64), _MM_HINT_T0);
      a0 = _mm512_add_ps(a0, at(p));
      a1 = _mm512_add_ps(a1, at(p + 1));
      a2 = _mm512_add_ps(a2, at(p + 2));
      a3 = _mm512_add_ps(a3, at(p + 3));
    }
  }
  for (; p < pairs; ++p) a0 = _mm512_add_ps(a0, at(p));
  const __m512 t16 = _mm512_add_ps(_mm512_add_ps(a3, a2), _mm512_add_ps(a1, a0));
  const __m256 t8 = _mm256_add_ps(_mm512_castps512_ps256(t16), _mm512_extractf32x8_ps(t16, 1));
  const __m128 t4 = _mm_add_ps(_mm256_castps256_ps128(t8), _mm256_extractf128_ps(t8, 1));
  const __m128 t2 = _mm_add_ps(t4, _mm_movehl_ps(t4, t4));
  float total = _mm_cvtss_f32(_mm_add_ss(t2, _mm_shuffle_ps(t2, t2, 1)));
  if (n_blocks % 2 == 1) {
    const size_t b = n_blocks - 1;
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + b * 16));
    const __m128i mask = _mm_set1_epi8(15);
    const __m256i w = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(bytes, 4), mask), _mm_and_si128(bytes, mask));
    __m256i d = _mm256_dpbusd_epi32(_mm256_setzero_si256(), w,
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + b * 32)));
    d = _mm256_sub_epi32(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(corrections + b * 8)));
    alignas(32) float l[8];
    _mm256_store_ps(l, _mm256_mul_ps(_mm256_cvtepi32_ps(d), _mm256_set1_ps(wscales[b] * ascales[b])));
    float s = l[0];
    for (int i = 1; i < 8; ++i) s = s + l[i];
    total = total + s;
  }
  return total;
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512vnni
