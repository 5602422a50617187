// The 1 x 1 tile on 8-lane registers: 8 output channels of one panel by up to
// 48 positions, straight from the input planes, as pieces of 4 channels by 3
// registers (twelve sums, the piece's three inputs of a channel and one
// broadcast weight fill the sixteen registers). A piece loads and stores its
// whole registers with no masks and starts its sums from registers, not
// from memory: the plane route's tile goes through masks for every access to
// its sums, which on a chain of 64 channels is much of what it spends outside
// its multiply-adds. The pieces of one column run one after the other, so the
// second reads its inputs from the first-level cache. Compiled with AVX2 and
// FMA; entered only after the run-time feature test.
#include <immintrin.h>

#include <algorithm>

#include "ep_cpu/kernels/conv/conv_pointwise_isa.h"
#include "ep_cpu/kernels/conv/conv_store_avx2.h"

namespace tarnel_ep_cpu::kernels::conv::avx2 {

namespace {

constexpr size_t kPieceVectors = 3, kPieceCols = 8 * kPieceVectors;

// Channels ahead of the one summed from which the piece that packs asks for
// its positions: one row apart, out of reach of the hardware's prefetchers,
// and in a model often in the caches of the threads that wrote them (eight
// threads, input written by the pool: -2 to -5% on the CNN's 1 x 1 layers;
// one thread: no change). The AVX-512 tile's distance.
constexpr size_t kFetchAhead = 16;

// Rows r0 .. r0 + R - 1 of the tile by V registers of its columns c0 ..
// c0 + cols - 1 (8 V - 7 .. 8 V of them). Only the last register goes
// through a mask (`Tail`: it holds fewer than 8 columns), and only on the
// loads and stores of rows below `rows`; the rows past them sum the panel's
// zero rows and are not stored. A tile's last columns take as few registers
// as they fill: 4 columns of 14 x 14 outputs summed in 3 registers spent two
// thirds of their multiply-adds on empty lanes.
// `Pack`: the piece also stores the inputs it read to `pack`, channel k's
// registers at pack + kPointwiseCols * k, which the store port has room for
// beside the multiply-adds.
template <size_t R, size_t V, bool Tail, bool Pack>
void piece(const PointwiseArgs& t, size_t r0, size_t c0, size_t cols, float* pack) {
  const __m256i tail = lanes(cols, 8 * (V - 1));
  const size_t rows = std::min(R, t.rows - r0);
  float* const out = t.out + r0 * t.ldo + c0;
  const size_t ldo = t.ldo, ldx = t.ldx;
  __m256 acc[R][V];
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) {
    const float* o = out + r * ldo;
#pragma GCC unroll 3
    for (size_t v = 0; v < V; ++v) {
      if (t.first || r >= rows) {
        acc[r][v] = _mm256_setzero_ps();
      } else if (Tail && v + 1 == V) {
        acc[r][v] = _mm256_maskload_ps(o + 8 * v, tail);
      } else {
        acc[r][v] = _mm256_loadu_ps(o + 8 * v);
      }
    }
  }
  const float* a = t.a + r0;
  const float* x = t.x + c0;
  for (size_t k = 0; k < t.taps; ++k, a += 8, x += ldx) {
    if (Pack && k + kFetchAhead < t.taps) {
      const float* ahead = x + kFetchAhead * ldx;
      for (size_t f = 0; f < 8 * V; f += 16) _mm_prefetch(reinterpret_cast<const char*>(ahead + f), _MM_HINT_T1);
      _mm_prefetch(reinterpret_cast<const char*>(ahead + 8 * V - 1), _MM_HINT_T1);
    }
    __m256 xv[V];
#pragma GCC unroll 3
    for (size_t v = 0; v < V; ++v) {
      xv[v] = Tail && v + 1 == V ? _mm256_maskload_ps(x + 8 * v, tail) : _mm256_loadu_ps(x + 8 * v);
    }
    if (Pack) {
#pragma GCC unroll 3
      for (size_t v = 0; v < V; ++v) _mm256_store_ps(pack + 8 * v, xv[v]);
      pack += kPointwiseCols;
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
      const __m256 w = _mm256_broadcast_ss(a + r);
#pragma GCC unroll 3
      for (size_t v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(w, xv[v], acc[r][v]);
    }
  }
  // The stores may write any memory, t's fields included, as far as the
  // compiler knows: read once, they are not read again after every store.
  const float* const bias = t.last && t.bias != nullptr ? t.bias + r0 : nullptr;
  const Clamp relu = t.last ? t.relu : Clamp::None;
  const float* const res = t.last && t.residual.values != nullptr ? t.residual.values + r0 * ldo + c0 : nullptr;
  const bool res_first = t.residual.first;
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) {
    if (r >= rows) break;
    float* o = out + r * ldo;
    const __m256 b = bias != nullptr ? _mm256_set1_ps(bias[r]) : _mm256_setzero_ps();
#pragma GCC unroll 3
    for (size_t v = 0; v < V; ++v) {
      __m256 s = acc[r][v];
      if (bias != nullptr) s = _mm256_add_ps(s, b);
      s = clamp(s, relu);
      if (res != nullptr) {
        const float* q = res + r * ldo + 8 * v;
        const __m256 rv = Tail && v + 1 == V ? _mm256_maskload_ps(q, tail) : _mm256_loadu_ps(q);
        s = res_first ? _mm256_add_ps(rv, s) : _mm256_add_ps(s, rv);
      }
      if (Tail && v + 1 == V) {
        _mm256_maskstore_ps(o + 8 * v, tail, s);
      } else {
        _mm256_storeu_ps(o + 8 * v, s);
      }
    }
  }
}

// The columns c0 .. c0 + cols - 1 of every row: pieces of 4 rows by 2 or 3
// registers, or all 8 rows by one, so each piece keeps at least 8 chains in
// flight. When the tile packs, the column's first piece copies its inputs and
// the others read the copy (`packed`): on 256 channels a column's rows of
// input no longer fit the first-level cache.
template <size_t R, size_t V, bool Tail>
void pieces(const PointwiseArgs& t, const PointwiseArgs& packed, size_t c0, size_t cols) {
  size_t r0 = 0;
  if (t.pack != nullptr) {
    piece<R, V, Tail, true>(t, 0, c0, cols, t.pack + c0);
    r0 = R;
  }
  for (; r0 < t.rows; r0 += R) piece<R, V, Tail, false>(t.pack != nullptr ? packed : t, r0, c0, cols, nullptr);
}

template <bool Tail>
void column(const PointwiseArgs& t, const PointwiseArgs& packed, size_t c0, size_t cols) {
  switch ((cols + 7) / 8) {
    case 1: pieces<8, 1, Tail>(t, packed, c0, cols); break;
    case 2: pieces<4, 2, Tail>(t, packed, c0, cols); break;
    default: pieces<4, 3, Tail>(t, packed, c0, cols); break;
  }
}

}  // namespace

void pointwise_tile(const PointwiseArgs& t) {
  PointwiseArgs packed = t;
  packed.x = t.pack, packed.ldx = kPointwiseCols;
  for (size_t c0 = 0; c0 < t.cols; c0 += kPieceCols) {
    const size_t cols = std::min(kPieceCols, t.cols - c0);
    if (cols % 8 == 0) {
      column<false>(t, packed, c0, cols);
    } else {
      column<true>(t, packed, c0, cols);
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx2
