// The 256-bit bodies of ConvTranspose's tap pass, whole groups of 8.
#include <immintrin.h>

#include <cstddef>

#include "ep_cpu/kernels/conv/conv_transpose_isa.h"

namespace tarnel_ep_cpu::kernels::conv_transpose::avx2 {

size_t add_run(float* dst, const float* src, size_t n) {
  size_t j = 0;
  for (; j + 8 <= n; j += 8) _mm256_storeu_ps(dst + j, _mm256_add_ps(_mm256_loadu_ps(dst + j), _mm256_loadu_ps(src + j)));
  return j;
}

size_t interleave_pairs(const float* even, const float* odd, float bias, size_t pairs, float* dst) {
  const __m256 b = _mm256_set1_ps(bias);
  size_t j = 0;
  for (; j + 8 <= pairs; j += 8) {
    const __m256 e = _mm256_add_ps(_mm256_loadu_ps(even + j), b), o = _mm256_add_ps(_mm256_loadu_ps(odd + j), b);
    // unpack interleaves within 128-bit halves: lanes 0-1 and 4-5 of each,
    // then 2-3 and 6-7; the permutes put the halves in order.
    const __m256 l = _mm256_unpacklo_ps(e, o), h = _mm256_unpackhi_ps(e, o);
    _mm256_storeu_ps(dst + 2 * j, _mm256_permute2f128_ps(l, h, 0x20));
    _mm256_storeu_ps(dst + 2 * j + 8, _mm256_permute2f128_ps(l, h, 0x31));
  }
  return j;
}

}  // namespace tarnel_ep_cpu::kernels::conv_transpose::avx2
