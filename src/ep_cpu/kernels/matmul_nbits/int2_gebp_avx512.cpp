// The 2-bit strip dequantizers on sixteen 32-bit lanes: a whole strip's
// columns a vector.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/int2_gebp_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

namespace {

struct V {
  using I = __m512i;
  using F = __m512;
  static I lane_offsets(size_t stride) {
    return _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                              _mm512_set1_epi32(static_cast<int>(stride)));
  }
  static I set1i(int v) { return _mm512_set1_epi32(v); }
  static I gather(I offsets, const uint8_t* base) { return _mm512_i32gather_epi32(offsets, base, 1); }
  static F gatherf(I offsets, const uint8_t* base) { return _mm512_i32gather_ps(offsets, base, 1); }
  // f32 bits of ((x >> n) & 3) | magic, the mask and the or in one step.
  static F code_of(I x, unsigned n, I three, I magic) {
    return _mm512_castsi512_ps(_mm512_ternarylogic_epi32(_mm512_srli_epi32(x, n), three, magic, 0xEA));
  }
  static F loadu(const float* p) { return _mm512_loadu_ps(p); }
  static void storeu(float* p, F v) { _mm512_storeu_ps(p, v); }
  static F set1(float v) { return _mm512_set1_ps(v); }
  static F add(F x, F y) { return _mm512_add_ps(x, y); }
  static F sub(F x, F y) { return _mm512_sub_ps(x, y); }
  static F mul(F x, F y) { return _mm512_mul_ps(x, y); }
};

#include "ep_cpu/kernels/matmul_nbits/int2_gebp_body.h"

}  // namespace

void int2_strip16(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t k0, size_t rows,
                  size_t block_size, const float* scales, const float* zps, float* dst) {
  strip_body(data, bytes_per_column, n0, k0, rows, block_size, scales, zps, dst);
}

void int2_table16(const float* scales, size_t scale_stride, size_t blocks, const uint8_t* zps, size_t zp_stride,
                  size_t b0, float* scale_rows, float* zp_rows) {
  table_body(scales, scale_stride, blocks, zps, zp_stride, b0, scale_rows, zp_rows);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
