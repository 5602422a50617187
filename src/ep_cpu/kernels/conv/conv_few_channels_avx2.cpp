// The few-channel row tile on 8-lane registers: 4 channels by up to 3
// registers of one output row, the 12 sums held in registers for the whole
// chain, so each tap costs 3 input loads and 4 broadcasts for 12 fused
// multiply-adds (the plane route's tile, with its sums and a phase grid's
// masks, reached two thirds of the FMA rate on a 7 x 7 stem). Compiled with
// AVX2 and FMA; entered only after the run-time feature test.
#include <immintrin.h>

#include <array>

#include "ep_cpu/kernels/conv/conv_few_channels_isa.h"
#include "ep_cpu/kernels/conv/conv_store_avx2.h"

namespace tarnel_ep_cpu::kernels::conv::avx2 {

namespace {

// R is the rows stored, up to the block's: the rows of a last block past M
// are not summed at all. Sums the columns [c0, c0 + 8 V) of the tile, of
// which those at or past t.cols are neither read nor stored.
template <size_t R, size_t V>
__attribute__((always_inline)) inline void sum_store(const RowTileArgs& t, size_t c0) {
  static_assert(R <= kRowBlock && V <= kRowVectors);
  const float* a = t.a;
  const float* const x = t.x + c0;
  const int64_t* const off = t.off;
  const size_t taps = t.taps, block = t.block, ldo = t.ldo;
  const float* const bias = t.bias;
  const Clamp relu = t.relu;
  float* const out = t.out + c0;
  const size_t cols = t.cols - c0;
  const bool full = cols >= 8 * V;
  __m256i masks[V];
#pragma GCC unroll 3
  for (size_t v = 0; v < V; ++v) masks[v] = lanes(cols, 8 * v);
  __m256 acc[R][V];
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 3
    for (size_t v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_ps();
  if (full) {
    for (size_t k = 0; k < taps; ++k, a += block) {
      const float* p = x + off[k];
      __m256 xv[V];
#pragma GCC unroll 3
      for (size_t v = 0; v < V; ++v) xv[v] = _mm256_loadu_ps(p + 8 * v);
#pragma GCC unroll 4
      for (size_t r = 0; r < R; ++r) {
        const __m256 w = _mm256_broadcast_ss(a + r);
#pragma GCC unroll 3
        for (size_t v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(w, xv[v], acc[r][v]);
      }
    }
  } else {
    for (size_t k = 0; k < taps; ++k, a += block) {
      const float* p = x + off[k];
      __m256 xv[V];
#pragma GCC unroll 3
      for (size_t v = 0; v < V; ++v) xv[v] = _mm256_maskload_ps(p + 8 * v, masks[v]);
#pragma GCC unroll 4
      for (size_t r = 0; r < R; ++r) {
        const __m256 w = _mm256_broadcast_ss(a + r);
#pragma GCC unroll 3
        for (size_t v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(w, xv[v], acc[r][v]);
      }
    }
  }
  // The clamp is picked once a call and a missing bias adds -0, as on
  // AVX-512 (conv_few_channels_avx512.cpp): 3 -> 32 at 3 x 3 stride 2 went
  // from 244 to 240 us so, the stem's 7 x 7 from 2298 to 2285 (fastest calls,
  // one Zen 5 core, alternated in one process).
  const auto store = [&](auto kind) __attribute__((always_inline)) {
    constexpr Clamp K = decltype(kind)::value;
#pragma GCC unroll 4
    for (size_t r = 0; r < R; ++r) {
      float* o = out + r * ldo;
      const __m256 b = _mm256_set1_ps(bias != nullptr ? bias[r] : -0.0f);
#pragma GCC unroll 3
      for (size_t v = 0; v < V; ++v) {
        const __m256 s = clamp(_mm256_add_ps(acc[r][v], b), K);
        if (full) {
          _mm256_storeu_ps(o + 8 * v, s);
        } else {
          _mm256_maskstore_ps(o + 8 * v, masks[v], s);
        }
      }
    }
  };
  with_clamp(relu, store);
}

// The whole run of t.cols columns in calls of kRowVectors registers and a
// last of what is left, in one body: a call per 24 columns cost the band
// loop its arguments, its table's jump and the body's setup again each time.
template <size_t R>
void row_body(const RowTileArgs& args) {
  static_assert(kRowVectors == 3, "the last call's widths below");
  // The stores go through float pointers, which could alias `args`: fields
  // read after one would be loaded again for every register.
  const RowTileArgs t = args;
  constexpr size_t kStep = 8 * kRowVectors;
  size_t c0 = 0;
  for (; c0 + kStep <= t.cols; c0 += kStep) sum_store<R, kRowVectors>(t, c0);
  const size_t left = t.cols - c0;
  if (left > 8 * (kRowVectors - 1)) {
    sum_store<R, kRowVectors>(t, c0);
  } else if (left > 8) {
    sum_store<R, 2>(t, c0);
  } else if (left > 0) {
    sum_store<R, 1>(t, c0);
  }
}

using Body = void (*)(const RowTileArgs&);

constexpr std::array<Body, kRowBlock> kBodies = {&row_body<1>, &row_body<2>, &row_body<3>, &row_body<4>};

}  // namespace

RowTileBody row_tile_body(size_t rows, size_t) { return kBodies[rows - 1]; }

}  // namespace tarnel_ep_cpu::kernels::conv::avx2
