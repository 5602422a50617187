// AVX2/FMA bodies of the transposed-right GEMM (contract in gemm_bt_avx2.h).
#include "ep_cpu/kernels/matmul/gemm_bt_avx2.h"

#include <immintrin.h>

#include <cstddef>

#include "ep_cpu/kernels/matmul/fma_tile_avx2.h"

namespace tarnel_ep_cpu::kernels::matmul::gemm_bt_avx2 {

namespace {

// ((L0+L4) + (L2+L6)) + ((L1+L5) + (L3+L7)).
inline float reduce8(__m256 v) {
  // Lane i of p is Li + L(i+4). Adding its upper pair to its lower pair leaves the even lanes' sum
  // in lane 0 of q and the odd lanes' in lane 1.
  const __m128 p = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 q = _mm_add_ps(p, _mm_movehl_ps(p, p));
  return _mm_cvtss_f32(_mm_add_ss(q, _mm_movehdup_ps(q)));
}

// Adds the products from k to K - 1 that did not fill a register, in order, onto the reduced sum;
// with k = K it returns s unchanged.
inline float finish(float s, const float* a, const float* b, size_t k, size_t K) {
  for (; k < K; ++k) s = s + a[k] * b[k];
  return s;
}

// One chain of eight lanes, then the scalar tail. This is the order of operations tile_4x2 follows
// for each of its cells.
inline float dot_one(const float* a, const float* b, size_t K) {
  __m256 l = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 8 <= K; k += 8) l = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), l);
  return finish(reduce8(l), a, b, k, K);
}

// Four independent chains let multiply-adds overlap instead of each waiting for the one before. K
// = 45 takes one step of 32, one of 8 into q0 alone, and 5 scalar products.
inline float dot_four(const float* a, const float* b, size_t K) {
  __m256 q0 = _mm256_setzero_ps(), q1 = _mm256_setzero_ps();
  __m256 q2 = _mm256_setzero_ps(), q3 = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 32 <= K; k += 32) {
    q0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), q0);
    q1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 8), _mm256_loadu_ps(b + k + 8), q1);
    q2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 16), _mm256_loadu_ps(b + k + 16), q2);
    q3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 24), _mm256_loadu_ps(b + k + 24), q3);
  }
  for (; k + 8 <= K; k += 8) q0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), q0);
  const __m256 q = _mm256_add_ps(_mm256_add_ps(q2, q3), _mm256_add_ps(q1, q0));
  return finish(reduce8(q), a, b, k, K);
}

// Below 32 values the four-chain loop would not run once. From 32 on the sum is grouped
// differently than in tile_4x2, so a cell's last bits can depend on which of the two computes it.
inline float dot_scheme(const float* a, const float* b, size_t K) {
  return K >= 32 ? dot_four(a, b, K) : dot_one(a, b, K);
}

// Rows r..r+3 against B rows j, j+1: eight one-accumulator dots in one pass.
[[gnu::always_inline]] inline void tile_4x2(const float* a, const float* b, float* c, size_t K, size_t N, size_t r,
                                            size_t j) {
  const float* a0 = a + r * K;
  const float* b0 = b + j * K;
  const float* b1 = b0 + K;
  __m256 s[4][2];
  avx2_tile::zero(s);
  size_t k = 0;
  for (; k + 8 <= K; k += 8) {
    avx2_tile::fma_rows_x2(s, _mm256_loadu_ps(b0 + k), _mm256_loadu_ps(b1 + k),
                           [&](size_t i) { return _mm256_loadu_ps(a0 + i * K + k); });
  }
#pragma GCC unroll 4
  // k still stands at the first index the registers did not cover, so every one of the eight sums
  // finishes its own tail from there.
  for (size_t i = 0; i < 4; ++i) {
    float* ci = c + (r + i) * N + j;
    ci[0] = finish(reduce8(s[i][0]), a0 + i * K, b0, k, K);
    ci[1] = finish(reduce8(s[i][1]), a0 + i * K, b1, k, K);
  }
}

// 6 x 16 fused-chain tile: A rows at stride lda, one packed strip.
[[gnu::always_inline]] inline void tile_6x16(const float* a, size_t lda, const float* strip, float* c, size_t ldc,
                                             size_t K) {
  // Row pointers as a chain: the compiler then keeps one base register per
  // row and a single running index.
  const float* rows[6] = {a};
#pragma GCC unroll 5
  for (size_t r = 1; r < 6; ++r) rows[r] = rows[r - 1] + lda;
  __m256 acc[6][2];
  avx2_tile::fma_6x16(acc, strip, K, [&](size_t r, size_t k) { return rows[r] + k; });
#pragma GCC unroll 6
  for (size_t r = 0; r < 6; ++r) {
    _mm256_storeu_ps(c + r * ldc, acc[r][0]);
    _mm256_storeu_ps(c + r * ldc + 8, acc[r][1]);
  }
}

}  // namespace

// Fills columns j0 to N - 1 of one row of C. Callers pass the first column their tiles did not
// reach, or 0 for a row that no tile touched.
void dot_row_tail(const float* a_row, const float* b, float* c_row, size_t K, size_t N, size_t j0) {
  for (size_t j = j0; j < N; ++j) c_row[j] = dot_scheme(a_row, b + j * K, K);
}

void block(const float* a, const float* b, float* c, size_t M, size_t K, size_t N) {
  if (K == 0) {
    for (size_t i = 0; i < M * N; ++i) c[i] = 0.0f;
    return;
  }
  size_t cb = 2;
  // Bands hold about 256 KiB of B rows, reused by every group of four A rows: K = 1000 gives 65,
  // rounded down to 64. The width must be even for the two-column tile, and past K = 32768 the
  // formula would round to zero and the loop would not advance, so 2 stays.
  if (4 * K <= 131072) cb = 262144 / (4 * K) / 2 * 2;
  const size_t Mq = M / 4 * 4;
  const size_t Ne = N / 2 * 2;
  for (size_t i0 = 0; i0 < Ne; i0 += cb) {
    const size_t i1 = i0 + cb < Ne ? i0 + cb : Ne;
    for (size_t r = 0; r < Mq; r += 4) {
      for (size_t j = i0; j < i1; j += 2) tile_4x2(a, b, c, K, N, r, j);
    }
  }
  if (N % 2 == 1) {
    // Only the tiled rows need their odd last column here; the loop below computes the remaining
    // rows in full.
    for (size_t r = 0; r < Mq; ++r) c[r * N + N - 1] = dot_scheme(a + r * K, b + (N - 1) * K, K);
  }
  for (size_t r = Mq; r < M; ++r) dot_row_tail(a + r * K, b, c + r * N, K, N, 0);
}

// Turns each group of 16 B rows into a strip of K rows by 16 values, so the tile reads one
// contiguous row per k step. c1 - c0 must be a multiple of 16, as leftover columns are not packed,
// and panel needs (c1 - c0) * K values.
void pack_panel(const float* b, float* panel, size_t K, size_t c0, size_t c1) {
  const size_t strips = (c1 - c0) / 16;
  for (size_t s = 0; s < strips; ++s) {
    const float* src = b + (c0 + 16 * s) * K;
    float* dst = panel + s * K * 16;
    for (size_t k = 0; k < K; ++k) {
      for (size_t j = 0; j < 16; ++j) dst[k * 16 + j] = src[j * K + k];
    }
  }
}

void sweep_band(const float* a, const float* panel, float* c, size_t rows, size_t K, size_t ldc, size_t c0,
                size_t strips) {
  for (size_t g = 0; g + 6 <= rows; g += 6) {
    for (size_t s = 0; s < strips; ++s) {
      // The strip index moves through the panel and through C together, with c0 placing the band
      // in C. Rows beyond the last full six are left to the caller.
      tile_6x16(a + g * K, K, panel + s * K * 16, c + g * ldc + c0 + 16 * s, ldc, K);
    }
  }
}

// pw must be a positive multiple of 16 and panel must hold pw * K values; the same buffer is
// repacked for each band. Tiles fill the corner of Mm rows by Nm columns.
void block_packed(const float* a, const float* b, float* c, size_t M, size_t K, size_t N, float* panel, size_t pw) {
  const size_t Nm = N / 16 * 16;
  const size_t Mm = M / 6 * 6;
  for (size_t c0 = 0; c0 < Nm; c0 += pw) {
    const size_t c1 = c0 + pw < Nm ? c0 + pw : Nm;
    pack_panel(b, panel, K, c0, c1);
    sweep_band(a, panel, c, Mm, K, N, c0, (c1 - c0) / 16);
  }
  // These two loops finish what the tiles left, without overlap. For M = 74 and N = 40, rows 0 to
  // 71 get columns 32 to 39, and rows 72 and 73 get all 40.
  for (size_t r = 0; r < Mm; ++r) dot_row_tail(a + r * K, b, c + r * N, K, N, Nm);
  for (size_t r = Mm; r < M; ++r) dot_row_tail(a + r * K, b, c + r * N, K, N, 0);
}

}  // namespace tarnel_ep_cpu::kernels::matmul::gemm_bt_avx2
