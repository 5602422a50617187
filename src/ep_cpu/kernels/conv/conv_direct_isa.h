// Vector body of the direct (depthwise) convolution route; no inline code.
#pragma once

#include <cstddef>

// Requires AVX2 (tarnel_ep_cpu::supports(kAvx2)).
namespace tarnel_ep_cpu::kernels::conv::avx2 {
// o[j] = (((+0 + w[0] * src[0][j * stride]) + w[1] * src[1][j * stride]) ...)
// over the taps in order, for j < n: each product rounded before its add,
// the bits of the scalar loop.
void taps_sum(float* o, const float* const* src, const float* w, size_t taps, size_t stride, size_t n);
}  // namespace tarnel_ep_cpu::kernels::conv::avx2
