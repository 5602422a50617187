// The depthwise route on 8-lane registers, straight from the input plane. A
// block sums R output rows by V registers of positions, eight or nine chains
// in flight (one chain of fused multiply-adds waits four cycles on its last
// one, and two units take one each per cycle), with a kernel row's three
// weights and a register's three tap columns beside them in the sixteen
// registers. Only the registers whose taps reach past a row's ends load
// through lane masks, the first and the last of a block; the others load
// whole registers (with every load masked, a 28 x 28 plane took three times
// as long). At column stride 2 a pair
// of registers splits into its even and odd columns within each 128-bit half,
// which leaves the outputs of a register in the order 0 1 4 5 2 3 6 7; every
// tap column comes out in that order, so the sums are put back in order once,
// as they are stored. Compiled with AVX2 and FMA; entered only after the
// run-time feature test.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ep_cpu/kernels/conv/conv_depthwise_isa.h"
#include "ep_cpu/kernels/conv/conv_store_avx2.h"

namespace tarnel_ep_cpu::kernels::conv::avx2 {

namespace {

using Index = std::ptrdiff_t;

constexpr size_t kMaxVectors = 4;

// Output rows a block of shared input rows holds, by registers of positions.
// More (6, 4 and 3 rows for two, three and four registers) did not pay: on
// one Zen 5 core 40 channels of 160 x 160 went from 320 to 345-360 us.
constexpr size_t kSharedRows1 = 8, kSharedRows2 = 4, kSharedRows3 = 3, kSharedRows4 = 2;

// Input rows outside the plane are read from here: the zeros a padded copy
// would hold there, as far as four registers of stride 2 and the last tap
// column reach.
alignas(32) const float kZeros[96] = {};

// The lanes [lo, hi) of a register, clipped to [0, 8), set in the sign bit.
inline __m256i run_lanes(Index lo, Index hi) {
  lo = std::clamp<Index>(lo, 0, 8);
  hi = std::clamp<Index>(hi, lo, 8);
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(int(hi)), idx),
                          _mm256_cmpgt_epi32(idx, _mm256_set1_epi32(int(lo) - 1)));
}

// Per load of a block: the lanes whose input columns lie inside the row. At
// stride 1 load (kw, v) reads the columns of tap column kw for register v; at
// stride 2 loads (h, v, 0) and (h, v, 1) read the pair of register v from
// column 2 h on (h = 0 for the first two tap columns, 1 for the third). Lanes
// inside the row but past the block's positions are summed, not stored.
struct Masks {
  __m256i m[3][kMaxVectors][2];
};

// Sets only the masks of register v: on planes of a few rows, zeroing all of
// them and setting the rest for every strip took as long as the sums.
template <size_t S>
void masks_of(const DepthwiseArgs& a, Index first, size_t v, Masks& k) {
  const Index W = Index(a.W);
  if constexpr (S == 1) {
    for (size_t kw = 0; kw < 3; ++kw) {
      const Index start = first + Index(kw + 8 * v);
      k.m[kw][v][0] = run_lanes(-start, W - start);
    }
  } else {
    for (size_t h = 0; h < 2; ++h)
      for (size_t half = 0; half < 2; ++half) {
        const Index start = first + Index(2 * h + 16 * v + 8 * half);
        k.m[h][v][half] = run_lanes(-start, W - start);
      }
  }
}

// Which registers of a block load through their masks: the first, the last,
// or (where pads reach further than a register) every one.
enum class Masked : uint8_t { None, First, Last, Ends, All };

template <Masked M, size_t V>
constexpr bool masked(size_t v) {
  return M == Masked::All || ((M == Masked::First || M == Masked::Ends) && v == 0) ||
         ((M == Masked::Last || M == Masked::Ends) && v + 1 == V);
}

// `mask` is known once the loops over registers are unrolled.
[[gnu::always_inline]] inline __m256 load(bool mask, const float* p, const __m256i& m) {
  return mask ? _mm256_maskload_ps(p, m) : _mm256_loadu_ps(p);
}

// Output rows oh0 .. oh0 + R - 1 (those below oh0 + rows stored) by V
// registers of the n positions from ow0, reading the columns from `first` on.
// Rows [0, rows) of a block's sums, with bias and clamp, to the output at
// (oh0, ow0); n positions a row. Taken once, as on AVX-512
// (conv_depthwise_avx512.cpp). At column stride 2 the sums hold their lanes
// as the even/odd split left them, put back in order here.
template <size_t S, size_t R, size_t V>
inline void store_block(const DepthwiseArgs& a, const __m256 (&acc)[R][V], size_t oh0, size_t rows, size_t ow0,
                        size_t n) {
  const __m256 bias = _mm256_set1_ps(a.bias);
  const Clamp relu = a.relu;
  const size_t OW = a.OW;
  float* const out = a.out + oh0 * OW + ow0;
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) {
    if (r >= rows) break;
    float* o = out + r * OW;
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) {
      __m256 s = acc[r][v];
      if constexpr (S == 2) s = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(s), 0xD8));
      s = clamp(_mm256_add_ps(s, bias), relu);
      if (8 * (v + 1) <= n) {
        _mm256_storeu_ps(o + 8 * v, s);
      } else {
        _mm256_maskstore_ps(o + 8 * v, _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n - 8 * v)), idx), s);
      }
    }
  }
}

template <size_t S, size_t R, size_t V, Masked M>
void block(const DepthwiseArgs& a, const Masks& k, Index first, size_t oh0, size_t rows, size_t ow0, size_t n) {
  __m256 acc[R][V];
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_ps();
  for (size_t kh = 0; kh < a.KH; ++kh) {
    const __m256 w0 = _mm256_broadcast_ss(a.w + kh * 3), w1 = _mm256_broadcast_ss(a.w + kh * 3 + 1),
                 w2 = _mm256_broadcast_ss(a.w + kh * 3 + 2);
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
      const Index ih = Index((oh0 + r) * a.sH + kh * a.dH) - Index(a.pad_top);
      const bool inside = r < rows && ih >= 0 && ih < Index(a.H);
      // A row outside the plane reads zeros at the masks' lanes as well.
      const float* row = inside ? a.x + ih * Index(a.W) + first : kZeros;
#pragma GCC unroll 4
      for (size_t v = 0; v < V; ++v) {
        const bool mask = masked<M, V>(v);
        __m256 x0, x1, x2;
        if constexpr (S == 1) {
          const float* p = row + 8 * v;
          x0 = load(mask, p, k.m[0][v][0]);
          x1 = load(mask, p + 1, k.m[1][v][0]);
          x2 = load(mask, p + 2, k.m[2][v][0]);
        } else {
          const float* p = row + 16 * v;
          const __m256 lo = load(mask, p, k.m[0][v][0]), hi = load(mask, p + 8, k.m[0][v][1]);
          x0 = _mm256_shuffle_ps(lo, hi, 0x88);
          x1 = _mm256_shuffle_ps(lo, hi, 0xDD);
          x2 = _mm256_shuffle_ps(load(mask, p + 2, k.m[1][v][0]), load(mask, p + 10, k.m[1][v][1]), 0x88);
        }
        acc[r][v] = _mm256_fmadd_ps(w0, x0, acc[r][v]);
        acc[r][v] = _mm256_fmadd_ps(w1, x1, acc[r][v]);
        acc[r][v] = _mm256_fmadd_ps(w2, x2, acc[r][v]);
      }
    }
  }
  store_block<S, R, V>(a, acc, oh0, rows, ow0, n);
}

template <size_t S, size_t R, size_t V, Masked M>
void rows_masked(const DepthwiseArgs& a, const Masks& k, Index first, size_t ow0, size_t n) {
  for (size_t oh = 0; oh < a.OH; oh += R) block<S, R, V, M>(a, k, first, oh, a.OH - oh, ow0, n);
}

// 3 x 3 kernels at row stride SH and unit dilation: each input row of a
// block is read once for all the output rows that take a kernel row from
// it, in the order of the 5 x 5 body below (rows reached, then tap columns,
// then the block's rows), which keeps every output's taps in the order of
// the block above. A tap column is loaded for all the block's registers and
// each weight broadcast once for them. Other kernel heights, row strides and
// dilations keep the block above.
template <size_t SH, size_t S, size_t R, size_t V, Masked M>
void block_shared(const DepthwiseArgs& a, const Masks& k, Index first, size_t oh0, size_t ow0, size_t n) {
  __m256 acc[R][V];
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_ps();
#pragma GCC unroll 16
  for (size_t i = 0; i < (R - 1) * SH + 3; ++i) {
    const Index ih = Index(oh0 * SH + i) - Index(a.pad_top);
    const bool inside = ih >= 0 && ih < Index(a.H);
    const float* row = inside ? a.x + ih * Index(a.W) + first : kZeros;
#pragma GCC unroll 3
    for (size_t kw = 0; kw < 3; ++kw) {
      __m256 x[V];
#pragma GCC unroll 4
      for (size_t v = 0; v < V; ++v) {
        const bool mask = masked<M, V>(v);
        if constexpr (S == 1) {
          x[v] = load(mask, row + 8 * v + kw, k.m[kw][v][0]);
        } else {
          const size_t h = kw / 2;
          const float* p = row + 16 * v + 2 * h;
          const __m256 lo = load(mask, p, k.m[h][v][0]), hi = load(mask, p + 8, k.m[h][v][1]);
          x[v] = kw == 1 ? _mm256_shuffle_ps(lo, hi, 0xDD) : _mm256_shuffle_ps(lo, hi, 0x88);
        }
      }
#pragma GCC unroll 8
      for (size_t r = 0; r < R; ++r) {
        if (i >= SH * r && i - SH * r < 3) {
          const __m256 w = _mm256_broadcast_ss(a.w + (i - SH * r) * 3 + kw);
#pragma GCC unroll 4
          for (size_t v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(w, x[v], acc[r][v]);
        }
      }
    }
  }
  store_block<S, R, V>(a, acc, oh0, R, ow0, n);
}

template <size_t SH, size_t S, size_t R, size_t V, Masked M>
void rows_shared(const DepthwiseArgs& a, const Masks& k, Index first, size_t ow0, size_t n) {
  row_blocks<R>(a.OH, [&]<size_t B>(size_t oh) __attribute__((always_inline)) {
    block_shared<SH, S, B, V, M>(a, k, first, oh, ow0, n);
  });
}

template <size_t S, size_t R, size_t V, Masked M>
void rows_any(const DepthwiseArgs& a, const Masks& k, Index first, size_t ow0, size_t n) {
  constexpr size_t RS = V == 1 ? kSharedRows1 : V == 2 ? kSharedRows2 : V == 3 ? kSharedRows3 : kSharedRows4;
  if (a.KH == 3 && a.dH == 1 && a.sH == 1) {
    rows_shared<1, S, RS, V, M>(a, k, first, ow0, n);
  } else if (a.KH == 3 && a.dH == 1 && a.sH == 2) {
    rows_shared<2, S, RS, V, M>(a, k, first, ow0, n);
  } else {
    rows_masked<S, R, V, M>(a, k, first, ow0, n);
  }
}

template <size_t S, size_t R, size_t V>
void rows_of(const DepthwiseArgs& a, size_t ow0, size_t n) {
  const Index first = Index(ow0 * S) - Index(a.pad_left);
  // Register v loads columns first + 8 S v on, as far as a pair past its last
  // position's at stride 2, and two further for the third tap column. Lanes
  // past the n positions are summed but not stored, so inside the row they
  // need no mask.
  bool outside[kMaxVectors];
  for (size_t v = 0; v < V; ++v) {
    const Index lo = first + Index(8 * S * v), hi = lo + Index(8 * S) + 2;
    outside[v] = lo < 0 || hi > Index(a.W);
  }
  bool inner = false;
  for (size_t v = 1; v + 1 < V; ++v) inner = inner || outside[v];
  const bool head = outside[0], tail = outside[V - 1];
  Masks k;
  for (size_t v = 0; v < V; ++v)
    if (inner || (v == 0 && head) || (v + 1 == V && tail)) masks_of<S>(a, first, v, k);
  if (inner) {
    rows_any<S, R, V, Masked::All>(a, k, first, ow0, n);
  } else if (head && tail) {
    rows_any<S, R, V, Masked::Ends>(a, k, first, ow0, n);
  } else if (head) {
    rows_any<S, R, V, Masked::First>(a, k, first, ow0, n);
  } else if (tail) {
    rows_any<S, R, V, Masked::Last>(a, k, first, ow0, n);
  } else {
    rows_any<S, R, V, Masked::None>(a, k, first, ow0, n);
  }
}

template <size_t S>
void plane(const DepthwiseArgs& a) {
  for (size_t ow0 = 0; ow0 < a.OW; ow0 += 8 * kMaxVectors) {
    const size_t n = std::min<size_t>(8 * kMaxVectors, a.OW - ow0);
    switch ((n + 7) / 8) {
      case 1: rows_of<S, 8, 1>(a, ow0, n); break;
      case 2: rows_of<S, 4, 2>(a, ow0, n); break;
      case 3: rows_of<S, 3, 3>(a, ow0, n); break;
      default: rows_of<S, 2, 4>(a, ow0, n); break;
    }
  }
}

// 5 x 5 kernels at row stride SH and column stride SW. Each input row of a
// block is read once for every output row that takes a kernel row from it,
// as in the AVX-512 body; its five tap columns are loaded from the row at
// offsets 0 .. 4 (loads, of which Zen 5 takes four a cycle, cost less than
// moving lanes across the halves of a register, one a cycle), and at SW = 2
// a pair of loads 8 apart splits into the even and odd columns in the
// order of the 3 x 3 body above. The tap columns are taken one at a time,
// each weight broadcast once for all the block's registers. Where every
// weight is finite an input row outside the plane is skipped: its taps
// would add w * +0 to sums that are never -0, which changes no bits.
struct Masks5 {
  __m256i m[5][kMaxVectors][2];
};

template <size_t SH, size_t SW, size_t R, size_t V, Masked M>
void block5(const DepthwiseArgs& a, const Masks5& k, bool finite, Index first, size_t oh0, size_t ow0) {
  __m256 acc[R][V];
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_ps();
#pragma GCC unroll 12
  for (size_t i = 0; i < (R - 1) * SH + 5; ++i) {
    const Index ih = Index(oh0 * SH + i) - Index(a.pad_top);
    const bool inside = ih >= 0 && ih < Index(a.H);
    if (!inside && finite) continue;
    const float* row = inside ? a.x + ih * Index(a.W) + first : kZeros;
#pragma GCC unroll 5
    for (size_t kw = 0; kw < 5; ++kw) {
      __m256 x[V];
#pragma GCC unroll 4
      for (size_t v = 0; v < V; ++v) {
        const bool mask = masked<M, V>(v);
        if constexpr (SW == 1) {
          x[v] = load(mask, row + 8 * v + kw, k.m[kw][v][0]);
        } else {
          // Columns kw and kw + 1 come from one pair of loads at kw & ~1.
          const size_t o = kw & ~size_t{1};
          const float* p = row + 16 * v + o;
          const __m256 lo = load(mask, p, k.m[o][v][0]), hi = load(mask, p + 8, k.m[o][v][1]);
          x[v] = kw % 2 == 0 ? _mm256_shuffle_ps(lo, hi, 0x88) : _mm256_shuffle_ps(lo, hi, 0xDD);
        }
      }
#pragma GCC unroll 8
      for (size_t r = 0; r < R; ++r) {
        if (i >= SH * r && i - SH * r < 5) {
          const __m256 w = _mm256_broadcast_ss(a.w + (i - SH * r) * 5 + kw);
#pragma GCC unroll 4
          for (size_t v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(w, x[v], acc[r][v]);
        }
      }
    }
  }
  store_block<SW, R, V>(a, acc, oh0, R, ow0, std::min<size_t>(8 * V, a.OW - ow0));
}

template <size_t SH, size_t SW, size_t R, size_t V, Masked M>
void rows5_masked(const DepthwiseArgs& a, const Masks5& k, bool finite, Index first, size_t ow0) {
  row_blocks<R>(a.OH, [&]<size_t B>(size_t oh) __attribute__((always_inline)) {
    block5<SH, SW, B, V, M>(a, k, finite, first, oh, ow0);
  });
}

template <size_t SH, size_t SW, size_t R, size_t V>
void rows5(const DepthwiseArgs& a, bool finite, size_t ow0) {
  const Index first = Index(ow0 * SW) - Index(a.pad_left);
  const Index W = Index(a.W);
  // Register v loads columns first + 8 SW v on, 8 SW of them and four
  // further for the last tap column. Lanes inside the row but past the
  // block's outputs are summed, not stored.
  bool outside[kMaxVectors];
  for (size_t v = 0; v < V; ++v) {
    const Index lo = first + Index(8 * SW * v), hi = lo + Index(8 * SW) + 4;
    outside[v] = lo < 0 || hi > W;
  }
  bool inner = false;
  for (size_t v = 1; v + 1 < V; ++v) inner = inner || outside[v];
  const bool head = outside[0], tail = outside[V - 1];
  // Only the masks the loads read are set: on planes of a few rows, zeroing
  // all of them and setting the rest took most of a plane's time (288
  // channels of 2 x 160, one Zen 5 core).
  Masks5 k;
  for (size_t v = 0; v < V; ++v) {
    if (!(inner || (v == 0 && head) || (v + 1 == V && tail))) continue;
    for (size_t o = 0; o < 5; o += SW)
      for (size_t half = 0; half < SW; ++half) {
        const Index start = first + Index(8 * SW * v + o + 8 * half);
        k.m[o][v][half] = run_lanes(-start, W - start);
      }
  }
  if (inner) {
    rows5_masked<SH, SW, R, V, Masked::All>(a, k, finite, first, ow0);
  } else if (head && tail) {
    rows5_masked<SH, SW, R, V, Masked::Ends>(a, k, finite, first, ow0);
  } else if (head) {
    rows5_masked<SH, SW, R, V, Masked::First>(a, k, finite, first, ow0);
  } else if (tail) {
    rows5_masked<SH, SW, R, V, Masked::Last>(a, k, finite, first, ow0);
  } else {
    rows5_masked<SH, SW, R, V, Masked::None>(a, k, finite, first, ow0);
  }
}

template <size_t SH, size_t SW>
void plane5(const DepthwiseArgs& a) {
  bool finite = true;
  for (size_t t = 0; t < 25; ++t) finite = finite && std::isfinite(a.w[t]);
  for (size_t ow0 = 0; ow0 < a.OW; ow0 += 8 * kMaxVectors) {
    switch ((std::min<size_t>(8 * kMaxVectors, a.OW - ow0) + 7) / 8) {
      case 1: rows5<SH, SW, 8, 1>(a, finite, ow0); break;
      case 2: rows5<SH, SW, 4, 2>(a, finite, ow0); break;
      case 3: rows5<SH, SW, 2, 3>(a, finite, ow0); break;
      default: rows5<SH, SW, 2, 4>(a, finite, ow0); break;
    }
  }
}

}  // namespace

void depthwise5(const DepthwiseArgs& a, size_t planes) {
  for (size_t k = 0; k < planes; ++k) {
    const DepthwiseArgs b = plane_of(a, 5, k);
    if (a.sW == 1) {
      (a.sH == 1 ? plane5<1, 1> : plane5<2, 1>)(b);
    } else {
      (a.sH == 1 ? plane5<1, 2> : plane5<2, 2>)(b);
    }
  }
}

void depthwise3(const DepthwiseArgs& a, size_t planes) {
  for (size_t k = 0; k < planes; ++k) {
    const DepthwiseArgs b = plane_of(a, 3, k);
    if (a.sW == 1) {
      plane<1>(b);
    } else if (a.sW == 2) {
      plane<2>(b);
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx2
