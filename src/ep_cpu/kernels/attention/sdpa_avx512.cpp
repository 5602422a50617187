// AVX-512 forms of the attention row kernels (see sdpa_isa.h). Each gives the
// AVX2 kernel's bits: one 16-lane accumulator holds the AVX2 dot's two 8-lane
// accumulators side by side (the first 8 products of a 16-block in its low
// half, the next 8 in its high half), a lone block of 8 goes to the low half
// alone, and the reduction and tails are the AVX2 ones; value sums fuse whole
// blocks of 8 and add the last elements separately, as the AVX2 axpy does.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ep_cpu/kernels/attention/sdpa_exp_lanes.h"
#include "ep_cpu/kernels/attention/sdpa_isa.h"
#include "ep_cpu/kernels/lanes/lanes_avx512.h"

namespace tarnel_ep_cpu::kernels::sdpa::avx512 {

namespace {

#include "ep_cpu/kernels/lanes/transpose16_body.h"

constexpr __mmask16 kLow8 = 0x00FF;

// (l0 + l1) + (l2 + l3) of (high half + low half) of the accumulator.
__m128 halves(__m512 acc) {
  const __m256 s = _mm256_add_ps(_mm512_extractf32x8_ps(acc, 1), _mm512_castps512_ps256(acc));
  return _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
}

// Products of q and one key row into a 16-lane accumulator.
__m512 dot_acc(const float* q, const float* k, size_t whole, bool extra8) {
  __m512 acc = _mm512_setzero_ps();
  for (size_t i = 0; i < whole; i += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), _mm512_loadu_ps(k + i), acc);
  if (extra8) {
    acc = _mm512_mask3_fmadd_ps(_mm512_maskz_loadu_ps(kLow8, q + whole), _mm512_maskz_loadu_ps(kLow8, k + whole), acc,
                                kLow8);
  }
  return acc;
}

template <__m512 (*Exp)(__m512)>
void exp_shifted_with(float* x, size_t n, float m) {
  const __m512 mv = _mm512_set1_ps(m);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(x + i, Exp(_mm512_sub_ps(_mm512_loadu_ps(x + i), mv)));
  if (i < n) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1);
    _mm512_mask_storeu_ps(x + i, tail, Exp(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, x + i), mv)));
  }
}

// The separate multiply and add of the last dv mod 8 elements.
void add_tail(float* y, size_t n, const float* x, float alpha) {
  for (size_t i = 0; i < n; ++i) y[i] = y[i] + alpha * x[i];
}

}  // namespace

void dot_rows(const float* q, const float* keys, size_t d, size_t n, float scale, float* scores) {
  const size_t whole = d / 16 * 16;
  const bool extra8 = d - whole >= 8;
  const size_t vec_end = whole + (extra8 ? 8 : 0);
  size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    const float* k0 = keys + t * d;
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t i = 0; i < whole; i += 16) {
      const __m512 qv = _mm512_loadu_ps(q + i);
      a0 = _mm512_fmadd_ps(qv, _mm512_loadu_ps(k0 + i), a0);
      a1 = _mm512_fmadd_ps(qv, _mm512_loadu_ps(k0 + d + i), a1);
      a2 = _mm512_fmadd_ps(qv, _mm512_loadu_ps(k0 + 2 * d + i), a2);
      a3 = _mm512_fmadd_ps(qv, _mm512_loadu_ps(k0 + 3 * d + i), a3);
    }
    if (extra8) {
      const __m512 qv = _mm512_maskz_loadu_ps(kLow8, q + whole);
      a0 = _mm512_mask3_fmadd_ps(qv, _mm512_maskz_loadu_ps(kLow8, k0 + whole), a0, kLow8);
      a1 = _mm512_mask3_fmadd_ps(qv, _mm512_maskz_loadu_ps(kLow8, k0 + d + whole), a1, kLow8);
      a2 = _mm512_mask3_fmadd_ps(qv, _mm512_maskz_loadu_ps(kLow8, k0 + 2 * d + whole), a2, kLow8);
      a3 = _mm512_mask3_fmadd_ps(qv, _mm512_maskz_loadu_ps(kLow8, k0 + 3 * d + whole), a3, kLow8);
    }
    const __m128 h01 = _mm_hadd_ps(halves(a0), halves(a1));
    const __m128 h23 = _mm_hadd_ps(halves(a2), halves(a3));
    float sums[4];
    _mm_storeu_ps(sums, _mm_hadd_ps(h01, h23));
    for (size_t j = 0; j < 4; ++j) {
      const float* row = k0 + j * d;
      float s = sums[j];
      for (size_t i = vec_end; i < d; ++i) s = s + q[i] * row[i];
      scores[t + j] = s * scale;
    }
  }
  for (; t < n; ++t) {
    const float* row = keys + t * d;
    const __m128 h = _mm_hadd_ps(halves(dot_acc(q, row, whole, extra8)), _mm_setzero_ps());
    float s = _mm_cvtss_f32(_mm_hadd_ps(h, h));
    for (size_t i = vec_end; i < d; ++i) s = s + q[i] * row[i];
    scores[t] = s * scale;
  }
}

namespace {

// Whole 16-lane registers R of them (the last holding only 8 values when
// Half) of the output from column c, in registers across all keys; a fixed
// count lets the compiler keep them there.
template <int R, bool Half>
void accumulate_registers(float* out, const float* values, size_t ld, const float* w, size_t n) {
  constexpr int kFull = Half ? R - 1 : R;
  __m512 acc[R];
  for (int j = 0; j < kFull; ++j) acc[j] = _mm512_loadu_ps(out + 16 * j);
  if constexpr (Half) acc[R - 1] = _mm512_maskz_loadu_ps(kLow8, out + 16 * (R - 1));
  for (size_t t = 0; t < n; ++t) {
    if (w[t] == 0.0f) continue;
    const __m512 wv = _mm512_set1_ps(w[t]);
    const float* v = values + t * ld;
    for (int j = 0; j < kFull; ++j) acc[j] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(v + 16 * j), acc[j]);
    if constexpr (Half) acc[R - 1] = _mm512_fmadd_ps(wv, _mm512_maskz_loadu_ps(kLow8, v + 16 * (R - 1)), acc[R - 1]);
  }
  for (int j = 0; j < kFull; ++j) _mm512_storeu_ps(out + 16 * j, acc[j]);
  if constexpr (Half) _mm512_mask_storeu_ps(out + 16 * (R - 1), kLow8, acc[R - 1]);
}

using AccumulateFn = void (*)(float*, const float*, size_t, const float*, size_t);

// By the number of 8-value blocks, 1 to 16.
constexpr AccumulateFn kAccumulate[17] = {
    nullptr,
    accumulate_registers<1, true>,  accumulate_registers<1, false>, accumulate_registers<2, true>,
    accumulate_registers<2, false>, accumulate_registers<3, true>,  accumulate_registers<3, false>,
    accumulate_registers<4, true>,  accumulate_registers<4, false>, accumulate_registers<5, true>,
    accumulate_registers<5, false>, accumulate_registers<6, true>,  accumulate_registers<6, false>,
    accumulate_registers<7, true>,  accumulate_registers<7, false>, accumulate_registers<8, true>,
    accumulate_registers<8, false>,
};

}  // namespace

void accumulate_rows(float* out, size_t dv, const float* values, size_t ld, const float* w, size_t n) {
  const size_t vec = dv / 8 * 8;
  // Up to 128 output values in eight registers across all keys.
  for (size_t c = 0; c < vec; c += 128) {
    const size_t blocks = (vec - c < 128 ? vec - c : 128) / 8;
    kAccumulate[blocks](out + c, values + c, ld, w, n);
  }
  if (vec < dv) {
    for (size_t t = 0; t < n; ++t) {
      if (w[t] != 0.0f) add_tail(out + vec, dv - vec, values + t * ld + vec, w[t]);
    }
  }
}

void exp_shifted(float* x, size_t n, float m) { exp_shifted_with<exp_lanes<F32x16>>(x, n, m); }

void exp_shifted_precise(float* x, size_t n, float m) { exp_shifted_with<exp_lanes_precise<F32x16>>(x, n, m); }

float max_ignoring_nan(const float* x, size_t n) {
  __m512 acc = _mm512_set1_ps(-__builtin_inff());
  size_t i = 0;
  // max(a, b) answers b when a is NaN: the running maximum survives.
  for (; i + 16 <= n; i += 16) acc = _mm512_max_ps(_mm512_loadu_ps(x + i), acc);
  float m = _mm512_reduce_max_ps(acc);
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

void scale(float* x, size_t n, float s) {
  const __m512 sv = _mm512_set1_ps(s);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(x + i, _mm512_mul_ps(_mm512_loadu_ps(x + i), sv));
  if (i < n) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1);
    _mm512_mask_storeu_ps(x + i, tail, _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, x + i), sv));
  }
}

float scale_max(float* x, size_t n, float s) {
  const __m512 sv = _mm512_set1_ps(s);
  const __m512 neg_inf = _mm512_set1_ps(-__builtin_inff());
  __m512 acc0 = neg_inf, acc1 = neg_inf;
  size_t i = 0;
  // max(a, b) answers b when a is NaN: the running maximum survives.
  for (; i + 32 <= n; i += 32) {
    const __m512 y0 = _mm512_mul_ps(_mm512_loadu_ps(x + i), sv);
    const __m512 y1 = _mm512_mul_ps(_mm512_loadu_ps(x + i + 16), sv);
    _mm512_storeu_ps(x + i, y0);
    _mm512_storeu_ps(x + i + 16, y1);
    acc0 = _mm512_max_ps(y0, acc0);
    acc1 = _mm512_max_ps(y1, acc1);
  }
  for (; i < n; i += 16) {
    const __mmask16 part = n - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512 y = _mm512_mul_ps(_mm512_maskz_loadu_ps(part, x + i), sv);
    _mm512_mask_storeu_ps(x + i, part, y);
    acc0 = _mm512_mask_max_ps(acc0, part, y, acc0);
  }
  return _mm512_reduce_max_ps(_mm512_max_ps(acc0, acc1));
}

bool all_finite(const float* x, size_t n) {
  // |x| <= the largest finite value is false for an infinity and for NaN.
  const __m512 top = _mm512_set1_ps(std::numeric_limits<float>::max());
  __mmask16 ok = 0xFFFF;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) ok &= _mm512_cmp_ps_mask(_mm512_abs_ps(_mm512_loadu_ps(x + i)), top, _CMP_LE_OQ);
  if (i < n) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1);
    const __mmask16 fine = _mm512_mask_cmp_ps_mask(tail, _mm512_abs_ps(_mm512_maskz_loadu_ps(tail, x + i)), top,
                                                   _CMP_LE_OQ);
    if (fine != tail) return false;
  }
  return ok == 0xFFFF;
}

void key_panels(const float* keys, size_t ld, size_t T, size_t D, float* dst) {
  for (size_t p = 0; p * 16 < T; ++p) {
    const size_t rows = T - p * 16 < 16 ? T - p * 16 : 16;
    const float* first = keys + p * 16 * ld;
    float* panel = dst + p * D * 16;
    for (size_t d = 0; d < D; d += 16) {
      const size_t width = D - d < 16 ? D - d : 16;
      const __mmask16 part = static_cast<__mmask16>((1u << width) - 1);
      __m512 r[16];
      for (size_t j = 0; j < 16; ++j) {
        r[j] = j < rows ? _mm512_maskz_loadu_ps(part, first + j * ld + d) : _mm512_setzero_ps();
      }
      transpose16(r);
      for (size_t i = 0; i < width; ++i) _mm512_storeu_ps(panel + (d + i) * 16, r[i]);
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::sdpa::avx512
