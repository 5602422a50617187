// The 512-bit bodies of ConvTranspose's tap pass; the last partial group runs
// under a mask.
#include <immintrin.h>

#include <cstddef>

#include "ep_cpu/kernels/conv/conv_transpose_isa.h"

namespace tarnel_ep_cpu::kernels::conv_transpose::avx512 {

size_t add_run(float* dst, const float* src, size_t n) {
  size_t j = 0;
  for (; j + 16 <= n; j += 16) _mm512_storeu_ps(dst + j, _mm512_add_ps(_mm512_loadu_ps(dst + j), _mm512_loadu_ps(src + j)));
  if (j < n) {
    // Between 1 and 15 floats remain here, so the shift is in range; for n = 19 the loop stops at
    // j = 16 and the mask is 0b111.
    const __mmask16 m = static_cast<__mmask16>((1u << (n - j)) - 1);
    // Lanes outside the mask are neither read nor written, so memory past n stays untouched.
    _mm512_mask_storeu_ps(dst + j, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, dst + j), _mm512_maskz_loadu_ps(m, src + j)));
  }
  return n;
}

size_t interleave_pairs(const float* even, const float* odd, float bias, size_t pairs, float* dst) {
  const __m512 b = _mm512_set1_ps(bias);
  // Lanes 0-7 of each source to the low 16 outputs, 8-15 to the high ones.
  const __m512i lo = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
  // Indices 0-15 select from e and 16-31 from o; arguments run from the highest lane down, so the
  // stored order is e8, o8, e9, o9 and so on.
  const __m512i hi = _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
  size_t j = 0;
  for (; j + 16 <= pairs; j += 16) {
    const __m512 e = _mm512_add_ps(_mm512_loadu_ps(even + j), b), o = _mm512_add_ps(_mm512_loadu_ps(odd + j), b);
    _mm512_storeu_ps(dst + 2 * j, _mm512_permutex2var_ps(e, lo, o));
    _mm512_storeu_ps(dst + 2 * j + 16, _mm512_permutex2var_ps(e, hi, o));
  }
  if (j < pairs) {
    const size_t left = pairs - j;
    const __mmask16 m = static_cast<__mmask16>((1u << left) - 1);
    // Lanes past the tail hold just the bias; m0 and m1 keep them out of dst.
    const __m512 e = _mm512_add_ps(_mm512_maskz_loadu_ps(m, even + j), b);
    const __m512 o = _mm512_add_ps(_mm512_maskz_loadu_ps(m, odd + j), b);
    const size_t outs = 2 * left;
    // Eleven pairs left make 22 outputs: all 16 lanes of m0, then the low 6 of m1.
    const __mmask16 m0 = static_cast<__mmask16>(outs >= 16 ? 0xffffu : (1u << outs) - 1);
    // Below 16 outputs the subtraction would wrap, hence the test; a zero mask stores nothing.
    const __mmask16 m1 = static_cast<__mmask16>(outs > 16 ? (1u << (outs - 16)) - 1 : 0);
    _mm512_mask_storeu_ps(dst + 2 * j, m0, _mm512_permutex2var_ps(e, lo, o));
    _mm512_mask_storeu_ps(dst + 2 * j + 16, m1, _mm512_permutex2var_ps(e, hi, o));
  }
  return pairs;
}

}  // namespace tarnel_ep_cpu::kernels::conv_transpose::avx512
