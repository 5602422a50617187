// The packed 2-bit row tiles on eight 32-bit lanes.

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/packed_nbits_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {

namespace {

struct V {
  using I = __m256i;
  using F = __m256;
  // Eight lanes make the shared tile code use two vectors per group of sixteen weight rows and at
  // most six activation rows per tile.
  static constexpr size_t kLanes = 8;
  static I lane_offsets(int stride) {
    // A stride of 32 gives 0, 32, up to 224. The unit is set by the gather that uses it: bytes in
    // gather, floats in gatherf.
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(stride));
  }
  static I set1i(int v) { return _mm256_set1_epi32(v); }
  static I gather(I offsets, const uint8_t* base) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), offsets, 1);
  }
  static I srli(I x, unsigned n) { return _mm256_srli_epi32(x, static_cast<int>(n)); }
  static I andi(I x, I y) { return _mm256_and_si256(x, y); }
  // An aligned load: p must lie on a 32-byte boundary, as the tile's alignas(64) buffer does.
  static I loadi(const int* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static F gatherf(I offsets, const float* base) { return _mm256_i32gather_ps(base, offsets, 4); }
  // f32 bits of ((x >> n) & 3) | magic.
  static F code_of(I x, unsigned n, I three, I magic) {
    // Code 3 becomes 0x4B000003, the float 8388611; subtracting a zero point of 2 in the same
    // form, 8388610, leaves exactly 1.
    return _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(srli(x, n), three), magic));
  }
  // out[t] lane i = the 32-bit word t of row i, for the 8 words at p + i x
  // stride.
  static void transposed(const uint8_t* p, size_t stride, I* out) {
    I r[8], a[8], b[8];
#pragma GCC unroll 8
    // Reads 32 bytes from each row, so the caller must make sure that eight whole words are left
    // in the last row too.
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i * stride));
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      // Unpacking works within each 128-bit half: a[0] holds words 0 and 1 of rows 0 and 1 in its
      // low half, words 4 and 5 in its high half.
      a[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
      a[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    // b[4i + c], 128-bit half h: word 4h + c of rows 4i to 4i + 3.
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i) {
      b[4 * i] = _mm256_unpacklo_epi64(a[4 * i], a[4 * i + 2]);
      b[4 * i + 1] = _mm256_unpackhi_epi64(a[4 * i], a[4 * i + 2]);
      b[4 * i + 2] = _mm256_unpacklo_epi64(a[4 * i + 1], a[4 * i + 3]);
      b[4 * i + 3] = _mm256_unpackhi_epi64(a[4 * i + 1], a[4 * i + 3]);
    }
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      // 0x20 joins the two low halves and 0x31 the two high ones: for c = 1, out[1] gets word 1 of
      // rows 0 to 7 and out[5] gets word 5.
      out[c] = _mm256_permute2x128_si256(b[c], b[4 + c], 0x20);
      out[4 + c] = _mm256_permute2x128_si256(b[c], b[4 + c], 0x31);
    }
  }
  static F castf(I x) { return _mm256_castsi256_ps(x); }
  static F zero() { return _mm256_setzero_ps(); }
  static F load(const float* p) { return _mm256_load_ps(p); }
  static void storeu(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F set1(float v) { return _mm256_set1_ps(v); }
  static F cvt(I x) { return _mm256_cvtepi32_ps(x); }
  static F sub(F x, F y) { return _mm256_sub_ps(x, y); }
  // A fused multiply-add would round once where the scalar loop rounds twice, and could change an
  // output's last bits.
  static F mul(F x, F y) { return _mm256_mul_ps(x, y); }
  static F add(F x, F y) { return _mm256_add_ps(x, y); }
};

#include "ep_cpu/kernels/matmul_nbits/packed2_tile.h"

}  // namespace

// V and the tile templates stay in the unnamed namespace, so the linker cannot merge them with the
// AVX-512 unit's. Call this only after an AVX2 check.
void packed2_rows16(const Packed2Rows& w, const float* x, size_t x_stride, size_t rows, size_t first, size_t groups,
                    float* out, size_t out_stride) {
  packed2_rows_all(w, x, x_stride, rows, first, groups, out, out_stride);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2
