// The few-channel row tile on 16-lane registers: 4 channels by up to 7
// registers (28 sums) of one output row, so each tap costs at most seven input
// loads and four broadcasts for 28 fused multiply-adds, and the sums go
// straight to their output row. Compiled with AVX-512; entered only after the
// run-time feature test.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/conv/conv_few_channels_isa.h"
#include "ep_cpu/kernels/conv/conv_store_avx512.h"

namespace tarnel_ep_cpu::kernels::conv::avx512 {

namespace {

template <size_t V>
void row_body(const RowTileArgs& t) {
  __mmask16 cols[V];
  for (size_t v = 0; v < V; ++v) cols[v] = lanes(t.cols, 16 * v);
  const bool full = t.cols == 16 * V;
  __m512 acc[4][V];
#pragma GCC unroll 4
  for (size_t r = 0; r < 4; ++r)
#pragma GCC unroll 7
    for (size_t v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_ps();
  const float* a = t.a;
  for (size_t k = 0; k < t.taps; ++k, a += 8) {
    const float* p = t.x + t.off[k];
    __m512 xv[V];
#pragma GCC unroll 7
    for (size_t v = 0; v < V; ++v) xv[v] = _mm512_maskz_loadu_ps(cols[v], p + 16 * v);
#pragma GCC unroll 4
    for (size_t r = 0; r < 4; ++r) {
      const __m512 w = _mm512_set1_ps(a[r]);
#pragma GCC unroll 7
      for (size_t v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(w, xv[v], acc[r][v]);
    }
  }
#pragma GCC unroll 4
  for (size_t r = 0; r < 4; ++r) {
    if (r >= t.rows) break;
    float* o = t.out + r * t.ldo;
    const __m512 b = t.bias != nullptr ? _mm512_set1_ps(t.bias[r]) : _mm512_setzero_ps();
#pragma GCC unroll 7
    for (size_t v = 0; v < V; ++v) {
      __m512 s = acc[r][v];
      if (t.bias != nullptr) s = _mm512_add_ps(s, b);
      s = clamp(s, t.relu);
      if (full) {
        _mm512_storeu_ps(o + 16 * v, s);
      } else {
        _mm512_mask_storeu_ps(o + 16 * v, cols[v], s);
      }
    }
  }
}

}  // namespace

void row_tile(const RowTileArgs& t) {
  switch ((t.cols + 15) / 16) {
    case 1: return row_body<1>(t);
    case 2: return row_body<2>(t);
    case 3: return row_body<3>(t);
    case 4: return row_body<4>(t);
    case 5: return row_body<5>(t);
    case 6: return row_body<6>(t);
    default: return row_body<7>(t);
  }
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx512
