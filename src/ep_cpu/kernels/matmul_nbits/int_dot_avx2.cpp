// u8 x i8 and grouped u8 x i16 dots on 8 x 32-bit lanes: both operands
// widened to 16 bits, pairs multiplied and added into 32-bit lanes (exact:
// no saturating byte multiply).
#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/int_dot_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {

namespace {

// Folds the upper 128 bits onto the lower, then swaps 64-bit halves (0x4e) and neighbouring 32-bit
// lanes (0xb1), so lane 0 ends up holding the total. The additions wrap, so their order cannot
// change the result.
inline int32_t hsum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// Each 32-bit lane receives two products of at most 255 x 128 in magnitude, together 65280, so the
// widened multiply cannot saturate.
inline __m256i step_i8(const uint8_t* a, const int8_t* b) {
  const __m256i av = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
  const __m256i bv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  return _mm256_madd_epi16(av, bv);
}

}  // namespace

// b_len must be at least 16 x (n / 16): the vector steps read that much of b, and the unsigned
// subtraction for the tail would wrap below it.
int32_t dot_u8_i8(const uint8_t* a, const int8_t* b, size_t n, size_t b_len) {
  const size_t steps = n / 16;
  __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0;
  size_t s = 0;
  for (; s + 2 <= steps; s += 2) {
    acc0 = _mm256_add_epi32(acc0, step_i8(a + 16 * s, b + 16 * s));
    acc1 = _mm256_add_epi32(acc1, step_i8(a + 16 * s + 16, b + 16 * s + 16));
  }
  if (s < steps) acc0 = _mm256_add_epi32(acc0, step_i8(a + 16 * s, b + 16 * s));
  uint32_t r = static_cast<uint32_t>(hsum(_mm256_add_epi32(acc0, acc1)));
  // The tail stops at the shorter operand. With n = 40 and b_len = 36, two steps cover 32 elements
  // and tail_end is 32 + min(8, 4) = 36.
  const size_t tail_end = 16 * steps + ((n % 16) < b_len - 16 * steps ? n % 16 : b_len - 16 * steps);
  for (size_t i = 16 * steps; i < tail_end; ++i) r += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return static_cast<int32_t>(r);
}

// group must be above 0, or start would not advance. scales needs one entry per started group: n =
// 70 with group 32 reads three.
float block_dot_u8_i16(const uint8_t* w, const int16_t* a, size_t n, const float* scales, size_t group) {
  float tail = 0.0f;
  __m256 lanes = _mm256_setzero_ps();
  for (size_t j = 0, start = 0; start < n; ++j, start += group) {
    const size_t end = start + group < n ? start + group : n;
    const float c = scales[j];
    __m256i acc = _mm256_setzero_si256();
    size_t k = start;
    for (; k + 16 <= end; k += 16) {
      const __m256i wv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k)));
      const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(wv, av));
    }
    uint32_t rest = 0;
    for (; k < end; ++k) rest += static_cast<uint32_t>(int32_t{w[k]} * int32_t{a[k]});
    tail = tail + c * static_cast<float>(static_cast<int32_t>(rest));
    // Lanes turn into f32 once per group, after the exact integer sum, so rounding happens per
    // group and not per 16-element step.
    lanes = _mm256_add_ps(lanes, _mm256_mul_ps(_mm256_cvtepi32_ps(acc), _mm256_set1_ps(c)));
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, lanes);
  float r = l[0];
  // Adding left to right is part of the result: another grouping could round differently.
  for (int i = 1; i < 8; ++i) r = r + l[i];
  return tail + r;
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {

// Lanes j and 8 + j of the defining sixteen live in two registers.
void u8_f32_rows(const U8Rows& w, const float* x, size_t first, size_t rows, float* out) {
  for (size_t i = 0; i < rows; ++i) {
    const size_t r = first + i;
    const uint8_t* c = w.codes + r * w.k;
    float sum = 0.0f;
    for (size_t b = 0; b < w.n_blocks; ++b) {
      // With block_size 32 and k = 40, the second block runs from 32 to 40. Its whole part is
      // empty, so its eight elements go through the scalar tail.
      const size_t start = b * w.block_size, end = start + w.block_size < w.k ? start + w.block_size : w.k;
      const size_t whole = start + (end - start) / 16 * 16;
      __m256 l0 = _mm256_setzero_ps(), l1 = l0;
      for (size_t j = start; j < whole; j += 16) {
        const __m256i cw = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + j)));
        const __m256i cw1 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + j + 8)));
        l0 = _mm256_add_ps(l0, _mm256_mul_ps(_mm256_cvtepi32_ps(cw), _mm256_loadu_ps(x + j)));
        l1 = _mm256_add_ps(l1, _mm256_mul_ps(_mm256_cvtepi32_ps(cw1), _mm256_loadu_ps(x + j + 8)));
      }
      float d = 0.0f;
      if (whole > start) {
        alignas(32) float l[16];
        _mm256_store_ps(l, l0);
        _mm256_store_ps(l + 8, l1);
        d = l[0];
        for (int q = 1; q < 16; ++q) d = d + l[q];
      }
      float tail = 0.0f;
      for (size_t j = whole; j < end; ++j) tail = tail + static_cast<float>(c[j]) * x[j];
      const size_t bi = r * w.n_blocks + b;
      // scales and terms are indexed by row and block, block_sums by block alone, so one
      // activation sum serves every row.
      sum = sum + ((d + tail) * w.scales[bi] - w.terms[bi] * w.block_sums[b]);
    }
    out[i] = sum;
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2
