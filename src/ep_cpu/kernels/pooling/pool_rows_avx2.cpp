// Eight outputs at a time; a stride-2 tap takes the even lanes of sixteen
// inputs. Compiled with AVX2; entered only after the run-time feature test.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ep_cpu/kernels/pooling/pool_rows_isa.h"
#include "ep_cpu/kernels/lanes/row_phases_avx2.h"

namespace tarnel_ep_cpu::kernels::pooling::avx2 {

namespace {

inline __m256 taps(const float* v, size_t stride) {
  if (stride == 1) return _mm256_loadu_ps(v);
  // Even lanes of v[0..7] and v[8..15], then the two 128-bit halves in order.
  const __m256 even = _mm256_shuffle_ps(_mm256_loadu_ps(v), _mm256_loadu_ps(v + 8), _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), _MM_SHUFFLE(3, 1, 2, 0)));
}

}  // namespace

void sum_run(float* w, const float* v, size_t stride, size_t n) {
  size_t o = 0;
  // The last block of a stride-2 run would read one input past its last tap.
  const size_t safe = stride == 1 ? n : (n > 0 ? n - 1 : 0);
  for (; o + 8 <= safe; o += 8) _mm256_storeu_ps(w + o, _mm256_add_ps(_mm256_loadu_ps(w + o), taps(v + o * stride, stride)));
  for (; o < n; ++o) w[o] = w[o] + v[o * stride];
}

void max_rows(float* out, const float* const* rows, size_t n_rows, const size_t* offsets, size_t n_taps, size_t n) {
  const __m256 lowest = _mm256_set1_ps(-__builtin_inff());
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // The masked loads read nothing past the run's last value.
  auto lanes = [&](size_t o) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n <= o ? 0 : std::min<size_t>(n - o, 8))), lane);
  };
  // Four registers of outputs at a time: each output's chain of maxima is as
  // long as its window, and four chains keep the unit busy while one waits.
  for (size_t o = 0; o < n; o += 32) {
    const __m256i k0 = lanes(o), k1 = lanes(o + 8), k2 = lanes(o + 16), k3 = lanes(o + 24);
    __m256 b0 = lowest, b1 = lowest, b2 = lowest, b3 = lowest;
    for (size_t r = 0; r < n_rows; ++r)
      for (size_t u = 0; u < n_taps; ++u) {
        const float* v = rows[r] + offsets[u] + o;
        // max(a, b) answers b unless a > b: the scalar rule with a = the tap.
        b0 = _mm256_max_ps(_mm256_maskload_ps(v, k0), b0);
        b1 = _mm256_max_ps(_mm256_maskload_ps(v + 8, k1), b1);
        b2 = _mm256_max_ps(_mm256_maskload_ps(v + 16, k2), b2);
        b3 = _mm256_max_ps(_mm256_maskload_ps(v + 24, k3), b3);
      }
    _mm256_maskstore_ps(out + o, k0, b0);
    _mm256_maskstore_ps(out + o + 8, k1, b1);
    _mm256_maskstore_ps(out + o + 16, k2, b2);
    _mm256_maskstore_ps(out + o + 24, k3, b3);
  }
}

namespace {

// Values i..i+7 of the eight planes at v[k * plane] added into acc, lane k
// taking plane k's values one at a time in order. Each 128-bit half is a 4x4
// transpose of loads that pair plane k with plane k + 4.
inline __m256 add_columns(__m256 acc, const float* v, size_t plane, size_t i) {
  const auto rows = [&](size_t k, size_t at) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(v + k * plane + at)),
                                _mm_loadu_ps(v + (k + 4) * plane + at), 1);
  };
  for (size_t at = i; at < i + 8; at += 4) {
    const __m256 r0 = rows(0, at), r1 = rows(1, at), r2 = rows(2, at), r3 = rows(3, at);
    const __m256 lo01 = _mm256_unpacklo_ps(r0, r1), lo23 = _mm256_unpacklo_ps(r2, r3);
    const __m256 hi01 = _mm256_unpackhi_ps(r0, r1), hi23 = _mm256_unpackhi_ps(r2, r3);
    acc = _mm256_add_ps(acc, _mm256_shuffle_ps(lo01, lo23, _MM_SHUFFLE(1, 0, 1, 0)));
    acc = _mm256_add_ps(acc, _mm256_shuffle_ps(lo01, lo23, _MM_SHUFFLE(3, 2, 3, 2)));
    acc = _mm256_add_ps(acc, _mm256_shuffle_ps(hi01, hi23, _MM_SHUFFLE(1, 0, 1, 0)));
    acc = _mm256_add_ps(acc, _mm256_shuffle_ps(hi01, hi23, _MM_SHUFFLE(3, 2, 3, 2)));
  }
  return acc;
}

// The values past the last whole column block, one at a time per plane.
void finish_planes(__m256 acc, const float* v, size_t plane, size_t from, float* sums) {
  _mm256_storeu_ps(sums, acc);
  for (size_t k = 0; k < 8; ++k)
    for (size_t i = from; i < plane; ++i) sums[k] = sums[k] + v[k * plane + i];
}

}  // namespace

// Every plane's sum is one chain of dependent adds, as long as the plane: two
// blocks of eight planes side by side keep two chains in flight, so the adds'
// latency, not the transposes, bounds a pair of blocks.
void sum_planes(const float* v, size_t plane, size_t n_planes, float* sums) {
  const size_t whole = plane / 8 * 8;
  size_t p = 0;
  for (; p + 16 <= n_planes; p += 16) {
    const float* a = v + p * plane;
    const float* b = a + 8 * plane;
    __m256 sa = _mm256_set1_ps(-0.0f), sb = sa;
    for (size_t i = 0; i < whole; i += 8) {
      sa = add_columns(sa, a, plane, i);
      sb = add_columns(sb, b, plane, i);
    }
    finish_planes(sa, a, plane, whole, sums + p);
    finish_planes(sb, b, plane, whole, sums + p + 8);
  }
  for (; p + 8 <= n_planes; p += 8) {
    const float* a = v + p * plane;
    __m256 sa = _mm256_set1_ps(-0.0f);
    for (size_t i = 0; i < whole; i += 8) sa = add_columns(sa, a, plane, i);
    finish_planes(sa, a, plane, whole, sums + p);
  }
  for (; p < n_planes; ++p) {
    float sum = -0.0f;
    for (size_t i = 0; i < plane; ++i) sum = sum + v[p * plane + i];
    sums[p] = sum;
  }
}

void split_pairs(const float* row, size_t width, float* even, float* odd) { split_row_pairs(row, width, even, odd); }

namespace {

constexpr size_t kWindowBlocks = 8;  // registers of outputs per pass
constexpr size_t kWindowAhead = 4;   // output rows whose input rows are fetched ahead

// Columns col .. col + 7 of a row W wide, -infinity (which never wins) for
// those outside it; the masked load only at the row's ends.
[[gnu::always_inline]] inline __m256 columns(const float* row, std::ptrdiff_t col, std::ptrdiff_t W, __m256 lowest) {
  if (col >= 0 && col + 8 <= W) return _mm256_loadu_ps(row + col);
  const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(int(col)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i inside = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), at),
                                             _mm256_cmpgt_epi32(_mm256_set1_epi32(int(W)), at));
  return _mm256_blendv_ps(lowest, _mm256_maskload_ps(row + col, inside), _mm256_castsi256_ps(inside));
}

// Column col of a row W wide broadcast, -infinity outside it.
[[gnu::always_inline]] inline __m256 column(const float* row, std::ptrdiff_t col, std::ptrdiff_t W, __m256 lowest) {
  return col >= 0 && col < W ? _mm256_broadcast_ss(row + col) : lowest;
}

// SW: the column stride, 1 or 2; KW: the window's width when fixed at
// compile time (0: w.kw); CENTRED: the window is 3 wide with a pad of one
// (first == -1, KW == 3).
template <size_t SW, size_t KW, bool CENTRED = false>
void window_rows(const WindowRows& w) {
  static_assert(!CENTRED || KW == 3);
  const __m256 lowest = _mm256_set1_ps(-__builtin_inff());
  const std::ptrdiff_t W = std::ptrdiff_t(w.width);
  const size_t n = w.n, kw = KW ? KW : w.kw;
  for (size_t o0 = 0; o0 < n; o0 += 8 * kWindowBlocks) {
    const size_t blocks = std::min(kWindowBlocks, (n - o0 + 7) / 8);
    // Register k's window columns start at column at + SW * 8 k.
    const std::ptrdiff_t at = std::ptrdiff_t(o0 * SW) + w.first;
    // A centred window loads the outputs' own columns, base + SW * 8 k, and
    // moves the taps either side in registers: a row that starts on a cache
    // line then loads whole halves of lines, where the window's first column
    // split every other load across two lines.
    const std::ptrdiff_t base = std::ptrdiff_t(o0 * SW);
    const std::ptrdiff_t pf_lo = std::max<std::ptrdiff_t>(at, 0),
                         pf_hi = std::min<std::ptrdiff_t>(at + std::ptrdiff_t(SW * 8 * blocks + kw), W);
    const float* fetched = nullptr;  // the last row fetched ahead
    // Whole rows one below the other are fetched as one run of lines.
    const bool span = pf_lo == 0 && pf_hi == W && w.row_step == w.width;
    const char* span_next = nullptr;
    for (size_t i = 0; i < w.out_rows; ++i) {
      // The rows a few output rows ahead are fetched while these are taken:
      // a plane read from the last-level cache otherwise waits on every row.
      if (const size_t ahead = i + kWindowAhead; ahead < w.out_rows) {
        if (span) {
          fetch_window_span(w, ahead, span_next);
        } else {
          fetch_window_rows(w, ahead, pf_lo, pf_hi, fetched);
        }
      }
      __m256 best[kWindowBlocks];
#pragma GCC unroll 8
      for (size_t k = 0; k < kWindowBlocks; ++k) best[k] = lowest;
      const float* row = w.plane + w.row_first[i];
      for (size_t r = 0; r < w.row_count[i]; ++r, row += w.row_step) {
        if constexpr (CENTRED && SW == 1) {
          // Taps -1, 0, +1 of register k: its run moved a lane down and up,
          // across the runs either side; of those outside the pass one
          // column is taken, which a broadcast gives.
          __m256 run = columns(row, base, W, lowest);
          __m256 across = _mm256_permute2f128_ps(column(row, base - 1, W, lowest), run, 0x21);
#pragma GCC unroll 8
          for (size_t k = 0; k < kWindowBlocks; ++k) {
            if (k >= blocks) break;
            const std::ptrdiff_t next_col = base + std::ptrdiff_t(8 * (k + 1));
            const __m256 next = k + 1 < blocks ? columns(row, next_col, W, lowest) : column(row, next_col, W, lowest);
            const __m256 ahead = _mm256_permute2f128_ps(run, next, 0x21);
            const __m256i whole = _mm256_castps_si256(run);
            const __m256 down = _mm256_castsi256_ps(_mm256_alignr_epi8(whole, _mm256_castps_si256(across), 12));
            const __m256 up = _mm256_castsi256_ps(_mm256_alignr_epi8(_mm256_castps_si256(ahead), whole, 4));
            // max(a, b) answers b unless a > b: the scalar rule with a = the tap.
            best[k] = _mm256_max_ps(down, best[k]);
            best[k] = _mm256_max_ps(run, best[k]);
            best[k] = _mm256_max_ps(up, best[k]);
            run = next;
            across = ahead;
          }
        } else if constexpr (CENTRED) {
          // Taps -1, 0, +1 of register k: the odd columns moved an output
          // down (the column before the pass's first a broadcast), then the
          // even and the odd columns, all in the shuffle's lane order.
          const __m256i down = _mm256_setr_epi32(7, 0, 5, 2, 1, 4, 3, 6);
          __m256 carry = column(row, base - 1, W, lowest);
#pragma GCC unroll 8
          for (size_t k = 0; k < kWindowBlocks; ++k) {
            if (k >= blocks) break;
            const std::ptrdiff_t col = base + std::ptrdiff_t(16 * k);
            const __m256 lo = columns(row, col, W, lowest), hi = columns(row, col + 8, W, lowest);
            const __m256 even = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
            const __m256 odd = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
            const __m256 moved = _mm256_permutevar8x32_ps(odd, down);
            best[k] = _mm256_max_ps(_mm256_blend_ps(moved, carry, 0x01), best[k]);
            best[k] = _mm256_max_ps(even, best[k]);
            best[k] = _mm256_max_ps(odd, best[k]);
            carry = moved;
          }
        } else if constexpr (SW == 1) {
#pragma GCC unroll 4
          for (size_t u = 0; u < kw; ++u)
#pragma GCC unroll 8
            for (size_t k = 0; k < kWindowBlocks; ++k) {
              // max(a, b) answers b unless a > b: the scalar rule with a = the tap.
              if (k < blocks) best[k] = _mm256_max_ps(columns(row, at + std::ptrdiff_t(8 * k + u), W, lowest), best[k]);
            }
        } else {
          // Taps 2 d and 2 d + 1 are the even and odd columns of the same 16,
          // taken in the shuffle's lane order (outputs 0 1 4 5 2 3 6 7), which
          // the store puts right.
#pragma GCC unroll 4
          for (size_t u = 0; u < kw; u += 2)
#pragma GCC unroll 8
            for (size_t k = 0; k < kWindowBlocks; ++k) {
              if (k >= blocks) continue;
              const std::ptrdiff_t col = at + std::ptrdiff_t(16 * k + u);
              const __m256 lo = columns(row, col, W, lowest), hi = columns(row, col + 8, W, lowest);
              best[k] = _mm256_max_ps(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)), best[k]);
              if (u + 1 < kw) best[k] = _mm256_max_ps(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)), best[k]);
            }
        }
      }
      float* out = w.out + i * w.out_step + o0;
#pragma GCC unroll 8
      for (size_t k = 0; k < kWindowBlocks; ++k) {
        if (k >= blocks) break;
        __m256 v = best[k];
        if constexpr (SW == 2) v = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
        const size_t o = o0 + 8 * k;
        if (o + 8 <= n) {
          _mm256_storeu_ps(out + 8 * k, v);
        } else {
          const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n - o)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
          _mm256_maskstore_ps(out + 8 * k, keep, v);
        }
      }
    }
  }
}

}  // namespace

// A register of outputs at a time takes its window columns straight from the
// rows as stored, a stride-2 row's even and odd columns split in registers:
// the max_rows sweep over rows split beforehand into a ring loaded them
// again before the stores that split them had left.
void max_window(const WindowRows& w) {
  if (w.sw == 1) {
    if (w.kw == 3 && w.first == -1) return window_rows<1, 3, true>(w);
    if (w.kw == 3) return window_rows<1, 3>(w);
    return window_rows<1, 0>(w);
  }
  if (w.kw == 3 && w.first == -1) return window_rows<2, 3, true>(w);
  if (w.kw == 3) return window_rows<2, 3>(w);
  if (w.kw == 2) return window_rows<2, 2>(w);
  window_rows<2, 0>(w);
}

}  // namespace tarnel_ep_cpu::kernels::pooling::avx2
