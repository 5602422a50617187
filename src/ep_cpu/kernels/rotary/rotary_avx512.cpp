// The 512-bit rotation of split pairs: multiplies and adds rounded
// separately (no FMA), so the results are the portable loop's. The last
// partial group runs under a mask, so a head never leaves work for the
// narrower bodies.
#include <immintrin.h>

#include <cstddef>

#include "ep_cpu/kernels/rotary/rotary_isa.h"

namespace tarnel_ep_cpu::kernels::rotary_embedding::avx512 {

namespace {
inline void rotate16(const float* x, float* y, const float* c, const float* s, size_t half, __mmask16 m) {
  const __m512 x1 = _mm512_maskz_loadu_ps(m, x), x2 = _mm512_maskz_loadu_ps(m, x + half);
  const __m512 cv = _mm512_maskz_loadu_ps(m, c), sv = _mm512_maskz_loadu_ps(m, s);
  _mm512_mask_storeu_ps(y, m, _mm512_sub_ps(_mm512_mul_ps(x1, cv), _mm512_mul_ps(x2, sv)));
  _mm512_mask_storeu_ps(y + half, m, _mm512_add_ps(_mm512_mul_ps(x1, sv), _mm512_mul_ps(x2, cv)));
}
}  // namespace

size_t split_half(const float* x, float* y, const float* c, const float* s, size_t half) {
  size_t i = 0;
  for (; i + 16 <= half; i += 16) rotate16(x + i, y + i, c + i, s + i, half, 0xFFFF);
  if (i < half) rotate16(x + i, y + i, c + i, s + i, half, static_cast<__mmask16>((1u << (half - i)) - 1));
  return half;
}

size_t split_half_heads(const float* x, float* y, const float* c, const float* s, size_t half, size_t heads,
                        size_t stride) {
  for (size_t h = 0; h < heads; ++h) split_half(x + h * stride, y + h * stride, c, s, half);
  return half;
}

}  // namespace tarnel_ep_cpu::kernels::rotary_embedding::avx512
