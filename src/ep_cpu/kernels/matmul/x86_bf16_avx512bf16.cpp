// The 4 x 4 register tile of the BF16 dot-product GEMM.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ep_cpu/kernels/matmul/x86_bf16_isa.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_bf16::avx512bf16 {

namespace {

// Lanes 8..15 onto 0..7, 4..7 onto 0..3, 2 onto 0 and 3 onto 1, then 1 onto 0.
inline float reduce16(__m512 v) {
  const __m256 h = _mm256_add_ps(_mm512_extractf32x8_ps(v, 0), _mm512_extractf32x8_ps(v, 1));
  const __m128 q = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  const __m128 p = _mm_add_ps(q, _mm_movehl_ps(q, q));
  return _mm_cvtss_f32(_mm_add_ss(p, _mm_movehdup_ps(p)));
}

// `N` here is the distance between output rows, not a column count: `row_group` passes its `ldo`.
// Rows of `a` and of `bt` both lie `K` values apart. At 4 x 4 the 16 accumulators and 8 loaded
// operands take 24 of the 32 vector registers. `K` = 0 skips both steps below and stores zeros.
template <size_t R, size_t C>
void tile(const uint16_t* a, const uint16_t* bt, float* out, size_t K, size_t N) {
  // Fully unrolled so that the R x C accumulators live in registers.
  __m512 acc[R][C];
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (size_t c = 0; c < C; ++c) acc[r][c] = _mm512_setzero_ps();
  size_t k = 0;
  // Each f32 lane i adds the products of values 2i and 2i + 1, so both operands must be loaded
  // from the same `k` to keep the pairs matched.
  for (; k + 32 <= K; k += 32) {
    __m512bh av[R], bv[C];
#pragma GCC unroll 4
    for (size_t r = 0; r < R; ++r) av[r] = (__m512bh)_mm512_loadu_si512(a + r * K + k);
#pragma GCC unroll 4
    for (size_t c = 0; c < C; ++c) bv[c] = (__m512bh)_mm512_loadu_si512(bt + c * K + k);
#pragma GCC unroll 4
    for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (size_t c = 0; c < C; ++c) acc[r][c] = _mm512_dpbf16_ps(acc[r][c], av[r], bv[c]);
  }
  if (k < K) {
    // `K - k` is 1 to 31 here, so the shift stays below the 32-bit width. `K` = 35 leaves 3 values
    // and the mask 0b111.
    const __mmask32 m = static_cast<__mmask32>((uint32_t{1} << (K - k)) - 1);
    __m512bh av[R], bv[C];
#pragma GCC unroll 4
    // Masked-off values are not read from memory, so the last row never runs past its buffer; they
    // load as zero, and an odd tail pairs its last value with zero.
    for (size_t r = 0; r < R; ++r) av[r] = (__m512bh)_mm512_maskz_loadu_epi16(m, a + r * K + k);
#pragma GCC unroll 4
    for (size_t c = 0; c < C; ++c) bv[c] = (__m512bh)_mm512_maskz_loadu_epi16(m, bt + c * K + k);
#pragma GCC unroll 4
    for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (size_t c = 0; c < C; ++c) acc[r][c] = _mm512_dpbf16_ps(acc[r][c], av[r], bv[c]);
  }
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (size_t c = 0; c < C; ++c) out[r * N + c] = reduce16(acc[r][c]);
}

template <size_t R>
void row_group(const uint16_t* a, const uint16_t* bt, float* out, size_t K, size_t ldo, size_t ncols) {
  size_t j = 0;
  for (; j + 4 <= ncols; j += 4) tile<R, 4>(a, bt + j * K, out + j, K, ldo);
  // Tile sizes are template arguments, so each remainder needs its own instantiation: 7 columns
  // run as 4 + 3.
  switch (ncols - j) {
    case 3: tile<R, 3>(a, bt + j * K, out + j, K, ldo); break;
    case 2: tile<R, 2>(a, bt + j * K, out + j, K, ldo); break;
    case 1: tile<R, 1>(a, bt + j * K, out + j, K, ldo); break;
    default: break;
  }
}

}  // namespace

// Every row group restarts at the same `bt`; only `a` (by `K`) and `out` (by `ldo`) advance. Six
// rows run as 4 + 2.
void gemm_block(const uint16_t* a, const uint16_t* bt, float* out, size_t rows, size_t K, size_t ldo, size_t ncols) {
  size_t r = 0;
  for (; r + 4 <= rows; r += 4) row_group<4>(a + r * K, bt, out + r * ldo, K, ldo, ncols);
  switch (rows - r) {
    case 3: row_group<3>(a + r * K, bt, out + r * ldo, K, ldo, ncols); break;
    case 2: row_group<2>(a + r * K, bt, out + r * ldo, K, ldo, ncols); break;
    case 1: row_group<1>(a + r * K, bt, out + r * ldo, K, ldo, ncols); break;
    default: break;
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_bf16::avx512bf16
