// The few-channel row tile on 8-lane registers: 4 channels by up to 3
// registers of one output row, the 12 sums held in registers for the whole
// chain, so each tap costs 3 input loads and 4 broadcasts for 12 fused
// multiply-adds (the plane route's tile, with its sums and a phase grid's
// masks, reached two thirds of the FMA rate on a 7 x 7 stem). Compiled with
// AVX2 and FMA; entered only after the run-time feature test.
#include <immintrin.h>

#include <array>
#include <utility>

#include "ep_cpu/kernels/conv/conv_few_channels_isa.h"
#include "ep_cpu/kernels/conv/conv_store_avx2.h"

namespace tarnel_ep_cpu::kernels::conv::avx2 {

namespace {

// R is the rows stored, up to the block's: the rows of a last block past M
// are not summed at all.
template <size_t R, size_t V>
void row_body(const RowTileArgs& t) {
  static_assert(R <= kRowBlock && V <= kRowVectors);
  // The stores go through float pointers, which could alias `t`: fields
  // read after one would be loaded again for every register.
  const float* a = t.a;
  const float* const x = t.x;
  const int64_t* const off = t.off;
  const size_t taps = t.taps, block = t.block, ldo = t.ldo;
  const float* const bias = t.bias;
  const Clamp relu = t.relu;
  float* const out = t.out;
  const bool full = t.cols == 8 * V;
  __m256i cols[V];
#pragma GCC unroll 3
  for (size_t v = 0; v < V; ++v) cols[v] = lanes(t.cols, 8 * v);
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
      for (size_t v = 0; v < V; ++v) xv[v] = _mm256_maskload_ps(p + 8 * v, cols[v]);
#pragma GCC unroll 4
      for (size_t r = 0; r < R; ++r) {
        const __m256 w = _mm256_broadcast_ss(a + r);
#pragma GCC unroll 3
        for (size_t v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(w, xv[v], acc[r][v]);
      }
    }
  }
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r) {
    float* o = out + r * ldo;
    const __m256 b = bias != nullptr ? _mm256_set1_ps(bias[r]) : _mm256_setzero_ps();
#pragma GCC unroll 3
    for (size_t v = 0; v < V; ++v) {
      __m256 s = acc[r][v];
      if (bias != nullptr) s = _mm256_add_ps(s, b);
      s = clamp(s, relu);
      if (full) {
        _mm256_storeu_ps(o + 8 * v, s);
      } else {
        _mm256_maskstore_ps(o + 8 * v, cols[v], s);
      }
    }
  }
}

using Body = void (*)(const RowTileArgs&);

template <size_t R, size_t... I>
constexpr std::array<Body, kRowVectors> bodies_of_rows(std::index_sequence<I...>) {
  return {&row_body<R, I + 1>...};
}

// By rows and registers of positions (indices R - 1, V - 1).
template <size_t... I>
constexpr std::array<std::array<Body, kRowVectors>, kRowBlock> bodies(std::index_sequence<I...>) {
  return {bodies_of_rows<I + 1>(std::make_index_sequence<kRowVectors>())...};
}

constexpr auto kBodies = bodies(std::make_index_sequence<kRowBlock>());

}  // namespace

void row_tile(const RowTileArgs& t) {
  kBodies[t.rows - 1][(t.cols + 7) / 8 - 1](t);
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx2
