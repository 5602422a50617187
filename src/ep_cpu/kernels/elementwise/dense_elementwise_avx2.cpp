#include <immintrin.h>

#include "ep_cpu/kernels/elementwise/dense_elementwise_isa.h"

namespace tarnel_ep_cpu::kernels::dense_elementwise::avx2 {

void clamp_lines(const float* x, float* y, size_t n, float lo, float hi, bool stream) {
  const __m256 l = _mm256_set1_ps(lo), h = _mm256_set1_ps(hi);
  auto at = [&](size_t i) { return _mm256_min_ps(h, _mm256_max_ps(l, _mm256_loadu_ps(x + i))); };
  if (stream) {
    // Both halves of a line back to back, so the line leaves whole.
    for (size_t i = 0; i < n; i += 16) {
      _mm256_stream_ps(y + i, at(i));
      _mm256_stream_ps(y + i + 8, at(i + 8));
    }
    _mm_sfence();
    return;
  }
  for (size_t i = 0; i < n; i += 16) {
    _mm256_storeu_ps(y + i, at(i));
    _mm256_storeu_ps(y + i + 8, at(i + 8));
  }
}

}  // namespace tarnel_ep_cpu::kernels::dense_elementwise::avx2
