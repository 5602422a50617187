// Sixteen outputs to a register, the tail under lane masks. Compiled with
// AVX-512; entered only after the run-time feature test.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ep_cpu/kernels/pooling/pool_rows_isa.h"

namespace tarnel_ep_cpu::kernels::pooling::avx512 {

void max_rows(float* out, const float* const* rows, size_t n_rows, const size_t* offsets, size_t n_taps, size_t n) {
  const __m512 lowest = _mm512_set1_ps(-__builtin_inff());
  auto lanes = [n](size_t o) { return n <= o ? __mmask16(0) : n - o >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - o)) - 1); };
  // Four registers of outputs at a time: each output's chain of maxima is as
  // long as its window, and four chains keep the unit busy while one waits.
  for (size_t o = 0; o < n; o += 64) {
    const __mmask16 k0 = lanes(o), k1 = lanes(o + 16), k2 = lanes(o + 32), k3 = lanes(o + 48);
    __m512 b0 = lowest, b1 = lowest, b2 = lowest, b3 = lowest;
    for (size_t r = 0; r < n_rows; ++r)
      for (size_t u = 0; u < n_taps; ++u) {
        const float* v = rows[r] + offsets[u] + o;
        // max(a, b) answers b unless a > b: the scalar rule with a = the tap.
        b0 = _mm512_max_ps(_mm512_maskz_loadu_ps(k0, v), b0);
        b1 = _mm512_max_ps(_mm512_maskz_loadu_ps(k1, v + 16), b1);
        b2 = _mm512_max_ps(_mm512_maskz_loadu_ps(k2, v + 32), b2);
        b3 = _mm512_max_ps(_mm512_maskz_loadu_ps(k3, v + 48), b3);
      }
    _mm512_mask_storeu_ps(out + o, k0, b0);
    _mm512_mask_storeu_ps(out + o + 16, k1, b1);
    _mm512_mask_storeu_ps(out + o + 32, k2, b2);
    _mm512_mask_storeu_ps(out + o + 48, k3, b3);
  }
}

namespace {

// The lanes of a load of 16 values from column s that lie inside [0, width).
[[gnu::always_inline]] inline __mmask16 inside(std::ptrdiff_t s, std::ptrdiff_t width) {
  const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(-s, 0, 16), hi = std::clamp<std::ptrdiff_t>(width - s, lo, 16);
  return __mmask16(((1u << hi) - 1) & ~((1u << lo) - 1));
}

constexpr size_t kBlocks = 4;  // registers of outputs per pass
// Output rows whose input rows are fetched ahead. One Zen 5 thread, the
// input just written by a stem conv: none fetched costs 64 x 112 x 112
// 3 x 3 / 2 150 -> 270 us and 32 x 112 x 112 2 x 2 / 2 66 -> 92 us; two
// to twelve ahead are level.
constexpr size_t kAhead = 4;

// Lanes d .. d + 15 of the runs a, b side by side.
[[gnu::always_inline]] inline __m512 moved(__m512 a, __m512 b, size_t d) {
  alignas(64) static const int32_t lanes[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  // The moves of the common windows, fixed once their taps are unrolled,
  // take a lane alignment, which leaves its sources whole: the two-source
  // permute overwrites one, which then took a copy (one Zen 5 core, 8 planes
  // of 112 at 3 x 3 / 2 in L2, old and new calls alternated in one process:
  // 5.8-6.1 -> 5.7-5.9 us, three runs; 64 planes from the last-level cache
  // level).
  if (__builtin_constant_p(d)) {
    const __m512i x = _mm512_castps_si512(a), y = _mm512_castps_si512(b);
    switch (d) {
      case 0: return a;
      case 1: return _mm512_castsi512_ps(_mm512_alignr_epi32(y, x, 1));
      case 2: return _mm512_castsi512_ps(_mm512_alignr_epi32(y, x, 2));
      case 15: return _mm512_castsi512_ps(_mm512_alignr_epi32(y, x, 15));
      default: break;
    }
  }
  return d == 0 ? a : _mm512_permutex2var_ps(a, _mm512_loadu_si512(lanes + d), b);
}

// One tap into every register of outputs: lanes d .. d + 15 of the row's
// runs of its phase, from d = -16 (the run before the register's) to 15.
// run[k + 1] holds those of register k, run[0] those before register 0.
[[gnu::always_inline]] inline void fold(__m512 (&best)[kBlocks], const __m512 (&run)[kBlocks + 2], std::ptrdiff_t d) {
#pragma GCC unroll 8
  for (size_t k = 0; k < kBlocks; ++k) {
    // max(a, b) answers b unless a > b: the scalar rule with a = the tap.
    best[k] = _mm512_max_ps(d < 0 ? moved(run[k], run[k + 1], size_t(16 + d)) : moved(run[k + 1], run[k + 2], size_t(d)),
                            best[k]);
  }
}

// KW: the window's width when fixed at compile time (0: w.kw); LEAD: the
// columns its first tap lies before the outputs' own, -first, when fixed
// (-1: from w.first), so that every tap's lane move is a constant.
template <size_t SW, size_t KW, std::ptrdiff_t LEAD>
void window_rows(const WindowRows& w) {
  const __m512 lowest = _mm512_set1_ps(-__builtin_inff());
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  const std::ptrdiff_t W = std::ptrdiff_t(w.width);
  const size_t n = w.n;
  const size_t kw = KW ? KW : w.kw;
  // The runs start at the outputs' own columns, SW o, not at their windows'
  // first, SW o + first: a row that starts on a cache line then loads whole
  // lines, where a pad of one split every load across two (3 x 3 / 2 over
  // 112-wide rows, one Xeon core: 1.46 -> 1.28 us a plane from L1). Tap u
  // then lies `lead` columns before the outputs' own.
  const std::ptrdiff_t lead = LEAD >= 0 ? LEAD : std::min<std::ptrdiff_t>(-w.first, std::ptrdiff_t(16 * SW));
  const bool before = lead > 0;                                   // some tap reaches into the runs before
  const bool after = std::ptrdiff_t(kw) - 1 - lead >= std::ptrdiff_t(SW);  // or after the register's own
  const auto pass = [&]<bool Left, bool Right>(size_t o0) __attribute__((always_inline)) {
    // Run j starts at column at[j] (register j - 1's runs); run 0 only feeds
    // the taps before the first lanes of register 0, run kBlocks + 1 those
    // past the last lanes of the last register. The lanes inside the row are
    // those of every output row.
    __mmask16 lo[kBlocks + 2], hi[kBlocks + 2], keep[kBlocks];
    std::ptrdiff_t at[kBlocks + 2];
#pragma GCC unroll 8
    for (size_t j = 0; j < kBlocks + 2; ++j) {
      at[j] = std::ptrdiff_t(SW * o0) + std::ptrdiff_t(16 * SW) * (std::ptrdiff_t(j) - 1) + w.first + lead;
      lo[j] = inside(at[j], W);
      hi[j] = SW == 2 ? inside(at[j] + 16, W) : __mmask16(0);
    }
#pragma GCC unroll 8
    for (size_t k = 0; k < kBlocks; ++k) {
      const size_t left = o0 + 16 * k >= n ? 0 : n - o0 - 16 * k;
      keep[k] = left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1);
    }
    const std::ptrdiff_t pf_lo = std::max<std::ptrdiff_t>(at[1] - lead, 0), pf_hi = std::min(at[kBlocks + 1], W);
    // Whole rows one below the other are fetched as one run of lines.
    const bool span = pf_lo == 0 && pf_hi == W && w.row_step == w.width;
    const char* span_next = nullptr;
    // The runs of the row last split: consecutive output rows of a strided
    // window share a row (the last of one, the first of the next), which is
    // then split once.
    __m512 ev[kBlocks + 2], od[kBlocks + 2];
    const float* held = nullptr;
    const float* fetched = nullptr;  // the last row fetched ahead
    for (size_t i = 0; i < w.out_rows; ++i) {
      // The rows a few output rows ahead are fetched while these are summed:
      // a plane read from the last-level cache otherwise waits on every row.
      // Rows shared with an earlier window are fetched once.
      if (const size_t ahead = i + kAhead; ahead < w.out_rows) {
        if (span) {
          fetch_window_span(w, ahead, span_next);
        } else {
          fetch_window_rows(w, ahead, pf_lo, pf_hi, fetched);
        }
      }
      __m512 best[kBlocks];
#pragma GCC unroll 8
      for (size_t k = 0; k < kBlocks; ++k) best[k] = lowest;
      const float* row = w.plane + w.row_first[i];
      for (size_t r = 0; r < w.row_count[i]; ++r, row += w.row_step) {
        // Phase p of run j holds columns at[j] + p + SW * t.
        if (row != held) {
          held = row;
#pragma GCC unroll 8
          for (size_t j = 0; j < kBlocks + 2; ++j) {
            if ((j == 0 && (!before || Left)) || (j == kBlocks + 1 && (!after || Right))) {
              ev[j] = od[j] = lowest;
              continue;
            }
            const __m512 a = _mm512_mask_loadu_ps(lowest, lo[j], row + at[j]);
            if constexpr (SW == 1) {
              ev[j] = a;
            } else {
              const __m512 b = Right && j == kBlocks ? lowest : _mm512_mask_loadu_ps(lowest, hi[j], row + at[j] + 16);
              ev[j] = _mm512_permutex2var_ps(a, even, b);
              od[j] = _mm512_permutex2var_ps(a, odd, b);
            }
          }
        }
        // Tap u is phase (u - lead) mod SW of the runs, moved by
        // floor((u - lead) / SW) lanes.
#pragma GCC unroll 4
        for (size_t u = 0; u < kw; ++u) {
          const std::ptrdiff_t e = std::ptrdiff_t(u) - lead;
          if (SW == 1) {
            fold(best, ev, e);
          } else if ((e & 1) == 0) {
            fold(best, ev, e >> 1);
          } else {
            fold(best, od, (e - 1) >> 1);
          }
        }
      }
      float* out = w.out + i * w.out_step + o0;
#pragma GCC unroll 8
      for (size_t k = 0; k < kBlocks; ++k) _mm512_mask_storeu_ps(out + 16 * k, keep[k], best[k]);
    }
  };
  // Runs wholly outside the row are -infinity, neither loaded nor split:
  // loaded under masks that leave no lane and split like the others, they
  // cost a fifth of the body (one Zen 5 core, old and new calls alternated in
  // one process: 8 planes of 112 at 3 x 3 / 2 in L2 7.8-7.9 -> 5.9-6.0 us,
  // at 2 x 2 / 2 5.8-5.9 -> 5.1-5.2; the CNN stem's pool at one thread,
  // medians of ~90 calls, 107 -> 98, 111 -> 103, 64 -> 58 us; at eight
  // threads level, 46 us). The run before the first pass's first register
  // always lies left of the row; a single pass (outputs no wider than its
  // registers, the common case) also tells when the runs after its last
  // register lie right of it.
  const std::ptrdiff_t right_at = std::ptrdiff_t(16 * SW * kBlocks) + w.first + lead;  // run kBlocks + 1, first pass
  const bool right = (!after || right_at >= W) && (SW == 1 || right_at - std::ptrdiff_t(16) >= W);
  if (n == 0) return;
  if (n <= 16 * kBlocks && right) return pass.template operator()<true, true>(0);
  pass.template operator()<true, false>(0);
  for (size_t o0 = 16 * kBlocks; o0 < n; o0 += 16 * kBlocks) pass.template operator()<false, false>(o0);
}

}  // namespace

// Four registers of outputs at a time, each register's window columns taken
// from the register-wide runs of the row around it: a stride-2 row is split
// into its even and odd columns in registers, and every tap is one of those
// runs moved by a few lanes. The max_rows sweep read rows split beforehand,
// stored and loaded again at every output row, and waited on those stores.
void max_window(const WindowRows& w) {
  // The common windows get their taps unrolled: 3 wide with a pad of one or
  // none, 2 wide at stride 2 with none.
  if (w.sw == 1) {
    if (w.kw == 3 && w.first == -1) return window_rows<1, 3, 1>(w);
    if (w.kw == 3 && w.first == 0) return window_rows<1, 3, 0>(w);
    return window_rows<1, 0, -1>(w);
  }
  if (w.kw == 3 && w.first == -1) return window_rows<2, 3, 1>(w);
  if (w.kw == 3 && w.first == 0) return window_rows<2, 3, 0>(w);
  if (w.kw == 2 && w.first == 0) return window_rows<2, 2, 0>(w);
  window_rows<2, 0, -1>(w);
}

}  // namespace tarnel_ep_cpu::kernels::pooling::avx512
