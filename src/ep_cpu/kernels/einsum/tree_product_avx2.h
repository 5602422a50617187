// AVX2 rows of an f32 contraction-tree step with one contracted axis: runs of
// consecutive outputs along the last kept axis, each operand contiguous,
// broadcast or gathered along that axis. Every output is
// still summed alone, in increasing contracted index from the first product,
// with separate multiplies and adds, so the bits equal the scalar loop's.
// Call only when has_isa(IsaTier::Avx2) holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::einsum::avx2 {

// out[j] = sum over r < reduction of a[j * a_step + r * a_red] * b[j * b_step + r * b_red],
// for j < count; 8 * |a_step| and 8 * |b_step| fit in 31 bits; reduction >= 1.
void tree_pair_row_f32(float* out, size_t count, const float* a, int64_t a_step, int64_t a_red, const float* b,
                       int64_t b_step, int64_t b_red, uint64_t reduction);

}  // namespace tarnel_ep_cpu::kernels::einsum::avx2
