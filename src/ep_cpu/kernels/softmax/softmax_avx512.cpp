// The softmax row's 16-lane body. Each lane computes the 8-lane routine's
// exponential; the sum keeps its 8-lane accumulator, which takes the low and
// then the high half of every 16 exponentials, so the blocks of 8 reach it in
// the same order. Compiled with -ffp-contract=off: only the steps written as
// fma are fused. g++ 12's AVX-512 headers start several intrinsics from an
// uninitialised "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ep_cpu/kernels/softmax/softmax_avx512.h"
#include "ep_cpu/kernels/softmax/softmax_avx2.h"

#include <immintrin.h>

#include <math.h>
#include <cstdint>

#include "ep_cpu/kernels/lanes/lanes_avx512.h"
#include "ep_cpu/kernels/softmax/softmax_exp_lanes.h"

namespace tarnel_ep_cpu::kernels::softmax::avx512 {
namespace {

#define TARNEL_SM_INLINE [[gnu::always_inline]] inline

TARNEL_SM_INLINE __m512 splat_bits(uint32_t bits) { return F32x16::splat_bits(bits); }

// The shared exponential finished in one instruction: vscalefps rounds the
// exact p * 2^t once, as the 8-lane form's product by the power of two it
// builds (a normal float wherever a lane survives the cut-off), with or
// without flushing subnormals alike (checked over every input), and its
// zeroing mask is the cut-off. Three integer steps and a blend fewer per
// vector, in the loop that bounds the row's time.
TARNEL_SM_INLINE __m512 exp_nonpositive(__m512 x) {
  const ExpParts<F32x16> e = exp_parts<F32x16>(x);
  const __mmask16 keep = _mm512_cmp_ps_mask(x, splat_bits(kExpCutoffBits), _CMP_NLE_UQ);
  return _mm512_maskz_scalef_ps(keep, e.p, e.t);
}

TARNEL_SM_INLINE __m256 low8(__m512 v) { return _mm512_castps512_ps256(v); }
TARNEL_SM_INLINE __m256 high8(__m512 v) { return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)); }

// The row maximum of the non-NaN elements (-inf when there are none): the
// hardware's max returns its second operand for a NaN first one, so no lane
// ever holds a NaN. The order of the comparisons can only change the sign of
// a zero maximum, which no difference x - max below tells apart (the
// exponential of either zero is exactly 1).
TARNEL_SM_INLINE float row_max(const float* in, size_t n) {
  const __m512 neg_inf = splat_bits(0xFF800000);
  __m512 m0 = neg_inf, m1 = neg_inf;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    m0 = _mm512_max_ps(_mm512_loadu_ps(in + i), m0);
    m1 = _mm512_max_ps(_mm512_loadu_ps(in + i + 16), m1);
  }
  if (i + 16 <= n) {
    m0 = _mm512_max_ps(_mm512_loadu_ps(in + i), m0);
    i += 16;
  }
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    m1 = _mm512_max_ps(_mm512_mask_loadu_ps(neg_inf, m, in + i), m1);
  }
  return _mm512_reduce_max_ps(_mm512_max_ps(m0, m1));
}

// avx2::row_max's comparisons in their order, each 16-lane register two of
// its 8-lane ones, so a zero maximum keeps the sign that function gives it;
// inline, the rows of a group overlap their folds instead of calling out one
// after another (the calls took half the log-softmax rows' time at n = 128).
TARNEL_SM_INLINE float row_max8(const float* in, size_t n) {
  const __m512 neg_inf = splat_bits(0xFF800000);
  __m512 m01 = neg_inf, m23 = neg_inf;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    m01 = _mm512_max_ps(_mm512_loadu_ps(in + i), m01);
    m23 = _mm512_max_ps(_mm512_loadu_ps(in + i + 16), m23);
  }
  __m256 m = _mm256_max_ps(_mm256_max_ps(low8(m01), high8(m01)), _mm256_max_ps(low8(m23), high8(m23)));
  for (; i + 8 <= n; i += 8) m = _mm256_max_ps(_mm256_loadu_ps(in + i), m);
  alignas(32) float l[8];
  _mm256_store_ps(l, m);
  float s = l[0];
  for (int j = 1; j < 8; ++j) s = l[j] > s ? l[j] : s;
  for (; i < n; ++i) s = in[i] > s ? in[i] : s;
  return s;
}

// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)), the 8-lane routine's fold.
TARNEL_SM_INLINE float fold_sum(__m256 v) {
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));  // l0+l4 .. l3+l7
  const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));  // (l0+l4)+(l2+l6), (l1+l5)+(l3+l7)
  return _mm_cvtss_f32(_mm_add_ss(q, _mm_movehdup_ps(q)));
}

// The sums of e^(x - m[r]) over R rows of n at in + r n, step by step side
// by side: each row's steps are those of the single-row routine (whole
// blocks of 8 on the row's exponential into its 8-lane sum, the last n mod 8
// through expf), and its chain of sums overlaps the other rows' instead of
// waiting alone. With kScaled every x is first multiplied by `scale`
// (rounded, as a pass of its own would store it); with kStore every
// exponential is also stored at the same place of out.
template <size_t R, bool kScaled, bool kStore>
TARNEL_SM_INLINE void exp_sums(const float* in, float* out, size_t n, const float (&m)[R], float scale,
                               float (&sum)[R]) {
  const size_t full = n & ~size_t{7};
  const __m512 sv = _mm512_set1_ps(scale);
  auto load = [&](__m512 x) __attribute__((always_inline)) { return kScaled ? _mm512_mul_ps(x, sv) : x; };
  __m512 mv[R];
  __m256 acc[R];
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r) {
    mv[r] = _mm512_set1_ps(m[r]);
    acc[r] = _mm256_setzero_ps();
  }
  size_t i = 0;
  // Every row's scores are read before any exponential is stored: rows of a
  // power-of-two length lie a multiple of 4 KiB apart every other row, and a
  // load behind a store to such an address waits for the store (the loop
  // ran at half its arithmetic's pace in the attention blocks).
  for (; i + 16 <= full; i += 16) {
    __m512 y[R];
#pragma GCC unroll 4
    for (size_t r = 0; r < R; ++r) y[r] = _mm512_loadu_ps(in + r * n + i);
#pragma GCC unroll 4
    for (size_t r = 0; r < R; ++r) {
      y[r] = exp_nonpositive(_mm512_sub_ps(load(y[r]), mv[r]));
      acc[r] = _mm256_add_ps(acc[r], low8(y[r]));
      acc[r] = _mm256_add_ps(acc[r], high8(y[r]));
    }
    if constexpr (kStore) {
#pragma GCC unroll 4
      for (size_t r = 0; r < R; ++r) _mm512_storeu_ps(out + r * n + i, y[r]);
    }
  }
  if (i < full) {
#pragma GCC unroll 4
    for (size_t r = 0; r < R; ++r) {
      const __m512 y = exp_nonpositive(_mm512_sub_ps(load(_mm512_maskz_loadu_ps(0xFF, in + r * n + i)), mv[r]));
      if constexpr (kStore) _mm512_mask_storeu_ps(out + r * n + i, 0xFF, y);
      acc[r] = _mm256_add_ps(acc[r], low8(y));
    }
  }
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r) {
    sum[r] = fold_sum(acc[r]);
    for (size_t j = full; j < n; ++j) {
      const float x = kScaled ? in[r * n + j] * scale : in[r * n + j];
      const float e = ::expf(x - m[r]);
      if constexpr (kStore) out[r * n + j] = e;
      sum[r] += e;
    }
  }
}

// The softmax of R rows of n at in + r n (out likewise), m[r] the maximum of
// row r (of its products with kScaled).
template <size_t R, bool kScaled>
TARNEL_SM_INLINE void rows_below(const float* in, float* out, size_t n, const float (&m)[R], float scale) {
  float sum[R];
  exp_sums<R, kScaled, true>(in, out, n, m, scale, sum);
  __m512 iv[R];
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r) iv[r] = _mm512_set1_ps(1.0f / sum[r]);
  size_t j = 0;
  // Row by row: a row's stores never precede a load of another row.
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r) {
    for (j = 0; j + 16 <= n; j += 16) {
      _mm512_storeu_ps(out + r * n + j, _mm512_mul_ps(_mm512_loadu_ps(out + r * n + j), iv[r]));
    }
  }
  if (j < n) {
    const __mmask16 k = static_cast<__mmask16>((1u << (n - j)) - 1);
#pragma GCC unroll 4
    for (size_t r = 0; r < R; ++r) {
      _mm512_mask_storeu_ps(out + r * n + j, k, _mm512_mul_ps(_mm512_maskz_loadu_ps(k, out + r * n + j), iv[r]));
    }
  }
}

template <size_t R>
TARNEL_SM_INLINE void rows(const float* in, float* out, size_t n) {
  float m[R];
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r) m[r] = row_max(in + r * n, n);
  rows_below<R, false>(in, out, n, m, 1.0f);
}

// Rounding is monotonic, so for a positive finite scale the largest product
// is the product of the largest score (NaNs ignored alike): the maxima come
// from the scores as they are, and no pass stores the products.
template <size_t R>
TARNEL_SM_INLINE bool scaled_rows(float* x, size_t n, float scale) {
  float m[R];
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r) {
    m[r] = row_max(x + r * n, n);
    if (!(m[r] > -__builtin_inff())) return false;
    m[r] = m[r] * scale;
  }
  rows_below<R, true>(x, x, n, m, scale);
  return true;
}

// Row r's scores divided and masked, y = in / divisor + mask[r], stored at
// out, and the maximum of the row's non-NaN y returned (-inf when there are
// none): the values divide_add stores and the maximum row_max finds among
// them, whose sign of zero no difference x - max tells apart. One pass where
// storing and then finding the maximum took two over the row.
TARNEL_SM_INLINE float divide_add_max(const float* in, __m512 d, const float* mask, float* out, size_t n) {
  const __m512 neg_inf = splat_bits(0xFF800000);
  __m512 m0 = neg_inf, m1 = neg_inf;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512 y0 = _mm512_add_ps(_mm512_div_ps(_mm512_loadu_ps(in + i), d), _mm512_loadu_ps(mask + i));
    const __m512 y1 = _mm512_add_ps(_mm512_div_ps(_mm512_loadu_ps(in + i + 16), d), _mm512_loadu_ps(mask + i + 16));
    _mm512_storeu_ps(out + i, y0);
    _mm512_storeu_ps(out + i + 16, y1);
    m0 = _mm512_max_ps(y0, m0);
    m1 = _mm512_max_ps(y1, m1);
  }
  for (; i < n; i += 16) {
    const __mmask16 k = n - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512 y = _mm512_add_ps(_mm512_div_ps(_mm512_maskz_loadu_ps(k, in + i), d), _mm512_maskz_loadu_ps(k, mask + i));
    _mm512_mask_storeu_ps(out + i, k, y);
    m0 = _mm512_mask_max_ps(m0, k, y, m0);
  }
  return _mm512_reduce_max_ps(_mm512_max_ps(m0, m1));
}

template <size_t R>
TARNEL_SM_INLINE void divided_rows(const float* in, float* out, size_t n, float divisor, const float* const* masks) {
  const __m512 d = _mm512_set1_ps(divisor);
  float m[R];
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r) m[r] = divide_add_max(in + r * n, d, masks[r], out + r * n, n);
  rows_below<R, false>(out, out, n, m, 1.0f);
}

}  // namespace

void softmax_row(const float* in, float* out, size_t n) { rows<1>(in, out, n); }

void softmax_rows(const float* in, float* out, size_t count, size_t n) {
  size_t r = 0;
  for (; r + 4 <= count; r += 4) rows<4>(in + r * n, out + r * n, n);
  for (; r < count; ++r) rows<1>(in + r * n, out + r * n, n);
}

namespace {

// The log-softmax of R rows of n side by side.
template <size_t R>
TARNEL_SM_INLINE void log_rows(const float* in, float* out, size_t n) {
  float m[R], sum[R];
  __m512 mv[R], lv[R];
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r) {
    // The 8-lane order of comparisons: a zero maximum's sign reaches the outputs x - max.
    m[r] = row_max8(in + r * n, n);
    mv[r] = _mm512_set1_ps(m[r]);
  }
  exp_sums<R, false, false>(in, nullptr, n, m, 1.0f, sum);
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r) lv[r] = _mm512_set1_ps(::logf(sum[r]));
  for (size_t i = 0; i < n; i += 16) {
    const __mmask16 part = n - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (n - i)) - 1);
#pragma GCC unroll 4
    for (size_t r = 0; r < R; ++r) {
      const __m512 x = _mm512_maskz_loadu_ps(part, in + r * n + i);
      _mm512_mask_storeu_ps(out + r * n + i, part, _mm512_sub_ps(_mm512_sub_ps(x, mv[r]), lv[r]));
    }
  }
}

}  // namespace

void log_softmax_rows(const float* in, float* out, size_t count, size_t n) {
  size_t r = 0;
  for (; r + 4 <= count; r += 4) log_rows<4>(in + r * n, out + r * n, n);
  for (; r < count; ++r) log_rows<1>(in + r * n, out + r * n, n);
}

void divided_masked_softmax_rows(const float* in, float* out, size_t count, size_t n, float divisor,
                                 const float* const* masks) {
  switch (count) {
    case 1: return divided_rows<1>(in, out, n, divisor, masks);
    case 2: return divided_rows<2>(in, out, n, divisor, masks);
    case 3: return divided_rows<3>(in, out, n, divisor, masks);
    case 4: return divided_rows<4>(in, out, n, divisor, masks);
    default: return;
  }
}

bool scaled_softmax_rows(float* x, size_t count, size_t n, float scale) {
  switch (count) {
    case 1: return scaled_rows<1>(x, n, scale);
    case 2: return scaled_rows<2>(x, n, scale);
    case 3: return scaled_rows<3>(x, n, scale);
    case 4: return scaled_rows<4>(x, n, scale);
    default: return false;
  }
}

}  // namespace tarnel_ep_cpu::kernels::softmax::avx512
