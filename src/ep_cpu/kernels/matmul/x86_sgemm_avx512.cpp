// AVX-512 body of the f32 packed GEMM: two 16-column strips per call, one
// 16-lane accumulator per row and strip. Each lane runs the same fused chain
// in k order as the 8-lane kernel, so the product bits do not depend on which
// kernel ran; the wider registers double the work per instruction.
#include <immintrin.h>

#include <cstddef>

#include "ep_cpu/kernels/matmul/f32_lanes_avx512.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_direct_body.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_m1_body.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx512 {

using lanes_avx512::Lanes16;
using lanes_avx512::write16;

namespace {

// Strip rows fetched ahead of the one multiplied.
constexpr size_t kStripAhead = 24;
// Strip rows before the end of a K block at which the C tile is fetched.
constexpr size_t kCAhead = 32;

// R rows of A (row i, column k at *a_at(i, k)) by S strips (strip s: C
// columns 16s.., b[s] + 16k): one 16-lane fused chain per row and strip in k
// order, then rows[p] rows of panel p (C rows 6p..) of cols[s] columns
// written back, row by row. Each blocking keeps its accumulators in registers.
// A block's last rows may hold fewer than 6 (128 rows are ten blocks of 12
// and one of 8): R is then the even count at or above them, so no more than
// one row of sums is computed and dropped. A non-null `ahead` is fetched
// into the second level a line every kAheadEvery steps.
template <size_t R, size_t S, class AAt>
[[gnu::always_inline]] inline void micro(AAt a_at, const float* const (&b)[S], float* c, size_t ldc, size_t kc,
                                         const size_t (&rows)[(R + 5) / 6], const size_t (&cols)[S], bool overwrite,
                                         const float* ahead = nullptr, const float* add = nullptr) {
  __m512 acc[R][S];
#pragma GCC unroll 16
  for (size_t i = 0; i < R; ++i) {
#pragma GCC unroll 4
    for (size_t s = 0; s < S; ++s) acc[i][s] = _mm512_setzero_ps();
  }
  auto step = [&](size_t k) [[gnu::always_inline]] {
    __m512 x[S];
#pragma GCC unroll 4
    for (size_t s = 0; s < S; ++s) {
      // A strip row is one cache line, read once per call from the second
      // level (the strips are larger than the first); the first level's
      // own prefetcher falls behind several such streams.
      _mm_prefetch(reinterpret_cast<const char*>(b[s] + 16 * (k + kStripAhead)), _MM_HINT_T0);
      x[s] = _mm512_loadu_ps(b[s] + 16 * k);
    }
#pragma GCC unroll 16
    for (size_t i = 0; i < R; ++i) {
      const __m512 av = _mm512_set1_ps(*a_at(i, k));
#pragma GCC unroll 4
      for (size_t s = 0; s < S; ++s) acc[i][s] = _mm512_fmadd_ps(av, x[s], acc[i][s]);
    }
  };
  // A later K block adds its sums to the C tile, whose rows (a row stride
  // apart, often a multiple of 4 KiB) have left the first level by then: the
  // loads of the write-back stalled the core for a seventh of the kernel's
  // time. The tile is fetched while the last rows of the block still run.
  const size_t fetch_at = overwrite || kc < kCAhead ? 0 : kc - kCAhead;
  // The line of `ahead` goes with a group of kAheadEvery steps: a test in
  // every step cost the loop a few percent where the weight was at hand.
  static_assert(kAheadEvery == 4);
  size_t k = 0;
  if (ahead != nullptr) {
    for (; k + 4 <= fetch_at; k += 4) {
      _mm_prefetch(reinterpret_cast<const char*>(ahead + 4 * k), _MM_HINT_T1);
      step(k);
      step(k + 1);
      step(k + 2);
      step(k + 3);
    }
  }
  for (; k < fetch_at; ++k) step(k);
  if (!overwrite) {
#pragma GCC unroll 16
    for (size_t i = 0; i < R; ++i) {
      if (i % 6 >= rows[i / 6]) continue;
#pragma GCC unroll 4
      for (size_t s = 0; s < S; ++s) {
        if (cols[s] > 0) _mm_prefetch(reinterpret_cast<const char*>(c + i * ldc + 16 * s), _MM_HINT_T0);
      }
    }
  }
  if (ahead != nullptr) {
    for (; k + 4 <= kc; k += 4) {
      _mm_prefetch(reinterpret_cast<const char*>(ahead + 4 * k), _MM_HINT_T1);
      step(k);
      step(k + 1);
      step(k + 2);
      step(k + 3);
    }
  }
  for (; k < kc; ++k) step(k);
  // Constant indices throughout keep the accumulators in registers: a loop
  // here left them to the stack, stored and reloaded around both k loops.
  if (add != nullptr) {
    // add[j] + (C + sums), the order a pass after the last block adds in.
    __m512 row[S];
#pragma GCC unroll 4
    for (size_t s = 0; s < S; ++s) row[s] = _mm512_maskz_loadu_ps(lanes_avx512::Lanes16::mask(cols[s]), add + 16 * s);
#pragma GCC unroll 16
    for (size_t i = 0; i < R; ++i) {
      if (i % 6 >= rows[i / 6]) continue;
#pragma GCC unroll 4
      for (size_t s = 0; s < S; ++s) {
        if (cols[s] == 0) continue;
        const __mmask16 m = lanes_avx512::Lanes16::mask(cols[s]);
        float* out = c + i * ldc + 16 * s;
        const __m512 sum = overwrite ? acc[i][s] : _mm512_add_ps(_mm512_maskz_loadu_ps(m, out), acc[i][s]);
        _mm512_mask_storeu_ps(out, m, _mm512_add_ps(row[s], sum));
      }
    }
    return;
  }
#pragma GCC unroll 16
  for (size_t i = 0; i < R; ++i) {
    if (i % 6 >= rows[i / 6]) continue;
#pragma GCC unroll 4
    for (size_t s = 0; s < S; ++s) write16(c + i * ldc + 16 * s, acc[i][s], cols[s], overwrite);
  }
}

// Row i of packed panels a[0], a[1], ...
template <size_t P>
struct PackedAt {
  const float* const (&a)[P];
  const float* operator()(size_t i, size_t k) const { return a[i / 6] + 6 * k + i % 6; }
};

// Rows of A where they lie: row i at a + i lda below `rows`, row 0 past them
// (its sums are dropped), so no row past the block is ever read.
template <size_t R>
struct RowsAt {
  const float* row[R];
  RowsAt(const float* a, size_t lda, size_t rows) {
    for (size_t i = 0; i < R; ++i) row[i] = a + (i < rows ? i : 0) * lda;
  }
  const float* operator()(size_t i, size_t k) const { return row[i] + k; }
};

// A whole tile of R rows (a multiple of 3) where they lie, as R / 3 row
// pointers and the row stride: rows 3j + 1 and 3j + 2 are addressed from row
// 3j by the stride, scaled by one and two. Twelve pointers of their own, with
// the strips' and the loop's, outgrow the general registers: the spilled
// pointers came back through vector registers on the port the fused
// multiply-adds need.
template <size_t R>
struct FullRowsAt {
  const float* row[R / 3];
  size_t lda;
  FullRowsAt(const float* a, size_t stride) : lda(stride) {
    for (size_t j = 0; j < R / 3; ++j) row[j] = a + 3 * j * stride;
  }
  const float* operator()(size_t i, size_t k) const { return row[i / 3] + k + (i % 3) * lda; }
};

template <size_t R, size_t S>
void rows_tile(const float* a, size_t lda, const float* const (&b)[S], float* c, size_t ldc, size_t kc, size_t rows,
               const size_t (&cols)[S], bool overwrite, const float* ahead, const float* add) {
  size_t part[(R + 5) / 6];
  for (size_t p = 0; p < (R + 5) / 6; ++p) part[p] = rows > 6 * p ? rows - 6 * p : 0;
  if constexpr (R % 3 == 0) {
    if (rows == R) return micro<R, S>(FullRowsAt<R>(a, lda), b, c, ldc, kc, part, cols, overwrite, ahead, add);
  }
  micro<R, S>(RowsAt<R>(a, lda, rows), b, c, ldc, kc, part, cols, overwrite, ahead, add);
}

// Two packed panels, the second holding rows1 rows: the 8-, 10- or 12-row
// tile that covers them.
template <size_t S>
void panel_pair(const float* a0, const float* a1, const float* const (&b)[S], float* c, size_t ldc, size_t kc,
                size_t rows0, size_t rows1, const size_t (&cols)[S], bool overwrite, const float* ahead) {
  const float* const p[2] = {a0, a1};
  if (rows1 <= 2) {
    micro<8, S>(PackedAt<2>{p}, b, c, ldc, kc, {rows0, rows1}, cols, overwrite, ahead);
  } else if (rows1 <= 4) {
    micro<10, S>(PackedAt<2>{p}, b, c, ldc, kc, {rows0, rows1}, cols, overwrite, ahead);
  } else {
    micro<12, S>(PackedAt<2>{p}, b, c, ldc, kc, {rows0, rows1}, cols, overwrite, ahead);
  }
}

// rows_tile on the even row count at or above `rows` (1 to 12).
template <size_t S>
void rows_even(const float* a, size_t lda, const float* const (&b)[S], float* c, size_t ldc, size_t kc, size_t rows,
               const size_t (&cols)[S], bool overwrite, const float* ahead, const float* add) {
  switch ((rows + 1) / 2) {
    case 1: return rows_tile<2, S>(a, lda, b, c, ldc, kc, rows, cols, overwrite, ahead, add);
    case 2: return rows_tile<4, S>(a, lda, b, c, ldc, kc, rows, cols, overwrite, ahead, add);
    case 3: return rows_tile<6, S>(a, lda, b, c, ldc, kc, rows, cols, overwrite, ahead, add);
    case 4: return rows_tile<8, S>(a, lda, b, c, ldc, kc, rows, cols, overwrite, ahead, add);
    case 5: return rows_tile<10, S>(a, lda, b, c, ldc, kc, rows, cols, overwrite, ahead, add);
    default: return rows_tile<12, S>(a, lda, b, c, ldc, kc, rows, cols, overwrite, ahead, add);
  }
}

}  // namespace

void micro_6x32(const float* a, const float* b0, const float* b1, float* c, size_t ldc, size_t kc, size_t rows,
                size_t cols0, size_t cols1, bool overwrite) {
  const float* const p[1] = {a};
  micro<6, 2>(PackedAt<1>{p}, {b0, b1}, c, ldc, kc, {rows}, {cols0, cols1}, overwrite);
}

void micro_12x32(const float* a0, const float* a1, const float* b0, const float* b1, float* c, size_t ldc, size_t kc,
                 size_t rows0, size_t rows1, size_t cols0, size_t cols1, bool overwrite, const float* ahead) {
  panel_pair<2>(a0, a1, {b0, b1}, c, ldc, kc, rows0, rows1, {cols0, cols1}, overwrite, ahead);
}

void micro_12x16(const float* a0, const float* a1, const float* b, float* c, size_t ldc, size_t kc, size_t rows0,
                 size_t rows1, size_t cols, bool overwrite, const float* ahead) {
  panel_pair<1>(a0, a1, {b}, c, ldc, kc, rows0, rows1, {cols}, overwrite, ahead);
}

void micro_6x16(const float* a, const float* b, float* c, size_t ldc, size_t kc, size_t rows, size_t cols,
                bool overwrite) {
  const float* const p[1] = {a};
  micro<6, 1>(PackedAt<1>{p}, {b}, c, ldc, kc, {rows}, {cols}, overwrite);
}

void micro_16x16(const float* a0, const float* a1, const float* a2, const float* b, float* c, size_t ldc, size_t kc,
                 size_t rows2, size_t cols, bool overwrite, const float* ahead) {
  const float* const p[3] = {a0, a1, a2};
  if (rows2 <= 2) {
    micro<14, 1>(PackedAt<3>{p}, {b}, c, ldc, kc, {6, 6, rows2}, {cols}, overwrite, ahead);
  } else {
    micro<16, 1>(PackedAt<3>{p}, {b}, c, ldc, kc, {6, 6, rows2}, {cols}, overwrite, ahead);
  }
}

void rows_strips(const float* a, size_t lda, const float* b0, const float* b1, float* c, size_t ldc, size_t kc,
                 size_t rows, size_t cols0, size_t cols1, bool overwrite, const float* ahead, const float* add) {
  if (cols1 > 0) {
    rows_even<2>(a, lda, {b0, b1}, c, ldc, kc, rows, {cols0, cols1}, overwrite, ahead, add);
  } else {
    rows_even<1>(a, lda, {b0}, c, ldc, kc, rows, {cols0}, overwrite, ahead, add);
  }
}

void rows_6x64(const float* a, size_t lda, const float* b, size_t strip_stride, float* c, size_t ldc, size_t kc,
               size_t rows, size_t cols, bool overwrite) {
  const float* const bs[4] = {b, b + strip_stride, b + 2 * strip_stride, b + 3 * strip_stride};
  size_t cs[4];
  for (size_t s = 0; s < 4; ++s) cs[s] = cols > 16 * s ? (cols - 16 * s < 16 ? cols - 16 * s : 16) : 0;
  if (rows == 6) return micro<6, 4>(FullRowsAt<6>(a, lda), bs, c, ldc, kc, {rows}, cs, overwrite);
  micro<6, 4>(RowsAt<6>(a, lda, rows), bs, c, ldc, kc, {rows}, cs, overwrite);
}

void direct_12x32(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t kc, size_t rows,
                  size_t cols, bool overwrite) {
  if (rows > 6) {
    if (cols > 16) {
      direct_body::tile<Lanes16, 12, 2>(a, lda, b, ldb, c, ldc, kc, rows, cols, overwrite);
    } else {
      direct_body::tile<Lanes16, 12, 1>(a, lda, b, ldb, c, ldc, kc, rows, cols, overwrite);
    }
  } else if (cols > 16) {
    direct_body::tile<Lanes16, 6, 2>(a, lda, b, ldb, c, ldc, kc, rows, cols, overwrite);
  } else {
    direct_body::tile<Lanes16, 6, 1>(a, lda, b, ldb, c, ldc, kc, rows, cols, overwrite);
  }
}

namespace {

// For output vector v of a 6 x 16 block written k-major (element 16v + i is
// row (16v + i) % 6, column (16v + i) / 6): the permute indices that pick
// those elements out of a pair of rows (bit 4 selects the second row of the
// pair), and which pair each lane draws from.
struct PanelShuffle {
  alignas(64) int32_t idx[6][16];
  __mmask16 from_pair[3][6];
};

constexpr PanelShuffle make_panel_shuffle() {
  PanelShuffle t{};
  for (int v = 0; v < 6; ++v) {
    for (int p = 0; p < 3; ++p) t.from_pair[p][v] = 0;
    for (int i = 0; i < 16; ++i) {
      const int e = 16 * v + i, r = e % 6, k = e / 6;
      t.idx[v][i] = (r % 2) * 16 + k;
      t.from_pair[r / 2][v] = static_cast<__mmask16>(t.from_pair[r / 2][v] | (1u << i));
    }
  }
  return t;
}

constexpr PanelShuffle kPanelShuffle = make_panel_shuffle();

}  // namespace

void pack_a_panel(const float* a, size_t K, float* dst) {
  const float* rows[6] = {a, a + K, a + 2 * K, a + 3 * K, a + 4 * K, a + 5 * K};
  __m512i idx[6];
  for (int v = 0; v < 6; ++v) idx[v] = _mm512_load_si512(kPanelShuffle.idx[v]);
  for (size_t k = 0; k < K; k += 16) {
    const size_t n = K - k < 16 ? K - k : 16;
    const __mmask16 m = n == 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << n) - 1);
    __m512 r[6];
    for (int j = 0; j < 6; ++j) r[j] = _mm512_maskz_loadu_ps(m, rows[j] + k);
    float* out = dst + k * 6;
    for (int v = 0; v < 6; ++v) {
      const size_t first = static_cast<size_t>(16 * v);
      if (first >= 6 * n) break;
      __m512 o = _mm512_permutex2var_ps(r[0], idx[v], r[1]);
      o = _mm512_mask_blend_ps(kPanelShuffle.from_pair[1][v], o, _mm512_permutex2var_ps(r[2], idx[v], r[3]));
      o = _mm512_mask_blend_ps(kPanelShuffle.from_pair[2][v], o, _mm512_permutex2var_ps(r[4], idx[v], r[5]));
      const size_t left = 6 * n - first;
      const __mmask16 keep = left >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
      _mm512_mask_storeu_ps(out + first, keep, o);
    }
  }
}

void pack_b_rows(const float* b, size_t N, size_t kb, size_t kc, size_t first, size_t width, float* buf) {
  const size_t strips = (width + 15) / 16;
  const size_t tail = width - (strips - 1) * 16;
  const __mmask16 last = tail >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << tail) - 1);
  // Rows this far ahead are prefetched when the panel is wide enough for the
  // hardware streams to lose track (one short segment per page).
  constexpr size_t kAhead = 8;
  const bool prefetch = N >= 1024;
  for (size_t r = 0; r < kc; ++r) {
    const float* src = b + (kb + r) * N + first;
    float* dst = buf + r * 16;
    if (prefetch && r + kAhead < kc) {
      for (size_t j = 0; j < width; j += 16) _mm_prefetch(reinterpret_cast<const char*>(src + kAhead * N + j), _MM_HINT_T0);
    }
    size_t s = 0;
    for (; s + 1 < strips; ++s) _mm512_store_ps(dst + s * kStripStride, _mm512_loadu_ps(src + s * 16));
    _mm512_store_ps(dst + s * kStripStride, _mm512_maskz_loadu_ps(last, src + s * 16));
  }
}

void add_rows(float* c, size_t rows, size_t ldc, const float* add, size_t width) {
  for (size_t r = 0; r < rows; ++r) {
    float* row = c + r * ldc;
    for (size_t j = 0; j < width; j += 16) {
      const __mmask16 m = Lanes16::mask(width - j);
      _mm512_mask_storeu_ps(row + j, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, add + j), _mm512_maskz_loadu_ps(m, row + j)));
    }
  }
}

void m1_panels(const float* a, const float* panels, float* c, size_t K, size_t first, size_t count, bool backwards) {
  m1_body::panels<Lanes16>(a, panels, c, K, first, count, backwards);
}

void m1_columns(const float* a, const float* b, float* c, size_t K, size_t N, size_t first, size_t width) {
  float* out = c + first;
  const float* bf = b + first;
  const size_t vec = width / 8 * 8;  // the 8-lane kernel's vector columns
  size_t j = m1_body::in_place_columns<Lanes16>(a, bf, out, K, N, vec);
  if (j < vec) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t k = 0; k < K; ++k) acc = _mm256_fmadd_ps(_mm256_set1_ps(a[k]), _mm256_loadu_ps(bf + k * N + j), acc);
    _mm256_storeu_ps(out + j, acc);
  }
  avx2::m1_tail(a, bf, out, K, N, vec, width);
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx512
