// The plane route on 8-lane registers. Sixteen registers hold 4 rows by 3
// registers of sums, the three inputs of a tap and one broadcast weight, so a
// tile of 8 rows is summed as two halves over the same inputs; a lane run,
// through padded planes or straight from the input planes, as parts of up to
// 3 positions by a block of 32 channels, or of up to 6 positions by 16
// channels for blocks of 16 or fewer. Compiled with AVX2 and FMA; entered
// only after the run-time feature test.
#include <immintrin.h>

#include <algorithm>

#include "ep_cpu/kernels/conv/conv_direct_isa.h"
#include "ep_cpu/kernels/conv/conv_store_avx2.h"
#include "ep_cpu/kernels/lanes/row_phases_avx2.h"
#include "ep_cpu/kernels/lanes/transpose8_avx.h"

namespace tarnel_ep_cpu::kernels::conv::avx2 {

namespace {

// Fetches the line holding *p for writing.
inline void fetch_for_write(const float* p) { asm volatile("prefetchw %0" : : "m"(*p)); }

inline __m256 finish(__m256 v, const float* bias, size_t r, Clamp relu, bool last) {
  if (!last) return v;
  if (bias != nullptr) v = _mm256_add_ps(v, _mm256_set1_ps(bias[r]));
  return clamp(v, relu);
}

// Sums of a tile between runs of taps: 8 rows by kTileCols columns.
using Held = float[8][kTileCols];

// Taps [k0, k1) of rows r0 .. r0 + 3. The sums come from `held` unless the
// run is the tile's first, and go back to it unless the run is the last.
// Every access to `out` goes through a mask (clear for the rows past
// `rows`, and for the sums when `first`), with no branch: given branches
// around them, g++ stored all twelve sums to memory on every tap.
template <bool kFull>
void half(const TileArgs& t, size_t r0, size_t k0, size_t k1, Held& held) {
  // Where each register's inputs lie from x: on the grid one after another;
  // over the outputs (rows a multiple of 8 wide, so no register spans two)
  // at its first position's place on the grid.
  std::ptrdiff_t at[3] = {0, 8, 16};
  if (t.outputs)
    for (size_t v = 0; v < 3; ++v) {
      const size_t q = t.q0 + 8 * v;
      at[v] = std::ptrdiff_t(q / t.row * t.grid + q % t.row);
    }
  const __m256i m0 = lanes(t.cols, 0), m1 = lanes(t.cols, 8), m2 = lanes(t.cols, 16);
  const __m256i none = _mm256_setzero_si256();
  const size_t rows = t.rows > r0 ? t.rows - r0 : 0;
  __m256 acc[4][3];
  if (k0 == 0) {
#pragma GCC unroll 4
    for (size_t r = 0; r < 4; ++r) {
      const bool live = r < rows && !t.first;
      const float* o = t.out + (r0 + r) * t.ldo;
      acc[r][0] = _mm256_maskload_ps(o, live ? m0 : none);
      acc[r][1] = _mm256_maskload_ps(o + 8, live ? m1 : none);
      acc[r][2] = _mm256_maskload_ps(o + 16, live ? m2 : none);
    }
  } else {
#pragma GCC unroll 4
    for (size_t r = 0; r < 4; ++r) {
      acc[r][0] = _mm256_loadu_ps(held[r0 + r]);
      acc[r][1] = _mm256_loadu_ps(held[r0 + r] + 8);
      acc[r][2] = _mm256_loadu_ps(held[r0 + r] + 16);
    }
  }
  const float* a = t.a + k0 * 8 + r0;
  for (size_t k = k0; k < k1; ++k, a += 8) {
    const float* p = t.x + t.off[k];
    __m256 x0, x1, x2;
    if constexpr (kFull) {
      x0 = _mm256_loadu_ps(p + at[0]);
      x1 = _mm256_loadu_ps(p + at[1]);
      x2 = _mm256_loadu_ps(p + at[2]);
    } else {
      x0 = _mm256_maskload_ps(p + at[0], m0);
      x1 = _mm256_maskload_ps(p + at[1], m1);
      x2 = _mm256_maskload_ps(p + at[2], m2);
    }
#pragma GCC unroll 4
    for (size_t r = 0; r < 4; ++r) {
      const __m256 w = _mm256_broadcast_ss(a + r);
      acc[r][0] = _mm256_fmadd_ps(w, x0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(w, x1, acc[r][1]);
      acc[r][2] = _mm256_fmadd_ps(w, x2, acc[r][2]);
    }
  }
  if (k1 < t.taps) {
#pragma GCC unroll 4
    for (size_t r = 0; r < 4; ++r) {
      _mm256_storeu_ps(held[r0 + r], acc[r][0]);
      _mm256_storeu_ps(held[r0 + r] + 8, acc[r][1]);
      _mm256_storeu_ps(held[r0 + r] + 16, acc[r][2]);
    }
    return;
  }
#pragma GCC unroll 4
  for (size_t r = 0; r < 4; ++r) {
    const bool live = r < rows;
    float* o = t.out + (r0 + r) * t.ldo;
    const float* bias = live ? t.bias : nullptr;
    _mm256_maskstore_ps(o, live ? m0 : none, finish(acc[r][0], bias, r0 + r, t.relu, t.last));
    _mm256_maskstore_ps(o + 8, live ? m1 : none, finish(acc[r][1], bias, r0 + r, t.relu, t.last));
    _mm256_maskstore_ps(o + 16, live ? m2 : none, finish(acc[r][2], bias, r0 + r, t.relu, t.last));
  }
}

// Taps per run of a tile's halves: the second half reads the run's inputs
// again, from the first-level cache while they still lie there, and every
// run stores and reloads its 24 sums. A 3 x 3 layer's 256 taps read about
// 30 KB of input; runs of 64 spent a twentieth of 32 -> 64 at 56 x 56 and
// of 128 -> 256 stride 2 at 28 x 28 on the sums (one core of the 8-vCPU
// Xeon, forced avx2, fastest blocks: 1338 -> 1272 and 1505 -> 1420 us).
// The tiles' callers pass at most 768 taps, and those a tile takes in one
// run: on one Zen 5 core (forced avx2, alternated in one process) runs of
// 256 took 4.6% longer on 32 -> 64 at 56 x 56 (288 taps, two runs), 2.8%
// on 64 -> 64 at 56 x 56 (576) and 1.9% on 128 -> 128 at 56 x 56 (passes of
// 512).
constexpr size_t kTapRun = 768;

// Positions i0 .. i0 + N - 1 of a lane run against one half of its block,
// taps [k0, k1): 16 channels, two registers, at weights w + 16 * h of each
// tap's row of 16 * V. The sums start from `sums` unless k0 is 0, and go
// back to it. N of up to 6 keeps twelve sums, two weights and the broadcast
// input in the sixteen registers.
template <size_t N>
void lane_part(const LaneArgs& a, size_t V, size_t h, size_t i0, size_t k0, size_t k1, float (*sums)[32]) {
  __m256 acc[N][2];
#pragma GCC unroll 6
  for (size_t i = 0; i < N; ++i) {
    acc[i][0] = k0 == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(sums[i0 + i] + 16 * h);
    acc[i][1] = k0 == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(sums[i0 + i] + 16 * h + 8);
  }
  const size_t step = 16 * V;
  const float* w = a.w + 16 * h + k0 * step;
  for (size_t k = k0; k < k1; ++k, w += step) {
    const float* p = a.x + a.off[k] + i0;
    const __m256 w0 = _mm256_loadu_ps(w), w1 = _mm256_loadu_ps(w + 8);
#pragma GCC unroll 6
    for (size_t i = 0; i < N; ++i) {
      const __m256 xb = _mm256_broadcast_ss(p + i);
      acc[i][0] = _mm256_fmadd_ps(w0, xb, acc[i][0]);
      acc[i][1] = _mm256_fmadd_ps(w1, xb, acc[i][1]);
    }
  }
#pragma GCC unroll 6
  for (size_t i = 0; i < N; ++i) {
    _mm256_storeu_ps(sums[i0 + i] + 16 * h, acc[i][0]);
    _mm256_storeu_ps(sums[i0 + i] + 16 * h + 8, acc[i][1]);
  }
}

// Positions i0 .. i0 + N - 1 of a lane run against a whole block of 32
// channels, taps [k0, k1): four registers of weights a tap, each broadcast
// input used four times. N of up to 3 keeps twelve sums; against the
// halves of up to 6 positions a run of 14 (4, 5 and 5) held only 8 or 10
// chains, too few to hide the multiply-add's latency, and broadcast every
// input twice.
template <size_t N>
void lane_block(const LaneArgs& a, size_t i0, size_t k0, size_t k1, float (*sums)[32]) {
  __m256 acc[N][4];
#pragma GCC unroll 3
  for (size_t i = 0; i < N; ++i)
#pragma GCC unroll 4
    for (size_t v = 0; v < 4; ++v)
      acc[i][v] = k0 == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(sums[i0 + i] + 8 * v);
  // The taps summed: with KH set, per channel only those of kernel rows
  // [kh0, kh1), the others reading pad rows (conv_direct_isa.h).
  const size_t per_channel = a.KH != 0 ? a.taps / a.planes : 0, row_taps = a.KH != 0 ? per_channel / a.KH : 0;
  for (size_t k = k0; k < k1;) {
    size_t end = k1;
    if (per_channel != 0) {
      const size_t base = k / per_channel * per_channel;
      const size_t lo = base + a.kh0 * row_taps, hi = base + a.kh1 * row_taps;
      if (k < lo) {
        k = lo;
        continue;
      }
      if (k >= hi) {
        k = base + per_channel;
        continue;
      }
      end = std::min(k1, hi);
    }
    const float* w = a.w + k * 32;
    for (; k < end; ++k, w += 32) {
      const float* p = a.x + a.off[k] + i0;
      __m256 w0 = _mm256_loadu_ps(w), w1 = _mm256_loadu_ps(w + 8), w2 = _mm256_loadu_ps(w + 16),
             w3 = _mm256_loadu_ps(w + 24);
      // With fewer than 3 positions the weights fit in registers beside the
      // sums, but g++ folds each into every multiply-add that reads it: two
      // positions then loaded 10 values a tap for 8 multiply-adds, and ran at
      // two thirds of the speed of three.
      if constexpr (N < 3) __asm__("" : "+x"(w0), "+x"(w1), "+x"(w2), "+x"(w3));
  #pragma GCC unroll 3
      for (size_t i = 0; i < N; ++i) {
        const __m256 xb = _mm256_broadcast_ss(p + i);
        acc[i][0] = _mm256_fmadd_ps(w0, xb, acc[i][0]);
        acc[i][1] = _mm256_fmadd_ps(w1, xb, acc[i][1]);
        acc[i][2] = _mm256_fmadd_ps(w2, xb, acc[i][2]);
        acc[i][3] = _mm256_fmadd_ps(w3, xb, acc[i][3]);
      }
    }
  }
#pragma GCC unroll 3
  for (size_t i = 0; i < N; ++i)
#pragma GCC unroll 4
    for (size_t v = 0; v < 4; ++v) _mm256_storeu_ps(sums[i0 + i] + 8 * v, acc[i][v]);
}

// Taps per pass of all the parts of a lane run: a pass's weights (16 KB for
// 32 channels) stay in the first-level cache for every part, where each part
// streamed the block's weights from the second level on its own. One core of
// the 8-vCPU Xeon, forced avx2, fastest blocks: 256 -> 256 at 14 x 14 2678 ->
// 2571 us, 256 -> 512 stride 2 at 14 x 14 1687 -> 1544 us.
constexpr size_t kLaneTapRun = 128;

// Parts of a run, as even as they go: a part of few positions keeps too few
// chains in flight to hide the multiply-add's latency.
constexpr size_t kLanePart = 6;
constexpr size_t kLaneBlockPart = 3;

// What a pad reads in a direct run: +0 for every position of a part.
alignas(64) constexpr float kZeros[16] = {};

// One kernel row of a part of 3 positions by 32 channels, its three taps'
// weights from w, in one statement: the twelve sums, three weight registers
// (ymm12-14) and the broadcast (ymm15) fill the sixteen registers, the
// fourth weight register read from memory by each multiply-add. Position i
// of tap kw reads p_i + kw (p_0 = r), position 0's left tap `first` and
// position 2's right tap `last`. As intrinsics, g++ broadcast a row's inputs
// ahead, folded two weight registers into every multiply-add and moved sums
// between registers: one Zen 5 core, forced avx2, the two alternated in one
// process, the statement took 17% less time on 64 -> 128 and 128 -> 256
// stride 2, 15% on the stem's grouped 4 x 32 stride 2 and 2% on 256 -> 256
// at 14 x 14. Each multiply-add rounds once, in the same order: the same
// bits.
#define TARNEL_D256_POS(at, i, k)                       \
  "vbroadcastss " at ", %%ymm15\n\t"                    \
  "vfmadd231ps %%ymm15, %%ymm12, %[a" #i "0]\n\t"       \
  "vfmadd231ps %%ymm15, %%ymm13, %[a" #i "1]\n\t"       \
  "vfmadd231ps %%ymm15, %%ymm14, %[a" #i "2]\n\t"       \
  "vfmadd231ps " k "+96(%[w]), %%ymm15, %[a" #i "3]\n\t"
#define TARNEL_D256_W(k)                     \
  "vmovups " k "(%[w]), %%ymm12\n\t"         \
  "vmovups " k "+32(%[w]), %%ymm13\n\t"      \
  "vmovups " k "+64(%[w]), %%ymm14\n\t"
#define TARNEL_D256_SUMS(i) \
  [a##i##0] "+x"(acc[i][0]), [a##i##1] "+x"(acc[i][1]), [a##i##2] "+x"(acc[i][2]), [a##i##3] "+x"(acc[i][3])
__attribute__((always_inline)) inline void full_row(__m256 (&acc)[3][4], const float* w, const float* first,
                                                    const float* r, const float* p1, const float* p2,
                                                    const float* last) {
  asm(TARNEL_D256_W("0") TARNEL_D256_POS("(%[first])", 0, "0") TARNEL_D256_POS("(%[p1])", 1, "0")
          TARNEL_D256_POS("(%[p2])", 2, "0")
      TARNEL_D256_W("128") TARNEL_D256_POS("4(%[r])", 0, "128") TARNEL_D256_POS("4(%[p1])", 1, "128")
          TARNEL_D256_POS("4(%[p2])", 2, "128")
      TARNEL_D256_W("256") TARNEL_D256_POS("8(%[r])", 0, "256") TARNEL_D256_POS("8(%[p1])", 1, "256")
          TARNEL_D256_POS("(%[last])", 2, "256")
      : TARNEL_D256_SUMS(0), TARNEL_D256_SUMS(1), TARNEL_D256_SUMS(2)
      : [w] "r"(w), [first] "r"(first), [r] "r"(r), [p1] "r"(p1), [p2] "r"(p2), [last] "r"(last)
      : "xmm12", "xmm13", "xmm14", "xmm15", "memory");
}
#undef TARNEL_D256_SUMS
#undef TARNEL_D256_W
#undef TARNEL_D256_POS

// Positions i0 .. i0 + N - 1 of a direct run (LaneArgs::direct) against R
// registers of 8 channels (weights w[k * 8 R + l]), input planes [c0, c1):
// tap (c, kh, kw) of position i reads x[c * plane + at + kh * row_step + S i
// + kw]. The sums start from `sums` unless c0 is 0, and go back to it. A pad
// reads +0 from kZeros, as a padded copy would hold: the first position's
// left taps when `left`, the last one's right taps when `right`, and the
// kernel rows outside [kh0, kh1), which finite weights leave out (their
// w * +0 leaves a sum that is never -0 as it is).
template <size_t N, size_t R, size_t S>
void lane_direct(const LaneArgs& a, size_t i0, size_t c0, size_t c1, float (*sums)[32]) {
  __m256 acc[N][R];
#pragma GCC unroll 6
  for (size_t i = 0; i < N; ++i)
#pragma GCC unroll 4
    for (size_t v = 0; v < R; ++v)
      acc[i][v] = c0 == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(sums[i0 + i] + 8 * v);
  const bool left = a.left && i0 == 0, right = a.right && i0 + N == a.n;
  const float* w = a.w + c0 * a.KH * 3 * 8 * R;
  const auto tap = [&](const float* wt, auto at) __attribute__((always_inline)) {
    __m256 wv[R];
#pragma GCC unroll 4
    for (size_t v = 0; v < R; ++v) wv[v] = _mm256_loadu_ps(wt + 8 * v);
    // As in lane_block: with room beside the sums the weights stay in
    // registers rather than being folded into every multiply-add.
    if constexpr (R == 4 && N < 3) __asm__("" : "+x"(wv[0]), "+x"(wv[1]), "+x"(wv[2]), "+x"(wv[3]));
#pragma GCC unroll 6
    for (size_t i = 0; i < N; ++i) {
      const __m256 xb = _mm256_broadcast_ss(at(i));
#pragma GCC unroll 4
      for (size_t v = 0; v < R; ++v) acc[i][v] = _mm256_fmadd_ps(wv[v], xb, acc[i][v]);
    }
  };
  for (size_t c = c0; c < c1; ++c) {
    const int64_t base = int64_t(c * a.plane) + a.at + int64_t(S * i0);
    for (size_t kh = 0; kh < a.KH; ++kh, w += 3 * 8 * R) {
      const bool in = kh >= a.kh0 && kh < a.kh1;
      if (!in && a.finite) continue;
      const float* r = in ? a.x + (base + int64_t(kh * a.row_step)) : kZeros;
      // The run's first part fetches this row of the plane a.ahead planes
      // on, every line of it the run reads (LaneArgs::ahead).
      if (a.ahead != 0 && in && i0 == 0 && c + a.ahead < a.planes) {
        const float* ahead = r + a.ahead * a.plane;
        const size_t span = S * (a.n - 1) + 3;
        for (size_t k = 0; k < span; k += 16) _mm_prefetch(reinterpret_cast<const char*>(ahead + k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + span - 1), _MM_HINT_T0);
      }
      const float* first = left ? kZeros : r;
      const float* last = right ? kZeros : r + S * (N - 1) + 2;
      // Hidden from g++, which otherwise saw a position's input in its
      // neighbour's next tap and kept broadcasts for it beside the sums.
      if constexpr (N == 3 && R == 4) {
        full_row(acc, w, first, r, r + S, r + 2 * S, last);
        continue;
      }
      const float* r1 = r + 1;
      const float* r2 = r + 2;
      __asm__("" : "+r"(r1), "+r"(r2));
      tap(w, [=](size_t i) { return i == 0 ? first : r + S * i; });
      tap(w + 8 * R, [=](size_t i) { return r1 + S * i; });
      tap(w + 16 * R, [=](size_t i) { return i == N - 1 ? last : r2 + S * i; });
    }
  }
#pragma GCC unroll 6
  for (size_t i = 0; i < N; ++i)
#pragma GCC unroll 4
    for (size_t v = 0; v < R; ++v) _mm256_storeu_ps(sums[i0 + i] + 8 * v, acc[i][v]);
}

// A direct run's parts, in passes over its input planes as lanes() takes
// taps: blocks of 32 channels in parts of up to 3 positions, narrower ones of
// up to 6. Against runs over padded phase planes, which a task filled first
// (a ninth of the grouped 4 x 32 stride-2 layer's time on one Zen 5 core,
// forced avx2), the stem's grouped layer went from 660-680 to 575 us, and
// 64 -> 128 and 128 -> 256 stride 2 from 1140-1200 to 1100-1120 us (base
// and new alternated, fastest blocks).
template <size_t S>
void lanes_direct(const LaneArgs& a, size_t V, float (*sums)[32]) {
  const size_t per_pass = std::max<size_t>(1, kLaneTapRun / (3 * a.KH));
  const size_t passes = (a.planes + per_pass - 1) / per_pass;
  const size_t most = V == 2 ? kLaneBlockPart : kLanePart, parts = (a.n + most - 1) / most;
  for (size_t pass = 0, c0 = 0; pass < passes; ++pass) {
    const size_t c1 = (pass + 1) * a.planes / passes;
    // The lines the run stores to, fetched for writing as its last pass
    // starts (as its first, where it takes three passes or fewer): its
    // stores, 32 channel planes apart, otherwise waited on lines the layers
    // since its last call pushed out of the caches. One Zen 5 core, forced
    // avx2, alternated in one process, outputs in no cache: 64 -> 128 stride
    // 2 and the stem's grouped 4 x 32 stride 2 2% less time, 128 -> 256
    // stride 2 and 256 -> 256 at 14 x 14 at most 1%; with the outputs left by
    // the previous call none.
    if (pass == (passes > 3 ? passes - 1 : 0))
      for (size_t m = 0; m < a.channels; ++m) {
        fetch_for_write(a.out + m * a.ldo);
        fetch_for_write(a.out + m * a.ldo + a.n - 1);
      }
    for (size_t part = 0, i0 = 0; part < parts; ++part) {
      const size_t i1 = (part + 1) * a.n / parts;
      if (V == 2) {
        switch (i1 - i0) {
          case 1: lane_direct<1, 4, S>(a, i0, c0, c1, sums); break;
          case 2: lane_direct<2, 4, S>(a, i0, c0, c1, sums); break;
          default: lane_direct<3, 4, S>(a, i0, c0, c1, sums); break;
        }
      } else {
        switch (i1 - i0) {
          case 1: lane_direct<1, 2, S>(a, i0, c0, c1, sums); break;
          case 2: lane_direct<2, 2, S>(a, i0, c0, c1, sums); break;
          case 3: lane_direct<3, 2, S>(a, i0, c0, c1, sums); break;
          case 4: lane_direct<4, 2, S>(a, i0, c0, c1, sums); break;
          case 5: lane_direct<5, 2, S>(a, i0, c0, c1, sums); break;
          default: lane_direct<6, 2, S>(a, i0, c0, c1, sums); break;
        }
      }
      i0 = i1;
    }
    c0 = c1;
  }
}

}  // namespace

void tile(const TileArgs& t) {
  const bool full = t.cols >= kTileCols;
  Held held;
  // Runs as even as they go: a short last run pays the sums' store and
  // reload for few taps.
  const size_t runs = std::max<size_t>(1, (t.taps + kTapRun - 1) / kTapRun);
  // The tile's output lines, fetched for writing as it starts: its stores
  // otherwise waited on lines the layers since its last run pushed out of the
  // caches. One Zen 5 core, forced avx2, old and new alternated in one
  // process, outputs not in any cache: 32 -> 64 at 56 x 56 (the tiles'
  // layer) 8% less time; with its outputs left by the previous call, 5%.
  // Fetched as its last run of taps starts instead, 5% with outputs not in a
  // cache and none with them left by the previous call.
  for (size_t r = 0; r < t.rows && r < 8; ++r) {
    const float* o = t.out + r * t.ldo;
    fetch_for_write(o);
    if (t.cols > 16) fetch_for_write(o + 16);
    fetch_for_write(o + t.cols - 1);
  }
  for (size_t run = 0, k0 = 0; run < runs; ++run) {
    const size_t k1 = (run + 1) * t.taps / runs;
    for (size_t r0 = 0; r0 < t.rows && r0 < 8; r0 += 4) {
      if (full) {
        half<true>(t, r0, k0, k1, held);
      } else {
        half<false>(t, r0, k0, k1, held);
      }
    }
    k0 = k1;
  }
}

void row(const RowArgs& r) {
  const __m256 bias = _mm256_set1_ps(r.bias), zero = _mm256_setzero_ps();
  auto done = [&](__m256 v) {
    v = _mm256_add_ps(v, bias);
    return clamp(v, r.relu);
  };
  size_t j = 0;
  for (; j + 32 <= r.n; j += 32) {
    __m256 a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (size_t t = 0; t < r.taps; ++t) {
      const __m256 w = _mm256_broadcast_ss(r.w + t);
      const float* p = r.x + r.off[t] + j;
      a0 = _mm256_fmadd_ps(w, _mm256_loadu_ps(p), a0);
      a1 = _mm256_fmadd_ps(w, _mm256_loadu_ps(p + 8), a1);
      a2 = _mm256_fmadd_ps(w, _mm256_loadu_ps(p + 16), a2);
      a3 = _mm256_fmadd_ps(w, _mm256_loadu_ps(p + 24), a3);
    }
    _mm256_storeu_ps(r.out + j, done(a0));
    _mm256_storeu_ps(r.out + j + 8, done(a1));
    _mm256_storeu_ps(r.out + j + 16, done(a2));
    _mm256_storeu_ps(r.out + j + 24, done(a3));
  }
  for (; j < r.n; j += 8) {
    const __m256i m = lanes(r.n, j);
    __m256 a = zero;
    for (size_t t = 0; t < r.taps; ++t) {
      a = _mm256_fmadd_ps(_mm256_broadcast_ss(r.w + t), _mm256_maskload_ps(r.x + r.off[t] + j, m), a);
    }
    _mm256_maskstore_ps(r.out + j, m, done(a));
  }
}

void lanes(const LaneArgs& a) {
  if (a.n == 0 || a.n > kLaneRun || a.channels == 0 || a.channels > 32) return;
  const size_t V = a.channels > 16 ? 2 : 1;
  float sums[kLaneRun][32];
  if (a.direct) {
    if (a.grid != 0 || a.pair != 0 || a.KH == 0 || a.planes * 3 * a.KH != a.taps) return;
    if (a.stride == 1) {
      lanes_direct<1>(a, V, sums);
    } else if (a.stride == 2) {
      lanes_direct<2>(a, V, sums);
    } else {
      return;
    }
  }
  const size_t passes = a.direct ? 0 : std::max<size_t>(1, (a.taps + kLaneTapRun - 1) / kLaneTapRun);
  if (V == 2) {
    const size_t parts = (a.n + kLaneBlockPart - 1) / kLaneBlockPart;
    for (size_t pass = 0, k0 = 0; pass < passes; ++pass) {
      const size_t k1 = (pass + 1) * a.taps / passes;
      for (size_t part = 0, i0 = 0; part < parts; ++part) {
        const size_t i1 = (part + 1) * a.n / parts;
        switch (i1 - i0) {
          case 1: lane_block<1>(a, i0, k0, k1, sums); break;
          case 2: lane_block<2>(a, i0, k0, k1, sums); break;
          default: lane_block<3>(a, i0, k0, k1, sums); break;
        }
        i0 = i1;
      }
      k0 = k1;
    }
  }
  const size_t parts = (a.n + kLanePart - 1) / kLanePart;
  for (size_t pass = 0, k0 = 0; pass < (V == 1 ? passes : 0); ++pass) {
    const size_t k1 = (pass + 1) * a.taps / passes;
    for (size_t h = 0; h < V; ++h)
      for (size_t part = 0, i0 = 0; part < parts; ++part) {
        const size_t i1 = (part + 1) * a.n / parts;
        switch (i1 - i0) {
          case 1: lane_part<1>(a, V, h, i0, k0, k1, sums); break;
          case 2: lane_part<2>(a, V, h, i0, k0, k1, sums); break;
          case 3: lane_part<3>(a, V, h, i0, k0, k1, sums); break;
          case 4: lane_part<4>(a, V, h, i0, k0, k1, sums); break;
          case 5: lane_part<5>(a, V, h, i0, k0, k1, sums); break;
          default: lane_part<6>(a, V, h, i0, k0, k1, sums); break;
        }
        i0 = i1;
      }
    k0 = k1;
  }
  for (size_t v = 0; v < 2 * V; ++v) {
    const __m256 bias = a.bias != nullptr ? _mm256_maskload_ps(a.bias + 8 * v, lanes(a.channels, 8 * v))
                                          : _mm256_setzero_ps();
    for (size_t i = 0; i < a.n; ++i) {
      __m256 s = _mm256_loadu_ps(sums[i] + 8 * v);
      if (a.bias != nullptr) s = _mm256_add_ps(s, bias);
      _mm256_storeu_ps(sums[i] + 8 * v, clamp(s, a.relu));
    }
  }
  if (a.grid == 0 && a.n >= 8) {
    // Eight channels of eight positions at a time, turned channel-major in
    // registers: a run's first eight positions and its last eight, which
    // overlap where it holds fewer than 16 and store the same values twice.
    // Value by value, the stores weighed on chains of 288 taps.
    for (size_t v = 0; v < 2 * V; ++v) {
      const size_t m_end = std::min<size_t>(8, a.channels - std::min(a.channels, 8 * v));
      for (size_t i0 = 0;; i0 = a.n - 8) {
        __m256 r[8];
#pragma GCC unroll 8
        for (size_t j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(sums[i0 + j] + 8 * v);
        transpose8(r);
#pragma GCC unroll 8
        for (size_t m = 0; m < 8; ++m)
          if (m < m_end) _mm256_storeu_ps(a.out + (8 * v + m) * a.ldo + i0, r[m]);
        if (i0 + 8 == a.n) break;
      }
    }
    return;
  }
  for (size_t i = 0; i < a.n; ++i) {
    size_t at = i;
    if (a.grid != 0) {
      const size_t q = a.q0 + i, oh = q / a.grid, ow = q % a.grid;
      if (ow >= a.row) continue;
      at = oh * a.row + ow;
    }
    for (size_t m = 0; m < a.channels; ++m) a.out[m * a.ldo + at] = sums[i][m];
  }
}

void split_pairs(const float* in, size_t n, float* even, float* odd) { split_row_pairs(in, n, even, odd); }

namespace {

// Input columns col .. col + 7 of a row W wide, +0 for those outside it.
// Masked loads only at the row's ends: they cost more than plain ones, and
// the lanes they leave out are never read, so a column before the row's
// first is no fault.
inline __m256 row_at(const float* in, std::ptrdiff_t col, std::ptrdiff_t W) {
  if (col >= 0 && col + 8 <= W) return _mm256_loadu_ps(in + col);
  const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(int(col)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i inside = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), at),
                                             _mm256_cmpgt_epi32(_mm256_set1_epi32(int(W)), at));
  return _mm256_maskload_ps(in + col, inside);
}

// The even (or odd) lanes of lo then hi, in order.
inline __m256 pick(__m256 lo, __m256 hi, bool odd) {
  const __m256 e = odd ? _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)) : _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0)));
}

}  // namespace

// Every register of a phase row is moved whole, the row's last one
// overlapping the one before it where the row is not a multiple of 8 long:
// no masked stores (slow on AMD cores) and no value-by-value ends, which took
// a fifth of a stride-2 grouped layer's time. With a column stride of 2 both
// column phases come from the same two loads; the input rows are read in
// order, which the prefetchers follow. The arguments are copied in, so the
// stores need not be taken to alias them.
void fill(const FillArgs& args) {
  const FillArgs f = args;
  using Index = std::ptrdiff_t;
  const Index W = Index(f.W), sw = Index(f.sw), wq = Index(f.wq);
  for (size_t c = 0; c < f.channels; ++c) {
    const float* plane = f.src + c * f.src_channel;
    float* planes = f.dst + c * f.dst_channel;
    for (size_t i = f.i0; i < f.i1; ++i)
      for (size_t a = 0; a < f.sh; ++a) {
        if (f.reach != nullptr && i >= f.band + f.reach[a]) continue;
        const Index ih = Index(i * f.sh + a) - Index(f.pad_top);
        const bool inside = ih >= 0 && ih < Index(f.H);
        const float* in = plane + (inside ? ih * W : 0);
        float* row0 = planes + a * f.sw * f.plane + i * f.wq;
        float* row1 = row0 + f.plane;  // the odd column phase of a stride of 2
        if (!inside) {
          for (Index b = 0; b < sw; ++b) std::fill_n(row0 + b * Index(f.plane), f.wq, 0.0f);
          continue;
        }
        // The same row of the next channel, a plane further on, where the
        // prefetchers start over: a grouped 4 x 32 stride-2 layer spent an
        // eighth of its time waiting on the fill's loads, a tenth with it.
        if (c + 1 < f.channels) {
          const float* next = in + f.src_channel;
          for (Index k = 0; k < W; k += 16) _mm_prefetch(reinterpret_cast<const char*>(next + k), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(next + W - 1), _MM_HINT_T0);
        }
        if (wq < 8) {
          for (Index b = 0; b < sw; ++b)
            for (Index j = 0; j < wq; ++j) {
              const Index at = j * sw + b - Index(f.pad_left);
              row0[b * Index(f.plane) + j] = at >= 0 && at < W ? in[at] : 0.0f;
            }
          continue;
        }
        for (Index j = 0;; j += 8) {
          j = std::min(j, wq - 8);
          const Index col = j * sw - Index(f.pad_left);
          if (sw == 1) {
            _mm256_storeu_ps(row0 + j, row_at(in, col, W));
          } else {
            const __m256 lo = row_at(in, col, W), hi = row_at(in, col + 8, W);
            _mm256_storeu_ps(row0 + j, pick(lo, hi, false));
            _mm256_storeu_ps(row1 + j, pick(lo, hi, true));
          }
          if (j + 8 == wq) break;
        }
      }
  }
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx2
