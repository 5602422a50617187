// The row body of the f32 dequantized route: out[i] = dot(W row r + i, x)
// over a dequantized N x K weight. Each row's sum is fixed: sixteen partial
// sums, partial j collecting the products of elements 16c + j of the whole
// 16-element chunks (a rounded product, then a rounded addition), added in
// order p0 + p1 + ... + p15, then the tail products summed in order from 0
// and added last; with K < 16 the tail sum alone. The vector forms keep the
// sixteen partials in lanes and give the same bits.
#pragma once

#include <cstddef>
#include <span>

namespace tarnel_ep_cpu::kernels::matmul_nbits {

// One row, the defining form.
float gemv_nk_row_scalar(const float* w, const float* x, size_t k);

// Rows first_row .. first_row + out.size() - 1 of w (row length k) against x,
// on the widest form the CPU has.
void gemv_nk_rows(const float* w, const float* x, size_t k, size_t first_row, std::span<float> out);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
