// The packed 2-bit rows sixteen at a time: lane r holds weight row r's sum,
// taken element by element in the one-row order, so every output keeps the
// bits of the one-row form. A 32-bit word of a block holds sixteen codes,
// code j at bits 2j and 2j + 1.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/packed_nbits_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

void packed2_rows16(const uint8_t* codes, size_t row_bytes, const float* scales, const uint8_t* zero_points,
                    size_t zp_row_bytes, size_t n_blocks, size_t block_size, size_t k, const float* x, size_t first,
                    float* out) {
  const size_t e = block_size / 4;
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i row_offsets = _mm512_mullo_epi32(lanes, _mm512_set1_epi32(static_cast<int>(row_bytes)));
  const __m512i three = _mm512_set1_epi32(3);
  __m512 sum = _mm512_setzero_ps();
  for (size_t b = 0; b < n_blocks; ++b) {
    alignas(64) float sc[16], zp[16];
    for (size_t r = 0; r < 16; ++r) {
      const size_t n = first + r;
      sc[r] = scales[n * n_blocks + b];
      zp[r] = zero_points == nullptr ? 2.0f
                                     : static_cast<float>((zero_points[n * zp_row_bytes + b / 4] >> (2 * (b % 4))) & 3);
    }
    const __m512 scale = _mm512_load_ps(sc), zero = _mm512_load_ps(zp);
    const size_t valid = k - b * block_size < block_size ? k - b * block_size : block_size;
    const uint8_t* base = codes + first * row_bytes + b * e;
    for (size_t w = 0; w * 16 < valid; ++w) {
      const __m512i word = _mm512_i32gather_epi32(row_offsets, base + 4 * w, 1);
      const size_t end = valid - w * 16 < 16 ? valid - w * 16 : 16;
      const float* xw = x + b * block_size + w * 16;
      for (size_t j = 0; j < end; ++j) {
        const __m512i code = _mm512_and_si512(_mm512_srli_epi32(word, static_cast<unsigned>(2 * j)), three);
        const __m512 v = _mm512_mul_ps(_mm512_sub_ps(_mm512_cvtepi32_ps(code), zero), scale);
        sum = _mm512_add_ps(sum, _mm512_mul_ps(v, _mm512_set1_ps(xw[j])));
      }
    }
  }
  _mm512_storeu_ps(out, sum);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
