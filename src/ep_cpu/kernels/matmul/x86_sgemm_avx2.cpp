// AVX2/FMA bodies of the f32 GEMM: the 6 x 16 micro-kernel, the single-row
// column kernel and the transposing strip packer.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ep_cpu/kernels/matmul/f32_lanes_avx2.h"
#include "ep_cpu/kernels/matmul/fma_tile_avx2.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_direct_body.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_m1_body.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2 {

namespace {

// Stores or adds one 16-wide row of sums into c (cols <= 16 values).
inline void write_row(float* c, __m256 lo, __m256 hi, size_t cols, bool overwrite) {
  // A full row is stored straight from the two registers. A narrower one takes the buffer path
  // below, because an eight-wide store could write past the cols values that belong to this tile.
  if (cols == 16) {
    if (overwrite) {
      _mm256_storeu_ps(c, lo);
      _mm256_storeu_ps(c + 8, hi);
    } else {
      _mm256_storeu_ps(c, _mm256_add_ps(_mm256_loadu_ps(c), lo));
      _mm256_storeu_ps(c + 8, _mm256_add_ps(_mm256_loadu_ps(c + 8), hi));
    }
    return;
  }
  // The aligned stores that follow need the 32-byte alignment. With cols = 5, all sixteen sums
  // land here but just tmp[0..4] reach c; cols = 0 leaves c untouched.
  alignas(32) float tmp[16];
  _mm256_store_ps(tmp, lo);
  _mm256_store_ps(tmp + 8, hi);
  if (overwrite) {
    std::memcpy(c, tmp, cols * sizeof(float));
  } else {
    for (size_t j = 0; j < cols; ++j) c[j] += tmp[j];
  }
}

}  // namespace

// Multiplies a packed panel, where step k holds six consecutive values, so row 3 at k = 2 is
// a[15]. Sums are formed for six rows whatever `rows` says, so all six slots of each step must be
// readable; the surplus sums are dropped at write-back.
void micro_6x16(const float* a, const float* b, float* c, size_t ldc, size_t kc, size_t rows, size_t cols,
                bool overwrite) {
  __m256 acc[6][2];
  avx2_tile::fma_6x16(acc, b, kc, [&](size_t r, size_t k) { return a + 6 * k + r; });
#pragma GCC unroll 6
  for (size_t r = 0; r < 6; ++r) {
    // Rows at or past `rows` are skipped here, so c needs room for the real rows alone.
    if (r < rows) write_row(c + r * ldc, acc[r][0], acc[r][1], cols, overwrite);
  }
}

// Same tile as micro_6x16, but A is read where it lies: row r starts at a + r * lda and its k
// values are contiguous.
void rows_6x16(const float* a, size_t lda, const float* b, float* c, size_t ldc, size_t kc, size_t rows, size_t cols,
               bool overwrite) {
  const float* row[6];
  // Rows past the block point at row 0, which keeps every read inside A while the tile still runs
  // six rows. With rows = 4, row[4] and row[5] both equal a, and their sums are never written.
  for (size_t r = 0; r < 6; ++r) row[r] = a + (r < rows ? r : 0) * lda;
  __m256 acc[6][2];
  avx2_tile::fma_6x16(acc, b, kc, [&](size_t r, size_t k) { return row[r] + k; });
#pragma GCC unroll 6
  for (size_t r = 0; r < 6; ++r) {
    if (r < rows) write_row(c + r * ldc, acc[r][0], acc[r][1], cols, overwrite);
  }
}

namespace {

// The short tile for `rows` rows (1..4) whose values a_at(r, k) gives, by
// strips b0 (cols0 columns) and b1 (cols1, none when 0): one or two rows
// take both strips at once, more rows one strip at a time (two would not fit
// in the sixteen registers).
template <class AAt>
[[gnu::always_inline]] inline void short_tile(AAt a_at, const float* b0, const float* b1, float* c, size_t ldc,
                                              size_t kc, size_t rows, size_t cols0, size_t cols1, bool overwrite) {
  // Runs one R-row tile over S strips and writes all R rows back; unlike the six-row tiles,
  // nothing is dropped, so R must equal the real row count. R and S are template arguments so that
  // the accumulator array and the unrolled loops have fixed sizes.
  auto run = [&]<size_t R, size_t S>(const float* const (&strips)[S], float* out, const size_t (&cols)[S]) {
    __m256 acc[R][2 * S];
    avx2_tile::fma_short<R, S>(acc, strips, kc, a_at);
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 2
      for (size_t s = 0; s < S; ++s) write_row(out + r * ldc + 16 * s, acc[r][2 * s], acc[r][2 * s + 1], cols[s], overwrite);
  };
  // Goes through the k steps once per strip, reading A again for the second. Three rows by two
  // strips would need 12 sums and 4 strip vectors, which is all sixteen registers before any value
  // of A is loaded.
  auto per_strip = [&]<size_t R>() {
    run.template operator()<R, 1>({b0}, c, {cols0});
    if (cols1 > 0) run.template operator()<R, 1>({b1}, c + 16, {cols1});
  };
  auto both = [&]<size_t R>() {
    if (cols1 > 0) {
      run.template operator()<R, 2>({b0, b1}, c, {cols0, cols1});
    } else {
      run.template operator()<R, 1>({b0}, c, {cols0});
    }
  };
  // The caller must keep rows within 1..4: any other value reaches the default and writes four
  // rows of c.
  switch (rows) {
    case 1: both.template operator()<1>(); break;
    case 2: both.template operator()<2>(); break;
    case 3: per_strip.template operator()<3>(); break;
    default: per_strip.template operator()<4>(); break;
  }
}

}  // namespace

// The panel keeps its six-slot step even though at most four rows are used; slots from `rows` up
// are stepped over, not read.
void micro_short(const float* a, const float* b0, const float* b1, float* c, size_t ldc, size_t kc, size_t rows,
                 size_t cols0, size_t cols1, bool overwrite) {
  short_tile([&](size_t r, size_t k) { return a + 6 * k + r; }, b0, b1, c, ldc, kc, rows, cols0, cols1, overwrite);
}

void rows_short(const float* a, size_t lda, const float* b0, const float* b1, float* c, size_t ldc, size_t kc,
                size_t rows, size_t cols0, size_t cols1, bool overwrite) {
  short_tile([&](size_t r, size_t k) { return a + r * lda + k; }, b0, b1, c, ldc, kc, rows, cols0, cols1, overwrite);
}

using lanes_avx2::Lanes8;

void direct_6x16(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t kc, size_t rows,
                 size_t cols, bool overwrite) {
  direct_body::tile<Lanes8, 6, 1>(a, lda, b, ldb, c, ldc, kc, rows, cols, overwrite);
}

// Computes columns vec..width of a one-row product in scalar code, with b's rows N apart. The
// columns are zeroed first, so K = 0 yields zeros. The AVX-512 m1_columns calls this too, so both
// kernels share the same tail arithmetic.
void m1_tail(const float* a, const float* b, float* out, size_t K, size_t N, size_t vec, size_t width) {
  for (size_t j = vec; j < width; ++j) out[j] = 0.0f;
  size_t kk = 0;
  for (; kk + 4 <= K; kk += 4) {
    const float a0 = a[kk], a1 = a[kk + 1], a2 = a[kk + 2], a3 = a[kk + 3];
    const float* b0 = b + kk * N;
    const float* b1 = b0 + N;
    const float* b2 = b1 + N;
    const float* b3 = b2 + N;
    for (size_t j = vec; j < width; ++j) {
      // Four products are summed left to right and then added to out[j] once. Regrouping them, or
      // changing the group of four, can change the rounding. With K = 10, the groups start at 0
      // and 4, and the loop below adds k = 8 and 9 singly.
      out[j] = out[j] + (((a0 * b0[j] + a1 * b1[j]) + a2 * b2[j]) + a3 * b3[j]);
    }
  }
  for (; kk < K; ++kk) {
    const float av = a[kk];
    const float* br = b + kk * N;
    for (size_t j = vec; j < width; ++j) out[j] = out[j] + av * br[j];
  }
}

void m1_panels(const float* a, const float* panels, float* c, size_t K, size_t first, size_t count, bool backwards) {
  m1_body::panels<Lanes8>(a, panels, c, K, first, count, backwards);
}

void m1_columns(const float* a, const float* b, float* c, size_t K, size_t N, size_t first, size_t width) {
  float* out = c + first;
  // The column offset is applied once to both pointers, while b's row stride stays N; column
  // indices from here on count from `first`.
  const float* bf = b + first;
  // The return value is the number of leading columns already done, and it is where m1_tail takes
  // over.
  const size_t vec = m1_body::in_place_columns<Lanes8>(a, bf, out, K, N, width);
  m1_tail(a, bf, out, K, N, vec, width);
}

namespace {

// 8 x 8 transpose of rows r0..r7 (in place, as registers).
inline void transpose8(__m256& r0, __m256& r1, __m256& r2, __m256& r3, __m256& r4, __m256& r5, __m256& r6,
                       __m256& r7) {
  // Unpacking interleaves row pairs within each 128-bit half: t0 holds r0[0], r1[0], r0[1], r1[1],
  // then the same for elements 4 and 5.
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  // 0x44 joins the low pairs of its operands and 0xEE the high pairs, so s0 holds element 0 of
  // rows 0..3 in its low half and element 4 in its high half.
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  // 0x20 joins low halves, giving elements 0..3, and 0x31 joins high halves, giving 4..7. The
  // inputs were fully consumed into t and s, so overwriting r0..r7 here loses nothing.
  r0 = _mm256_permute2f128_ps(s0, s4, 0x20);
  r1 = _mm256_permute2f128_ps(s1, s5, 0x20);
  r2 = _mm256_permute2f128_ps(s2, s6, 0x20);
  r3 = _mm256_permute2f128_ps(s3, s7, 0x20);
  r4 = _mm256_permute2f128_ps(s0, s4, 0x31);
  r5 = _mm256_permute2f128_ps(s1, s5, 0x31);
  r6 = _mm256_permute2f128_ps(s2, s6, 0x31);
  r7 = _mm256_permute2f128_ps(s3, s7, 0x31);
}

}  // namespace

void pack_a_panel(const float* a, size_t K, float* dst) {
  size_t k = 0;
  // Eight k of the six rows at a time, transposed in registers (two zero
  // rows pad the 8 x 8 transpose). Each k's store is eight wide, its two
  // extra values landing on the next k's slots, which that k's store then
  // writes over: hence the blocks stop while a k follows them.
  const __m256 zero = _mm256_setzero_ps();
  // The strict comparison leaves at least one k to the scalar loop. K = 8 runs no block; K = 9
  // runs one, whose last store covers dst[42..49], and k = 8 then rewrites slots 48 and 49.
  for (; k + 8 < K; k += 8) {
    __m256 r0 = _mm256_loadu_ps(a + k), r1 = _mm256_loadu_ps(a + K + k);
    __m256 r2 = _mm256_loadu_ps(a + 2 * K + k), r3 = _mm256_loadu_ps(a + 3 * K + k);
    __m256 r4 = _mm256_loadu_ps(a + 4 * K + k), r5 = _mm256_loadu_ps(a + 5 * K + k);
    __m256 r6 = zero, r7 = zero;
    transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
    float* out = dst + k * 6;
    // These stores must stay in ascending order, since each one overwrites the two padding zeros
    // left by the one before.
    _mm256_storeu_ps(out, r0);
    _mm256_storeu_ps(out + 6, r1);
    _mm256_storeu_ps(out + 12, r2);
    _mm256_storeu_ps(out + 18, r3);
    _mm256_storeu_ps(out + 24, r4);
    _mm256_storeu_ps(out + 30, r5);
    _mm256_storeu_ps(out + 36, r6);
    _mm256_storeu_ps(out + 42, r7);
  }
  for (; k < K; ++k) {
    for (size_t r = 0; r < 6; ++r) dst[k * 6 + r] = a[r * K + k];
  }
}

// Packs W transposed: strip[r * 16 + j] takes the value at W row first_row + j, column kb + r.
// ncols must not exceed 16, and all 16 slots of each of the kc strip rows are written.
void pack_nt_strip(const float* w, size_t K, size_t first_row, size_t kb, size_t kc, size_t ncols, float* strip) {
  const float* src = w + first_row * K + kb;
  size_t j0 = 0;
  // Whole groups of 8 W rows by 8 k: one register transpose each.
  for (; j0 + 8 <= ncols; j0 += 8) {
    const float* s = src + j0 * K;
    size_t r = 0;
    for (; r + 8 <= kc; r += 8) {
      __m256 x0 = _mm256_loadu_ps(s + 0 * K + r), x1 = _mm256_loadu_ps(s + 1 * K + r);
      __m256 x2 = _mm256_loadu_ps(s + 2 * K + r), x3 = _mm256_loadu_ps(s + 3 * K + r);
      __m256 x4 = _mm256_loadu_ps(s + 4 * K + r), x5 = _mm256_loadu_ps(s + 5 * K + r);
      __m256 x6 = _mm256_loadu_ps(s + 6 * K + r), x7 = _mm256_loadu_ps(s + 7 * K + r);
      transpose8(x0, x1, x2, x3, x4, x5, x6, x7);
      // Successive stores are 16 floats apart and eight wide, so they never overlap: j0 = 0 fills
      // slots 0..7 of each strip row and j0 = 8 fills 8..15.
      float* d = strip + r * 16 + j0;
      _mm256_storeu_ps(d + 0 * 16, x0);
      _mm256_storeu_ps(d + 1 * 16, x1);
      _mm256_storeu_ps(d + 2 * 16, x2);
      _mm256_storeu_ps(d + 3 * 16, x3);
      _mm256_storeu_ps(d + 4 * 16, x4);
      _mm256_storeu_ps(d + 5 * 16, x5);
      _mm256_storeu_ps(d + 6 * 16, x6);
      _mm256_storeu_ps(d + 7 * 16, x7);
    }
    for (; r < kc; ++r) {
      for (size_t j = 0; j < 8; ++j) strip[r * 16 + j0 + j] = s[j * K + r];
    }
  }
  // Finishes the columns that made no group of eight. With ncols = 11, columns 8..10 are copied
  // and 11..15 zeroed; with ncols = 16, both inner loops are empty.
  for (size_t r = 0; r < kc; ++r) {
    for (size_t j = j0; j < ncols; ++j) strip[r * 16 + j] = src[j * K + r];
    for (size_t j = ncols; j < 16; ++j) strip[r * 16 + j] = 0.0f;
  }
}

namespace {

// The 16-bit packers' frame: rows outer with the row 8 ahead prefetched;
// whole strips widen as two widen8(src) runs, the last partial one through
// part(src, dst, ncols), its remaining slots zeroed.
template <class Widen8, class Part>
[[gnu::always_inline]] inline void pack_b_half(const uint16_t* b, float* buf, size_t ldb, size_t k0, size_t kc,
                                               size_t c0, size_t width, Widen8 widen8, Part part) {
  for (size_t r = 0; r < kc; ++r) {
    const uint16_t* row = b + (k0 + r) * ldb + c0;
    // The test keeps the prefetch to rows of this block. The step of 32 values is 64 bytes, one
    // cache line.
    if (r + 8 < kc) {
      for (size_t j = 0; j < width; j += 32) _mm_prefetch(reinterpret_cast<const char*>(row + 8 * ldb + j), _MM_HINT_T0);
    }
    for (size_t s = 0; s * 16 < width; ++s) {
      const uint16_t* src = row + 16 * s;
      // Strips start kStripStride floats apart, so kc * 16 must not exceed that or one strip would
      // run into the next.
      float* dst = buf + s * kStripStride + r * 16;
      // The loop condition keeps width - 16 * s above zero, so it cannot wrap. A width of 40 gives
      // strips of 16, 16 and 8 columns.
      const size_t ncols = width - 16 * s < 16 ? width - 16 * s : 16;
      if (ncols == 16) {
        _mm256_storeu_ps(dst, widen8(src));
        _mm256_storeu_ps(dst + 8, widen8(src + 8));
        continue;
      }
      part(src, dst, ncols);
      for (size_t j = ncols; j < 16; ++j) dst[j] = 0.0f;
    }
  }
}

inline __m256 widen_f16x8(const uint16_t* src) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}

inline __m256 widen_bf16x8(const uint16_t* src) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  // A bf16 value is the upper half of an f32, so zero-extending and shifting by 16 is exact and
  // puts the sign in bit 31.
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 16));
}

inline float widen_bf16_quiet(uint16_t v) {
  uint32_t w = v;
  // Above 0x7F80 with the sign masked off means NaN; setting 0x0040 makes it quiet, so 0x7FA0
  // becomes 0x7FE0. Infinity, exactly 0x7F80, passes unchanged.
  if ((w & 0x7FFFu) > 0x7F80u) w |= 0x0040u;
  w <<= 16;
  float f;
  std::memcpy(&f, &w, sizeof f);
  return f;
}

}  // namespace

void pack_b_half_f16c(const uint16_t* b, float* buf, size_t ldb, size_t k0, size_t kc, size_t c0, size_t width) {
  pack_b_half(b, buf, ldb, k0, kc, c0, width, widen_f16x8, [](const uint16_t* src, float* dst, size_t ncols) {
    // Converting one value at a time keeps reads within the ncols values of a partial strip.
    for (size_t j = 0; j < ncols; ++j) dst[j] = _cvtsh_ss(src[j]);
  });
}

void pack_b_half_bf16_avx2(const uint16_t* b, float* buf, size_t ldb, size_t k0, size_t kc, size_t c0, size_t width) {
  pack_b_half(b, buf, ldb, k0, kc, c0, width, widen_bf16x8, [](const uint16_t* src, float* dst, size_t ncols) {
    size_t j = 0;
    // A partial strip has 1 to 15 columns, so one vector step is the most that fits: ncols = 11
    // widens eight at once and three singly.
    if (ncols >= 8) {
      _mm256_storeu_ps(dst, widen_bf16x8(src));
      j = 8;
    }
    for (; j < ncols; ++j) dst[j] = widen_bf16_quiet(src[j]);
  });
}

// Adds the same `add` row to each of the rows of c. Both loops keep `add` as the first operand,
// and the scalar loop finishes what is left of width, so 13 columns take one vector step and five
// single ones.
void add_rows(float* c, size_t rows, size_t ldc, const float* add, size_t width) {
  for (size_t r = 0; r < rows; ++r) {
    float* row = c + r * ldc;
    size_t j = 0;
    for (; j + 8 <= width; j += 8) _mm256_storeu_ps(row + j, _mm256_add_ps(_mm256_loadu_ps(add + j), _mm256_loadu_ps(row + j)));
    for (; j < width; ++j) row[j] = add[j] + row[j];
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2
