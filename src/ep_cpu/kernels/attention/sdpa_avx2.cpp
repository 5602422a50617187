// AVX2/FMA kernels of the attention rows (see sdpa_isa.h). The exponentials
// evaluate the expressions of sdpa_math.cpp lane by lane with the same
// operations, so their bits are the portable ones; partial vectors go through
// masked loads and stores rather than a scalar loop for the same reason.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "ep_cpu/kernels/attention/sdpa_exp_lanes.h"
#include "ep_cpu/kernels/attention/sdpa_isa.h"
#include "ep_cpu/kernels/lanes/lanes_avx2.h"

namespace tarnel_ep_cpu::kernels::sdpa::avx2 {

namespace {

// (l0 + l1) + (l2 + l3) of the lane sums of two accumulators.
float reduce(__m256 a, __m256 b) {
  const __m256 s = _mm256_add_ps(b, a);
  const __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  const __m128 h = _mm_hadd_ps(t, t);
  return _mm_cvtss_f32(_mm_hadd_ps(h, h));
}

template <__m256 (*Exp)(__m256)>
void exp_shifted_with(float* x, size_t n, float m) {
  const __m256 mv = _mm256_set1_ps(m);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, Exp(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv)));
  if (i < n) {
    // The lanes past n read as zeros and are not written back; a padded copy
    // cost two calls to memcpy, which a causal row pays three times in four.
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - i)), lanes);
    _mm256_maskstore_ps(x + i, tail, Exp(_mm256_sub_ps(_mm256_maskload_ps(x + i, tail), mv)));
  }
}

// The separate multiply and add of the axpy tail, four lanes then one by one.
void axpy_tail(float* y, size_t n, const float* x, float alpha) {
  size_t i = 0;
  if (n >= 4) {
    _mm_storeu_ps(y, _mm_add_ps(_mm_loadu_ps(y), _mm_mul_ps(_mm_set1_ps(alpha), _mm_loadu_ps(x))));
    i = 4;
  }
  for (; i < n; ++i) y[i] = y[i] + alpha * x[i];
}

// Accumulates B (1 to 8) whole vectors of the output from column c over keys
// [0, n), holding them in registers across the keys; a fixed count lets the
// compiler keep them there.
template <int B>
void accumulate_blocks(float* out, const float* values, size_t ld, const float* w, size_t n) {
  __m256 acc[B];
  for (int j = 0; j < B; ++j) acc[j] = _mm256_loadu_ps(out + 8 * j);
  for (size_t t = 0; t < n; ++t) {
    if (w[t] == 0.0f) continue;
    const __m256 wv = _mm256_set1_ps(w[t]);
    const float* v = values + t * ld;
    for (int j = 0; j < B; ++j) acc[j] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(v + 8 * j), acc[j]);
  }
  for (int j = 0; j < B; ++j) _mm256_storeu_ps(out + 8 * j, acc[j]);
}

using AccumulateFn = void (*)(float*, const float*, size_t, const float*, size_t);
constexpr AccumulateFn kAccumulate[9] = {nullptr,
                                         accumulate_blocks<1>,
                                         accumulate_blocks<2>,
                                         accumulate_blocks<3>,
                                         accumulate_blocks<4>,
                                         accumulate_blocks<5>,
                                         accumulate_blocks<6>,
                                         accumulate_blocks<7>,
                                         accumulate_blocks<8>};

}  // namespace

float dot_avx2_fma(const float* a, size_t n, const float* b) {
  __m256 acc_a = _mm256_setzero_ps(), acc_b = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc_a = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc_a);
    acc_b = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc_b);
  }
  if (i + 8 <= n) {
    acc_a = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc_a);
    i += 8;
  }
  float s = reduce(acc_a, acc_b);
  for (; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

void dot_rows(const float* q, const float* keys, size_t d, size_t n, float scale, float* scores) {
  const size_t whole = d / 16 * 16;
  const bool extra8 = d - whole >= 8;
  const size_t vec_end = whole + (extra8 ? 8 : 0);
  size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    const float* k0 = keys + t * d;
    const float* k1 = k0 + d;
    const float* k2 = k1 + d;
    const float* k3 = k2 + d;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (size_t i = 0; i < whole; i += 16) {
      const __m256 qa = _mm256_loadu_ps(q + i), qb = _mm256_loadu_ps(q + i + 8);
      a0 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k0 + i), a0);
      b0 = _mm256_fmadd_ps(qb, _mm256_loadu_ps(k0 + i + 8), b0);
      a1 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k1 + i), a1);
      b1 = _mm256_fmadd_ps(qb, _mm256_loadu_ps(k1 + i + 8), b1);
      a2 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k2 + i), a2);
      b2 = _mm256_fmadd_ps(qb, _mm256_loadu_ps(k2 + i + 8), b2);
      a3 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k3 + i), a3);
      b3 = _mm256_fmadd_ps(qb, _mm256_loadu_ps(k3 + i + 8), b3);
    }
    if (extra8) {
      const __m256 qa = _mm256_loadu_ps(q + whole);
      a0 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k0 + whole), a0);
      a1 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k1 + whole), a1);
      a2 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k2 + whole), a2);
      a3 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k3 + whole), a3);
    }
    // The per-key reduction of `reduce`, four keys at once: hadd adds
    // neighbouring lanes, so each key still gets (l0 + l1) + (l2 + l3).
    auto halves = [](__m256 x, __m256 y) {
      const __m256 s = _mm256_add_ps(y, x);
      return _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    };
    const __m128 h01 = _mm_hadd_ps(halves(a0, b0), halves(a1, b1));
    const __m128 h23 = _mm_hadd_ps(halves(a2, b2), halves(a3, b3));
    float sums[4];
    _mm_storeu_ps(sums, _mm_hadd_ps(h01, h23));
    const float* rows[4] = {k0, k1, k2, k3};
    for (size_t j = 0; j < 4; ++j) {
      float s = sums[j];
      for (size_t i = vec_end; i < d; ++i) s = s + q[i] * rows[j][i];
      scores[t + j] = s * scale;
    }
  }
  for (; t < n; ++t) scores[t] = dot_avx2_fma(q, d, keys + t * d) * scale;
}

void axpy_avx2_fma(float* y, size_t n, const float* x, float alpha) {
  const __m256 av = _mm256_set1_ps(alpha);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (size_t j = 0; j < 32; j += 8) {
      _mm256_storeu_ps(y + i + j, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i + j), _mm256_loadu_ps(y + i + j)));
    }
  }
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  }
  axpy_tail(y + i, n - i, x + i, alpha);
}

void accumulate_rows(float* out, size_t dv, const float* values, size_t ld, const float* w, size_t n) {
  const size_t vec = dv / 8 * 8;
  // Keys in tiles of about 32 KiB of value rows, so that the passes over the
  // column blocks after the first read the tile from the first-level cache.
  const size_t tile = ld == 0 ? n : (ld * 4 >= 32768 ? 1 : 32768 / (ld * 4));
  for (size_t t0 = 0; t0 < n; t0 += tile) {
    const size_t len = n - t0 < tile ? n - t0 : tile;
    const float* vt = values + t0 * ld;
    const float* wt = w + t0;
    for (size_t c = 0; c < vec; c += 64) {
      const size_t blocks = (vec - c) / 8 < 8 ? (vec - c) / 8 : 8;
      kAccumulate[blocks](out + c, vt + c, ld, wt, len);
    }
    if (vec < dv) {
      for (size_t t = 0; t < len; ++t) {
        if (wt[t] != 0.0f) axpy_tail(out + vec, dv - vec, vt + t * ld + vec, wt[t]);
      }
    }
  }
}

void exp_shifted(float* x, size_t n, float m) { exp_shifted_with<exp_lanes<F32x8>>(x, n, m); }

void exp_shifted_precise(float* x, size_t n, float m) { exp_shifted_with<exp_lanes_precise<F32x8>>(x, n, m); }

float max_ignoring_nan(const float* x, size_t n) {
  __m256 acc = _mm256_set1_ps(-__builtin_inff());
  size_t i = 0;
  // max(a, b) answers b when a is NaN: the running maximum survives.
  for (; i + 8 <= n; i += 8) acc = _mm256_max_ps(_mm256_loadu_ps(x + i), acc);
  float lanes[8];
  _mm256_storeu_ps(lanes, acc);
  float m = lanes[0];
  for (int j = 1; j < 8; ++j) m = lanes[j] > m ? lanes[j] : m;
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

void scale(float* x, size_t n, float s) {
  const __m256 sv = _mm256_set1_ps(s);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), sv));
  for (; i < n; ++i) x[i] *= s;
}

float scale_max(float* x, size_t n, float s) {
  const __m256 sv = _mm256_set1_ps(s);
  __m256 acc = _mm256_set1_ps(-__builtin_inff());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 y = _mm256_mul_ps(_mm256_loadu_ps(x + i), sv);
    _mm256_storeu_ps(x + i, y);
    acc = _mm256_max_ps(y, acc);
  }
  float lanes[8];
  _mm256_storeu_ps(lanes, acc);
  float m = lanes[0];
  for (int j = 1; j < 8; ++j) m = lanes[j] > m ? lanes[j] : m;
  for (; i < n; ++i) {
    x[i] *= s;
    m = x[i] > m ? x[i] : m;
  }
  return m;
}

bool all_finite(const float* x, size_t n) {
  // |x| <= the largest finite value is false for an infinity and for NaN.
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 top = _mm256_set1_ps(std::numeric_limits<float>::max());
  __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    ok = _mm256_and_ps(ok, _mm256_cmp_ps(_mm256_and_ps(_mm256_loadu_ps(x + i), abs_mask), top, _CMP_LE_OQ));
  }
  bool finite = _mm256_movemask_ps(ok) == 0xFF;
  for (; i < n; ++i) finite &= std::fabs(x[i]) <= std::numeric_limits<float>::max();
  return finite;
}

}  // namespace tarnel_ep_cpu::kernels::sdpa::avx2
