// The softmax row's vector body. Compiled with -ffp-contract=off: only the
// steps written as fma are fused.
#include "ep_cpu/kernels/softmax/softmax_avx2.h"

#include <immintrin.h>

#include <math.h>
#include <cstdint>

#include "ep_cpu/kernels/lanes/lanes_avx2.h"
#include "ep_cpu/kernels/softmax/softmax_exp_lanes.h"

namespace tarnel_ep_cpu::kernels::softmax::avx2 {
namespace {

// Computes softmax and log-softmax one row at a time in 8-float AVX registers. A row's maximum is
// found first, then the exponentials of x - max are summed in eight lanes and folded, and the row
// is scaled by the reciprocal of the sum or has the sum's logarithm subtracted. The softmax
// variants differ in how they get the maximum and share row_below for the rest. The lanes_
// functions instead treat each position as a separate slice, with its own maximum, factor or
// logarithm.
#define TARNEL_SM_INLINE [[gnu::always_inline]] inline

TARNEL_SM_INLINE __m256 splat_bits(uint32_t bits) { return F32x8::splat_bits(bits); }

TARNEL_SM_INLINE __m256 exp_nonpositive(__m256 x) { return softmax::exp_nonpositive<F32x8>(x); }

// max(x, acc) keeps acc when x is NaN: the hardware returns its second operand.
TARNEL_SM_INLINE __m256 max_keep(__m256 x, __m256 acc) { return _mm256_max_ps(x, acc); }

// A tie keeps the earlier lane, so if the largest values are -0 in lane 0 and +0 in lane 3, the
// result is -0.
TARNEL_SM_INLINE float fold_max(__m256 v) {
  alignas(32) float l[8];
  _mm256_store_ps(l, v);
  float m = l[0];
  for (int i = 1; i < 8; ++i) m = l[i] > m ? l[i] : m;
  return m;
}


}  // namespace

// Starting from -infinity covers an empty or all-NaN row. For n = 45, one block of 32, one of 8
// and five single elements are compared. The order matters for the sign of a zero maximum, and
// row_max8 in the 16-lane code repeats it, so the two must change together.
float row_max(const float* in, size_t n) {
  const __m256 neg_inf = splat_bits(0xFF800000);
  __m256 m0 = neg_inf, m1 = neg_inf, m2 = neg_inf, m3 = neg_inf;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    m0 = max_keep(_mm256_loadu_ps(in + i), m0);
    m1 = max_keep(_mm256_loadu_ps(in + i + 8), m1);
    m2 = max_keep(_mm256_loadu_ps(in + i + 16), m2);
    m3 = max_keep(_mm256_loadu_ps(in + i + 24), m3);
  }
  __m256 m = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
  for (; i + 8 <= n; i += 8) m = max_keep(_mm256_loadu_ps(in + i), m);
  float s = fold_max(m);
  for (; i < n; ++i) s = in[i] > s ? in[i] : s;
  return s;
}

namespace {

// The softmax of one row of n, m its maximum (of the products with kScaled,
// where every x is first multiplied by `scale`, rounded as a pass of its own
// would store it).
template <bool kScaled>
TARNEL_SM_INLINE void row_below(const float* in, float* out, size_t n, float m, float scale) {
  const __m256 mv = _mm256_set1_ps(m);
  const __m256 sv = _mm256_set1_ps(scale);
  // Rounds n down to a multiple of 8: n = 21 gives 16 elements in vectors and 5 through expf.
  const size_t full = n & ~size_t{7};
  __m256 acc = _mm256_setzero_ps();
  for (size_t i = 0; i < full; i += 8) {
    const __m256 x = _mm256_loadu_ps(in + i);
    const __m256 y = exp_nonpositive(_mm256_sub_ps(kScaled ? _mm256_mul_ps(x, sv) : x, mv));
    // Each block of `in` is loaded before the same place in `out` is stored, and `in` is not read
    // again after the exponentials, which is what allows out == in.
    _mm256_storeu_ps(out + i, y);
    acc = _mm256_add_ps(acc, y);
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  // Float addition depends on grouping, so this order is part of the result; the 16-lane fold_sum
  // uses the same one. The tail is then added element by element.
  float sum = ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
  for (size_t i = full; i < n; ++i) {
    const float e = ::expf((kScaled ? in[i] * scale : in[i]) - m);
    out[i] = e;
    sum += e;
  }
  const float inv = 1.0f / sum;
  const __m256 iv = _mm256_set1_ps(inv);
  size_t i = 0;
  for (; i < full; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(out + i), iv));
  // Multiplying by the reciprocal rounds each element on its own, so the width of a step does not
  // affect the result: n = 15 is done as 8, 4 and 3 single elements.
  if (i + 4 <= n) {
    _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(out + i), _mm256_castps256_ps128(iv)));
    i += 4;
  }
  for (; i < n; ++i) out[i] *= inv;
}

}  // namespace

void softmax_row(const float* in, float* out, size_t n) { row_below<false>(in, out, n, row_max(in, n), 1.0f); }

void divided_masked_softmax_row(const float* in, float* out, size_t n, float divisor, const float* mask) {
  const __m256 d = _mm256_set1_ps(divisor);
  const __m256 neg_inf = splat_bits(0xFF800000);
  __m256 m0 = neg_inf, m1 = neg_inf;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 y0 = _mm256_add_ps(_mm256_div_ps(_mm256_loadu_ps(in + i), d), _mm256_loadu_ps(mask + i));
    const __m256 y1 = _mm256_add_ps(_mm256_div_ps(_mm256_loadu_ps(in + i + 8), d), _mm256_loadu_ps(mask + i + 8));
    _mm256_storeu_ps(out + i, y0);
    _mm256_storeu_ps(out + i + 8, y1);
    m0 = max_keep(y0, m0);
    m1 = max_keep(y1, m1);
  }
  // The maximum is taken from the values just stored, which row_below then overwrites in place.
  // Scores {2, 4} with divisor 2 and mask {0, -infinity} become {1, -infinity}; the maximum is 1,
  // the exponentials are 1 and 0, and the output is {1, 0}.
  float m = fold_max(_mm256_max_ps(m0, m1));
  for (; i < n; ++i) {
    const float y = in[i] / divisor + mask[i];
    out[i] = y;
    m = y > m ? y : m;
  }
  row_below<false>(out, out, n, m, 1.0f);
}

// As the 16-lane rows: for a positive finite scale the largest product is
// the product of the largest score, so no pass stores the products.
bool scaled_softmax_rows(float* x, size_t count, size_t n, float scale) {
  constexpr size_t kMaxRows = 4;
  if (count > kMaxRows) return false;
  float m[kMaxRows];
  // All maxima are checked before the first row is written, so returning false leaves every row as
  // it was. With scale 0.5, a row {2, 6} has maximum 6 * 0.5 = 3, and row_below sees the
  // differences -2 and 0.
  for (size_t r = 0; r < count; ++r) {
    m[r] = row_max(x + r * n, n);
    if (!(m[r] > -__builtin_inff())) return false;
    m[r] = m[r] * scale;
  }
  for (size_t r = 0; r < count; ++r) row_below<true>(x + r * n, x + r * n, n, m[r], scale);
  return true;
}

void log_softmax_row(const float* in, float* out, size_t n) {
  const float m = row_max(in, n);
  const __m256 mv = _mm256_set1_ps(m);
  const size_t full = n & ~size_t{7};
  __m256 acc = _mm256_setzero_ps();
  // This pass only sums and stores nothing, because the original scores are needed again below and
  // `out` may be `in`.
  for (size_t i = 0; i < full; i += 8) acc = _mm256_add_ps(acc, exp_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(in + i), mv)));
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  float sum = ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
  for (size_t i = full; i < n; ++i) sum += ::expf(in[i] - m);
  const float lg = ::logf(sum);
  const __m256 lv = _mm256_set1_ps(lg);
  for (size_t i = 0; i < full; i += 8) {
    // Subtracts twice instead of subtracting mv + lv once, since the roundings would differ; the
    // scalar tail and the 16-lane rows keep the same order.
    _mm256_storeu_ps(out + i, _mm256_sub_ps(_mm256_sub_ps(_mm256_loadu_ps(in + i), mv), lv));
  }
  for (size_t i = full; i < n; ++i) out[i] = (in[i] - m) - lg;
}

// The last n mod 8 elements of `out` are left unwritten: n = 20 fills 16.
void exp_blocks(const float* in, size_t n, float* out) {
  for (size_t i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, exp_nonpositive(_mm256_loadu_ps(in + i)));
}

// m is both input and output, so the caller must set it before the first row. Equal values keep
// m[i] in the vector and the scalar loop alike.
void lanes_max(const float* x, float* m, size_t w) {
  size_t i = 0;
  for (; i + 8 <= w; i += 8) _mm256_storeu_ps(m + i, max_keep(_mm256_loadu_ps(x + i), _mm256_loadu_ps(m + i)));
  for (; i < w; ++i) m[i] = x[i] > m[i] ? x[i] : m[i];
}

void lanes_scale(float* y, const float* f, size_t w) {
  size_t i = 0;
  for (; i + 8 <= w; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), _mm256_loadu_ps(f + i)));
  for (; i < w; ++i) y[i] *= f[i];
}

// Subtracts in the order log_softmax_row does, with m and l holding one value per lane.
void lanes_log_out(const float* x, const float* m, const float* l, float* y, size_t w) {
  size_t i = 0;
  for (; i + 8 <= w; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(m + i));
    _mm256_storeu_ps(y + i, _mm256_sub_ps(d, _mm256_loadu_ps(l + i)));
  }
  for (; i < w; ++i) y[i] = (x[i] - m[i]) - l[i];
}

// Divides instead of multiplying by a reciprocal, which could round differently. The vector and
// scalar loops perform the same two rounded steps, so where the tail begins does not change a
// value.
void divide_add(const float* in, float divisor, const float* mask, float* out, size_t n) {
  const __m256 d = _mm256_set1_ps(divisor);
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_div_ps(_mm256_loadu_ps(in + i), d), _mm256_loadu_ps(mask + i)));
  for (; i < n; ++i) out[i] = in[i] / divisor + mask[i];
}

}  // namespace tarnel_ep_cpu::kernels::softmax::avx2
