// The 4-bit strip dequantizer of the block-quantized GEBP on 16-lane
// registers: one gather fills eight rows of a whole strip.
// g++ 12 flags the undefined source vector inside the gather intrinsic.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "ep_cpu/kernels/matmul/dequant_segment_int4.h"
#include "ep_cpu/kernels/matmul/quant_gebp_isa.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx512 {

namespace {

struct Lanes16 {
  static constexpr size_t kLanes = 16;
  using Int = __m512i;
  using Float = __m512;
  static Int column_offsets(size_t stride) {
    return _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                              _mm512_set1_epi32(static_cast<int>(stride)));
  }
  static Int splat(int v) { return _mm512_set1_epi32(v); }
  static Float load(const float* p) { return _mm512_loadu_ps(p); }
  static Float fsplat(float v) { return _mm512_set1_ps(v); }
  static void store(float* p, Float v) { _mm512_storeu_ps(p, v); }
  // Rows 0 .. count - 1 (count 1 to 8) of the scale table: row j lane c =
  // the float j of column c at at + c * stride bytes. Columns c and c + 8
  // share a register, so one 8 x 8 transpose serves both halves.
  static void scale_rows8(const float* at, size_t stride, size_t count, float* dst) {
    const auto* p = reinterpret_cast<const char*>(at);
    const __mmask8 m = static_cast<__mmask8>((1u << count) - 1);
    auto column = [&](size_t c) { return _mm256_maskz_loadu_ps(m, p + c * stride); };
    Float r[8];
    for (size_t c = 0; c < 8; ++c) {
      r[c] = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(column(c))),
                                                 _mm256_castps_pd(column(c + 8)), 1));
    }
    Float u[8];
    for (size_t h = 0; h < 8; h += 4) {
      const Float t0 = _mm512_unpacklo_ps(r[h], r[h + 1]), t1 = _mm512_unpackhi_ps(r[h], r[h + 1]);
      const Float t2 = _mm512_unpacklo_ps(r[h + 2], r[h + 3]), t3 = _mm512_unpackhi_ps(r[h + 2], r[h + 3]);
      // u[h + i], 128-bit lanes: columns h..h+3 of float i, then of float
      // i + 4, then the same for columns h + 8 ...
      u[h] = _mm512_shuffle_ps(t0, t2, 0x44);
      u[h + 1] = _mm512_shuffle_ps(t0, t2, 0xEE);
      u[h + 2] = _mm512_shuffle_ps(t1, t3, 0x44);
      u[h + 3] = _mm512_shuffle_ps(t1, t3, 0xEE);
    }
    const Int first = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
    const Int second = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
    for (size_t i = 0; i < 4; ++i) {
      if (i < count) _mm512_storeu_ps(dst + i * 16, _mm512_permutex2var_ps(u[i], first, u[i + 4]));
      if (i + 4 < count) _mm512_storeu_ps(dst + (i + 4) * 16, _mm512_permutex2var_ps(u[i], second, u[i + 4]));
    }
  }
  static Int load_int(const uint32_t* p) { return _mm512_loadu_si512(p); }
  static Int gather(const uint8_t* at, Int index) { return _mm512_i32gather_epi32(index, at, 1); }
  // words[g] lane c = the 32-bit word g of the 16 bytes at at + c * stride.
  static void load_words4(const uint8_t* at, size_t stride, Int* words) {
    auto quad = [&](size_t c) {
      const uint8_t* p = at + c * stride;
      Int z = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      z = _mm512_inserti32x4(z, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride)), 1);
      z = _mm512_inserti32x4(z, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * stride)), 2);
      z = _mm512_inserti32x4(z, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * stride)), 3);
      // Lane 4c + g (column c, word g) to lane 4g + c.
      return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), z);
    };
    const Int t0 = quad(0), t1 = quad(4), t2 = quad(8), t3 = quad(12);
    const Int u0 = _mm512_shuffle_i32x4(t0, t1, 0x44), u1 = _mm512_shuffle_i32x4(t0, t1, 0xEE);
    const Int u2 = _mm512_shuffle_i32x4(t2, t3, 0x44), u3 = _mm512_shuffle_i32x4(t2, t3, 0xEE);
    words[0] = _mm512_shuffle_i32x4(u0, u2, 0x88);
    words[1] = _mm512_shuffle_i32x4(u0, u2, 0xDD);
    words[2] = _mm512_shuffle_i32x4(u1, u3, 0x88);
    words[3] = _mm512_shuffle_i32x4(u1, u3, 0xDD);
  }
  static Float add(Float a, Float b) { return _mm512_add_ps(a, b); }
  // z arrives as 2^23 + z (see strips::kCodeBias); one ternary op masks the
  // code and sets its exponent.
  template <int I>
  [[gnu::always_inline]] static void row(Int words, Int code, Float z, Float s, float* d) {
    const Int q = _mm512_ternarylogic_epi32(_mm512_srli_epi32(words, 4 * I), code,
                                            _mm512_set1_epi32(strips::kCodeBiasBits), 0xEA);
    _mm512_storeu_ps(d, _mm512_mul_ps(_mm512_sub_ps(_mm512_castsi512_ps(q), z), s));
  }
};

}  // namespace

void int4_strip16(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t k0, size_t rows, size_t block_size,
                  const float* scales, const float* zps, float* dst) {
  strips::int4_strip<Lanes16>(data, bytes_per_column, n0, k0, rows, block_size, scales, zps, dst);
}

void int4_table16(const float* scales, size_t scale_stride, size_t blocks, const uint8_t* zps, size_t zp_stride,
                  float* scale_rows, float* zp_rows) {
  if (scales != nullptr) strips::scale_rows<Lanes16>(scales, scale_stride, blocks, scale_rows);
  if (zps != nullptr) strips::nibble_rows<Lanes16>(zps, zp_stride, blocks / 8, zp_rows);
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx512
