// Vector bodies of the pools' row sweep; no inline code; the bits of the
// scalar loops in pool.cpp. sum_run folds one tap into a run of consecutive
// outputs, w[o] = w[o] + v[o * stride] for o < n. max_rows folds a whole window
// per output, out[o] = the maximum of rows[r][offsets[u] + o] over the rows r,
// then the taps u, in that order, from -infinity (a tap wins when it is greater
// than the best so far, so a NaN never wins). sum_planes gives the bits of
// sum_planes_scalar in global_pool.cpp.
#pragma once

#include <cstddef>

#include "ep_cpu/kernels/pooling/pooling.h"

// Requires AVX2 (tarnel_ep_cpu::has_isa(IsaTier::Avx2)). sum_run: stride 1 or 2.
namespace tarnel_ep_cpu::kernels::pooling::avx2 {
void sum_run(float* w, const float* v, size_t stride, size_t n);
void max_rows(float* out, const float* const* rows, size_t n_rows, const size_t* offsets, size_t n_taps, size_t n);
void sum_planes(const float* v, size_t plane, size_t n_planes, float* sums);
// even[j] = row[2j], odd[j] = row[2j + 1], for the columns below width.
void split_pairs(const float* row, size_t width, float* even, float* odd);
// max_window_scalar's bits, for column strides of 1 and 2.
void max_window(const WindowRows& w);
}  // namespace tarnel_ep_cpu::kernels::pooling::avx2

// Requires AVX-512 F (tarnel_ep_cpu::has_isa(IsaTier::Avx512)).
namespace tarnel_ep_cpu::kernels::pooling::avx512 {
void max_rows(float* out, const float* const* rows, size_t n_rows, const size_t* offsets, size_t n_taps, size_t n);
// max_window_scalar's bits. Only for window_fits(w.kw, w.sw).
void max_window(const WindowRows& w);
}  // namespace tarnel_ep_cpu::kernels::pooling::avx512
