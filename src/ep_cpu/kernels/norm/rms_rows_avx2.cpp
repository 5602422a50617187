// The AVX2 bodies of the RMS rows, no fused steps: the sums of squares are
// the portable forms' eight accumulators as the eight lanes of one vector
// (product and sum rounded apart, the lanes folded in order, the tail one
// square at a time), so they give the portable bits.
#include <immintrin.h>

#include "ep_cpu/kernels/norm/rms_rows_isa.h"

namespace tarnel_ep_cpu::kernels::rms_rows::avx2 {

namespace {

// value(i) is the vector of values i .. i + 7 to square, tail(i) value i.
template <class Vector, class Value>
[[gnu::always_inline]] inline float eight_lanes(size_t n, Vector vector, Value value) {
  __m256 acc = _mm256_setzero_ps();
  const size_t full = n / 8 * 8;
  for (size_t b = 0; b < full; b += 8) {
    const __m256 v = vector(b);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(v, v));
  }
  alignas(32) float a[8];
  _mm256_store_ps(a, acc);
  float total = ((((((a[0] + a[1]) + a[2]) + a[3]) + a[4]) + a[5]) + a[6]) + a[7];
  for (size_t i = full; i < n; ++i) {
    const float v = value(i);
    const float sq = v * v;
    total = total + sq;
  }
  return total;
}

}  // namespace

float sum_of_squares(const float* x, size_t n) {
  return eight_lanes(n, [&](size_t i) { return _mm256_loadu_ps(x + i); }, [&](size_t i) { return x[i]; });
}

float assemble_and_sum_of_squares(const float* x, const float* skip, const float* bias, float* out, size_t n) {
  // Without a bias +0.0 is added, as the portable form does (-0 becomes +0).
  const __m256 zero = _mm256_setzero_ps();
  return eight_lanes(
      n,
      [&](size_t i) {
        const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(skip + i)),
                                       bias ? _mm256_loadu_ps(bias + i) : zero);
        _mm256_storeu_ps(out + i, s);
        return s;
      },
      [&](size_t i) {
        const float s = (x[i] + skip[i]) + (bias ? bias[i] : 0.0f);
        out[i] = s;
        return s;
      });
}

void normalize_and_scale(const float* x, float* out, const float* scale, float inv, size_t n) {
  const __m256 iv = _mm256_set1_ps(inv);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), iv), _mm256_loadu_ps(scale + i)));
  }
  for (; i < n; ++i) out[i] = (x[i] * inv) * scale[i];
}

}  // namespace tarnel_ep_cpu::kernels::rms_rows::avx2
