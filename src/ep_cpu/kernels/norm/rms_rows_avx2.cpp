// The AVX2 scaling body of the RMS rows (no fused steps).
#include <immintrin.h>

#include "ep_cpu/kernels/norm/rms_rows_isa.h"

namespace tarnel_ep_cpu::kernels::rms_rows::avx2 {

void normalize_and_scale(const float* x, float* out, const float* scale, float inv, size_t n) {
  const __m256 iv = _mm256_set1_ps(inv);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), iv), _mm256_loadu_ps(scale + i)));
  }
  for (; i < n; ++i) out[i] = (x[i] * inv) * scale[i];
}

}  // namespace tarnel_ep_cpu::kernels::rms_rows::avx2
