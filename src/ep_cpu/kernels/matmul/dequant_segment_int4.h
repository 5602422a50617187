// The 4-bit strip dequantizer of the block-quantized GEBP, written once for
// both register widths: one gathered 32-bit word per column and eight rows,
// the block's scales and zero points loaded from the caller's table when the
// rows cross into a new block instead of being fetched per segment.
//
// Include only from *_avx2.cpp and *_avx512.cpp files.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::strips {

// A code q with the bits of 2^23 set reads as the float 2^23 + q: the rows
// subtract 2^23 + z from it, so that q - z is exact without a conversion
// from integers (which shares the shift's port), and times the scale gives
// the bits of (q - z) x s.
inline constexpr float kCodeBias = 8388608.0f;
inline constexpr int kCodeBiasBits = 0x4B000000;

// V gives the vector type of `Lanes` columns: Int, Float, the gather, the
// four-word transposed load, the shift and the row's dequantization (z as
// 2^23 + z).
template <class V>
[[gnu::always_inline]] inline void int4_rows8(typename V::Int words, typename V::Int code, typename V::Float z,
                                              typename V::Float s, float* d) {
  V::template row<0>(words, code, z, s, d);
  V::template row<1>(words, code, z, s, d + 16);
  V::template row<2>(words, code, z, s, d + 32);
  V::template row<3>(words, code, z, s, d + 48);
  V::template row<4>(words, code, z, s, d + 64);
  V::template row<5>(words, code, z, s, d + 80);
  V::template row<6>(words, code, z, s, d + 96);
  V::template row<7>(words, code, z, s, d + 112);
}

template <class V>
[[gnu::always_inline]] inline void int4_strip(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t k0,
                                              size_t rows, size_t block_size, const float* scales, const float* zps,
                                              float* dst) {
  constexpr size_t kLanes = V::kLanes;
  const uint8_t* base = data + n0 * bytes_per_column;
  // Offsets past what a 32-bit gather index holds are read word by word.
  const bool gather = bytes_per_column <= 0x7FFFFFFFu / kLanes;
  const typename V::Int index = V::column_offsets(bytes_per_column);
  const typename V::Int code = V::splat(15);
  const typename V::Float bias = V::fsplat(kCodeBias);
  // The caller's next K block of these columns is read one strip sweep
  // later: its lines are requested now, while this block's are in use.
  for (size_t c = 0; c < kLanes; ++c) {
    const uint8_t* next = base + c * bytes_per_column + (k0 + rows) / 2;
    _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(next + 64), _MM_HINT_T0);
  }
  // Table entry of the block the next eight rows lie in; the groups are
  // taken in order and never straddle a block (k0 and block_size multiples
  // of 8), so a count of rows left replaces a division per group.
  size_t entry = 0, left = block_size - k0 % block_size;
  auto next_group = [&] {
    const size_t at = entry;
    left -= 8;
    if (left == 0) {
      left = block_size;
      entry += 16;
    }
    return at;
  };
  size_t t = 0;
  // 32 rows at a time: sixteen bytes of every column, transposed in
  // registers into four words per column, instead of four gathers.
  for (; t + 32 <= rows; t += 32) {
    typename V::Int words[4];
    V::load_words4(base + (k0 + t) / 2, bytes_per_column, words);
#pragma GCC unroll 4
    for (size_t g = 0; g < 4; ++g) {
      const size_t j = next_group();
      int4_rows8<V>(words[g], code, V::add(V::load(zps + j), bias), V::load(scales + j), dst + (t + 8 * g) * 16);
    }
  }
  for (; t < rows; t += 8) {
    const uint8_t* at = base + (k0 + t) / 2;
    typename V::Int words;
    if (gather) {
      words = V::gather(at, index);
    } else {
      alignas(64) uint32_t w[kLanes];
      for (size_t c = 0; c < kLanes; ++c) std::memcpy(&w[c], at + c * bytes_per_column, 4);
      words = V::load_int(w);
    }
    const size_t j = next_group();
    int4_rows8<V>(words, code, V::add(V::load(zps + j), bias), V::load(scales + j), dst + t * 16);
  }
}

// The table rows the strip loop reads, for `Lanes` columns whose entries
// lie `stride` bytes apart. Scales: row j = the f32 at src + j of every
// column. Zero points: each 32-bit word of a column holds eight blocks'
// nibbles, low first, so `groups` words give rows 0 .. 8 groups - 1 as
// floats. Table rows are 16 floats apart.
//
// The scales come eight blocks at a time as one load per column, transposed
// in registers: a gather per row touched every column's line once per row
// (a strip of block 32 crosses eight blocks), and on Zen 5 the eight gathers
// took a third as long as the whole strip they served.
template <class V>
[[gnu::always_inline]] inline void scale_rows(const float* src, size_t stride, size_t blocks, float* dst) {
  for (size_t j = 0; j < blocks; j += 8) {
    V::scale_rows8(src + j, stride, std::min<size_t>(blocks - j, 8), dst + j * 16);
  }
}

template <class V>
[[gnu::always_inline]] inline void nibble_rows(const uint8_t* src, size_t stride, size_t groups, float* dst) {
  const typename V::Int index = V::column_offsets(stride);
  const typename V::Int code = V::splat(15);
  const typename V::Float zero = V::fsplat(kCodeBias), one = V::fsplat(1.0f);
  // (2^23 + q) - 2^23, times 1, is q exactly.
  for (size_t g = 0; g < groups; ++g) int4_rows8<V>(V::gather(src + 4 * g, index), code, zero, one, dst + g * 128);
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::strips
