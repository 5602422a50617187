// 256-bit body of the Int32 clamp. Compiled with AVX2; entered only after the
// run-time feature test.
#include <immintrin.h>

#include "ep_cpu/kernels/selection/clip_isa.h"

namespace tarnel_ep_cpu::kernels::selection::avx2 {

void clamp_i32_lines(const int32_t* x, int32_t* y, size_t n, int32_t lo, int32_t hi, bool stream) {
  const __m256i l = _mm256_set1_epi32(lo), h = _mm256_set1_epi32(hi);
  auto at = [&](size_t i) {
    return _mm256_min_epi32(_mm256_max_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)), l), h);
  };
  if (stream) {
    for (size_t i = 0; i < n; i += 8) _mm256_stream_si256(reinterpret_cast<__m256i*>(y + i), at(i));
    _mm_sfence();
    return;
  }
  for (size_t i = 0; i < n; i += 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i), at(i));
}

}  // namespace tarnel_ep_cpu::kernels::selection::avx2
