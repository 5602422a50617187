// Sixteen outputs to a register, the tail under lane masks. Compiled with
// AVX-512; entered only after the run-time feature test.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/pooling/pool_rows_isa.h"

namespace tarnel_ep_cpu::kernels::pooling::avx512 {

void max_rows(float* out, const float* const* rows, size_t n_rows, const size_t* offsets, size_t n_taps, size_t n) {
  const __m512 lowest = _mm512_set1_ps(-__builtin_inff());
  auto lanes = [n](size_t o) { return n <= o ? __mmask16(0) : n - o >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - o)) - 1); };
  // Four registers of outputs at a time: each output's chain of maxima is as
  // long as its window, and four chains keep the unit busy while one waits.
  for (size_t o = 0; o < n; o += 64) {
    const __mmask16 k0 = lanes(o), k1 = lanes(o + 16), k2 = lanes(o + 32), k3 = lanes(o + 48);
    __m512 b0 = lowest, b1 = lowest, b2 = lowest, b3 = lowest;
    for (size_t r = 0; r < n_rows; ++r)
      for (size_t u = 0; u < n_taps; ++u) {
        const float* v = rows[r] + offsets[u] + o;
        // max(a, b) answers b unless a > b: the scalar rule with a = the tap.
        b0 = _mm512_max_ps(_mm512_maskz_loadu_ps(k0, v), b0);
        b1 = _mm512_max_ps(_mm512_maskz_loadu_ps(k1, v + 16), b1);
        b2 = _mm512_max_ps(_mm512_maskz_loadu_ps(k2, v + 32), b2);
        b3 = _mm512_max_ps(_mm512_maskz_loadu_ps(k3, v + 48), b3);
      }
    _mm512_mask_storeu_ps(out + o, k0, b0);
    _mm512_mask_storeu_ps(out + o + 16, k1, b1);
    _mm512_mask_storeu_ps(out + o + 32, k2, b2);
    _mm512_mask_storeu_ps(out + o + 48, k3, b3);
  }
}

}  // namespace tarnel_ep_cpu::kernels::pooling::avx512
