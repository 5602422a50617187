// What every AVX-512 convolution body does as it stores a register: the
// clamp after the bias, and the lanes of a register that fall inside a row.
// Include only from translation units built for AVX-512.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "ep_cpu/kernels/conv/conv_clamp.h"

namespace tarnel_ep_cpu::kernels::conv::avx512 {

// The two Relus' operand orders: conv_clamp.h.
inline __m512 clamp(__m512 v, Clamp c) {
  if (c == Clamp::Activation) return _mm512_max_ps(v, _mm512_setzero_ps());
  if (c == Clamp::ReluNode) return _mm512_max_ps(_mm512_setzero_ps(), v);
  return v;
}

// The lanes of the register starting at column `from` that lie below `cols`.
inline __mmask16 lanes(size_t cols, size_t from) {
  if (cols <= from) return 0;
  const size_t n = cols - from;
  return n >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << n) - 1);
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx512
