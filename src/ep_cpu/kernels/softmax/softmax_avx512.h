// The softmax row on 16-lane registers. Call only when has_isa(IsaTier::Avx512).
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::softmax::avx512 {

// The bits of avx2::softmax_row (same exponential per element, the same
// 8-lane sum taken in the same order, the same tail), twice the elements per
// instruction. `out` may be `in`.
void softmax_row(const float* in, float* out, size_t n);

// softmax_row on `count` consecutive rows of n (out may be in), several rows
// side by side so that one row's serial steps overlap another's.
void softmax_rows(const float* in, float* out, size_t count, size_t n);

// avx2::log_softmax_row on `count` consecutive rows of n (out may be in), its
// bits with the exponentials and their sum on 16 lanes, several rows side by
// side.
void log_softmax_rows(const float* in, float* out, size_t count, size_t n);

// softmax_rows on 1 to 4 rows of n whose scores are still to be divided by
// `divisor` and added to a mask row (masks[r], n values, for row r): the bits
// of storing in / divisor + mask, as avx2::divide_add does, and then
// softmax_rows, with the maxima found as the quotients are stored. `out` may
// be `in`; another count does nothing.
void divided_masked_softmax_rows(const float* in, float* out, size_t count, size_t n, float divisor,
                                 const float* const* masks);

// In place on 1 to 4 rows of n whose scores are still to be multiplied by
// `scale` (positive and finite): the bits of multiplying every score and then
// softmax_rows, without a pass that stores the products. Answers false and
// leaves the rows as they are when a row has no score above -infinity (or
// `count` is not 1 to 4).
bool scaled_softmax_rows(float* x, size_t count, size_t n, float scale);

}  // namespace tarnel_ep_cpu::kernels::softmax::avx512
