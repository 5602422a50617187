// The packed 2-bit rows sixteen at a time: lane r holds weight row r's sum,
// taken element by element in the one-row order, so every output keeps the
// bits of the one-row form, whichever tile of activation rows and weight
// row groups it falls in. A 32-bit word of a block holds sixteen codes,
// code j at bits 2j and 2j + 1.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/packed_nbits_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

namespace {

// MR activation rows by NG groups of sixteen weight rows: each code is
// dequantized once for all MR rows, and the MR x NG sums are independent
// chains of additions.
template <int MR, int NG>
void rows_tile(const Packed2Rows& w, const float* x, size_t x_stride, size_t first, float* out, size_t out_stride) {
  const size_t e = w.block_size / 4;
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i row_offsets = _mm512_mullo_epi32(lanes, _mm512_set1_epi32(static_cast<int>(w.row_bytes)));
  const __m512i three = _mm512_set1_epi32(3);
  __m512 sum[MR][NG];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int g = 0; g < NG; ++g) sum[r][g] = _mm512_setzero_ps();
  for (size_t b = 0; b < w.n_blocks; ++b) {
    __m512 scale[NG], zero[NG];
#pragma GCC unroll 8
    for (int g = 0; g < NG; ++g) {
      alignas(64) float sc[16], zp[16];
      for (size_t r = 0; r < 16; ++r) {
        const size_t n = first + 16 * g + r;
        sc[r] = w.scales[n * w.n_blocks + b];
        zp[r] = w.zero_points == nullptr
                    ? 2.0f
                    : static_cast<float>((w.zero_points[n * w.zp_row_bytes + b / 4] >> (2 * (b % 4))) & 3);
      }
      scale[g] = _mm512_load_ps(sc);
      zero[g] = _mm512_load_ps(zp);
    }
    const size_t valid = w.k - b * w.block_size < w.block_size ? w.k - b * w.block_size : w.block_size;
    for (size_t q = 0; q * 16 < valid; ++q) {
      __m512i word[NG];
#pragma GCC unroll 8
      for (int g = 0; g < NG; ++g) {
        word[g] = _mm512_i32gather_epi32(row_offsets, w.codes + (first + 16 * g) * w.row_bytes + b * e + 4 * q, 1);
      }
      const size_t end = valid - q * 16 < 16 ? valid - q * 16 : 16;
      const size_t at = b * w.block_size + q * 16;
      auto step = [&](size_t j) __attribute__((always_inline)) {
#pragma GCC unroll 8
        for (int g = 0; g < NG; ++g) {
          const __m512i code = _mm512_and_si512(_mm512_srli_epi32(word[g], static_cast<unsigned>(2 * j)), three);
          const __m512 v = _mm512_mul_ps(_mm512_sub_ps(_mm512_cvtepi32_ps(code), zero[g]), scale[g]);
#pragma GCC unroll 8
          for (int r = 0; r < MR; ++r) {
            sum[r][g] = _mm512_add_ps(sum[r][g], _mm512_mul_ps(v, _mm512_set1_ps(x[r * x_stride + at + j])));
          }
        }
      };
      // A whole word unrolled, so that every shift takes an immediate count.
      if (end == 16) {
#pragma GCC unroll 16
        for (size_t j = 0; j < 16; ++j) step(j);
      } else {
        for (size_t j = 0; j < end; ++j) step(j);
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int g = 0; g < NG; ++g) _mm512_storeu_ps(out + r * out_stride + 16 * g, sum[r][g]);
}

}  // namespace

void packed2_rows16(const Packed2Rows& w, const float* x, size_t x_stride, size_t rows, size_t first, size_t groups,
                    float* out, size_t out_stride) {
  size_t r = 0;
  if (rows == 1) {
    size_t g = 0;
    for (; g + 2 <= groups; g += 2) rows_tile<1, 2>(w, x, x_stride, first + 16 * g, out + 16 * g, out_stride);
    if (g < groups) rows_tile<1, 1>(w, x, x_stride, first + 16 * g, out + 16 * g, out_stride);
    return;
  }
  for (size_t g = 0; g < groups; ++g) {
    const size_t o = 16 * g;
    for (r = 0; r + 4 <= rows; r += 4) {
      rows_tile<4, 1>(w, x + r * x_stride, x_stride, first + o, out + r * out_stride + o, out_stride);
    }
    switch (rows - r) {
      case 1: rows_tile<1, 1>(w, x + r * x_stride, x_stride, first + o, out + r * out_stride + o, out_stride); break;
      case 2: rows_tile<2, 1>(w, x + r * x_stride, x_stride, first + o, out + r * out_stride + o, out_stride); break;
      case 3: rows_tile<3, 1>(w, x + r * x_stride, x_stride, first + o, out + r * out_stride + o, out_stride); break;
      default: break;
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
