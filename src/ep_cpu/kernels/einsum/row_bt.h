// One row against a transposed right operand, f32: out[j] = the sum over k
// of a[k] * b[j * ldb + k], as the matrix product's single-row engine sums
// it: one fused multiply-add chain per output in increasing k from +0. The
// right operand stays where it lies (the rows of B^T, as attention keys are
// stored), so no call copies it into B's layout first.
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::einsum {

// The scalar chain: the oracle of the vector rows.
void row_times_bt_scalar(const float* a, const float* b, size_t ldb, float* out, size_t K, size_t n);

namespace avx2 {
// The same sums, eight outputs per register: eight rows of B^T are read
// side by side and turned by an 8 x 8 transpose into eight k steps. Call only
// when has_isa(IsaTier::Avx2) holds.
void row_times_bt(const float* a, const float* b, size_t ldb, float* out, size_t K, size_t n);
}  // namespace avx2

}  // namespace tarnel_ep_cpu::kernels::einsum
