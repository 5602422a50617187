// The packed 2-bit row tiles on sixteen 32-bit lanes.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/packed_nbits_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

namespace {

struct V {
  using I = __m512i;
  using F = __m512;
  static constexpr size_t kLanes = 16;
  static I lane_offsets(int stride) {
    return _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                              _mm512_set1_epi32(stride));
  }
  static I set1i(int v) { return _mm512_set1_epi32(v); }
  static I gather(I offsets, const uint8_t* base) { return _mm512_i32gather_epi32(offsets, base, 1); }
  static I srli(I x, unsigned n) { return _mm512_srli_epi32(x, n); }
  static I andi(I x, I y) { return _mm512_and_si512(x, y); }
  static I loadi(const int* p) { return _mm512_load_si512(p); }
  static F gatherf(I offsets, const float* base) { return _mm512_i32gather_ps(offsets, base, 4); }
  // f32 bits of ((x >> n) & 3) | magic, the mask and the or in one step.
  static F code_of(I x, unsigned n, I three, I magic) {
    return _mm512_castsi512_ps(_mm512_ternarylogic_epi32(srli(x, n), three, magic, 0xEA));
  }
  // out[t] lane i = the 32-bit word t of row i, for the 16 words at p + i x
  // stride.
  static void transposed(const uint8_t* p, size_t stride, I* out) {
    I r[16], a[16], b[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(p + i * stride);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      a[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
      a[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    // b[4i + c], 128-bit quarter l: word 4l + c of rows 4i to 4i + 3.
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      b[4 * i] = _mm512_unpacklo_epi64(a[4 * i], a[4 * i + 2]);
      b[4 * i + 1] = _mm512_unpackhi_epi64(a[4 * i], a[4 * i + 2]);
      b[4 * i + 2] = _mm512_unpacklo_epi64(a[4 * i + 1], a[4 * i + 3]);
      b[4 * i + 3] = _mm512_unpackhi_epi64(a[4 * i + 1], a[4 * i + 3]);
    }
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      const I t0 = _mm512_shuffle_i32x4(b[c], b[4 + c], 0x44), t1 = _mm512_shuffle_i32x4(b[c], b[4 + c], 0xEE);
      const I t2 = _mm512_shuffle_i32x4(b[8 + c], b[12 + c], 0x44), t3 = _mm512_shuffle_i32x4(b[8 + c], b[12 + c], 0xEE);
      out[c] = _mm512_shuffle_i32x4(t0, t2, 0x88);
      out[4 + c] = _mm512_shuffle_i32x4(t0, t2, 0xDD);
      out[8 + c] = _mm512_shuffle_i32x4(t1, t3, 0x88);
      out[12 + c] = _mm512_shuffle_i32x4(t1, t3, 0xDD);
    }
  }
  static F castf(I x) { return _mm512_castsi512_ps(x); }
  static F zero() { return _mm512_setzero_ps(); }
  static F load(const float* p) { return _mm512_load_ps(p); }
  static void storeu(float* p, F v) { _mm512_storeu_ps(p, v); }
  static F set1(float v) { return _mm512_set1_ps(v); }
  static F cvt(I x) { return _mm512_cvtepi32_ps(x); }
  static F sub(F x, F y) { return _mm512_sub_ps(x, y); }
  static F mul(F x, F y) { return _mm512_mul_ps(x, y); }
  static F add(F x, F y) { return _mm512_add_ps(x, y); }
};

#include "ep_cpu/kernels/matmul_nbits/packed2_tile.h"

}  // namespace

void packed2_rows16(const Packed2Rows& w, const float* x, size_t x_stride, size_t rows, size_t first, size_t groups,
                    float* out, size_t out_stride) {
  packed2_rows_all(w, x, x_stride, rows, first, groups, out, out_stride);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
