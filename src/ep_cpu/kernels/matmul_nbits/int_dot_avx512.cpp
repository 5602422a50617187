// Grouped u8 x i16 dot on 16 x 32-bit lanes: 32 elements per step, one
// 16-element step for the group's rest when it fits, the remainder scalar.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/int_dot_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

float block_dot_u8_i16(const uint8_t* w, const int16_t* a, size_t n, const float* scales, size_t group) {
  float tail = 0.0f;
  __m512 lanes = _mm512_setzero_ps();
  for (size_t j = 0, start = 0; start < n; ++j, start += group) {
    const size_t end = start + group < n ? start + group : n;
    const float c = scales[j];
    __m512i acc = _mm512_setzero_si512();
    size_t k = start;
    for (; k + 32 <= end; k += 32) {
      const __m512i wv = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k)));
      acc = _mm512_add_epi32(acc, _mm512_madd_epi16(wv, _mm512_loadu_si512(a + k)));
    }
    if (k + 16 <= end) {
      const __m256i wv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k)));
      const __m256i d = _mm256_madd_epi16(wv, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k)));
      __m128i s = _mm_add_epi32(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
      s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
      s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
      tail = tail + c * static_cast<float>(_mm_cvtsi128_si32(s));
      k += 16;
    }
    uint32_t rest = 0;
    for (; k < end; ++k) rest += static_cast<uint32_t>(int32_t{w[k]} * int32_t{a[k]});
    tail = tail + c * static_cast<float>(static_cast<int32_t>(rest));
    lanes = _mm512_add_ps(lanes, _mm512_mul_ps(_mm512_cvtepi32_ps(acc), _mm512_set1_ps(c)));
  }
  alignas(64) float l[16];
  _mm512_store_ps(l, lanes);
  float r = l[0];
  for (int i = 1; i < 16; ++i) r = r + l[i];
  return tail + r;
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

void u8_f32_rows(const U8Rows& w, const float* x, size_t first, size_t rows, float* out) {
  for (size_t i = 0; i < rows; ++i) {
    const size_t r = first + i;
    const uint8_t* c = w.codes + r * w.k;
    float sum = 0.0f;
    for (size_t b = 0; b < w.n_blocks; ++b) {
      const size_t start = b * w.block_size, end = start + w.block_size < w.k ? start + w.block_size : w.k;
      const size_t whole = start + (end - start) / 16 * 16;
      __m512 lanes = _mm512_setzero_ps();
      for (size_t j = start; j < whole; j += 16) {
        const __m512i cw = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j)));
        lanes = _mm512_add_ps(lanes, _mm512_mul_ps(_mm512_cvtepi32_ps(cw), _mm512_loadu_ps(x + j)));
      }
      float d = 0.0f;
      if (whole > start) {
        alignas(64) float l[16];
        _mm512_store_ps(l, lanes);
        d = l[0];
        for (int q = 1; q < 16; ++q) d = d + l[q];
      }
      float tail = 0.0f;
      for (size_t j = whole; j < end; ++j) tail = tail + static_cast<float>(c[j]) * x[j];
      const size_t bi = r * w.n_blocks + b;
      sum = sum + ((d + tail) * w.scales[bi] - w.terms[bi] * w.block_sums[b]);
    }
    out[i] = sum;
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
