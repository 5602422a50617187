// Tiles of an f32 contraction-tree step with one contracted axis whose
// outputs form rows i of columns j: one operand walks i and is broadcast
// along j, the other is contiguous along j and broadcast along i. Several
// rows share each load of the row operand. Every output is still summed
// alone, from its first product in increasing contracted index, with
// separate multiplies and adds, so the bits equal the scalar loop's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::einsum {

// out[i * ldo + j] = sum over r < reduction of a[i * a_row + r * a_red] *
// b[r * b_red + j], for i < rows and j < cols; reduction >= 1.
using TreeTileFn = void (*)(float* out, size_t ldo, size_t rows, size_t cols, const float* a, int64_t a_row,
                            int64_t a_red, const float* b, int64_t b_red, uint64_t reduction);

// Call only when has_isa(IsaTier::Avx2) holds.
namespace avx2 {
void tree_pair_tile_f32(float* out, size_t ldo, size_t rows, size_t cols, const float* a, int64_t a_row,
                        int64_t a_red, const float* b, int64_t b_red, uint64_t reduction);
}
// Call only when has_isa(IsaTier::Avx512) holds.
namespace avx512 {
void tree_pair_tile_f32(float* out, size_t ldo, size_t rows, size_t cols, const float* a, int64_t a_row,
                        int64_t a_red, const float* b, int64_t b_red, uint64_t reduction);
}

}  // namespace tarnel_ep_cpu::kernels::einsum
