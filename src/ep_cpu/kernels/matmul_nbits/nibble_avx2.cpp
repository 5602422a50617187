// The nibble route's row body on AVX2: the nibbles zero-extended to 16 bits
// meet the 16-bit codes in pairwise multiply-adds; four blocks share one
// 4-lane pass for the scale and zero-point arithmetic.
#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/nibble_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {

namespace {

// Folds eight lanes to four, then two, then one: 0x4e swaps the 64-bit halves and 0xb1 swaps
// neighbouring lanes.
inline int32_t hsum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

inline uint32_t zero_point(const NibbleRows& r, size_t n, size_t b) {
  // Without stored zero points the middle of the nibble range, 8, stands for a weight of zero.
  if (r.zero_points == nullptr) return 8;
  const uint8_t byte = r.zero_points[n * ((r.n_blocks + 1) / 2) + b / 2];
  return b % 2 == 0 ? byte & 15 : byte >> 4;
}

}  // namespace

// bytes must be a multiple of group / 2, because each pass loads 16 bytes for group 32 and 8 bytes
// otherwise. A block of 64 has 32 bytes and takes two passes.
int32_t nibble_block_dot(const uint8_t* codes, size_t bytes, const int16_t* values, size_t group) {
  if (group == 32) {
    __m256i acc = _mm256_setzero_si256();
    const __m256i mask = _mm256_set1_epi16(15);
    for (size_t j = 0; j < bytes; j += 16) {
      const __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + j)));
      const __m256i lo = _mm256_and_si256(w, mask);
      // The upper byte of each 16-bit lane is zero, so the shift leaves just the high nibble: 0xB4
      // gives 4 in lo and 11 here.
      const __m256i hi = _mm256_srli_epi16(w, 4);
      const int16_t* v = values + 2 * j;
      // The multiply-add sums neighbouring products into 32 bits, so a nibble of at most 15 times
      // an 8-bit code cannot saturate as it could in 16-bit sums.
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v))));
      acc = _mm256_add_epi32(acc,
                             _mm256_madd_epi16(hi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 16))));
    }
    return hsum(acc);
  }
  __m128i acc = _mm_setzero_si128();
  const __m128i mask = _mm_set1_epi16(15);
  for (size_t j = 0; j < bytes; j += 8) {
    // Loads exactly 8 bytes, so the last weight block is not read past its end.
    const __m128i w = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + j)));
    const int16_t* v = values + 2 * j;
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_and_si128(w, mask), _mm_loadu_si128(reinterpret_cast<const __m128i*>(v))));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_srli_epi16(w, 4), _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 8))));
  }
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4e));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xb1));
  return _mm_cvtsi128_si32(acc);
}

// Does no bounds checks itself; int4_nibble_rows has checked the buffers behind these pointers.
void nibble_outputs(const NibbleRows& r, size_t first, size_t rows, float* out) {
  const size_t bs = r.block_size, bytes = bs / 2, group = bs >= 32 ? 32 : 16;
  const size_t row_bytes = r.n_blocks * bytes;
  for (size_t i = 0; i < rows; ++i) {
    const size_t n = first + i;
    const uint8_t* codes = r.codes + n * row_bytes;
    const float* ws = r.scales + n * r.n_blocks;
    __m128 acc4 = _mm_setzero_ps();
    size_t b = 0;
    // With 7 blocks, 0 to 3 go through this loop and 4 to 6 through the scalar one below. A zero p
    // is not skipped here, its lane just adds zero.
    for (; b + 4 <= r.n_blocks; b += 4) {
      alignas(16) int32_t d[4], z[4];
      for (size_t q = 0; q < 4; ++q) {
        d[q] = nibble_block_dot(codes + (b + q) * bytes, bytes, r.values + (b + q) * bs, group);
        z[q] = static_cast<int32_t>(zero_point(r, n, b + q));
      }
      const __m128i dv = _mm_load_si128(reinterpret_cast<const __m128i*>(d));
      const __m128i zv = _mm_load_si128(reinterpret_cast<const __m128i*>(z));
      const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.block_sums + b));
      const __m128 p = _mm_mul_ps(_mm_loadu_ps(r.ascales + b), _mm_loadu_ps(ws + b));
      // The zero-point correction stays in exact integers; rounding begins with the conversion to
      // float.
      const __m128 h = _mm_cvtepi32_ps(_mm_sub_epi32(dv, _mm_mullo_epi32(zv, sv)));
      acc4 = _mm_add_ps(acc4, _mm_mul_ps(p, h));
    }
    alignas(16) float l[4];
    _mm_store_ps(l, acc4);
    // Float addition depends on order, so regrouping these lanes can change the last bits of a
    // result. For the same reason this body and the portable one, which adds block after block,
    // may differ slightly.
    float acc = (l[0] + l[2]) + (l[1] + l[3]);
    for (; b < r.n_blocks; ++b) {
      const float p = r.ascales[b] * ws[b];
      if (p == 0.0f) continue;
      const int32_t d = nibble_block_dot(codes + b * bytes, bytes, r.values + b * bs, group);
      const int32_t zs = static_cast<int32_t>(zero_point(r, n, b)) * r.block_sums[b];
      acc = acc + p * static_cast<float>(d - zs);
    }
    out[i] = acc;
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2
