// Vector bodies of the separable linear Resize (resize_linear.cpp); no inline
// code. Each returns how many leading elements it did, leaving the rest to
// the portable loop that is its oracle: the AVX2 bodies whole groups of 8,
// the AVX-512 ones all of them. Products and sums round one by one, as there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::resize {

// out[j] = hi_w[j] == 0 ? row[lo[j]] : lo_w[j] * row[lo[j]] + hi_w[j] * row[hi[j]], j < n.
struct LinearRow {
  const int32_t* lo;
  const int32_t* hi;
  const float* lo_w;
  const float* hi_w;
};

// Requires has_isa(IsaTier::Avx2).
namespace avx2 {
size_t linear_row(const float* row, const LinearRow& t, size_t n, float* out);
// out[j] = wa * a[j] + wb * b[j], j < n.
size_t linear_blend(const float* a, const float* b, float wa, float wb, size_t n, float* out);
}  // namespace avx2

// Requires has_isa(IsaTier::Avx512).
namespace avx512 {
size_t linear_row(const float* row, const LinearRow& t, size_t n, float* out);
size_t linear_blend(const float* a, const float* b, float wa, float wb, size_t n, float* out);
}  // namespace avx512

}  // namespace tarnel_ep_cpu::kernels::resize
