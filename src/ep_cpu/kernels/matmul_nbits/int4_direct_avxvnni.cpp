// The int4 direct row on AVX-VNNI: the nibbles minus 8 as signed bytes, fed
// to the unsigned-by-signed byte dot as their magnitudes with the activation
// carrying their sign; even blocks into one accumulator, odd into another.
#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/int4_direct_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avxvnni {

namespace {

inline __m256 block(const int8_t* lanes, const uint8_t* codes, float scale) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
  const __m128i mask = _mm_set1_epi8(15);
  const __m128i lo = _mm_and_si128(bytes, mask);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), mask);
  const __m256i w = _mm256_sub_epi8(_mm256_set_m128i(hi, lo), _mm256_set1_epi8(8));
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
  const __m256i d = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), _mm256_abs_epi8(w), _mm256_sign_epi8(a, w));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(d), _mm256_set1_ps(scale));
}

}  // namespace

float int4_dot_row(const int8_t* lanes, const uint8_t* codes, const float* wscales, size_t n_blocks,
                   const float* ascales) {
  __m256 even = _mm256_setzero_ps(), odd = even;
  size_t b = 0;
  for (; b + 2 <= n_blocks; b += 2) {
    even = _mm256_add_ps(even, block(lanes + b * 32, codes + b * 16, wscales[b] * ascales[b]));
    odd = _mm256_add_ps(odd, block(lanes + b * 32 + 32, codes + b * 16 + 16, wscales[b + 1] * ascales[b + 1]));
  }
  if (b < n_blocks) even = _mm256_add_ps(even, block(lanes + b * 32, codes + b * 16, wscales[b] * ascales[b]));
  alignas(32) float t[8];
  _mm256_store_ps(t, _mm256_add_ps(odd, even));
  float r = t[0];
  for (int i = 1; i < 8; ++i) r = r + t[i];
  return r;
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avxvnni
