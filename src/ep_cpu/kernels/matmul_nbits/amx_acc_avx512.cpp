// The AMX path's per-block scaling on 16-lane registers: one register per
// activation row covers the sixteen columns of a tile.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/amx_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::amx::avx512 {

void accumulate(float* acc, const int32_t* staging, const float* ws, const int32_t* wsum, const float* s,
                size_t s_stride, size_t rows) {
  const __m512 wsv = _mm512_loadu_ps(ws);
  const __m512i offset = _mm512_slli_epi32(_mm512_loadu_si512(wsum), 7);  // 128 x wsum, wrapping
  for (size_t i = 0; i < rows; ++i) {
    const __m512 h = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_load_si512(staging + i * 16), offset));
    const __m512 p = _mm512_mul_ps(wsv, _mm512_set1_ps(s[i * s_stride]));
    _mm512_store_ps(acc + i * 16, _mm512_add_ps(_mm512_load_ps(acc + i * 16), _mm512_mul_ps(p, h)));
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::amx::avx512
