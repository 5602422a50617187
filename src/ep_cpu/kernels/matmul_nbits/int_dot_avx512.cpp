// Grouped u8 x i16 dot on 16 x 32-bit lanes: 32 elements per step, one
// 16-element step for the group's rest when it fits, the remainder scalar.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/int_dot_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

namespace {

inline int32_t hsum8(__m256i d) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// The sixteen f32 lane sums of a grouped dot and its scalar tail sum.
inline __m512 i16_lanes(const uint8_t* w, const int16_t* a, size_t n, const float* scales, size_t group, float& tail) {
  tail = 0.0f;
  __m512 lanes = _mm512_setzero_ps();
  for (size_t j = 0, start = 0; start < n; ++j, start += group) {
    const size_t end = start + group < n ? start + group : n;
    const float c = scales[j];
    __m512i acc = _mm512_setzero_si512();
    size_t k = start;
    for (; k + 32 <= end; k += 32) {
      const __m512i wv = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k)));
      acc = _mm512_add_epi32(acc, _mm512_madd_epi16(wv, _mm512_loadu_si512(a + k)));
    }
    if (k + 16 <= end) {
      const __m256i wv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k)));
      const __m256i d = _mm256_madd_epi16(wv, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k)));
      tail = tail + c * static_cast<float>(hsum8(d));
      k += 16;
    }
    uint32_t rest = 0;
    for (; k < end; ++k) rest += static_cast<uint32_t>(int32_t{w[k]} * int32_t{a[k]});
    tail = tail + c * static_cast<float>(static_cast<int32_t>(rest));
    lanes = _mm512_add_ps(lanes, _mm512_mul_ps(_mm512_cvtepi32_ps(acc), _mm512_set1_ps(c)));
  }
  return lanes;
}

// The lane sums of one block of the f32 path (whole 16-element chunks) and
// its tail, summed in order.
inline __m512 f32_lanes(const uint8_t* c, const float* x, size_t n, float& tail) {
  const size_t whole = n / 16 * 16;
  __m512 lanes = _mm512_setzero_ps();
  for (size_t j = 0; j < whole; j += 16) {
    const __m512i cw = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j)));
    lanes = _mm512_add_ps(lanes, _mm512_mul_ps(_mm512_cvtepi32_ps(cw), _mm512_loadu_ps(x + j)));
  }
  tail = 0.0f;
  for (size_t j = whole; j < n; ++j) tail = tail + static_cast<float>(c[j]) * x[j];
  return lanes;
}

// ((lane0 + lane1) + lane2) + ... + lane15.
inline float ordered_sum(__m512 lanes) {
  alignas(64) float l[16];
  _mm512_store_ps(l, lanes);
  float r = l[0];
  for (int i = 1; i < 16; ++i) r = r + l[i];
  return r;
}

#include "ep_cpu/kernels/lanes/transpose16_body.h"

// The ordered lane sums of sixteen rows at once: lane r of the result is
// ordered_sum(rows[r]), with the same additions in the same order.
__attribute__((always_inline)) inline __m512 ordered_sums16(__m512* rows) {
  transpose16(rows);
  __m512 s = rows[0];
  for (int j = 1; j < 16; ++j) s = _mm512_add_ps(s, rows[j]);
  return s;
}

inline size_t block_end(const U8Rows& w, size_t b) {
  const size_t end = (b + 1) * w.block_size;
  return end < w.k ? end : w.k;
}

// Sixteen rows share the transposed reductions; the per-row arithmetic is
// that of one row, so every output has the bits of the one-row form.
template <class Lanes>
void rows16(const U8Rows& w, size_t first, float* out, Lanes lanes_of) {
  __m512 sum = _mm512_setzero_ps();
  for (size_t b = 0; b < w.n_blocks; ++b) {
    __m512 rows[16];
    alignas(64) float tails[16], sc[16], terms[16];
    for (size_t r = 0; r < 16; ++r) {
      const size_t bi = (first + r) * w.n_blocks + b;
      rows[r] = lanes_of(first + r, b, tails[r]);
      sc[r] = w.scales[bi];
      terms[r] = w.terms[bi];
    }
    const __m512 d = lanes_of.tail_first ? _mm512_add_ps(_mm512_load_ps(tails), ordered_sums16(rows))
                                         : _mm512_add_ps(ordered_sums16(rows), _mm512_load_ps(tails));
    const __m512 zero_point = _mm512_mul_ps(_mm512_load_ps(terms), _mm512_set1_ps(w.block_sums[b]));
    sum = _mm512_add_ps(sum, _mm512_sub_ps(_mm512_mul_ps(d, _mm512_load_ps(sc)), zero_point));
  }
  _mm512_storeu_ps(out, sum);
}

template <class Lanes>
void rows1(const U8Rows& w, size_t row, float* out, Lanes lanes_of) {
  float sum = 0.0f;
  for (size_t b = 0; b < w.n_blocks; ++b) {
    float tail;
    const float ordered = ordered_sum(lanes_of(row, b, tail));
    const float d = lanes_of.tail_first ? tail + ordered : ordered + tail;
    const size_t bi = row * w.n_blocks + b;
    sum = sum + (d * w.scales[bi] - w.terms[bi] * w.block_sums[b]);
  }
  *out = sum;
}

template <class Lanes>
void all_rows(const U8Rows& w, size_t first, size_t rows, float* out, Lanes lanes_of) {
  size_t i = 0;
  for (; i + 16 <= rows; i += 16) rows16(w, first + i, out + i, lanes_of);
  for (; i < rows; ++i) rows1(w, first + i, out + i, lanes_of);
}

struct F32Lanes {
  const U8Rows& w;
  const float* x;
  static constexpr bool tail_first = false;  // (D + tail)
  __m512 operator()(size_t row, size_t b, float& tail) const {
    const size_t start = b * w.block_size;
    return f32_lanes(w.codes + row * w.k + start, x + start, block_end(w, b) - start, tail);
  }
};

struct I16Lanes {
  const U8Rows& w;
  const int16_t* a;
  const float* gscales;
  size_t group;
  static constexpr bool tail_first = true;  // s_tail + (lane sums)
  __m512 operator()(size_t row, size_t b, float& tail) const {
    const size_t start = b * w.block_size;
    return i16_lanes(w.codes + row * w.k + start, a + start, block_end(w, b) - start, gscales + start / group, group,
                     tail);
  }
};

}  // namespace

float block_dot_u8_i16(const uint8_t* w, const int16_t* a, size_t n, const float* scales, size_t group) {
  float tail;
  const __m512 lanes = i16_lanes(w, a, n, scales, group, tail);
  return tail + ordered_sum(lanes);
}

void u8_f32_rows(const U8Rows& w, const float* x, size_t first, size_t rows, float* out) {
  all_rows(w, first, rows, out, F32Lanes{w, x});
}

namespace {

// Groups of 32 that tile every block (the default group, a block size and a
// K that are multiples of it): each group is one
// 32-element step, and a group's tail term c x 0 is the same for all rows, so
// sixteen rows share it along with the activation loads. The arithmetic per
// row is that of i16_lanes.
void i16_rows16_groups32(const U8Rows& w, const int16_t* a, const float* gscales, size_t first, float* out) {
  const __m512i row_index = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                               _mm512_set1_epi32(static_cast<int>(w.n_blocks)));
  __m512 sum = _mm512_setzero_ps();
  for (size_t b = 0; b < w.n_blocks; ++b) {
    const size_t start = b * w.block_size, groups = (block_end(w, b) - start) / 32;
    __m512 lanes[16];
    for (auto& l : lanes) l = _mm512_setzero_ps();
    float tail = 0.0f;
    for (size_t g = 0; g < groups; ++g) {
      const size_t k = start + 32 * g;
      const float c = gscales[k / 32];
      const __m512i av = _mm512_loadu_si512(a + k);
      const __m512 cv = _mm512_set1_ps(c);
      for (size_t r = 0; r < 16; ++r) {
        const uint8_t* wr = w.codes + (first + r) * w.k + k;
        const __m512i wv = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr)));
        lanes[r] = _mm512_add_ps(lanes[r], _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_madd_epi16(wv, av)), cv));
      }
      tail = tail + c * 0.0f;
    }
    const __m512 d = _mm512_add_ps(_mm512_set1_ps(tail), ordered_sums16(lanes));
    const size_t at = first * w.n_blocks + b;
    const __m512 sc = _mm512_i32gather_ps(row_index, w.scales + at, 4);
    const __m512 terms = _mm512_i32gather_ps(row_index, w.terms + at, 4);
    const __m512 zero_point = _mm512_mul_ps(terms, _mm512_set1_ps(w.block_sums[b]));
    sum = _mm512_add_ps(sum, _mm512_sub_ps(_mm512_mul_ps(d, sc), zero_point));
  }
  _mm512_storeu_ps(out, sum);
}

}  // namespace

void u8_i16_rows(const U8Rows& w, const int16_t* a, const float* gscales, size_t group, size_t first, size_t rows,
                 float* out) {
  size_t i = 0;
  if (group == 32 && w.block_size % 32 == 0 && w.k % 32 == 0 && w.n_blocks * 16 < (size_t{1} << 31)) {
    for (; i + 16 <= rows; i += 16) i16_rows16_groups32(w, a, gscales, first + i, out + i);
  }
  all_rows(w, first + i, rows - i, out + i, I16Lanes{w, a, gscales, group});
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
