// Register tiles of the AVX2/FMA f32 kernels: rows of C, each two 8-lane
// accumulators wide, fed one fused multiply-add per row and half a step.
// Only the tiling is shared; each kernel keeps its own loads and write-back.
//
// Include only from *_avx2.cpp files (compiled with AVX2 and FMA).
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace tarnel_ep_cpu::kernels::matmul::avx2_tile {

template <size_t R>
[[gnu::always_inline]] inline void zero(__m256 (&acc)[R][2]) {
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
}

// acc[r][h] = fma(x_of(r), v_h, acc[r][h]) for every row r, in row order.
template <size_t R, class X>
[[gnu::always_inline]] inline void fma_rows_x2(__m256 (&acc)[R][2], __m256 v0, __m256 v1, X x_of) {
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) {
    const __m256 x = x_of(r);
    acc[r][0] = _mm256_fmadd_ps(x, v0, acc[r][0]);
    acc[r][1] = _mm256_fmadd_ps(x, v1, acc[r][1]);
  }
}

// A strip row is one cache line, usually read from the second-level cache
// (strips outgrow the first): rows this far ahead are fetched by hand, which
// the first level's own prefetcher does not keep up with.
inline constexpr size_t kStripAhead = 16;

// The 6 x 16 fused-chain tile from +0: for k < kc in order, row r takes the
// broadcast *a_at(r, k) times row k of the strip (16 values a row).

template <class AAt>
[[gnu::always_inline]] inline void fma_6x16(__m256 (&acc)[6][2], const float* strip, size_t kc, AAt a_at) {
  zero(acc);
#pragma GCC unroll 2
  for (size_t k = 0; k < kc; ++k) {
    _mm_prefetch(reinterpret_cast<const char*>(strip + 16 * (k + kStripAhead)), _MM_HINT_T0);
    fma_rows_x2(acc, _mm256_loadu_ps(strip + 16 * k), _mm256_loadu_ps(strip + 16 * k + 8),
                [&](size_t r) { return _mm256_broadcast_ss(a_at(r, k)); });
  }
}

// R rows by S strips, for the last rows of a block: six would run the
// multiply-adds of rows that are not there. Row r and strip s take the same
// chains as in the 6 x 16 tile. Fewer than eight chains leave the units
// waiting on the latency now and then, still less time than six rows take.
template <size_t R, size_t S, class AAt>
[[gnu::always_inline]] inline void fma_short(__m256 (&acc)[R][2 * S], const float* const (&strip)[S], size_t kc,
                                             AAt a_at) {
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (size_t h = 0; h < 2 * S; ++h) acc[r][h] = _mm256_setzero_ps();
  for (size_t k = 0; k < kc; ++k) {
    __m256 v[2 * S];
#pragma GCC unroll 2
    for (size_t s = 0; s < S; ++s) {
      _mm_prefetch(reinterpret_cast<const char*>(strip[s] + 16 * (k + kStripAhead)), _MM_HINT_T0);
      v[2 * s] = _mm256_loadu_ps(strip[s] + 16 * k);
      v[2 * s + 1] = _mm256_loadu_ps(strip[s] + 16 * k + 8);
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
      const __m256 x = _mm256_broadcast_ss(a_at(r, k));
#pragma GCC unroll 4
      for (size_t h = 0; h < 2 * S; ++h) acc[r][h] = _mm256_fmadd_ps(x, v[h], acc[r][h]);
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul::avx2_tile
