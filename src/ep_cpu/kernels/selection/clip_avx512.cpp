// 512-bit body of the Int32 clamp. Compiled with AVX-512 F/BW/VL/DQ; entered
// only after the run-time feature test.
// g++ 12's AVX-512 intrinsic headers start some results from an undefined
// register, which its flow analysis reports as used before set.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "ep_cpu/kernels/selection/clip_isa.h"

namespace tarnel_ep_cpu::kernels::selection::avx512 {

void clamp_i32_lines(const int32_t* x, int32_t* y, size_t n, int32_t lo, int32_t hi, bool stream) {
  const __m512i l = _mm512_set1_epi32(lo), h = _mm512_set1_epi32(hi);
  auto at = [&](size_t i) { return _mm512_min_epi32(_mm512_max_epi32(_mm512_loadu_si512(x + i), l), h); };
  if (stream) {
    for (size_t i = 0; i < n; i += 16) _mm512_stream_si512(reinterpret_cast<__m512i*>(y + i), at(i));
    _mm_sfence();
    return;
  }
  for (size_t i = 0; i < n; i += 16) _mm512_storeu_si512(y + i, at(i));
}

}  // namespace tarnel_ep_cpu::kernels::selection::avx512
