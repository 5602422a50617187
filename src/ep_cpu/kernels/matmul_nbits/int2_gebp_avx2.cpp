// The 2-bit strip dequantizers on eight 32-bit lanes: half a strip's columns
// a vector.
#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/int2_gebp_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {

namespace {

struct V {
  using I = __m256i;
  using F = __m256;
  // Byte distance of each column from the first, up to 7 x stride, in signed 32-bit lanes; the
  // caller bounds the stride so that none overflows.
  static I lane_offsets(size_t stride) {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int>(stride)));
  }
  static I set1i(int v) { return _mm256_set1_epi32(v); }
  // The final 1 makes the offsets plain bytes, so columns need not start on a 4-byte boundary.
  static I gather(I offsets, const uint8_t* base) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), offsets, 1);
  }
  static F gatherf(I offsets, const uint8_t* base) {
    return _mm256_i32gather_ps(reinterpret_cast<const float*>(base), offsets, 1);
  }
  // The shift n is a bit position, twice the row's index in the word: n = 6 selects row 3. The
  // mask leaves two bits that are clear in magic, so the or acts as an addition.
  static F code_of(I x, unsigned n, I three, I magic) {
    return _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(x, n), three), magic));
  }
  static F loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void storeu(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F set1(float v) { return _mm256_set1_ps(v); }
  static F add(F x, F y) { return _mm256_add_ps(x, y); }
  static F sub(F x, F y) { return _mm256_sub_ps(x, y); }
  static F mul(F x, F y) { return _mm256_mul_ps(x, y); }
};

#include "ep_cpu/kernels/matmul_nbits/int2_gebp_body.h"

}  // namespace

// Writes eight slots per row while rows stay 16 floats apart, so calls at dst and dst + 8 fill a
// full strip.
void int2_strip8(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t k0, size_t rows, size_t block_size,
                 const float* scales, const float* zps, float* dst) {
  strip_body(data, bytes_per_column, n0, k0, rows, block_size, scales, zps, dst);
}

// A null scales or zps leaves the matching output untouched.
void int2_table8(const float* scales, size_t scale_stride, size_t blocks, const uint8_t* zps, size_t zp_stride,
                 size_t b0, float* scale_rows, float* zp_rows) {
  table_body(scales, scale_stride, blocks, zps, zp_stride, b0, scale_rows, zp_rows);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2
