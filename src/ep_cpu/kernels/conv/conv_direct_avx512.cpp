// The plane route on 16-lane registers: a tile keeps 8 rows by 3 registers of
// sums (24 of the 32 registers), so each tap costs three input loads and
// eight broadcasts for 24 fused multiply-adds. Compiled with AVX-512; entered
// only after the run-time feature test.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ep_cpu/kernels/conv/conv_direct_isa.h"
#include "ep_cpu/kernels/conv/conv_store_avx512.h"

namespace tarnel_ep_cpu::kernels::conv::avx512 {

namespace {

inline __m512 finish(__m512 v, const float* bias, size_t r, Clamp relu, bool last) {
  if (!last) return v;
  if (bias != nullptr) v = _mm512_add_ps(v, _mm512_set1_ps(bias[r]));
  return clamp(v, relu);
}

// V registers of positions per row, the last one masked to `cols`. Every
// access outside the tap loop goes through a mask (zero for the rows past
// `rows`, and for the sums when `first`), with no branch: given branches
// around them, g++ kept the 24 sums in memory across the tap loop. On a phase
// grid a register's lanes go to two places, those of its first grid row
// (`lo`) and those of the next (`hi`, one row's spare columns nearer); the
// spare columns themselves to none.
template <size_t V>
void tile_body(const TileArgs& t) {
  __mmask16 cols[V], lo[V], hi[V];
  std::ptrdiff_t at[V], hat[V];
  for (size_t v = 0; v < V; ++v) {
    cols[v] = lanes(t.cols, 16 * v);
    if (t.grid == 0) {
      lo[v] = cols[v], hi[v] = 0, at[v] = hat[v] = std::ptrdiff_t(16 * v);
      continue;
    }
    const size_t q = t.q0 + 16 * v, oh = q / t.grid, ow = q % t.grid;
    lo[v] = cols[v] & lanes(t.row > ow ? t.row - ow : 0, 0);
    hi[v] = cols[v] & static_cast<__mmask16>(~lanes(t.grid - ow, 0));
    at[v] = std::ptrdiff_t(oh * t.row + ow);
    hat[v] = hi[v] != 0 ? at[v] - std::ptrdiff_t(t.grid - t.row) : at[v];
  }
  __m512 acc[8][V];
#pragma GCC unroll 8
  for (size_t r = 0; r < 8; ++r) {
    const bool live = r < t.rows && !t.first;
    const float* o = t.out + r * t.ldo;
#pragma GCC unroll 3
    for (size_t v = 0; v < V; ++v) {
      acc[r][v] = _mm512_maskz_loadu_ps(live ? lo[v] : __mmask16(0), o + at[v]);
      acc[r][v] = _mm512_mask_loadu_ps(acc[r][v], live ? hi[v] : __mmask16(0), o + hat[v]);
    }
  }
  const float* a = t.a;
  for (size_t k = 0; k < t.taps; ++k, a += 8) {
    const float* p = t.x + t.off[k];
    __m512 x[V];
#pragma GCC unroll 3
    for (size_t v = 0; v < V; ++v) x[v] = _mm512_maskz_loadu_ps(cols[v], p + 16 * v);
#pragma GCC unroll 8
    for (size_t r = 0; r < 8; ++r) {
      const __m512 w = _mm512_set1_ps(a[r]);
#pragma GCC unroll 3
      for (size_t v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(w, x[v], acc[r][v]);
    }
  }
#pragma GCC unroll 8
  for (size_t r = 0; r < 8; ++r) {
    const bool live = r < t.rows;
    float* o = t.out + r * t.ldo;
#pragma GCC unroll 3
    for (size_t v = 0; v < V; ++v) {
      const __m512 s = finish(acc[r][v], live ? t.bias : nullptr, r, t.relu, t.last);
      _mm512_mask_storeu_ps(o + at[v], live ? lo[v] : __mmask16(0), s);
      _mm512_mask_storeu_ps(o + hat[v], live ? hi[v] : __mmask16(0), s);
    }
  }
}

// tile_body over output positions (TileArgs::outputs): a register whose
// positions run into the next output row reads that row's lanes at the
// grid's spare columns further on, with a second load; bit s of S marks
// register s as one of those, so the others load once.
template <size_t V, unsigned S>
void output_tile_body(const TileArgs& t) {
  __mmask16 cols[V], near[V], next[V];
  std::ptrdiff_t at[V];
  const std::ptrdiff_t skip = std::ptrdiff_t(t.grid - t.row);
  for (size_t v = 0; v < V; ++v) {
    cols[v] = lanes(t.cols, 16 * v);
    const size_t q = t.q0 + 16 * v, ow = q % t.row;
    near[v] = cols[v] & lanes(t.row - ow, 0);
    next[v] = cols[v] & static_cast<__mmask16>(~near[v]);
    at[v] = std::ptrdiff_t(q / t.row * t.grid + ow);
  }
  __m512 acc[8][V];
#pragma GCC unroll 8
  for (size_t r = 0; r < 8; ++r) {
    const bool live = r < t.rows && !t.first;
    const float* o = t.out + r * t.ldo;
#pragma GCC unroll 3
    for (size_t v = 0; v < V; ++v) acc[r][v] = _mm512_maskz_loadu_ps(live ? cols[v] : __mmask16(0), o + 16 * v);
  }
  const float* a = t.a;
  for (size_t k = 0; k < t.taps; ++k, a += 8) {
    const float* p = t.x + t.off[k];
    __m512 x[V];
#pragma GCC unroll 3
    for (size_t v = 0; v < V; ++v) {
      if ((S >> v) & 1u) {
        x[v] = _mm512_maskz_loadu_ps(near[v], p + at[v]);
        x[v] = _mm512_mask_loadu_ps(x[v], next[v], p + at[v] + skip);
      } else {
        x[v] = _mm512_maskz_loadu_ps(cols[v], p + at[v]);
      }
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < 8; ++r) {
      const __m512 w = _mm512_set1_ps(a[r]);
#pragma GCC unroll 3
      for (size_t v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(w, x[v], acc[r][v]);
    }
  }
#pragma GCC unroll 8
  for (size_t r = 0; r < 8; ++r) {
    const bool live = r < t.rows;
    float* o = t.out + r * t.ldo;
#pragma GCC unroll 3
    for (size_t v = 0; v < V; ++v) {
      const __m512 s = finish(acc[r][v], live ? t.bias : nullptr, r, t.relu, t.last);
      _mm512_mask_storeu_ps(o + 16 * v, live ? cols[v] : __mmask16(0), s);
    }
  }
}

template <size_t V, unsigned... S>
constexpr auto output_tiles(std::integer_sequence<unsigned, S...>) {
  return std::array<void (*)(const TileArgs&), sizeof...(S)>{&output_tile_body<V, S>...};
}

constexpr auto kOutputTiles1 = output_tiles<1>(std::make_integer_sequence<unsigned, 2>());
constexpr auto kOutputTiles2 = output_tiles<2>(std::make_integer_sequence<unsigned, 4>());
constexpr auto kOutputTiles3 = output_tiles<3>(std::make_integer_sequence<unsigned, 8>());

void output_tile(const TileArgs& t) {
  const size_t V = std::min<size_t>(3, (t.cols + 15) / 16);
  unsigned straddle = 0;
  for (size_t v = 0; v < V; ++v) {
    const size_t ow = (t.q0 + 16 * v) % t.row, n = std::min<size_t>(16, t.cols - 16 * v);
    if (ow + n > t.row) straddle |= 1u << v;
  }
  switch (V) {
    case 3: return kOutputTiles3[straddle](t);
    case 2: return kOutputTiles2[straddle](t);
    case 1: return kOutputTiles1[straddle](t);
    default: return;
  }
}

#include "ep_cpu/kernels/lanes/transpose16_body.h"

// Input planes a direct lane run fetches its kernel rows ahead of summing
// them: the previous layer leaves them in the other cores' caches, and a
// plane of 9 taps takes about 130 cycles to sum.
constexpr size_t kAhead = 6;

// Fetches every line of the input row a run of n positions S apart reads
// from r (S (n - 1) + 3 values). Its first and last values alone leave out
// a middle line wherever the row spans three: at a stride of 2 a run of 14
// reads 29 values, and the missed lines, which the layer before left in
// other cores' caches, held up eight threads' 64 -> 128 stride-2 layer by a
// sixth.
template <size_t S, size_t n>
inline void fetch_run(const float* r) {
  constexpr size_t span = S * (n - 1) + 3;
  static_assert(span <= 48, "a run's row spans at most four lines");
  _mm_prefetch(reinterpret_cast<const char*>(r), _MM_HINT_T0);
  if constexpr (span > 17) _mm_prefetch(reinterpret_cast<const char*>(r + 16), _MM_HINT_T0);
  if constexpr (span > 33) _mm_prefetch(reinterpret_cast<const char*>(r + 32), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(r + span - 1), _MM_HINT_T0);
}

// What a tap reads at a pad: +0 for every position of a run.
alignas(64) constexpr float kZeros[2 * kLaneRun + 4] = {};

// Runs of kEndRuns lengths up to kLaneRun with no kernel row on the pads
// take a body that knows their ends
// (kKnownEnds), and the pad taps there it leaves out, for runs whose weights
// are all finite (LaneArgs::finite): w * +0 leaves a sum that is never -0 as
// it is. A branch around them instead had g++ spill sums inside the tap
// loop. Its loop over the kernel rows only steps a pointer: the general one,
// which works out every row's pointers and which ends are pads from the
// arguments, spent a twentieth of a run on it (one Xeon core, in-process
// alternation: 64 -> 128 stride 2 at 56 x 56 0.95 of the time, grouped 4 x
// 32 stride 2 0.97).
constexpr size_t kLeftEnd = 1, kRightEnd = 2, kKnownEnds = 4;
// Runs of two whole output rows (LaneArgs::pair): a row of 7 or fewer
// positions leaves half the sums a body holds unused, so every weight it
// loads serves half as many multiply-adds, and a 3 x 3 layer of 512
// channels at 7 x 7 streams 9 MiB of weights per output row. A pad reads
// kZeros for the row it falls on: with both rows in one chain no kernel row
// can be left out.
constexpr size_t kTwoRows = 8;

// V = kPaired: a block of 17 to 24 channels (LaneArgs::paired) as three
// registers per two positions, lanes 2j and 2j + 1 of register g channel
// 8 g + j of the pair's first and second position. Two registers of 16
// channels a position left a quarter of every multiply-add empty on a block
// of 24 (96 -> 24 at 160 x 160, 3 x 3); with one register of 16 channels a
// position and one of the other 8 per pair, a broadcast load for each of the
// multiply-adds bounded the run. A pair's input is one 8-byte broadcast, its
// two values side by side at a column stride of 1, for three multiply-adds.
constexpr size_t kPaired = 3;

// The 8 x 8 transpose of 64-bit lanes: r[j] becomes column j of the matrix
// whose rows were r[0..7].
__attribute__((always_inline)) inline void transpose8x64(__m512d* r) {
  __m512d t[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm512_unpacklo_pd(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_pd(r[2 * i], r[2 * i + 1]);
  }
  // u[4h + c] holds columns c and c + 4 of rows 4h .. 4h + 3.
  __m512d u[8];
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h)
#pragma GCC unroll 2
    for (int e = 0; e < 2; ++e) {
      u[4 * h + e] = _mm512_shuffle_f64x2(t[4 * h + e], t[4 * h + 2 + e], 0x88);
      u[4 * h + 2 + e] = _mm512_shuffle_f64x2(t[4 * h + e], t[4 * h + 2 + e], 0xdd);
    }
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    r[c] = _mm512_shuffle_f64x2(u[c], u[4 + c], 0x88);
    r[c + 4] = _mm512_shuffle_f64x2(u[c], u[4 + c], 0xdd);
  }
}

// The finish of a run of V registers of 16 channels a position: bias,
// clamp and the stores. Grid: the run may lie on a phase grid. Direct runs
// never do (lanes() refuses them), and with the grid's stores through a
// buffer compiled in, g++ gave every sum a home on the stack, zeroed as the
// run started and written back around the finish: 32 -> 64 at 56 x 56 (288
// taps a run) took 3% longer on one Zen 5 core, and 2.7% on eight threads.
template <size_t N, size_t V, bool Grid>
__attribute__((always_inline)) inline void finish_blocks(const LaneArgs& a, __m512 (&acc)[N][V]) {
  __m512 bias[V];
#pragma GCC unroll 2
  for (size_t v = 0; v < V; ++v) {
    bias[v] = a.bias != nullptr ? _mm512_maskz_loadu_ps(lanes(a.channels, 16 * v), a.bias + 16 * v)
                                : _mm512_setzero_ps();
  }
  // Every loop over the sums is unrolled: a loop left rolled kept them on
  // the stack, and the finish of a run took a tenth of a 288-tap run's time.
#pragma GCC unroll 14
  for (size_t i = 0; i < N; ++i)
#pragma GCC unroll 2
    for (size_t v = 0; v < V; ++v) {
      if (a.bias != nullptr) acc[i][v] = _mm512_add_ps(acc[i][v], bias[v]);
      acc[i][v] = clamp(acc[i][v], a.relu);
    }
  if (!Grid || a.grid == 0) {
    // Each channel's run leaves in one store: value by value, the stores of
    // 14 positions by 32 channels weighed on runs of few taps (32 -> 64 at
    // 56 x 56, 288 taps, one Xeon core: 838 -> 797 us).
    const __mmask16 run = lanes(N, 0);
#pragma GCC unroll 2
    for (size_t v = 0; v < V; ++v) {
      __m512 t[16];
#pragma GCC unroll 16
      for (size_t i = 0; i < 16; ++i) t[i] = i < N ? acc[i][v] : _mm512_setzero_ps();
      transpose16(t);
      const size_t m_end = std::min<size_t>(16, a.channels - std::min(a.channels, 16 * v));
#pragma GCC unroll 16
      for (size_t m = 0; m < 16; ++m)
        if (m < m_end) _mm512_mask_storeu_ps(a.out + (16 * v + m) * a.ldo, run, t[m]);
    }
    return;
  }
  alignas(64) float sums[N][16 * V];
  for (size_t i = 0; i < N; ++i)
    for (size_t v = 0; v < V; ++v) _mm512_store_ps(sums[i] + 16 * v, acc[i][v]);
  size_t at[N];
  size_t kept = 0;
  for (size_t i = 0; i < N; ++i) {
    const size_t q = a.q0 + i, oh = q / a.grid, ow = q % a.grid;
    if (ow < a.row) at[kept++] = i | (oh * a.row + ow) << 8;
  }
  for (size_t m = 0; m < a.channels; ++m) {
    float* o = a.out + m * a.ldo;
    for (size_t j = 0; j < kept; ++j) o[at[j] >> 8] = sums[at[j] & 0xFF][m];
  }
}

// The finish of a paired run (kPaired): bias, clamp and the stores of its
// channels, as finish_blocks does for registers of 16 channels a position.
template <size_t N>
__attribute__((always_inline)) inline void finish_paired(const LaneArgs& a, __m512 (&half)[(N + 1) / 2][3]) {
  constexpr size_t Pairs = (N + 1) / 2;
  __m512 bias[3];
  const __m512i twice = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
#pragma GCC unroll 3
  for (size_t g = 0; g < 3; ++g) {
    bias[g] = a.bias != nullptr ? _mm512_permutexvar_ps(twice, _mm512_maskz_loadu_ps(lanes(a.channels, 8 * g) & 0xFF,
                                                                                      a.bias + 8 * g))
                                : _mm512_setzero_ps();
  }
#pragma GCC unroll 7
  for (size_t k = 0; k < Pairs; ++k)
#pragma GCC unroll 3
    for (size_t g = 0; g < 3; ++g) {
      if (a.bias != nullptr) half[k][g] = _mm512_add_ps(half[k][g], bias[g]);
      half[k][g] = clamp(half[k][g], a.relu);
    }
  // Register g of pair k, as 64-bit lanes, is row k of an 8 x 8 matrix whose
  // column j is channel 8 g + j.
  const __mmask16 run = lanes(N, 0);
#pragma GCC unroll 3
  for (size_t g = 0; g < 3; ++g) {
    __m512d d[8];
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) d[k] = k < Pairs ? _mm512_castps_pd(half[k][g]) : _mm512_setzero_pd();
    transpose8x64(d);
    const size_t m_end = std::min<size_t>(8, a.channels - 8 * g);
#pragma GCC unroll 8
    for (size_t j = 0; j < 8; ++j)
      if (j < m_end) _mm512_mask_storeu_ps(a.out + (8 * g + j) * a.ldo, run, _mm512_castpd_ps(d[j]));
  }
}

// One tap of a full run (kLaneRun positions S apart from x) against two
// registers of weights, w and w + 16, leaving out position Skip (kLaneRun:
// none), in three statements of its own, the broadcast in zmm29 and the
// positions' displacement in each statement a multiple of the step. As
// intrinsics, g++ kept three of the run's 28 sums on the stack across the
// kernel rows, stored and loaded again at each, and copied a register or
// two more; a statement per position left every sum there. With the late
// fetches of the output lines (lanes_body), against both as they were (one
// Zen 5 core, alternated in one process, two runs of 3 s a layer): 64 -> 128
// stride 2 at 56 x 56 2.4-3.0% less time, the stem's grouped 3 x 3 stride 2
// 2.0-2.2%, 128 -> 256 stride 2 and 256 -> 256 at 14 x 14 1.1-2.6%, 32 ->
// 64 at 56 x 56 no faster. The row read named as the statements' input
// instead of all memory clobbered gave the stride-2 layers none of it
// (at most 0.3%). Each multiply-add rounds once, in the same order: the same
// bits.
#define TARNEL_FULL_POS(i)                                \
  "vbroadcastss " #i "*%c[step](%[x]), %%zmm29\n\t" \
  "vfmadd231ps %%zmm29, %[w0], %[a" #i "]\n\t"      \
  "vfmadd231ps %%zmm29, %[w1], %[b" #i "]\n\t"
#define TARNEL_FULL_SUMS(i) [a##i] "+v"(acc[i][0]), [b##i] "+v"(acc[i][1])
#define TARNEL_FULL_ASM(positions, ...)                                                               \
  asm(positions : __VA_ARGS__ : [w0] "v"(w0), [w1] "v"(w1), [x] "r"(x), [step] "i"(S * sizeof(float)) \
      : "xmm29", "memory")
static_assert(kLaneRun == 14, "full_tap spells out runs of 14");
template <size_t S, size_t Skip>
__attribute__((always_inline)) inline void full_tap(__m512 (&acc)[kLaneRun][2], const float* w, const float* x) {
  static_assert(S == 1 || S == 2);
  const __m512 w0 = _mm512_load_ps(w), w1 = _mm512_load_ps(w + 16);
  // Positions 0-5, 6-11 and 12-13: a statement takes at most 30 operands,
  // each sum two. A position left out is still named, its sums held in
  // registers across the statement: left out of it, one of them was kept
  // on the stack.
  if constexpr (Skip == 0) {
    TARNEL_FULL_ASM(TARNEL_FULL_POS(1) TARNEL_FULL_POS(2) TARNEL_FULL_POS(3) TARNEL_FULL_POS(4) TARNEL_FULL_POS(5),
                    TARNEL_FULL_SUMS(0), TARNEL_FULL_SUMS(1), TARNEL_FULL_SUMS(2), TARNEL_FULL_SUMS(3),
                    TARNEL_FULL_SUMS(4), TARNEL_FULL_SUMS(5));
  } else {
    TARNEL_FULL_ASM(TARNEL_FULL_POS(0) TARNEL_FULL_POS(1) TARNEL_FULL_POS(2) TARNEL_FULL_POS(3) TARNEL_FULL_POS(4)
                        TARNEL_FULL_POS(5),
                    TARNEL_FULL_SUMS(0), TARNEL_FULL_SUMS(1), TARNEL_FULL_SUMS(2), TARNEL_FULL_SUMS(3),
                    TARNEL_FULL_SUMS(4), TARNEL_FULL_SUMS(5));
  }
  TARNEL_FULL_ASM(TARNEL_FULL_POS(6) TARNEL_FULL_POS(7) TARNEL_FULL_POS(8) TARNEL_FULL_POS(9) TARNEL_FULL_POS(10)
                      TARNEL_FULL_POS(11),
                  TARNEL_FULL_SUMS(6), TARNEL_FULL_SUMS(7), TARNEL_FULL_SUMS(8), TARNEL_FULL_SUMS(9),
                  TARNEL_FULL_SUMS(10), TARNEL_FULL_SUMS(11));
  if constexpr (Skip == kLaneRun - 1) {
    TARNEL_FULL_ASM(TARNEL_FULL_POS(12), TARNEL_FULL_SUMS(12), TARNEL_FULL_SUMS(13));
  } else {
    TARNEL_FULL_ASM(TARNEL_FULL_POS(12) TARNEL_FULL_POS(13), TARNEL_FULL_SUMS(12), TARNEL_FULL_SUMS(13));
  }
}
#undef TARNEL_FULL_ASM
#undef TARNEL_FULL_SUMS
#undef TARNEL_FULL_POS

// N positions by V registers of 16 channels: up to 28 sums, two weight
// registers and the broadcast. The finished sums are turned channel-major in
// registers and stored a channel at a time; on a phase grid they leave
// through a small buffer, position-major, value by value. Positions read
// their inputs S apart; through the tap offsets of padded planes or, when
// Direct, straight from the input planes (LaneArgs::direct); Pads where
// some kernel rows fall outside the plane.
template <size_t N, size_t V, size_t S, bool Direct, bool Pads, size_t Ends = 0>
void lanes_body(const LaneArgs& a) {
  constexpr bool Paired = V == kPaired;
  // Weight registers per tap; sums of positions, of pairs.
  constexpr size_t R = V, F = Paired ? 1 : N, Pairs = Paired ? (N + 1) / 2 : 1;
  static_assert(!Paired || (S == 1 && (Ends & kTwoRows) == 0));
  [[maybe_unused]] __m512 acc[F][Paired ? 1 : V];
  [[maybe_unused]] __m512 half[Pairs][3];
  if constexpr (Paired) {
#pragma GCC unroll 7
    for (size_t k = 0; k < Pairs; ++k)
#pragma GCC unroll 3
      for (size_t g = 0; g < 3; ++g) half[k][g] = _mm512_setzero_ps();
  } else {
#pragma GCC unroll 14
    for (size_t i = 0; i < N; ++i)
#pragma GCC unroll 2
      for (size_t v = 0; v < V; ++v) acc[i][v] = _mm512_setzero_ps();
  }
  // The lines the run stores to, fetched for writing while it sums: its
  // stores, 32 channel planes apart, otherwise waited for them at its end,
  // and held up the next run's start behind them. Direct runs fetch two
  // channels' lines at each of their last `late` input planes rather than
  // all of them as they start, where the fetches held up the run's first
  // loads and the lines could leave the first-level cache again before the
  // stores (one Zen 5 core, old and new alternated in one process: 32 -> 64
  // at 56 x 56 1.0-2.7% less time, the stride-2 layers and 256 -> 256 at 14
  // x 14 0.5-1.5%; one channel a plane, four or eight did no better).
  const auto fetch_out = [&](size_t m) __attribute__((always_inline)) {
    const float* o = a.out + m * a.ldo;
    asm volatile("prefetchw %0" : : "m"(*o));
    asm volatile("prefetchw %0" : : "m"(o[N - 1]));
  };
  [[maybe_unused]] const size_t late = Direct ? std::min(a.planes, (a.channels + 1) / 2) : 0;
  [[maybe_unused]] const auto fetch_late = [&](size_t c) __attribute__((always_inline)) {
    if (c + late >= a.planes) {
      const size_t m = 2 * (c + late - a.planes);
      fetch_out(m);
      if (m + 1 < a.channels) fetch_out(m + 1);
    }
  };
  if (a.grid == 0) {
    for (size_t m = 2 * late; m < a.channels; ++m) fetch_out(m);
  }
  const float* w = a.w;
  // Whether the weights of a kernel row's three taps are all finite.
  [[maybe_unused]] const auto finite = [](const float* k) __attribute__((always_inline)) {
    __mmask16 odd = 0;
#pragma GCC unroll 6
    for (size_t l = 0; l < 3 * R; ++l) odd |= _mm512_fpclass_ps_mask(_mm512_load_ps(k + 16 * l), 0x99);
    return odd == 0;
  };
  // One tap for positions [I0, I1): position i reads at(i). Loose0 (LooseN):
  // position 0's (N - 1's) input may lie apart from its neighbour's, so the
  // pair holding it takes its two values one by one.
  const auto taps = [&]<size_t I0, size_t I1, bool Loose0 = false, bool LooseN = false>(auto at)
                        __attribute__((always_inline)) {
    __m512 wv[R];
#pragma GCC unroll 3
    for (size_t v = 0; v < R; ++v) wv[v] = _mm512_load_ps(w + 16 * v);
    if constexpr (Paired) {
#pragma GCC unroll 7
      for (size_t k = 0; k < Pairs; ++k) {
        const size_t i0 = 2 * k, i1 = 2 * k + 1;
        const bool has0 = i0 >= I0 && i0 < I1, has1 = i1 < N && i1 >= I0 && i1 < I1;
        if (!has0 && !has1) continue;
        __m512 xp;
        if (has0 && has1 && !(Loose0 && i0 == 0) && !(LooseN && i1 == N - 1)) {
          double two;
          std::memcpy(&two, at(i0), sizeof two);
          xp = _mm512_castpd_ps(_mm512_set1_pd(two));
        } else {
          xp = has0 ? _mm512_maskz_broadcastss_ps(0x5555, _mm_load_ss(at(i0))) : _mm512_setzero_ps();
          if (has1) xp = _mm512_mask_broadcastss_ps(xp, 0xAAAA, _mm_load_ss(at(i1)));
        }
#pragma GCC unroll 3
        for (size_t g = 0; g < 3; ++g) half[k][g] = _mm512_fmadd_ps(wv[g], xp, half[k][g]);
      }
    } else {
#pragma GCC unroll 14
      for (size_t i = I0; i < I1; ++i) {
        const __m512 xb = _mm512_set1_ps(*at(i));
#pragma GCC unroll 2
        for (size_t v = 0; v < V; ++v) acc[i][v] = _mm512_fmadd_ps(wv[v], xb, acc[i][v]);
      }
    }
    w += 16 * R;
  };
  const auto tap = [&](auto at) __attribute__((always_inline)) { taps.template operator()<0, N>(at); };
  if constexpr ((Ends & kTwoRows) != 0) {
    static_assert(Direct && !Pads && N % 2 == 0);
    constexpr size_t H = N / 2;
    for (size_t c = 0; c < a.planes; ++c) {
      fetch_late(c);
      const float* xc = a.x + c * a.plane;
      for (size_t kh = 0; kh < a.KH; ++kh) {
        const bool in_a = kh >= a.kh0 && kh < a.kh1, in_b = kh >= a.kh0b && kh < a.kh1b;
        const float* ra = in_a ? xc + (a.at + int64_t(kh * a.row_step)) : kZeros;
        const float* rb = in_b ? xc + (a.at + int64_t(a.pair + kh * a.row_step)) : kZeros;
        const float* first_a = in_a && !a.left ? ra : kZeros;
        const float* first_b = in_b && !a.left ? rb : kZeros;
        const float* last_a = in_a && !a.right ? ra + S * (H - 1) + 2 : kZeros;
        const float* last_b = in_b && !a.right ? rb + S * (H - 1) + 2 : kZeros;
        if (c + kAhead < a.planes) {
          if (in_a) fetch_run<S, H>(ra + kAhead * a.plane);
          if (in_b) fetch_run<S, H>(rb + kAhead * a.plane);
        }
        // Hidden from g++ as below.
        const float* ra1 = ra + 1;
        const float* ra2 = ra + 2;
        const float* rb1 = rb + 1;
        const float* rb2 = rb + 2;
        asm("" : "+r"(ra1), "+r"(ra2), "+r"(rb1), "+r"(rb2));
        tap([=](size_t i) { return i < H ? (i == 0 ? first_a : ra + S * i) : i == H ? first_b : rb + S * (i - H); });
        tap([=](size_t i) { return i < H ? ra1 + S * i : rb1 + S * (i - H); });
        tap([=](size_t i) {
          return i < H ? (i == H - 1 ? last_a : ra2 + S * i) : i == N - 1 ? last_b : rb2 + S * (i - H);
        });
      }
    }
  } else if constexpr (Direct && (Ends & kKnownEnds) != 0) {
    static_assert(!Pads);
    const float* r = a.x + a.at;
    const int64_t to_next_plane = int64_t(a.plane) - int64_t(a.KH * a.row_step);
    for (size_t c = 0; c < a.planes; ++c) {
      fetch_late(c);
      // The last planes fetch their own rows again rather than lines past
      // the input, which another thread may be writing.
      const size_t skip = c + kAhead < a.planes ? kAhead * a.plane : 0;
      for (size_t kh = 0; kh < a.KH; ++kh) {
        fetch_run<S, N>(r + skip);
        // Hidden from g++ as below.
        const float* r0 = r;
        const float* r1 = r + 1;
        const float* r2 = r + 2;
        asm("" : "+r"(r0), "+r"(r1), "+r"(r2));
        if constexpr (V == 2 && N == kLaneRun) {
          full_tap<S, (Ends & kLeftEnd) != 0 ? 0 : kLaneRun>(acc, w, r0);
          full_tap<S, kLaneRun>(acc, w + 32, r1);
          full_tap<S, (Ends & kRightEnd) != 0 ? kLaneRun - 1 : kLaneRun>(acc, w + 64, r2);
          w += 96;
        } else {
          if constexpr ((Ends & kLeftEnd) != 0) {
            taps.template operator()<1, N>([r0](size_t i) { return r0 + S * i; });
          } else {
            tap([r0](size_t i) { return r0 + S * i; });
          }
          tap([r1](size_t i) { return r1 + S * i; });
          if constexpr ((Ends & kRightEnd) != 0) {
            taps.template operator()<0, N - 1>([r2](size_t i) { return r2 + S * i; });
          } else {
            tap([r2](size_t i) { return r2 + S * i; });
          }
        }
        r += a.row_step;
      }
      r += to_next_plane;
    }
  } else if constexpr (!Direct) {
    for (size_t k = 0; k < a.taps; ++k) {
      const float* p = a.x + a.off[k];
      tap([p](size_t i) { return p + S * i; });
    }
  } else {
    // A pad reads kZeros rather than being left out: the fused chain then
    // runs exactly as over a padded copy (w * +0 is NaN for an infinite w,
    // and turns a running -0 into +0). Only the first and last positions'
    // outer taps and whole kernel rows can be pads, so each kernel row picks
    // its three pointers once.
    for (size_t c = 0; c < a.planes; ++c) {
      fetch_late(c);
      const float* xc = a.x + c * a.plane;
      for (size_t kh = 0; kh < a.KH; ++kh) {
        const bool in = kh >= a.kh0 && kh < a.kh1;
        if constexpr (Pads) {
          // A kernel row on the pads adds w * +0 to every sum: with w
          // finite that leaves a sum as it is (a sum from +0 is never -0),
          // so only rows with an infinite or NaN weight are run.
          if (!in && finite(w)) {
            w += 3 * 16 * R;
            continue;
          }
        }
        const float* r = in ? xc + (a.at + int64_t(kh * a.row_step)) : kZeros;
        const float* first = in && !a.left ? r : kZeros;
        const float* last = in && !a.right ? r + S * (N - 1) + 2 : kZeros;
        if (in && c + kAhead < a.planes) {
          fetch_run<S, N>(r + kAhead * a.plane);
        }
        // The taps' pointers are hidden from g++, which otherwise saw a
        // position's input in its neighbour's next tap, kept the broadcasts
        // for it and spilled the sums.
        const float* r1 = r + 1;
        const float* r2 = r + 2;
        asm("" : "+r"(r1), "+r"(r2));
        taps.template operator()<0, N, true, false>([first, r](size_t i) { return i == 0 ? first : r + S * i; });
        tap([r1](size_t i) { return r1 + S * i; });
        taps.template operator()<0, N, false, true>([last, r2](size_t i) { return i == N - 1 ? last : r2 + S * i; });
      }
    }
  }
  if constexpr (Paired) {
    finish_paired<N>(a, half);
  } else {
    finish_blocks<N, V, !Direct>(a, acc);
  }
}

// Lanes [lo, hi) of a run of `len` values, clipped to [0, len).
inline uint32_t run_mask(std::ptrdiff_t lo, std::ptrdiff_t hi, std::ptrdiff_t len) {
  lo = std::clamp<std::ptrdiff_t>(lo, 0, len);
  hi = std::clamp<std::ptrdiff_t>(hi, lo, len);
  const uint64_t upto = hi >= 32 ? 0xFFFFFFFFu : (uint64_t{1} << hi) - 1;
  return static_cast<uint32_t>(upto & ~((uint64_t{1} << lo) - 1));
}

// Per tap column kw and register v of a run of positions: the lanes whose
// input columns lie inside the row, as two halves for a column stride of 2.
struct RunMasks {
  __mmask16 lo[kMaxPlaneCols][4], hi[kMaxPlaneCols][4];
};

template <size_t S>
void run_masks(const PlaneArgs& a, size_t ow0, size_t n, RunMasks& m) {
  using Index = std::ptrdiff_t;
  const Index W = Index(a.W);
  for (size_t kw = 0; kw < a.KW; ++kw) {
    const Index col0 = Index(ow0 * S + kw * a.dW) - Index(a.pad_left);
    for (size_t v = 0; v < 4; ++v) {
      const Index start = col0 + Index(16 * S * v);
      const Index count = std::max<Index>(0, Index(n) - Index(16 * v));  // positions of this register
      const uint32_t bits = run_mask(-start, std::min(W - start, Index(S) * count), Index(16 * S));
      m.lo[kw][v] = static_cast<__mmask16>(bits);
      m.hi[kw][v] = static_cast<__mmask16>(bits >> 16);
    }
  }
}

// R output rows by V registers of positions from ow0 (n of them), column
// stride S. The lanes of a tap whose column lies outside the row, and every
// lane of a row outside the plane, multiply +0. Only the rows below `rows`
// are stored.
template <size_t R, size_t V, size_t S>
void plane_block(const PlaneArgs& a, const RunMasks& m, size_t oh0, size_t rows, size_t ow0, size_t n) {
  const __m512 zero = _mm512_setzero_ps();
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  using Index = std::ptrdiff_t;
  __m512 acc[R][V];
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) acc[r][v] = zero;
  const Index W = Index(a.W);
  const Index first = Index(ow0 * S) - Index(a.pad_left);
  for (size_t kh = 0; kh < a.KH; ++kh) {
    const float* row[R];
    __mmask16 live[R];
#pragma GCC unroll 4
    for (size_t r = 0; r < R; ++r) {
      const Index ih = Index((oh0 + r) * a.sH + kh * a.dH) - Index(a.pad_top);
      const bool inside = ih >= 0 && ih < Index(a.H);
      live[r] = inside ? __mmask16(0xFFFF) : __mmask16(0);
      row[r] = a.x + (inside ? ih * W : 0) + first;
    }
    const float* w = a.w + kh * a.KW;
    for (size_t kw = 0; kw < a.KW; ++kw) {
      const __m512 wv = _mm512_set1_ps(w[kw]);
      const Index at = Index(kw * a.dW);
#pragma GCC unroll 4
      for (size_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (size_t v = 0; v < V; ++v) {
          const float* p = row[r] + at + Index(16 * S * v);
          __m512 xv;
          if constexpr (S == 1) {
            xv = _mm512_maskz_loadu_ps(m.lo[kw][v] & live[r], p);
          } else {
            xv = _mm512_permutex2var_ps(_mm512_maskz_loadu_ps(m.lo[kw][v] & live[r], p), even,
                                        _mm512_maskz_loadu_ps(m.hi[kw][v] & live[r], p + 16));
          }
          acc[r][v] = _mm512_fmadd_ps(wv, xv, acc[r][v]);
        }
      }
    }
  }
  const __m512 bias = _mm512_set1_ps(a.bias);
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r) {
    if (r >= rows) break;
    float* o = a.out + (oh0 + r) * a.OW + ow0;
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) {
      __m512 s = _mm512_add_ps(acc[r][v], bias);
      s = clamp(s, a.relu);
      _mm512_mask_storeu_ps(o + 16 * v, lanes(n, 16 * v), s);
    }
  }
}

// Rows by registers so that at least four sums are in flight per tap.
template <size_t S>
void plane_strided(const PlaneArgs& a) {
  RunMasks m;
  for (size_t ow0 = 0; ow0 < a.OW; ow0 += 64) {
    const size_t n = std::min<size_t>(64, a.OW - ow0);
    const size_t V = (n + 15) / 16;
    run_masks<S>(a, ow0, n, m);
    for (size_t oh = 0; oh < a.OH;) {
      const size_t left = a.OH - oh;
      switch (V) {
        case 1: plane_block<4, 1, S>(a, m, oh, left, ow0, n), oh += 4; break;
        case 2: plane_block<2, 2, S>(a, m, oh, left, ow0, n), oh += 2; break;
        case 3: plane_block<1, 3, S>(a, m, oh, left, ow0, n), oh += 1; break;
        default: plane_block<1, 4, S>(a, m, oh, left, ow0, n), oh += 1; break;
      }
    }
  }
}

template <size_t V, size_t S, bool Direct, bool Pads, size_t... I>
constexpr auto lane_bodies(std::index_sequence<I...>) {
  return std::array<void (*)(const LaneArgs&), sizeof...(I)>{&lanes_body<I + 1, V, S, Direct, Pads>...};
}

// Bodies by column stride (1, 2) and register count (1, 2).
template <bool Direct, bool Pads>
constexpr std::array<std::array<void (*)(const LaneArgs&), kLaneRun>, 4> kLaneBodies = {
    lane_bodies<1, 1, Direct, Pads>(std::make_index_sequence<kLaneRun>()),
    lane_bodies<2, 1, Direct, Pads>(std::make_index_sequence<kLaneRun>()),
    lane_bodies<1, 2, Direct, Pads>(std::make_index_sequence<kLaneRun>()),
    lane_bodies<2, 2, Direct, Pads>(std::make_index_sequence<kLaneRun>())};

// Full runs with no kernel row on the pads, by register count and column
// stride (as kLaneBodies), and by the ends they leave out (none, left,
// right, both).
// Rows cut into even runs (conv_planes_lanes.cpp) give runs of kLaneRun and the
// two lengths below it, which take these bodies as well, by kLaneRun - n.
constexpr size_t kEndRuns = 3;
template <size_t N, size_t V, size_t S>
constexpr std::array<void (*)(const LaneArgs&), 4> end_bodies() {
  return {&lanes_body<N, V, S, true, false, kKnownEnds>, &lanes_body<N, V, S, true, false, kKnownEnds | kLeftEnd>,
          &lanes_body<N, V, S, true, false, kKnownEnds | kRightEnd>,
          &lanes_body<N, V, S, true, false, kKnownEnds | kLeftEnd | kRightEnd>};
}
template <size_t V, size_t S>
constexpr std::array<std::array<void (*)(const LaneArgs&), 4>, kEndRuns> kEndBodies = {
    end_bodies<kLaneRun, V, S>(), end_bodies<kLaneRun - 1, V, S>(), end_bodies<kLaneRun - 2, V, S>()};
constexpr std::array<std::array<std::array<void (*)(const LaneArgs&), 4>, kEndRuns>, 4> kEndForms = {
    kEndBodies<1, 1>, kEndBodies<2, 1>, kEndBodies<1, 2>, kEndBodies<2, 2>};

// Paired runs (LaneArgs::paired), by length as kLaneBodies, and full ones by
// their ends as kEndBodies.
template <bool Direct, bool Pads>
constexpr std::array<void (*)(const LaneArgs&), kLaneRun> kPairedBodies =
    lane_bodies<kPaired, 1, Direct, Pads>(std::make_index_sequence<kLaneRun>());
constexpr auto kPairedEnds = kEndBodies<kPaired, 1>;

// Runs of two rows of 1 .. kLaneRun / 2 positions each, by form as kLaneBodies.
template <size_t V, size_t S, size_t... I>
constexpr auto two_row_bodies(std::index_sequence<I...>) {
  return std::array<void (*)(const LaneArgs&), sizeof...(I)>{&lanes_body<2 * (I + 1), V, S, true, false, kTwoRows>...};
}
constexpr std::array<std::array<void (*)(const LaneArgs&), kLaneRun / 2>, 4> kTwoRowForms = {
    two_row_bodies<1, 1>(std::make_index_sequence<kLaneRun / 2>()),
    two_row_bodies<2, 1>(std::make_index_sequence<kLaneRun / 2>()),
    two_row_bodies<1, 2>(std::make_index_sequence<kLaneRun / 2>()),
    two_row_bodies<2, 2>(std::make_index_sequence<kLaneRun / 2>())};

}  // namespace

void plane(const PlaneArgs& a) {
  if (a.KW > kMaxPlaneCols) return;
  if (a.sW == 1) {
    plane_strided<1>(a);
  } else if (a.sW == 2) {
    plane_strided<2>(a);
  }
}

void flat(const FlatArgs& a) {
  const __m512 zero = _mm512_setzero_ps(), bias = _mm512_set1_ps(a.bias);
  const size_t vectors = (a.n + 15) / 16;
  for (size_t v0 = 0; v0 < vectors; v0 += 4) {
    const size_t count = std::min<size_t>(4, vectors - v0);
    __m512 acc[4] = {zero, zero, zero, zero};
    for (size_t t = 0; t < a.taps; ++t) {
      const __m512 wv = _mm512_set1_ps(a.w[t]);
      const float* p = a.x + a.off[t] + 16 * v0;
      const uint16_t* m = a.mask + t * vectors + v0;
#pragma GCC unroll 4
      for (size_t v = 0; v < 4; ++v) {
        if (v < count) acc[v] = _mm512_fmadd_ps(wv, _mm512_maskz_loadu_ps(m[v], p + 16 * v), acc[v]);
      }
    }
#pragma GCC unroll 4
    for (size_t v = 0; v < 4; ++v) {
      if (v >= count) break;
      __m512 s = _mm512_add_ps(acc[v], bias);
      s = clamp(s, a.relu);
      _mm512_mask_storeu_ps(a.out + 16 * (v0 + v), lanes(a.n, 16 * (v0 + v)), s);
    }
  }
}

// An input row gives both phases of a column stride of 2 from one pair of
// loads, its even and odd columns. The registers whose input columns all lie
// inside the row, and whose lanes all lie inside the phase row, take whole
// loads and stores in a loop of their own; only the few at the row's ends
// take masks. With a mask worked out for every register and a test for the
// row's ends, the fill took six cycles a pair of input registers on one Zen 5
// core, a seventh of a 3 -> 32 first layer's call and two fifths of the
// 640 x 640 3 -> 8 one's; that one went 11% faster with this loop and only
// the rows each row phase's taps read (one core, eight pairs alternated in
// one process), 3 -> 32 at 224 x 224 2.6%. The arguments are copied in: the
// stores could alias the caller's struct, so its fields were read again on
// every register (a band's fill took 15% longer).
void fill(const FillArgs& args) {
  const FillArgs f = args;
  using Index = std::ptrdiff_t;
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __m512 zero = _mm512_setzero_ps();
  const Index W = Index(f.W), left = Index(f.pad_left), step = Index(16 * f.sw);
  const size_t regs = (f.wq + 15) / 16, whole = f.wq / 16;
  // Registers [k0, k1) read input columns [k step - left, (k + 1) step - left)
  // inside [0, W) and store all 16 lanes.
  const size_t k0 = std::min<size_t>(whole, size_t((left + step - 1) / step));
  const size_t k1 = std::max(k0, std::min<size_t>(whole, size_t((W + left) / step)));
  const auto store = [&](float* to, size_t k, __m512 v) {
    if (16 * k + 16 <= f.wq) {
      _mm512_storeu_ps(to + 16 * k, v);
    } else {
      _mm512_mask_storeu_ps(to + 16 * k, lanes(f.wq, 16 * k), v);
    }
  };
  const auto edge = [&](const float* in, float* row, size_t k) {
    const Index col = Index(k) * step - left;
    const uint32_t bits = run_mask(-col, W - col, step);
    if (f.sw == 1) {
      store(row, k, _mm512_maskz_loadu_ps(static_cast<__mmask16>(bits), in + 16 * k));
      return;
    }
    const __m512 lo = _mm512_maskz_loadu_ps(static_cast<__mmask16>(bits), in + 32 * k);
    const __m512 hi = _mm512_maskz_loadu_ps(static_cast<__mmask16>(bits >> 16), in + 32 * k + 16);
    store(row, k, _mm512_permutex2var_ps(lo, even, hi));
    store(row + f.plane, k, _mm512_permutex2var_ps(lo, odd, hi));
  };
  for (size_t c = 0; c < f.channels; ++c) {
    const float* plane = f.src + c * f.src_channel;
    float* planes = f.dst + c * f.dst_channel;
    for (size_t a = 0; a < f.sh; ++a) {
      float* out = planes + a * f.sw * f.plane;
      const size_t i1 = f.reach != nullptr ? std::min(f.i1, f.band + f.reach[a]) : f.i1;
      for (size_t i = f.i0; i < i1; ++i) {
        const Index ih = Index(i * f.sh + a) - Index(f.pad_top);
        float* row = out + i * f.wq;
        if (ih < 0 || ih >= Index(f.H)) {
          for (size_t b = 0; b < f.sw; ++b)
            for (size_t k = 0; k < regs; ++k) store(row + b * f.plane, k, zero);
          continue;
        }
        const float* in = plane + ih * W - left;
        for (size_t k = 0; k < k0; ++k) edge(in, row, k);
        if (f.sw == 1) {
          for (size_t k = k0; k < k1; ++k) _mm512_storeu_ps(row + 16 * k, _mm512_loadu_ps(in + 16 * k));
        } else {
          float* odd_row = row + f.plane;
          for (size_t k = k0; k < k1; ++k) {
            const __m512 lo = _mm512_loadu_ps(in + 32 * k), hi = _mm512_loadu_ps(in + 32 * k + 16);
            _mm512_storeu_ps(row + 16 * k, _mm512_permutex2var_ps(lo, even, hi));
            _mm512_storeu_ps(odd_row + 16 * k, _mm512_permutex2var_ps(lo, odd, hi));
          }
        }
        for (size_t k = k1; k < regs; ++k) edge(in, row, k);
      }
    }
  }
}

void lanes(const LaneArgs& a) {
  if (a.n == 0 || a.n > kLaneRun || (a.stride != 1 && a.stride != 2)) return;
  if ((a.stride == 2 || a.direct) && a.grid != 0) return;
  if (a.direct && a.planes * 3 * a.KH != a.taps) return;
  if (a.paired && (a.stride != 1 || a.grid != 0 || a.pair != 0 || a.channels <= 16 || a.channels > 24)) return;
  const size_t form = (a.stride - 1) * 2 + (a.channels > 16 ? 1 : 0);
  if (a.pair != 0) {
    if (a.direct && a.n % 2 == 0) kTwoRowForms[form][a.n / 2 - 1](a);
    return;
  }
  // The runs of a plane's first and last output rows take their own bodies,
  // so the test for pads stays out of every other run.
  const bool pads = a.kh0 > 0 || a.kh1 < a.KH;
  const size_t ends = (a.left ? kLeftEnd : 0) | (a.right ? kRightEnd : 0);
  const bool ended = a.direct && !pads && (a.finite || ends == 0) && a.n + kEndRuns > kLaneRun;
  if (a.paired) {
    if (ended) return kPairedEnds[kLaneRun - a.n][ends](a);
    const auto& bodies =
        !a.direct ? kPairedBodies<false, false> : pads ? kPairedBodies<true, true> : kPairedBodies<true, false>;
    return bodies[a.n - 1](a);
  }
  if (ended) return kEndForms[form][kLaneRun - a.n][ends](a);
  const auto& bodies = !a.direct ? kLaneBodies<false, false> : pads ? kLaneBodies<true, true> : kLaneBodies<true, false>;
  bodies[form][a.n - 1](a);
}

void tile(const TileArgs& t) {
  if (t.outputs) return output_tile(t);
  switch (std::min<size_t>(3, (t.cols + 15) / 16)) {
    case 3: return tile_body<3>(t);
    case 2: return tile_body<2>(t);
    case 1: return tile_body<1>(t);
    default: return;
  }
}

void row(const RowArgs& r) {
  const __m512 bias = _mm512_set1_ps(r.bias), zero = _mm512_setzero_ps();
  auto done = [&](__m512 v) {
    v = _mm512_add_ps(v, bias);
    return clamp(v, r.relu);
  };
  size_t j = 0;
  for (; j + 64 <= r.n; j += 64) {
    __m512 a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (size_t t = 0; t < r.taps; ++t) {
      const __m512 w = _mm512_set1_ps(r.w[t]);
      const float* p = r.x + r.off[t] + j;
      a0 = _mm512_fmadd_ps(w, _mm512_loadu_ps(p), a0);
      a1 = _mm512_fmadd_ps(w, _mm512_loadu_ps(p + 16), a1);
      a2 = _mm512_fmadd_ps(w, _mm512_loadu_ps(p + 32), a2);
      a3 = _mm512_fmadd_ps(w, _mm512_loadu_ps(p + 48), a3);
    }
    _mm512_storeu_ps(r.out + j, done(a0));
    _mm512_storeu_ps(r.out + j + 16, done(a1));
    _mm512_storeu_ps(r.out + j + 32, done(a2));
    _mm512_storeu_ps(r.out + j + 48, done(a3));
  }
  for (; j < r.n; j += 16) {
    const __mmask16 m = lanes(r.n, j);
    __m512 a = zero;
    for (size_t t = 0; t < r.taps; ++t) {
      a = _mm512_fmadd_ps(_mm512_set1_ps(r.w[t]), _mm512_maskz_loadu_ps(m, r.x + r.off[t] + j), a);
    }
    _mm512_mask_storeu_ps(r.out + j, m, done(a));
  }
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx512
