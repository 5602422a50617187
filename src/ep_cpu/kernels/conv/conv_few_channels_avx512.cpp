// The few-channel row tile on 16-lane registers: R channels by up to V
// registers of one output row, R V sums held in registers for the whole
// chain, so each tap costs V input loads and R broadcasts for R V fused
// multiply-adds, and the sums go straight to their output row. Compiled with
// AVX-512; entered only after the run-time feature test.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <array>
#include <utility>

#include "ep_cpu/kernels/conv/conv_few_channels_isa.h"
#include "ep_cpu/kernels/conv/conv_store_avx512.h"

namespace tarnel_ep_cpu::kernels::conv::avx512 {

namespace {

template <size_t R, size_t V>
void row_body(const RowTileArgs& t) {
  static_assert(R <= few_channel_block(V));
  // The stores go through float pointers, which could alias `t`: fields
  // read after one would be loaded again for every register.
  const float* a = t.a;
  const float* const x = t.x;
  const int64_t* const off = t.off;
  const size_t taps = t.taps, rows = t.rows, ldo = t.ldo;
  const float* const bias = t.bias;
  const Clamp relu = t.relu;
  float* const out = t.out;
  __mmask16 cols[V];
#pragma GCC unroll 7
  for (size_t v = 0; v < V; ++v) cols[v] = lanes(t.cols, 16 * v);
  const bool full = t.cols == 16 * V;
  __m512 acc[R][V];
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 7
    for (size_t v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_ps();
  for (size_t k = 0; k < taps; ++k, a += R) {
    const float* p = x + off[k];
    __m512 xv[V];
#pragma GCC unroll 7
    for (size_t v = 0; v < V; ++v) xv[v] = _mm512_maskz_loadu_ps(cols[v], p + 16 * v);
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
      const __m512 w = _mm512_set1_ps(a[r]);
#pragma GCC unroll 7
      for (size_t v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(w, xv[v], acc[r][v]);
    }
  }
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) {
    if (r >= rows) break;
    float* o = out + r * ldo;
    const __m512 b = bias != nullptr ? _mm512_set1_ps(bias[r]) : _mm512_setzero_ps();
#pragma GCC unroll 7
    for (size_t v = 0; v < V; ++v) {
      __m512 s = acc[r][v];
      if (bias != nullptr) s = _mm512_add_ps(s, b);
      s = clamp(s, relu);
      if (full) {
        _mm512_storeu_ps(o + 16 * v, s);
      } else {
        _mm512_mask_storeu_ps(o + 16 * v, cols[v], s);
      }
    }
  }
}

using Body = void (*)(const RowTileArgs&);

// The bodies of one block, by registers of positions (index V - 1).
template <size_t R, size_t... I>
constexpr auto bodies(std::index_sequence<I...>) {
  return std::array<Body, sizeof...(I)>{&row_body<R, I + 1>...};
}

template <size_t R>
void run(const RowTileArgs& t) {
  static constexpr auto kBodies = bodies<R>(std::make_index_sequence<few_channel_vectors(R)>());
  kBodies[(t.cols + 15) / 16 - 1](t);
}

}  // namespace

void row_tile(const RowTileArgs& t) {
  switch (t.block) {
    case few_channel_block(1): return run<few_channel_block(1)>(t);
    case few_channel_block(4): return run<few_channel_block(4)>(t);
    case few_channel_block(5): return run<few_channel_block(5)>(t);
    case few_channel_block(6): return run<few_channel_block(6)>(t);
    default: return run<few_channel_block(7)>(t);
  }
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx512
