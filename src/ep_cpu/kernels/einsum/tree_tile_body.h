// The tile loops of an f32 contraction-tree step, written once for both
// register widths and instantiated by each ISA unit (tree_product_avx2.cpp,
// tree_product_avx512.cpp) with its own register type V, a struct of that
// unit's namespace, so every instantiation carries its ISA in its name.
//
// V provides: type Reg, kLanes, set1(float), load(const float*),
// store(float*, Reg), mul(a, b), add(a, b).
//
// Include only from *_avx2.cpp / *_avx512.cpp files (compiled without
// contraction, so the scalar edges round as the vector lanes do).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::einsum::tile_body {

// R rows x C registers of outputs: per reduction step, C loads of the row
// operand serve all R rows, and R x C independent sums hide the adds' latency.
// Each sum is its first product, then each next product added to it.
template <class V, size_t R, size_t C>
[[gnu::always_inline]] inline void tile(float* out, size_t ldo, const float* a, int64_t a_row, int64_t a_red,
                                        const float* b, int64_t b_red, uint64_t reduction) {
  typename V::Reg acc[R][C], bv[C];
#pragma GCC unroll 16
  for (size_t c = 0; c < C; ++c) bv[c] = V::load(b + V::kLanes * c);
#pragma GCC unroll 16
  for (size_t i = 0; i < R; ++i) {
    const auto av = V::set1(a[static_cast<int64_t>(i) * a_row]);
#pragma GCC unroll 16
    for (size_t c = 0; c < C; ++c) acc[i][c] = V::mul(av, bv[c]);
  }
  for (uint64_t r = 1; r < reduction; ++r) {
    const float* pa = a + static_cast<int64_t>(r) * a_red;
    const float* pb = b + static_cast<int64_t>(r) * b_red;
#pragma GCC unroll 16
    for (size_t c = 0; c < C; ++c) bv[c] = V::load(pb + V::kLanes * c);
#pragma GCC unroll 16
    for (size_t i = 0; i < R; ++i) {
      const auto av = V::set1(pa[static_cast<int64_t>(i) * a_row]);
#pragma GCC unroll 16
      for (size_t c = 0; c < C; ++c) acc[i][c] = V::add(V::mul(av, bv[c]), acc[i][c]);
    }
  }
#pragma GCC unroll 16
  for (size_t i = 0; i < R; ++i)
#pragma GCC unroll 16
    for (size_t c = 0; c < C; ++c) V::store(out + i * ldo + V::kLanes * c, acc[i][c]);
}

// R rows, every column: blocks of CB registers, then single registers, then
// the last columns one by one.
template <class V, size_t R, size_t CB>
void row_block(float* out, size_t ldo, size_t cols, const float* a, int64_t a_row, int64_t a_red, const float* b,
               int64_t b_red, uint64_t reduction) {
  constexpr size_t L = V::kLanes;
  size_t j = 0;
  for (; j + CB * L <= cols; j += CB * L) tile<V, R, CB>(out + j, ldo, a, a_row, a_red, b + j, b_red, reduction);
  for (; j + L <= cols; j += L) tile<V, R, 1>(out + j, ldo, a, a_row, a_red, b + j, b_red, reduction);
  for (; j < cols; ++j)
    for (size_t i = 0; i < R; ++i) {
      const float* pa = a + static_cast<int64_t>(i) * a_row;
      float sum = pa[0] * b[j];
      for (uint64_t r = 1; r < reduction; ++r)
        sum = pa[static_cast<int64_t>(r) * a_red] * b[static_cast<int64_t>(r) * b_red + static_cast<int64_t>(j)] + sum;
      out[i * ldo + j] = sum;
    }
}

// out[i * ldo + j] = sum over r < reduction of a[i * a_row + r * a_red] *
// b[r * b_red + j], for i < rows and j < cols; reduction >= 1.
template <class V, size_t R, size_t CB>
void tile_rows(float* out, size_t ldo, size_t rows, size_t cols, const float* a, int64_t a_row, int64_t a_red,
               const float* b, int64_t b_red, uint64_t reduction) {
  size_t i = 0;
  for (; i + R <= rows; i += R)
    row_block<V, R, CB>(out + i * ldo, ldo, cols, a + static_cast<int64_t>(i) * a_row, a_row, a_red, b, b_red, reduction);
  for (; i < rows; ++i)
    row_block<V, 1, CB>(out + i * ldo, ldo, cols, a + static_cast<int64_t>(i) * a_row, a_row, a_red, b, b_red, reduction);
}

}  // namespace tarnel_ep_cpu::kernels::einsum::tile_body
