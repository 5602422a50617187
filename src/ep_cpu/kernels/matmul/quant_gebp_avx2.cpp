// The column dequantizers of the block-quantized GEBP on 8-lane registers:
// four 8-bit or eight 4-bit rows of eight columns per gathered word.
#include "ep_cpu/kernels/matmul/dequant_segment_avx2.h"
#include "ep_cpu/kernels/matmul/dequant_segment_int4.h"
#include "ep_cpu/kernels/matmul/quant_gebp_isa.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2 {

namespace {

struct Lanes8 {
  static constexpr size_t kLanes = 8;
  using Int = __m256i;
  using Float = __m256;
  static Int column_offsets(size_t stride) {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int>(stride)));
  }
  static Int splat(int v) { return _mm256_set1_epi32(v); }
  static Float load(const float* p) { return _mm256_loadu_ps(p); }
  static Float fsplat(float v) { return _mm256_set1_ps(v); }
  static void store(float* p, Float v) { _mm256_storeu_ps(p, v); }
  // Rows 0 .. count - 1 (count 1 to 8) of the scale table: row j lane c =
  // the float j of column c at at + c * stride bytes.
  static void scale_rows8(const float* at, size_t stride, size_t count, float* dst) {
    const auto* p = reinterpret_cast<const char*>(at);
    const Int m = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)),
                                     _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    Float r[8];
    for (size_t c = 0; c < 8; ++c) r[c] = _mm256_maskload_ps(reinterpret_cast<const float*>(p + c * stride), m);
    Float u[8];
    for (size_t h = 0; h < 8; h += 4) {
      const Float t0 = _mm256_unpacklo_ps(r[h], r[h + 1]), t1 = _mm256_unpackhi_ps(r[h], r[h + 1]);
      const Float t2 = _mm256_unpacklo_ps(r[h + 2], r[h + 3]), t3 = _mm256_unpackhi_ps(r[h + 2], r[h + 3]);
      // u[h + i], 128-bit lanes: columns h..h+3 of float i, then of float i + 4.
      u[h] = _mm256_shuffle_ps(t0, t2, 0x44);
      u[h + 1] = _mm256_shuffle_ps(t0, t2, 0xEE);
      u[h + 2] = _mm256_shuffle_ps(t1, t3, 0x44);
      u[h + 3] = _mm256_shuffle_ps(t1, t3, 0xEE);
    }
    for (size_t i = 0; i < 4; ++i) {
      if (i < count) _mm256_storeu_ps(dst + i * 16, _mm256_permute2f128_ps(u[i], u[i + 4], 0x20));
      if (i + 4 < count) _mm256_storeu_ps(dst + (i + 4) * 16, _mm256_permute2f128_ps(u[i], u[i + 4], 0x31));
    }
  }
  static Int load_int(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static Int gather(const uint8_t* at, Int index) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(at), index, 1);
  }
  // words[g] lane c = the 32-bit word g of the 16 bytes at at + c * stride.
  static void load_words4(const uint8_t* at, size_t stride, Int* words) {
    auto pair = [&](size_t c) {
      const uint8_t* p = at + c * stride;
      const Int z = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride)), 1);
      // Lane 4c + g (column c, word g) to lane 2g + c.
      return _mm256_permutevar8x32_epi32(z, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    };
    const Int t0 = pair(0), t1 = pair(2), t2 = pair(4), t3 = pair(6);
    const Int v0 = _mm256_unpacklo_epi64(t0, t1), v1 = _mm256_unpackhi_epi64(t0, t1);
    const Int v2 = _mm256_unpacklo_epi64(t2, t3), v3 = _mm256_unpackhi_epi64(t2, t3);
    words[0] = _mm256_permute2x128_si256(v0, v2, 0x20);
    words[1] = _mm256_permute2x128_si256(v1, v3, 0x20);
    words[2] = _mm256_permute2x128_si256(v0, v2, 0x31);
    words[3] = _mm256_permute2x128_si256(v1, v3, 0x31);
  }
  static Float add(Float a, Float b) { return _mm256_add_ps(a, b); }
  // z arrives as 2^23 + z (see strips::kCodeBias).
  template <int I>
  [[gnu::always_inline]] static void row(Int words, Int code, Float z, Float s, float* d) {
    const Int q = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(words, 4 * I), code),
                                  _mm256_set1_epi32(strips::kCodeBiasBits));
    _mm256_storeu_ps(d, _mm256_mul_ps(_mm256_sub_ps(_mm256_castsi256_ps(q), z), s));
  }
};

}  // namespace

void int4_strip8(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t k0, size_t rows, size_t block_size,
                 const float* scales, const float* zps, float* dst) {
  strips::int4_strip<Lanes8>(data, bytes_per_column, n0, k0, rows, block_size, scales, zps, dst);
}

void int8_segment8(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t byte0, size_t groups,
                   const float* scales, const float* zps, float* dst) {
  dequant::segment8<8>(data, bytes_per_column, n0, byte0, groups, scales, zps, dst);
}

void int4_table8(const float* scales, size_t scale_stride, size_t blocks, const uint8_t* zps, size_t zp_stride,
                 float* scale_rows, float* zp_rows) {
  if (scales != nullptr) strips::scale_rows<Lanes8>(scales, scale_stride, blocks, scale_rows);
  if (zps != nullptr) strips::nibble_rows<Lanes8>(zps, zp_stride, blocks / 8, zp_rows);
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2
