// The 1 x 1 tile on 16-lane registers: 8 output channels of one panel by 48
// positions, straight from the input planes. A full tile loads and stores
// whole registers with no masks and starts its sums from registers, not from
// memory, which is most of what a tile of a short chain (64 channels) spends
// outside its multiply-adds. Compiled with AVX-512; entered only after the
// run-time feature test.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "ep_cpu/kernels/conv/conv_pointwise_isa.h"
#include "ep_cpu/kernels/conv/conv_store_avx512.h"

namespace tarnel_ep_cpu::kernels::conv::avx512 {

namespace {

// Channels ahead of the one summed from which the first panel of a tile
// asks for its positions: they lie one row apart, each on its own page on
// large planes, out of reach of the hardware's prefetchers, and often in the
// caches of the threads that wrote them (eight threads, the input written by
// the pool: 4-7% off each of the CNN's 1 x 1 layers; 8 or 24 did as well,
// 32 a little worse).
constexpr size_t kFetchAhead = 16;

// Line i of the 8 x 48 outputs at `out` (rows ldo apart), fetched to be
// written.
inline void write_soon(float* out, size_t ldo, size_t i) {
  asm volatile("prefetchw %0" : : "m"(out[i / 3 * ldo + i % 3 * 16]));
}

// V registers of positions: a tile's last columns, when they fill fewer
// than three, are summed in as many (a 14 x 14 plane's 196 positions ended
// in a tile of 4 that cost as much as a full one). `Pack`: the inputs are
// also stored to t.pack, which the store port has room for beside the
// multiply-adds.
template <size_t V, bool Full, bool Pack>
[[gnu::always_inline]] inline void pointwise_body(const PointwiseArgs& t) {
  static_assert(!Full || V * 16 == kPointwiseCols);
  __mmask16 cols[V];
  for (size_t v = 0; v < V; ++v) cols[v] = Full ? __mmask16(0xFFFF) : lanes(t.cols, 16 * v);
  __m512 acc[8][V];
#pragma GCC unroll 8
  for (size_t r = 0; r < 8; ++r) {
    const float* o = t.out + r * t.ldo;
#pragma GCC unroll 3
    for (size_t v = 0; v < V; ++v) {
      if (t.first) {
        acc[r][v] = _mm512_setzero_ps();
      } else if (Full) {
        acc[r][v] = _mm512_loadu_ps(o + 16 * v);
      } else {
        acc[r][v] = _mm512_maskz_loadu_ps(r < t.rows ? cols[v] : __mmask16(0), o + 16 * v);
      }
    }
  }
  const float* a = t.a;
  const float* x = t.x;
  float* pack = t.pack;
  // One line of the next tile's outputs a channel, while the fill buffers
  // have room: all at once they held up the loads of this tile's first
  // channels.
  const size_t lines = t.next_out != nullptr ? 8 * kPointwiseCols / 16 : 0;
  for (size_t i = t.taps; i < lines; ++i) write_soon(t.next_out, t.ldo, i);
  const size_t taps = t.taps, ldx = t.ldx;
  const auto channel = [&](size_t k) __attribute__((always_inline)) {
    if (Pack && k + kFetchAhead < taps) {
#pragma GCC unroll 3
      for (size_t v = 0; v < V; ++v)
        _mm_prefetch(reinterpret_cast<const char*>(x + kFetchAhead * ldx + 16 * v), _MM_HINT_T1);
    }
    __m512 xv[V];
#pragma GCC unroll 3
    for (size_t v = 0; v < V; ++v) xv[v] = Full ? _mm512_loadu_ps(x + 16 * v) : _mm512_maskz_loadu_ps(cols[v], x + 16 * v);
    if (Pack) {
#pragma GCC unroll 3
      for (size_t v = 0; v < V; ++v) _mm512_store_ps(pack + 16 * v, xv[v]);
      pack += kPointwiseCols;
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < 8; ++r) {
      const __m512 w = _mm512_set1_ps(a[r]);
#pragma GCC unroll 3
      for (size_t v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(w, xv[v], acc[r][v]);
    }
    a += 8, x += ldx;
  };
  // The next tile's channels copied one every `stride` of this one's, so
  // their loads, which no multiply-add waits for, run beside the sums.
  size_t copies = Full ? t.copy_count : 0, fetches = Full ? t.copy_fetch : 0;
  const size_t stride = copies != 0 ? std::max<size_t>(1, taps / copies) : SIZE_MAX;
  size_t until_copy = stride;
  const float* from = t.copy_from;
  float* to = t.copy_to;
  const size_t copy_ld = t.copy_ld;
  const auto copy = [&]() __attribute__((always_inline)) {
    if (fetches != 0) {
      --fetches;
#pragma GCC unroll 3
      for (size_t v = 0; v < 3; ++v)
        _mm_prefetch(reinterpret_cast<const char*>(from + kPointwiseCopyAhead * copy_ld + 16 * v), _MM_HINT_T0);
    }
#pragma GCC unroll 3
    for (size_t v = 0; v < 3; ++v) _mm512_store_ps(to + 16 * v, _mm512_loadu_ps(from + 16 * v));
    from += copy_ld, to += kPointwiseCols, --copies;
  };
  const auto step = [&](size_t k) __attribute__((always_inline)) {
    channel(k);
    if (--until_copy == 0) {
      until_copy = stride;
      if (copies != 0) copy();
    }
  };
  // The channels that ask for a line run apart from the rest, the line's
  // place stepped rather than divided out: the arithmetic shared the
  // multiply-adds' ports.
  size_t k = 0;
  float* line = t.next_out;
  const size_t line_ld = t.ldo;
  for (size_t line_v = 0; k < taps && k < lines; ++k) {
    asm volatile("prefetchw %0" : : "m"(line[16 * line_v]));
    if (++line_v == kPointwiseCols / 16) line_v = 0, line += line_ld;
    step(k);
  }
  // The next tile's residual lines, after its outputs': read only at the
  // stores, they held up the end of every tile on a pool (64 -> 64 at
  // 56 x 56 with a residual, Zen 5, eight threads, input written by the
  // pool: eight alternated pairs all faster, median -6.5%; the CNN stem at
  // eight threads -1.4%, six of eight pairs faster). On one core whole runs
  // of the CNN stem, alternated, came out level (-2.6%, +0.5%, +1.1%), but
  // the layer's calls with and without them alternated in one process were
  // faster with them: called alone -1.4% (27 of 30 blocks), inside the
  // model -1.9% (78 of 129 calls).
  if (t.next_residual != nullptr) {
    const float* rline = t.next_residual;
    for (size_t line_v = 0; k < taps && k < 2 * lines; ++k) {
      _mm_prefetch(reinterpret_cast<const char*>(rline + 16 * line_v), _MM_HINT_T0);
      if (++line_v == kPointwiseCols / 16) line_v = 0, rline += line_ld;
      step(k);
    }
  }
  for (; k < taps; ++k) step(k);
  while (copies != 0) copy();
  // The stores may write any memory, t's fields included, as far as the
  // compiler knows: read once, they are not read again after every store.
  const bool last = t.last;
  const float* const bias = last ? t.bias : nullptr;
  const Clamp relu = last ? t.relu : Clamp::None;
  const size_t rows = t.rows, ldo = t.ldo;
  float* const out = t.out;
  const float* const res = last ? t.residual.values : nullptr;
  const bool res_first = t.residual.first;
  const auto store = [&](auto c) __attribute__((always_inline)) {
#pragma GCC unroll 8
    for (size_t r = 0; r < 8; ++r) {
      float* o = out + r * ldo;
      const __m512 b = bias != nullptr && r < rows ? _mm512_set1_ps(bias[r]) : _mm512_setzero_ps();
#pragma GCC unroll 3
      for (size_t v = 0; v < V; ++v) {
        __m512 s = acc[r][v];
        if (bias != nullptr) s = _mm512_add_ps(s, b);
        s = clamp(s, Clamp(c));
        if (res != nullptr) {
          const float* q = res + r * ldo + 16 * v;
          const __m512 rv = Full ? _mm512_loadu_ps(q) : _mm512_maskz_loadu_ps(r < rows ? cols[v] : __mmask16(0), q);
          s = res_first ? _mm512_add_ps(rv, s) : _mm512_add_ps(s, rv);
        }
        if (Full) {
          _mm512_storeu_ps(o + 16 * v, s);
        } else {
          _mm512_mask_storeu_ps(o + 16 * v, r < rows ? cols[v] : __mmask16(0), s);
        }
      }
    }
  };
  // A full tile's stores take the clamp out of their loop: tested at each of
  // its 24 registers, it cost a share of a short chain's tile.
  if (!Full) {
    store(relu);
  } else {
    with_clamp(relu, store);
  }
}

template <bool Pack>
void tile_of(const PointwiseArgs& t) {
  if (t.rows == 8 && t.cols == kPointwiseCols) {
    pointwise_body<3, true, Pack>(t);
  } else if (t.cols > 32) {
    pointwise_body<3, false, Pack>(t);
  } else if (t.cols > 16) {
    pointwise_body<2, false, Pack>(t);
  } else {
    pointwise_body<1, false, Pack>(t);
  }
}

// A plane's last positions summed across the output channels: one register
// a pair of panels and position (a panel's 8 weights of a channel and the
// next panel's side by side), so Cols positions of eight panels keep 4 Cols
// chains in flight. The tile's one masked register had eight, each filling a
// quarter of its lanes on a 14 x 14 plane (4 positions past the 192 of four
// tiles), and took 430 ns per panel of 256 channels, against 960 ns for a
// full tile's 48 positions and 90 ns here (256 -> 256 at 14 x 14, Zen 5,
// six alternated pairs: one core -6.5%, a batch of 8 -7%, eight threads
// -4%; inside the CNN stem on one thread -5%). Panels of one 8-lane register
// each took 220 ns; a row's positions gathered through memory for the
// tile's stores, 170.
template <size_t Cols>
void tail_body(const PointwiseTail& t) {
  constexpr size_t G = kPointwiseTailPanels, Pairs = G / 2;
  const size_t taps = t.taps, ldx = t.ldx;
  const float* a[G];
  // Panels past t.panels sum the first one again and are not stored.
  for (size_t g = 0; g < G; ++g) a[g] = t.a + (g < t.panels ? g : 0) * taps * 8;
  __m512 acc[Pairs][Cols];
#pragma GCC unroll 4
  for (size_t h = 0; h < Pairs; ++h)
#pragma GCC unroll 6
    for (size_t c = 0; c < Cols; ++c) acc[h][c] = _mm512_setzero_ps();
  const float* x = t.x;
  for (size_t k = 0; k < taps; ++k, x += ldx) {
    __m512 w[Pairs];
#pragma GCC unroll 4
    for (size_t h = 0; h < Pairs; ++h)
      w[h] = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(a[2 * h] + 8 * k)),
                                _mm256_loadu_ps(a[2 * h + 1] + 8 * k), 1);
#pragma GCC unroll 6
    for (size_t c = 0; c < Cols; ++c) {
      const __m512 xc = _mm512_set1_ps(x[c]);
#pragma GCC unroll 4
      for (size_t h = 0; h < Pairs; ++h) acc[h][c] = _mm512_fmadd_ps(w[h], xc, acc[h][c]);
    }
  }
  // The tile's own sequence of bias, clamp and residual on each output, in
  // registers that hold a position's rows, scattered to them.
  const size_t ldo = t.ldo, valid = 8 * (t.panels - 1) + t.rows;
  const __m512i row_at = _mm512_mullo_epi32(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(int(ldo)));
  const float* const res = t.residual.values;
#pragma GCC unroll 4
  for (size_t h = 0; h < Pairs; ++h) {
    if (16 * h >= valid) break;
    const __mmask16 rows = lanes(valid, 16 * h);
    const __m512 b = t.bias != nullptr ? _mm512_maskz_loadu_ps(rows, t.bias + 16 * h) : _mm512_setzero_ps();
#pragma GCC unroll 6
    for (size_t c = 0; c < Cols; ++c) {
      __m512 v = acc[h][c];
      if (t.bias != nullptr) v = _mm512_add_ps(v, b);
      v = clamp(v, t.relu);
      if (res != nullptr) {
        const __m512 rv = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), rows, row_at, res + 16 * h * ldo + c, 4);
        v = t.residual.first ? _mm512_add_ps(rv, v) : _mm512_add_ps(v, rv);
      }
      _mm512_mask_i32scatter_ps(t.out + 16 * h * ldo + c, rows, row_at, v, 4);
    }
  }
}

}  // namespace

void pointwise_tail(const PointwiseTail& t) {
  switch (t.cols) {
    case 1: tail_body<1>(t); break;
    case 2: tail_body<2>(t); break;
    case 3: tail_body<3>(t); break;
    case 4: tail_body<4>(t); break;
    case 5: tail_body<5>(t); break;
    default: tail_body<6>(t); break;
  }
}

void pointwise_tile(const PointwiseArgs& t) {
  if (t.panels <= 1) {
    if (t.pack != nullptr) {
      tile_of<true>(t);
    } else {
      tile_of<false>(t);
    }
    return;
  }
  // A tile's panels in one call: the setup of a unit between two calls held
  // up the multiply-adds on either side of it (conv_pointwise.cpp).
  PointwiseArgs u = t;
  u.panels = 1, u.rows = 8;
  const size_t step = 8 * t.ldo;
  // Residual lines are asked for where the caller asks for the last's.
  const bool residual_ahead = t.next_residual != nullptr && u.residual.values != nullptr;
  const auto next = [&](size_t i) {
    if (i + 1 == t.panels) {
      u.rows = t.rows, u.next_out = t.next_out, u.next_residual = t.next_residual;
    } else {
      u.next_out = t.cols == kPointwiseCols && (i + 2 < t.panels || t.rows == 8) ? u.out + step : nullptr;
      u.next_residual = residual_ahead && u.next_out != nullptr ? u.residual.values + step : nullptr;
    }
  };
  const auto advance = [&] {
    u.a += 8 * t.taps, u.out += step;
    if (u.bias != nullptr) u.bias += 8;
    if (u.residual.values != nullptr) u.residual.values += step;
  };
  u.copy_count = 0, u.copy_fetch = 0;
  size_t i = 0;
  if (u.pack != nullptr) {
    next(i);
    tile_of<true>(u);
    u.x = u.pack, u.ldx = kPointwiseCols, u.pack = nullptr;
    advance();
    ++i;
  }
  // Full panels run from one body inlined in this loop rather than a call
  // each: the CNN stem on one thread came out 1.4% faster (nine alternated
  // pairs, eight faster; Zen 5). A copy of the arguments kept apart for
  // this loop, so that none of it leaves the function, came out level.
  const size_t full_end = t.cols != kPointwiseCols ? i : t.rows == 8 ? t.panels : t.panels - 1;
  // The next tile's copy is dealt out over these panels; its first channels'
  // lines are asked for now, the others' by the copies before them.
  const size_t copy_panels = full_end - i, copy_all = copy_panels != 0 ? t.copy_count : 0;
  const size_t ahead = kPointwiseCopyAhead, fetch_end = t.copy_count > ahead ? t.copy_count - ahead : 0;
  for (size_t c = 0; c < std::min(ahead, copy_all); ++c)
    for (size_t v = 0; v < 3; ++v)
      _mm_prefetch(reinterpret_cast<const char*>(t.copy_from + c * t.copy_ld + 16 * v), _MM_HINT_T0);
  u.copy_ld = t.copy_ld;
  for (size_t j = 0; i < full_end; ++i, ++j) {
    next(i);
    const size_t c0 = j * copy_all / copy_panels, c1 = (j + 1) * copy_all / copy_panels;
    u.copy_from = t.copy_from + c0 * t.copy_ld, u.copy_to = t.copy_to + c0 * kPointwiseCols;
    u.copy_count = c1 - c0, u.copy_fetch = std::min(c1, fetch_end) > c0 ? std::min(c1, fetch_end) - c0 : 0;
    pointwise_body<3, true, false>(u);
    advance();
  }
  u.copy_count = 0, u.copy_fetch = 0;
  for (; i < t.panels; ++i) {
    next(i);
    tile_of<false>(u);
    advance();
  }
  for (size_t c = copy_all; c < t.copy_count; ++c)
    for (size_t v = 0; v < 3; ++v)
      _mm512_store_ps(t.copy_to + c * kPointwiseCols + 16 * v, _mm512_loadu_ps(t.copy_from + c * t.copy_ld + 16 * v));
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx512
