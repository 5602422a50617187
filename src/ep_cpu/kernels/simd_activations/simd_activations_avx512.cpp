// AVX-512 bodies of the activation library (see simd_activations_avx512.h).
// Compiled with -ffp-contract=off: every multiply and add below is meant as a
// separate rounding unless written as an fma. g++ 12's AVX-512 headers start
// several intrinsics from an uninitialised "undefined" vector and warn about
// their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ep_cpu/kernels/simd_activations/simd_activations_avx512.h"

#include <immintrin.h>

#include <cstdint>

#include "ep_cpu/kernels/simd_activations/vector_math_avx512.h"

namespace tarnel_ep_cpu::kernels::simd_activations::avx512 {
namespace {

// Whole blocks, four at a time to overlap the cores' dependency chains, then
// one masked block whose off lanes load as 0.0 without touching memory.
template <class F>
[[gnu::always_inline]] inline void map_lanes(const float* in, size_t n, float* out, F f) {
  const size_t full = n & ~size_t{15};
  size_t i = 0;
  for (; i + 64 <= full; i += 64) {
    const __m512 r0 = f(_mm512_loadu_ps(in + i));
    const __m512 r1 = f(_mm512_loadu_ps(in + i + 16));
    const __m512 r2 = f(_mm512_loadu_ps(in + i + 32));
    const __m512 r3 = f(_mm512_loadu_ps(in + i + 48));
    _mm512_storeu_ps(out + i, r0);
    _mm512_storeu_ps(out + i + 16, r1);
    _mm512_storeu_ps(out + i + 32, r2);
    _mm512_storeu_ps(out + i + 48, r3);
  }
  for (; i < full; i += 16) _mm512_storeu_ps(out + i, f(_mm512_loadu_ps(in + i)));
  const size_t r = n - full;
  if (r != 0) {
    const __mmask16 m = static_cast<__mmask16>((1u << r) - 1);
    _mm512_mask_storeu_ps(out + full, m, f(_mm512_maskz_loadu_ps(m, in + full)));
  }
}

}  // namespace

void tanh_avx512(const float* input, size_t n, float* output) {
  map_lanes(input, n, output, [](__m512 x) { return tanh_lanes(x); });
}

void erf_avx512(const float* input, size_t n, float* output) {
  map_lanes(input, n, output, [](__m512 x) { return erf_lanes(x); });
}

void core_avx512(avx2::Core core, const float* input, size_t n, float* output) {
  switch (core) {
    case avx2::Core::Tanh: return map_lanes(input, n, output, [](__m512 x) { return tanh_lanes(x); });
    case avx2::Core::Erf: return map_lanes(input, n, output, [](__m512 x) { return erf_lanes(x); });
    case avx2::Core::ErfExp: return map_lanes(input, n, output, [](__m512 x) { return erf_exp_lanes(x); });
    default: fault_unserved_core();
  }
}

}  // namespace tarnel_ep_cpu::kernels::simd_activations::avx512
