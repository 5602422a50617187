// What every AVX2 convolution body does as it stores a register: the clamp
// after the bias, and the lanes of a register that fall inside a row.
// Include only from translation units built for AVX2.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "ep_cpu/kernels/conv/conv_clamp.h"

namespace tarnel_ep_cpu::kernels::conv::avx2 {

// The two Relus' operand orders: conv_clamp.h.
inline __m256 clamp(__m256 v, Clamp c) {
  if (c == Clamp::Activation) return _mm256_max_ps(v, _mm256_setzero_ps());
  if (c == Clamp::ReluNode) return _mm256_max_ps(_mm256_setzero_ps(), v);
  return v;
}

// The lanes of the register starting at column `from` that lie below `cols`,
// set in the sign bit (as the masked loads and stores read them).
inline __m256i lanes(size_t cols, size_t from) {
  const int n = cols <= from ? 0 : cols - from >= 8 ? 8 : static_cast<int>(cols - from);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx2
