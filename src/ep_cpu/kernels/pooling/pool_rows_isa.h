// Vector bodies of the pools' row sweep; no inline code. Each folds one tap
// into a run of consecutive outputs: w[o] = w[o] + v[o * stride] (sum) or
// w[o] = v[o * stride] > w[o] ? v[o * stride] : w[o] (max, a NaN never wins),
// for o < n: the bits of the scalar loops in pool.cpp.
#pragma once

#include <cstddef>

// Requires AVX2 (tarnel_ep_cpu::has_isa(IsaTier::Avx2)). Stride 1 or 2.
namespace tarnel_ep_cpu::kernels::pooling::avx2 {
void sum_run(float* w, const float* v, size_t stride, size_t n);
void max_run(float* w, const float* v, size_t stride, size_t n);
// even[j] = row[2j], odd[j] = row[2j + 1], for the columns below width.
void split_pairs(const float* row, size_t width, float* even, float* odd);
}  // namespace tarnel_ep_cpu::kernels::pooling::avx2
