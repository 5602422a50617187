// The 8-lane AVX2 + FMA softmax row. Call only when has_isa(IsaTier::Avx2).
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::softmax::avx2 {

// Softmax of in[0, n) into out[0, n); `out` may be `in`. Whole blocks of 8 use
// the row's own exponential (+0 from x - max <= -87.3365402 on), the last
// n mod 8 elements expf, so a row shorter than 8 is computed entirely by expf.
void softmax_row(const float* in, float* out, size_t n);

// softmax_row on `count` (at most 4) rows of n in place whose scores are
// still to be multiplied by a positive finite `scale`: each row gets the bits
// of multiplying first. False, every row untouched, when a row has no score
// above -infinity or count is above 4.
bool scaled_softmax_rows(float* x, size_t count, size_t n, float scale);

// Log-softmax of in[0, n) into out[0, n): (x - max) - logf(sum), the sum over
// the same exponentials as softmax_row. `out` may be `in`.
void log_softmax_row(const float* in, float* out, size_t n);

// The row maximum of the non-NaN elements (-infinity when there are none),
// compared in the order whose zero sign log_softmax_row's outputs carry.
float row_max(const float* in, size_t n);

// out[i] = in[i] / divisor + mask[i] for i < n, the quotient and the sum
// each rounded (true division, as a Div node makes); `out` may be `in`.
void divide_add(const float* in, float divisor, const float* mask, float* out, size_t n);

// softmax_row of the row divide_add makes, with its maximum found as the
// quotients are stored (the zero sign of the maximum reaches no output).
// `out` may be `in`.
void divided_masked_softmax_row(const float* in, float* out, size_t n, float divisor, const float* mask);

// Per-lane steps of the strided slices, one row of w lanes at a time:
// m[i] = x[i] > m[i] ? x[i] : m[i] (a NaN x keeps m[i]); y[i] *= f[i];
// y[i] = (x[i] - m[i]) - l[i]. `y` may be `x`.
void lanes_max(const float* x, float* m, size_t w);
void lanes_scale(float* y, const float* f, size_t w);
void lanes_log_out(const float* x, const float* m, const float* l, float* y, size_t w);

// The row's exponential on whole blocks: out[i] = e^(in[i]) for i < n & ~7, for
// tests that hold it to its definition.
void exp_blocks(const float* in, size_t n, float* out);

}  // namespace tarnel_ep_cpu::kernels::softmax::avx2
