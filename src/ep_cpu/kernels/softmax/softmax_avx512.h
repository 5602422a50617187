// The softmax row on 16-lane registers. Call only when supports(kAvx512F).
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

}  // namespace tarnel_ep_cpu::kernels::softmax::avx512
