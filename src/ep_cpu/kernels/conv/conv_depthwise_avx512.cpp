// The depthwise route on 16-lane registers. A block sums R output rows by V
// registers of positions at once, at least eight chains in flight: one
// chain of fused multiply-adds waits four cycles on its last one, and two
// units take one each per cycle. Compiled with AVX-512; entered only after
// the run-time feature test.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ep_cpu/kernels/conv/conv_depthwise_isa.h"
#include "ep_cpu/kernels/conv/conv_store_avx512.h"

namespace tarnel_ep_cpu::kernels::conv::avx512 {

namespace {

using Index = std::ptrdiff_t;

// Input rows outside the plane are read from here: the zeros a padded copy
// would hold there, as far as four registers of stride 2 and the last tap
// column reach.
alignas(64) const float kZeros[160] = {};

// Lanes [lo, hi) of a run of `len` values, clipped to [0, len).
inline uint32_t run_mask(Index lo, Index hi, Index len) {
  lo = std::clamp<Index>(lo, 0, len);
  hi = std::clamp<Index>(hi, lo, len);
  const uint64_t upto = hi >= 32 ? 0xFFFFFFFFu : (uint64_t{1} << hi) - 1;
  return static_cast<uint32_t>(upto & ~((uint64_t{1} << lo) - 1));
}

// Input rows ahead of the row being summed that a block asks the caches
// for. A strip of 64 columns walks a plane down its rows, a row apart in
// memory, and the hardware's own prefetch did not keep up: 32 planes of
// 320 x 320 (400 KB each) at 3 x 3 took 2.8 - 4.1 ms on one Zen 5 core, with
// the time on the loads; fetched 8 rows ahead, 0.85 - 1.4 ms (40 planes of
// 160 x 160 at 5 x 5: 750 -> 500 us).
constexpr size_t kAhead = 8;

// The cache lines of L registers of a row from `at`, which need not be
// aligned: L + 1 lines.
template <size_t L>
[[gnu::always_inline]] inline void fetch(const float* at) {
  const char* p = reinterpret_cast<const char*>(at);
#pragma GCC unroll 10
  for (size_t j = 0; j <= L; ++j) _mm_prefetch(p + 64 * j, _MM_HINT_T0);
}

// Per tap column and register of a run of positions: the lanes whose input
// columns lie inside the row, two halves of 16 for a column stride of 2.
struct Masks {
  __mmask16 lo[3][4], hi[3][4];
};

template <size_t S>
void masks_of(const DepthwiseArgs& a, size_t ow0, size_t n, Masks& m) {
  const Index W = Index(a.W);
  for (size_t kw = 0; kw < 3; ++kw) {
    const Index col0 = Index(ow0 * S + kw) - Index(a.pad_left);
    for (size_t v = 0; v < 4; ++v) {
      const Index start = col0 + Index(16 * S * v);
      const Index count = std::max<Index>(0, Index(n) - Index(16 * v));
      const uint32_t bits = run_mask(-start, std::min(W - start, Index(S) * count), Index(16 * S));
      m.lo[kw][v] = static_cast<__mmask16>(bits);
      m.hi[kw][v] = static_cast<__mmask16>(bits >> 16);
    }
  }
}

// Output bytes ahead of a block's stores whose lines it asks for
// (prefetchw). A layer's output mostly lands in lines no cache of this core
// holds, and the hardware did not fetch them ahead of stores spread out
// between a block's multiply-adds: every store waited out its line (one
// Zen 5 core, outputs in lines out of every cache, old and new calls
// alternated in one process: 64 channels of 56 x 56 82 -> 45 us, 128 of
// 28 x 28 50 -> 23, 256 of 28 x 28 at stride 2 45 -> 26, 40 of 160 x 160
// 400 -> 230, 480 of 20 x 20 at 5 x 5 177 -> 118; in the models at one
// thread 64 channels of 56 x 56 44-67 -> 39-40 us, 40 of 160 x 160 410-570
// -> 270-350). 1 KiB and 4 KiB ahead did as well, 8 KiB worse; every other
// line lost most of it. With the output in L2 it costs up to a tenth (the
// extra accesses), so the AVX2 body, whose stores come half as fast and whose
// time the cold lines barely moved, does without.
constexpr size_t kOutAhead = 2048;

// Asks for the lines of output rows oh0 .. oh0 + rows - 1, columns ow0 ..
// ow0 + n - 1, kOutAhead bytes of the stores' stream ahead of them.
[[gnu::always_inline]] inline void fetch_out(const DepthwiseArgs& a, size_t oh0, size_t rows, size_t ow0, size_t n) {
  const char* const at = reinterpret_cast<const char*>(a.out + oh0 * a.OW + ow0);
  if (n == a.OW) {
    // Whole rows, and the planes of a run one after another: one stream.
    const size_t left = size_t(reinterpret_cast<const char*>(a.out_end) - at);
    const size_t stop = std::min(left, kOutAhead + rows * n * sizeof(float));
    for (size_t b = kOutAhead; b < stop; b += 64) asm volatile("prefetchw %0" : : "m"(at[b]));
    return;
  }
  // A strip of a plane's columns: the same rows ahead within the plane.
  const size_t row_bytes = n * sizeof(float), ahead = (kOutAhead + row_bytes - 1) / row_bytes;
  for (size_t r = 0; r < rows && oh0 + r + ahead < a.OH; ++r) {
    const char* const row = at + (r + ahead) * a.OW * sizeof(float);
    for (size_t b = 0; b < row_bytes; b += 64) asm volatile("prefetchw %0" : : "m"(row[b]));
    asm volatile("prefetchw %0" : : "m"(row[row_bytes - 1]));
  }
}

// Output rows oh0 .. oh0 + min(R, rows) - 1 of the n positions from ow0:
// bias, then the clamp, as they are stored. The clamp and the masks are
// taken once, before the stores: read from the arguments at every store,
// after the stores before it, they took a tenth of a 3 x 3 plane's time
// (one Xeon core, 128 channels at 28 x 28: 0.87 of the time without).
// Where a block's registers span whole rows, a row's last register is
// stored whole, its lanes past the row landing on the first outputs of the
// rows below, which are stored after it; only where they would pass the
// plane's end does it keep its mask. Under masks, a row's last register
// (12 of 16 lanes at 28 x 28) held up the stores (one Zen 5 core, old and
// new calls alternated in one process: 128 channels of 28 x 28 -9%, 256 at
// stride 2 -2 to -5%; outputs out of every cache -3 to -5%).
template <size_t R, size_t V>
[[gnu::always_inline]] inline void store(const DepthwiseArgs& a, const __m512 (&acc)[R][V], size_t oh0, size_t rows,
                                         size_t ow0, size_t n) {
  const __m512 bias = _mm512_set1_ps(a.bias);
  const Clamp relu = a.relu;
  const size_t OW = a.OW;
  float* const out = a.out + oh0 * OW + ow0;
  fetch_out(a, oh0, std::min(rows, R), ow0, n);
  __mmask16 keep[V];
#pragma GCC unroll 4
  for (size_t v = 0; v < V; ++v) keep[v] = lanes(n, 16 * v);
  // Outputs from `out` that the block's rows may store past their ends.
  const size_t room = ow0 == 0 && n == OW ? (a.OH - oh0) * OW : 0;
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) {
    if (r >= rows) break;
    const bool whole = r * OW + 16 * V <= room;
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) {
      __m512 s = _mm512_add_ps(acc[r][v], bias);
      s = clamp(s, relu);
      if (whole) {
        _mm512_storeu_ps(out + r * OW + 16 * v, s);
      } else {
        _mm512_mask_storeu_ps(out + r * OW + 16 * v, keep[v], s);
      }
    }
  }
}

// Output rows oh0 .. oh0 + R - 1 (those below oh0 + rows stored) by V
// registers of the n positions from ow0.
template <size_t S, size_t R, size_t V>
void block(const DepthwiseArgs& a, const Masks& m, size_t oh0, size_t rows, size_t ow0, size_t n) {
  const __m512 zero = _mm512_setzero_ps();
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  __m512 acc[R][V];
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) acc[r][v] = zero;
  const Index first = Index(ow0 * S) - Index(a.pad_left);
  for (size_t kh = 0; kh < a.KH; ++kh) {
    const float* row[R];
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
      const Index ih = Index((oh0 + r) * a.sH + kh * a.dH) - Index(a.pad_top);
      const bool inside = r < rows && ih >= 0 && ih < Index(a.H);
      row[r] = inside ? a.x + ih * Index(a.W) + first : kZeros;
    }
    const float* w = a.w + kh * 3;
#pragma GCC unroll 3
    for (size_t kw = 0; kw < 3; ++kw) {
      const __m512 wv = _mm512_set1_ps(w[kw]);
#pragma GCC unroll 8
      for (size_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (size_t v = 0; v < V; ++v) {
          const float* p = row[r] + kw + 16 * S * v;
          __m512 xv;
          if constexpr (S == 1) {
            xv = _mm512_maskz_loadu_ps(m.lo[kw][v], p);
          } else {
            xv = _mm512_permutex2var_ps(_mm512_maskz_loadu_ps(m.lo[kw][v], p), even,
                                        _mm512_maskz_loadu_ps(m.hi[kw][v], p + 16));
          }
          acc[r][v] = _mm512_fmadd_ps(wv, xv, acc[r][v]);
        }
      }
    }
  }
  store<R, V>(a, acc, oh0, rows, ow0, n);
}

// Lanes by .. by + 15 of the registers lo, hi side by side.
template <int by>
[[gnu::always_inline]] inline __m512 moved(__m512 hi, __m512 lo) {
  return _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(hi), _mm512_castps_si512(lo), by));
}

// The column of the first register a block of outputs from ow0 loads: at
// column stride 1 one register to the left of the middle tap column of its
// first output, so the left tap column is that register's last lane moved in;
// at stride 2 the left tap column of its first output.
template <size_t SW>
Index load_start(const DepthwiseArgs& a, size_t ow0) {
  if constexpr (SW == 1) return Index(ow0) + 1 - Index(a.pad_left) - 16;
  return Index(2 * ow0) - Index(a.pad_left);
}

// The same sums for three kernel rows at row dilation 1, row stride SH and
// column stride SW: each input row is loaded once, as registers of
// consecutive columns, for every output row and tap column that reads it
// (loads, not the multiply-adds, held the blocks above back). At SW = 1 the
// columns one to the left and right are those registers moved by a lane; at
// SW = 2 a pair of registers splits into its even and odd columns, and the
// even ones moved by a lane give the third tap column. Output row r takes
// kernel row i - SH r from input row i, so its taps still come in (kh, kw)
// order. `inside` holds the lanes of each register that lie in the row.
template <size_t SW, size_t V>
constexpr size_t kLoads = SW == 1 ? V + 2 : 2 * V + 1;

// What the blocks of a strip of outputs from ow0 need of its loads. Loaded
// under masks, every register cost more than the lane moves and splits made
// of it (one Zen 5 core, 128 channels of 28 x 28: 18.4 us, against 14.5 with
// plain loads). So a register is loaded whole where all its lanes lie in the
// plane, even past the row, and the lanes past the row are cleared by the
// move or split that makes a tap column of it, which costs nothing more;
// only rows whose registers reach past the plane load under the masks.
template <size_t SW, size_t V>
struct Strip3 {
  __mmask16 inside[kLoads<SW, V>];  // lanes in the row
  __mmask16 tap[3][V];              // lanes of tap column kw of register v in the row
  Index safe_lo, safe_hi;           // rows whose loaded registers all lie in the plane
  // No stored output reads the last register inside the row (at stride 2
  // and 16 outputs or fewer, the third of three): +0, unloaded.
  bool last_unread;
};

template <size_t SW, size_t V>
void strip_of(const DepthwiseArgs& a, size_t ow0, Strip3<SW, V>& s) {
  const Index W = Index(a.W), first = load_start<SW>(a, ow0);
  Index under = 0, over = 0;
  const size_t n0 = std::min<size_t>(16 * V, a.OW - ow0);
  const Index lo = Index(ow0 * SW) - Index(a.pad_left), hi = lo + Index((n0 - 1) * SW + 3);
  for (size_t j = 0; j < kLoads<SW, V>; ++j) {
    const Index at = first + Index(16 * j);
    s.inside[j] = static_cast<__mmask16>(run_mask(-at, W - at, 16));
    s.last_unread = (s.inside[j] & run_mask(lo - at, hi - at, 16)) == 0;
    if (j + 1 < kLoads<SW, V> || !s.last_unread) under = std::max(under, -at), over = std::max(over, at + 16 - W);
  }
  // At SW = 1 tap column 1 is a register as loaded, uncleared: where the
  // stored outputs read past the row there (pads wider on the right than on
  // the left), every row loads under the mask.
  bool middle_inside = true;
  const size_t n = std::min<size_t>(16 * V, a.OW - ow0);
  for (size_t v = 0; v < V; ++v)
    for (size_t kw = 0; kw < 3; ++kw) {
      const Index at = Index((ow0 + 16 * v) * SW + kw) - Index(a.pad_left);
      uint32_t lanes = run_mask(-at, W - at, 16);
      if constexpr (SW == 2) {
        const uint32_t bits = run_mask(-at, W - at, 32);
        lanes = 0;
        for (size_t l = 0; l < 16; ++l) lanes |= ((bits >> (2 * l)) & 1u) << l;
      }
      s.tap[kw][v] = static_cast<__mmask16>(lanes);
      const size_t stored = std::min<size_t>(16, n > 16 * v ? n - 16 * v : 0);
      const uint32_t read = stored >= 16 ? 0xFFFFu : (1u << stored) - 1;
      if (kw == 1 && (read & ~lanes) != 0) middle_inside = false;
    }
  // Row ih's register from column c spans ih W + c .. + 15 of the plane.
  s.safe_lo = (under + W - 1) / W;
  s.safe_hi = Index(a.H) - 1 - (over + W - 1) / W;
  if (SW == 1 && !middle_inside) s.safe_lo = Index(a.H), s.safe_hi = -1;
}

// The same for P planes at once, of one layout: pairs where a row is one
// register. A block of one plane one register wide has one to three chains
// an input row that take its multiply-adds, too few to hide their latency;
// a pair has twice as many (one Zen 5 core, old and new calls alternated in
// one process: 256 planes of 28 x 28 at stride 2, 21.9 -> 19.1 us and 32.3
// -> 26.3 in a slow phase; 16 such planes, in L1, 1.55 -> 1.32). Taking a
// row's multiply-adds tap column by tap column over both planes and all
// rows, to space a chain's steps further apart, was slower (19.1 -> 21.4);
// so was it on rows of four registers of one plane (32 planes of 320 x 320:
// 960 -> 1120), and pairs of planes of two registers, in blocks of four rows
// to stay in the registers (128 planes of 28 x 28: 21.2 -> 28.0).
// `Inner`: every input row of the block lies in [s.safe_lo, s.safe_hi].
template <size_t SH, size_t SW, size_t R, size_t V, size_t P, bool Inner = false>
void block3(const DepthwiseArgs (&a)[P], const Strip3<SW, V>& s, size_t oh0, size_t ow0) {
  const __m512 zero = _mm512_setzero_ps();
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  constexpr size_t L = kLoads<SW, V>;
  const DepthwiseArgs& a0 = a[0];
  __m512 acc[P][R][V];
#pragma GCC unroll 2
  for (size_t p = 0; p < P; ++p)
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (size_t v = 0; v < V; ++v) acc[p][r][v] = zero;
  __m512 w[P][9];
#pragma GCC unroll 2
  for (size_t p = 0; p < P; ++p)
#pragma GCC unroll 9
    for (size_t t = 0; t < 9; ++t) w[p][t] = _mm512_set1_ps(a[p].w[t]);
  const Index first = load_start<SW>(a0, ow0), W = Index(a0.W), H = Index(a0.H), top = Index(a0.pad_top);
  // The planes' rows from locals: read from the arguments row by row, as
  // the compiler left them, they cost up to a tenth of the time (one Zen 5
  // core, old and new calls alternated in one process: 128 planes of
  // 28 x 28, 19.3 -> 17.4 us; 96 of 40 x 40, 32.3 -> 30.4).
  const float* x0[P];
#pragma GCC unroll 2
  for (size_t p = 0; p < P; ++p) x0[p] = a[p].x + first;
#pragma GCC unroll 20
  for (size_t i = 0; i < (R - 1) * SH + 3; ++i) {
    const Index ih = Index(oh0 * SH + i) - top;
    __m512 in[P][L];
    if (Inner || (ih >= s.safe_lo && ih <= s.safe_hi)) {
#pragma GCC unroll 2
      for (size_t p = 0; p < P; ++p) {
        const float* row = x0[p] + ih * W;
#pragma GCC unroll 9
        for (size_t j = 0; j + 1 < L; ++j) in[p][j] = _mm512_loadu_ps(row + 16 * j);
        in[p][L - 1] = s.last_unread ? zero : _mm512_loadu_ps(row + 16 * (L - 1));
        if (ih + Index(kAhead) < H) fetch<L>(row + Index(kAhead) * W);
      }
    } else if (ih >= 0 && ih < H) {
#pragma GCC unroll 2
      for (size_t p = 0; p < P; ++p) {
        const float* row = x0[p] + ih * W;
#pragma GCC unroll 9
        for (size_t j = 0; j < L; ++j) in[p][j] = _mm512_maskz_loadu_ps(s.inside[j], row + 16 * j);
        if (ih + Index(kAhead) < H) fetch<L>(row + Index(kAhead) * W);
      }
    } else {
#pragma GCC unroll 2
      for (size_t p = 0; p < P; ++p)
#pragma GCC unroll 9
        for (size_t j = 0; j < L; ++j) in[p][j] = zero;
    }
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) {
#pragma GCC unroll 2
      for (size_t p = 0; p < P; ++p) {
        __m512 x[3];
        if constexpr (SW == 1) {
          x[0] = _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(s.tap[0][v], _mm512_castps_si512(in[p][v + 1]),
                                                               _mm512_castps_si512(in[p][v]), 15));
          x[1] = in[p][v + 1];
          x[2] = _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(s.tap[2][v], _mm512_castps_si512(in[p][v + 2]),
                                                               _mm512_castps_si512(in[p][v + 1]), 1));
        } else {
          x[0] = _mm512_maskz_permutex2var_ps(s.tap[0][v], in[p][2 * v], even, in[p][2 * v + 1]);
          x[1] = _mm512_maskz_permutex2var_ps(s.tap[1][v], in[p][2 * v], odd, in[p][2 * v + 1]);
          // Only lane 0 of the next register's even columns moves in: lane 0
          // of its first load.
          x[2] = _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(s.tap[2][v], _mm512_castps_si512(in[p][2 * v + 2]),
                                                               _mm512_castps_si512(x[0]), 1));
        }
#pragma GCC unroll 3
        for (size_t kw = 0; kw < 3; ++kw)
#pragma GCC unroll 8
          for (size_t r = 0; r < R; ++r) {
            if (i >= SH * r && i - SH * r < 3)
              acc[p][r][v] = _mm512_fmadd_ps(w[p][(i - SH * r) * 3 + kw], x[kw], acc[p][r][v]);
          }
      }
    }
  }
#pragma GCC unroll 2
  for (size_t p = 0; p < P; ++p)
    store<R, V>(a[p], acc[p], oh0, a0.OH - oh0, ow0, a0.OW - ow0 < 16 * V ? a0.OW - ow0 : 16 * V);
}

// Full blocks whose input rows all load whole skip the test of each row:
// on planes a few registers wide the tests, branches and the masked path's
// mask moves laid out between the multiply-adds were a share of the
// instructions that bound the block (one Zen 5 core, old and new calls
// alternated in one process: 64 channels of 56 x 56 -4%, 128 of 28 x 28
// -4%, 96 of 40 x 40 -3%; outputs out of every cache -3.5 to -10%).
template <size_t SH, size_t SW, size_t R, size_t V, size_t P = 1>
void rows3(const DepthwiseArgs (&a)[P], const Strip3<SW, V>& s, size_t ow0) {
  const Index top = Index(a[0].pad_top);
  row_blocks<R>(a[0].OH, [&]<size_t B>(size_t oh) __attribute__((always_inline)) {
    if constexpr (B == R) {
      if (Index(oh * SH) - top >= s.safe_lo && Index((oh + R - 1) * SH + 2) - top <= s.safe_hi) {
        block3<SH, SW, B, V, P, true>(a, s, oh, ow0);
        return;
      }
    }
    block3<SH, SW, B, V, P>(a, s, oh, ow0);
  });
}

template <size_t SH, size_t SW, size_t R, size_t V>
void strip3(const DepthwiseArgs& a, size_t ow0) {
  Strip3<SW, V> s;
  strip_of<SW, V>(a, ow0, s);
  const DepthwiseArgs one[1] = {a};
  rows3<SH, SW, R, V>(one, s, ow0);
}

// Planes of one strip lay out their loads once for the run: on 28 x 28
// planes the layout took a tenth of the time.
template <size_t SH, size_t SW, size_t R, size_t V>
void planes3(const DepthwiseArgs& a, size_t planes) {
  Strip3<SW, V> s;
  strip_of<SW, V>(a, 0, s);
  size_t k = 0;
  if constexpr (V == 1) {
    for (; k + 2 <= planes; k += 2) {
      const DepthwiseArgs two[2] = {plane_of(a, 3, k), plane_of(a, 3, k + 1)};
      rows3<SH, SW, R, V, 2>(two, s, 0);
    }
  }
  for (; k < planes; ++k) {
    const DepthwiseArgs one[1] = {plane_of(a, 3, k)};
    rows3<SH, SW, R, V>(one, s, 0);
  }
}

template <size_t SH, size_t SW>
void plane3(const DepthwiseArgs& a, size_t planes) {
  if (a.OW <= 64) {
    switch ((a.OW + 15) / 16) {
      case 1: planes3<SH, SW, 7, 1>(a, planes); break;
      case 2: planes3<SH, SW, 7, 2>(a, planes); break;
      case 3: planes3<SH, SW, 4, 3>(a, planes); break;
      default: planes3<SH, SW, 4, 4>(a, planes); break;
    }
    return;
  }
  for (size_t k = 0; k < planes; ++k) {
    const DepthwiseArgs b = plane_of(a, 3, k);
    for (size_t ow0 = 0; ow0 < b.OW; ow0 += 64) {
      switch ((std::min<size_t>(64, b.OW - ow0) + 15) / 16) {
        case 1: strip3<SH, SW, 7, 1>(b, ow0); break;
        case 2: strip3<SH, SW, 7, 2>(b, ow0); break;
        case 3: strip3<SH, SW, 4, 3>(b, ow0); break;
        default: strip3<SH, SW, 4, 4>(b, ow0); break;
      }
    }
  }
}

// The sums of block3 for 5 x 5 kernels at row stride SH and column stride
// SW. At SW = 1 the registers of an input row, V + 1 of them from the first
// tap column of the block's first output, give the five tap columns of
// register v as it moved by 0 .. 4 lanes. At SW = 2, 2 V + 1 registers from
// there split into their even and odd columns (taps 0 and 1), which moved by
// a lane give taps 2 and 3, the even ones by two tap 4; the lanes moved in
// come from the first lanes of the next register pair. Where every weight is
// finite an input row outside the plane is skipped: its taps would add
// w * +0 to sums that are never -0 (a chain from +0 reaches -0 only by adding
// -0 to -0), which changes no bits.
template <size_t SW, size_t V>
constexpr size_t kLoads5 = SW == 1 ? V + 1 : 2 * V + 1;

template <size_t SH, size_t SW, size_t R, size_t V>
void block5(const DepthwiseArgs& a, const __mmask16 (&inside)[kLoads5<SW, V>], bool finite, size_t oh0, size_t ow0) {
  const __m512 zero = _mm512_setzero_ps();
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  constexpr size_t L = kLoads5<SW, V>;
  __m512 acc[R][V];
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) acc[r][v] = zero;
  const Index first = Index(ow0 * SW) - Index(a.pad_left);
#pragma GCC unroll 12
  for (size_t i = 0; i < (R - 1) * SH + 5; ++i) {
    const Index ih = Index(oh0 * SH + i) - Index(a.pad_top);
    __m512 in[L];
    if (ih >= 0 && ih < Index(a.H)) {
      const float* row = a.x + ih * Index(a.W) + first;
#pragma GCC unroll 9
      for (size_t j = 0; j < L; ++j) in[j] = _mm512_maskz_loadu_ps(inside[j], row + 16 * j);
      if (ih + Index(kAhead) < Index(a.H)) fetch<L>(row + kAhead * a.W);
    } else if (finite) {
      continue;
    } else {
#pragma GCC unroll 9
      for (size_t j = 0; j < L; ++j) in[j] = zero;
    }
    // At SW = 2: the even and odd columns of register pair v, and of the
    // next pair (of which only the first lanes are read).
    __m512 ev[V + 1], od[V + 1];
    if constexpr (SW == 2) {
#pragma GCC unroll 5
      for (size_t v = 0; v <= V; ++v) {
        const __m512 b = v < V ? in[2 * v + 1] : zero;
        ev[v] = _mm512_permutex2var_ps(in[2 * v], even, b);
        od[v] = _mm512_permutex2var_ps(in[2 * v], odd, b);
      }
    }
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) {
      __m512 x[5];
      if constexpr (SW == 1) {
        x[0] = in[v], x[1] = moved<1>(in[v + 1], in[v]), x[2] = moved<2>(in[v + 1], in[v]);
        x[3] = moved<3>(in[v + 1], in[v]), x[4] = moved<4>(in[v + 1], in[v]);
      } else {
        x[0] = ev[v], x[1] = od[v], x[2] = moved<1>(ev[v + 1], ev[v]);
        x[3] = moved<1>(od[v + 1], od[v]), x[4] = moved<2>(ev[v + 1], ev[v]);
      }
#pragma GCC unroll 5
      for (size_t kw = 0; kw < 5; ++kw)
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r) {
          if (i >= SH * r && i - SH * r < 5)
            acc[r][v] = _mm512_fmadd_ps(_mm512_set1_ps(a.w[(i - SH * r) * 5 + kw]), x[kw], acc[r][v]);
        }
    }
  }
  store<R, V>(a, acc, oh0, a.OH - oh0, ow0, a.OW - ow0 < 16 * V ? a.OW - ow0 : 16 * V);
}

template <size_t SH, size_t SW, size_t R, size_t V>
void rows5(const DepthwiseArgs& a, bool finite, size_t ow0) {
  __mmask16 inside[kLoads5<SW, V>];
  const Index first = Index(ow0 * SW) - Index(a.pad_left);
  for (size_t j = 0; j < kLoads5<SW, V>; ++j) {
    const Index at = first + Index(16 * j);
    inside[j] = static_cast<__mmask16>(run_mask(-at, Index(a.W) - at, 16));
  }
  size_t oh = 0;
  for (; oh + R <= a.OH; oh += R) block5<SH, SW, R, V>(a, inside, finite, oh, ow0);
  if constexpr (R > 2) {
    if (oh + 2 <= a.OH) block5<SH, SW, 2, V>(a, inside, finite, oh, ow0), oh += 2;
  }
  if (oh < a.OH) block5<SH, SW, 1, V>(a, inside, finite, oh, ow0);
}

template <size_t SH, size_t SW>
void plane5(const DepthwiseArgs& a) {
  bool finite = true;
  for (size_t t = 0; t < 25; ++t) finite = finite && std::isfinite(a.w[t]);
  for (size_t ow0 = 0; ow0 < a.OW; ow0 += 64) {
    switch ((std::min<size_t>(64, a.OW - ow0) + 15) / 16) {
      case 1: rows5<SH, SW, 4, 1>(a, finite, ow0); break;
      case 2: rows5<SH, SW, 4, 2>(a, finite, ow0); break;
      case 3: rows5<SH, SW, 2, 3>(a, finite, ow0); break;
      default: rows5<SH, SW, 2, 4>(a, finite, ow0); break;
    }
  }
}

template <size_t S>
void plane(const DepthwiseArgs& a) {
  Masks m;
  for (size_t ow0 = 0; ow0 < a.OW; ow0 += 64) {
    const size_t n = std::min<size_t>(64, a.OW - ow0);
    masks_of<S>(a, ow0, n, m);
    switch ((n + 15) / 16) {
      case 1:
        for (size_t oh = 0; oh < a.OH; oh += 8) block<S, 8, 1>(a, m, oh, a.OH - oh, ow0, n);
        break;
      case 2:
        for (size_t oh = 0; oh < a.OH; oh += 4) block<S, 4, 2>(a, m, oh, a.OH - oh, ow0, n);
        break;
      case 3:
        for (size_t oh = 0; oh < a.OH; oh += 3) block<S, 3, 3>(a, m, oh, a.OH - oh, ow0, n);
        break;
      default:
        for (size_t oh = 0; oh < a.OH; oh += 2) block<S, 2, 4>(a, m, oh, a.OH - oh, ow0, n);
        break;
    }
  }
}

}  // namespace

void depthwise5(const DepthwiseArgs& a, size_t planes) {
  void (*const body)(const DepthwiseArgs&) =
      a.sW == 1 ? (a.sH == 1 ? plane5<1, 1> : plane5<2, 1>) : (a.sH == 1 ? plane5<1, 2> : plane5<2, 2>);
  for (size_t k = 0; k < planes; ++k) body(plane_of(a, 5, k));
}

void depthwise3(const DepthwiseArgs& a, size_t planes) {
  if (a.KH == 3 && a.dH == 1 && (a.sH == 1 || a.sH == 2) && (a.sW == 1 || a.sW == 2)) {
    if (a.sW == 1) {
      (a.sH == 1 ? plane3<1, 1> : plane3<2, 1>)(a, planes);
    } else {
      (a.sH == 1 ? plane3<1, 2> : plane3<2, 2>)(a, planes);
    }
    return;
  }
  for (size_t k = 0; k < planes; ++k) {
    const DepthwiseArgs b = plane_of(a, 3, k);
    if (a.sW == 1) {
      plane<1>(b);
    } else if (a.sW == 2) {
      plane<2>(b);
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx512
