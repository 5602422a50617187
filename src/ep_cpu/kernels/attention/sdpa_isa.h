// Raw-pointer AVX2/FMA and AVX-512 kernels of the attention rows; no inline
// code. Each has a portable twin in sdpa_math.h; the exponentials give the
// twin's bits exactly.
#pragma once

#include <cstddef>

// Callers enter these only after has_isa(IsaTier::Avx2).
namespace tarnel_ep_cpu::kernels::sdpa::avx2 {

// Two 8-lane accumulators over blocks of 16 (a lone block of 8 into the
// first), added lane by lane, the upper half onto the lower, then
// (l0 + l1) + (l2 + l3); the last n mod 8 products one at a time in order.
float dot_avx2_fma(const float* a, size_t n, const float* b);

// scores[i] = dot_avx2_fma(q, d, keys + i * d) * scale for i < n: the same
// bits, four keys sharing each query load.
void dot_rows(const float* q, const float* keys, size_t d, size_t n, float scale, float* scores);

// y[i] = fma(alpha, x[i], y[i]) over whole blocks of 8; the tail of fewer
// than 8 by a separate multiply and add.
void axpy_avx2_fma(float* y, size_t n, const float* x, float alpha);

// out[0, dv) += w[t] * values[t * ld, ...) for each t < n whose weight is
// not 0, in key order: the bits of one axpy per key, with the output held in
// registers across keys.
void accumulate_rows(float* out, size_t dv, const float* values, size_t ld, const float* w, size_t n);

// x[i] = exp_f32(x[i] - m) (sdpa_math.h) for i < n.
void exp_shifted(float* x, size_t n, float m);
// x[i] = exp_precise(x[i] - m) for i < n.
void exp_shifted_precise(float* x, size_t n, float m);

// The largest non-NaN value of x[0, n), -infinity when there is none.
float max_ignoring_nan(const float* x, size_t n);

// x[i] *= s for i < n.
void scale(float* x, size_t n, float s);
// The same, answering the largest non-NaN product (-infinity when none).
float scale_max(float* x, size_t n, float s);
// Whether no x[i] is infinite or NaN.
bool all_finite(const float* x, size_t n);

}  // namespace tarnel_ep_cpu::kernels::sdpa::avx2

// The same kernels on 16 lanes, giving the AVX2 bits; callers enter them only
// after has_isa(IsaTier::Avx512).
namespace tarnel_ep_cpu::kernels::sdpa::avx512 {

void dot_rows(const float* q, const float* keys, size_t d, size_t n, float scale, float* scores);
void accumulate_rows(float* out, size_t dv, const float* values, size_t ld, const float* w, size_t n);
void exp_shifted(float* x, size_t n, float m);
void exp_shifted_precise(float* x, size_t n, float m);
float max_ignoring_nan(const float* x, size_t n);
void scale(float* x, size_t n, float s);
float scale_max(float* x, size_t n, float s);
bool all_finite(const float* x, size_t n);

// The first product's right operand for one KV head's keys [T, D] (rows ld
// apart): panel p holds keys 16p .. 16p + 15 side by side for every d, at
// (p D + d) 16, the slots of keys past T zero. One register transpose per
// 16 keys by 16 columns.
void key_panels(const float* keys, size_t ld, size_t T, size_t D, float* dst);

}  // namespace tarnel_ep_cpu::kernels::sdpa::avx512
