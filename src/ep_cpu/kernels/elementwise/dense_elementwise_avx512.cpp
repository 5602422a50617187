// g++ 12's AVX-512 intrinsic headers start some results from an undefined
// register, which its flow analysis reports as used before set.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "ep_cpu/kernels/elementwise/dense_elementwise_isa.h"

namespace tarnel_ep_cpu::kernels::dense_elementwise::avx512 {

void clamp_lines(const float* x, float* y, size_t n, float lo, float hi, bool stream) {
  const __m512 l = _mm512_set1_ps(lo), h = _mm512_set1_ps(hi);
  auto at = [&](size_t i) { return _mm512_min_ps(h, _mm512_max_ps(l, _mm512_loadu_ps(x + i))); };
  if (stream) {
    for (size_t i = 0; i < n; i += 16) _mm512_stream_ps(y + i, at(i));
    _mm_sfence();
    return;
  }
  for (size_t i = 0; i < n; i += 16) _mm512_storeu_ps(y + i, at(i));
}

}  // namespace tarnel_ep_cpu::kernels::dense_elementwise::avx512
